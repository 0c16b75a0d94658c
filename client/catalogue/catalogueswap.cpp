#include "client/catalogue/catalogueswap.h"

#include <algorithm>
#include <cstdlib>

#include "lib/common/logger.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"

namespace vantorel::taskstore {

const char* const kReservedReadyName = "reserved.ready";

namespace {

constexpr const char* kReservedSuffix = "_zerva_reserved___";
constexpr const char* kDeletedSuffix = "_zerva_deleted___";

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_dir(const std::string& path) {
  plat::FileStat st;
  return plat::file_stat(path.c_str(), &st) == 0 && st.is_dir;
}

// An absent name, or a directory with nothing in it (what a start that made
// the directory before the recovery leaves).
bool live_missing(const std::string& dir) {
  if (plat::path_lookup(dir.c_str()) != 0) return true;
  if (!is_dir(dir)) return false;
  plat::DirStream* ds = nullptr;
  if (plat::dir_stream_open(dir.c_str(), &ds) != 0) return false;
  bool empty = true;
  std::string name;
  int type = 0;
  while (plat::dir_stream_next(ds, &name, &type) == 0) {
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  plat::dir_stream_close(ds);
  return empty;
}

int move_dir(const std::string& from, const std::string& to) {
  int rc = plat::rename_noreplace(from.c_str(), to.c_str());
  if (rc != 0) {
    LOG_ERROR("move %s to %s fail %d[%s]", from.c_str(), to.c_str(), rc, plat::error_text(rc).c_str());
    return rc;
  }
  // The move happened; a failed sync only leaves its durability to the
  // file system's own flush, and the recovery handles either state.
  const int sync_rc = plat::dir_sync(parent_of(to).c_str());
  if (sync_rc != 0) LOG_ERROR("sync %s fail %d", parent_of(to).c_str(), sync_rc);
  return 0;
}

// Moves a complete reserved directory, or the old copy, to D.
int bring_back(const std::string& from, const std::string& live) {
  if (plat::path_lookup(live.c_str()) == 0) {
    int rc = plat::remove_tree(live.c_str());
    if (rc != 0) {
      LOG_ERROR("remove empty %s fail %d", live.c_str(), rc);
      return rc;
    }
  }
  int rc = move_dir(from, live);
  if (rc == 0) LOG_WARN("catalogue %s recovered from %s", live.c_str(), from.c_str());
  return rc;
}

}  // namespace

std::string catalogue_base(const std::string& live_dir) {
  std::string d = live_dir;
  std::replace(d.begin(), d.end(), '\\', '/');
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string reserved_dir_of(const std::string& live_dir) { return catalogue_base(live_dir) + kReservedSuffix + "/"; }

std::string deleted_dir_of(const std::string& live_dir) { return catalogue_base(live_dir) + kDeletedSuffix; }

int mark_reserved_complete(const std::string& reserved_dir) {
  const std::string dir = catalogue_base(reserved_dir);
  const std::string path = dir + "/" + kReservedReadyName;
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenCreate, &fd);
  if (rc != 0) return rc;
  size_t written = 0;
  rc = plat::file_write_all(fd, "1\n", 2, &written);
  if (rc == 0) rc = plat::file_datasync(fd);
  plat::file_close(fd);
  if (rc == 0) rc = plat::dir_sync(dir.c_str());
  return rc;
}

bool reserved_complete(const std::string& reserved_dir) {
  plat::FileStat st;
  const std::string path = catalogue_base(reserved_dir) + "/" + kReservedReadyName;
  return plat::file_stat(path.c_str(), &st) == 0 && st.is_regular;
}

int open_files_below(const std::string& dir, std::string* first) {
  std::string root;
  if (plat::real_path(catalogue_base(dir).c_str(), &root) != 0) return 0;
  root += '/';
  plat::DirStream* ds = nullptr;
  if (plat::dir_stream_open("/proc/self/fd", &ds) != 0) return 0;
  int n = 0;
  std::string name;
  int type = 0;
  while (plat::dir_stream_next(ds, &name, &type) == 0) {
    if (name.empty() || name[0] == '.') continue;
    std::string target;
    if (plat::real_path(("/proc/self/fd/" + name).c_str(), &target) != 0) continue;
    if (target.compare(0, root.size(), root) != 0) continue;
    if (n++ == 0 && first != nullptr) *first = target;
  }
  plat::dir_stream_close(ds);
  return n;
}

int swap_catalogue_dirs(const std::string& live_dir) {
  const std::string live = catalogue_base(live_dir);
  const std::string reserved = catalogue_base(reserved_dir_of(live_dir));
  const std::string deleted = deleted_dir_of(live_dir);
  if (plat::path_lookup(deleted.c_str()) == 0) {
    int rc = plat::remove_tree(deleted.c_str());
    if (rc != 0) {
      LOG_ERROR("remove %s fail %d[%s]", deleted.c_str(), rc, plat::error_text(rc).c_str());
      return rc;
    }
  }
  int rc = move_dir(live, deleted);
  if (rc != 0) return rc;
  rc = move_dir(reserved, live);
  if (rc != 0) {
    if (move_dir(deleted, live) != 0) {
      // Neither copy is live: the next start recovers R (or X).
      LOG_FATAL("catalogue %s has no live directory, the service ends", live.c_str());
      std::abort();
    }
    return rc;
  }
  // The marker means nothing in a live directory; one left by a kill is harmless.
  plat::remove_file((live + "/" + kReservedReadyName).c_str());
  return 0;
}

int recover_catalogue_swap(const std::string& live_dir) {
  const std::string live = catalogue_base(live_dir);
  if (!live_missing(live)) return 0;
  const std::string reserved = catalogue_base(reserved_dir_of(live_dir));
  if (is_dir(reserved) && reserved_complete(reserved)) return bring_back(reserved, live);
  const std::string deleted = deleted_dir_of(live_dir);
  if (is_dir(deleted)) return bring_back(deleted, live);
  return 0;
}

}  // namespace vantorel::taskstore
