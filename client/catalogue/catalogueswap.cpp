#include "client/catalogue/catalogueswap.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "client/catalogue/rebuildmark.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"

namespace vantorel::taskstore {

const char* const kReservedReadyName = "reserved.ready";

namespace {

constexpr const char* kReservedSuffix = "_zerva_reserved___";
constexpr const char* kDeletedSuffix = "_zerva_deleted___";
constexpr const char* kSwapSuffix = "_zerva_swap___";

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

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool plain_sibling(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find('\n') == std::string::npos;
}

// ---------------------------------------------------------------- fault points

std::mutex fault_mu;
bool fault_read = false;
std::string fault_step;

const std::string& fault_step_named() {
  // Read once: a test names the step in the environment of the process it kills.
  if (!fault_read) {
    fault_read = true;
    const char* env = ::getenv("ZERVA_SWAP_FAULT");
    if (env != nullptr) fault_step = env;
  }
  return fault_step;
}

// ---------------------------------------------------------------- the record

struct SwapRecord {
  std::string incoming;  // sibling names of D
  std::string outgoing;
  bool ends_rebuild = false;  // D's rebuild mark goes once the incoming one is D
};

int write_all_synced(const std::string& path, const std::string& text) {
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenCreate, &fd);
  if (rc != 0) return rc;
  size_t written = 0;
  rc = plat::file_write_all(fd, text.data(), text.size(), &written);
  if (rc == 0) rc = plat::file_datasync(fd);
  plat::file_close(fd);
  return rc;
}

// Written beside D under a temporary name, synced, renamed into place, the
// parent synced: the record is either whole or not there.
int write_record(const std::string& record, const SwapRecord& r) {
  const std::string tmp = record + ".tmp";
  if (plat::path_lookup(tmp.c_str()) == 0) plat::remove_file(tmp.c_str());
  int rc = write_all_synced(tmp, "incoming=" + r.incoming + "\noutgoing=" + r.outgoing + "\n" +
                                     (r.ends_rebuild ? "rebuild=1\n" : ""));
  if (rc == 0) rc = plat::rename_noreplace(tmp.c_str(), record.c_str());
  if (rc == 0) rc = plat::dir_sync(parent_of(record).c_str());
  if (rc != 0) {
    LOG_ERROR("swap record %s not written: %d[%s]", record.c_str(), rc, plat::error_text(rc).c_str());
    plat::remove_file(tmp.c_str());
    if (plat::path_lookup(record.c_str()) == 0) plat::remove_file(record.c_str());
  }
  return rc;
}

// 0 with the record read, kFileNotFound when there is none, kInvalidData when
// it cannot be followed.
int read_record(const std::string& record, SwapRecord* r) {
  plat::FileHandle fd = plat::kNoFile;
  uint64_t size = 0;
  int rc = plat::file_open_read_sized(record.c_str(), &fd, &size);
  if (rc != 0) return plat::path_lookup(record.c_str()) == 0 ? rc : plat::err::kFileNotFound;
  std::string text(size > 8192 ? 8192 : static_cast<size_t>(size), '\0');
  size_t got = 0;
  rc = plat::file_pread(fd, text.empty() ? nullptr : &text[0], text.size(), 0, &got);
  plat::file_close(fd);
  if (rc != 0) return rc;
  text.resize(got);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.compare(0, 9, "incoming=") == 0) r->incoming = line.substr(9);
    if (line.compare(0, 9, "outgoing=") == 0) r->outgoing = line.substr(9);
    if (line == "rebuild=1") r->ends_rebuild = true;
    pos = end + 1;
  }
  return plain_sibling(r->incoming) && plain_sibling(r->outgoing) ? 0 : plat::err::kInvalidData;
}

int remove_record(const std::string& record) {
  int rc = plat::remove_file(record.c_str());
  if (rc == 0) rc = plat::dir_sync(parent_of(record).c_str());
  if (rc != 0) LOG_ERROR("swap record %s not removed: %d", record.c_str(), rc);
  return rc;
}

// Written into a rebuilt directory before its swap is recorded, removed
// after the record: a live directory that holds it is the rebuilt one, so a
// record whose incoming directory is gone tells a swap carried through from
// one that never moved anything.
constexpr const char* kSwappedInName = "swapped-in";

std::string swapped_in_path(const std::string& dir) { return dir + "/" + kSwappedInName; }

bool is_swapped_in(const std::string& dir) {
  plat::FileStat st;
  return plat::file_stat(swapped_in_path(dir).c_str(), &st) == 0 && st.is_regular;
}

// A rebuilt catalogue that is live ends its rebuild: the mark goes while the
// record still names the swap, so no kill leaves the one without the other
// and the next start never rebuilds a rebuilt catalogue again. A mark that
// cannot be removed only asks for one rebuild more.
void end_rebuild_with(const SwapRecord& r, const std::string& live) {
  if (!r.ends_rebuild) return;
  const int rc = clear_rebuild_mark(live);
  if (rc != 0) LOG_ERROR("rebuild mark of %s not removed: %d", live.c_str(), rc);
}

// A free sibling name for D's old contents: the one asked for, else one with
// a number after it.
std::string free_name(const std::string& wanted) {
  if (plat::path_lookup(wanted.c_str()) != 0) return wanted;
  for (int i = 1; i < 1000; ++i) {
    const std::string next = wanted + "_" + std::to_string(i);
    if (plat::path_lookup(next.c_str()) != 0) return next;
  }
  return wanted;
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

std::string swap_record_of(const std::string& live_dir) { return catalogue_base(live_dir) + kSwapSuffix; }

int mark_reserved_complete(const std::string& reserved_dir) {
  const std::string dir = catalogue_base(reserved_dir);
  int rc = write_all_synced(dir + "/" + kReservedReadyName, "1\n");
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

int swap_in_catalogue(const std::string& live_dir, const std::string& incoming_dir, const std::string& outgoing_dir,
                      bool ends_rebuild) {
  const std::string live = catalogue_base(live_dir);
  const std::string incoming = catalogue_base(incoming_dir);
  const std::string outgoing = catalogue_base(outgoing_dir);
  const std::string parent = parent_of(live);
  if (parent_of(incoming) != parent || parent_of(outgoing) != parent || !plain_sibling(base_name(incoming)) ||
      !plain_sibling(base_name(outgoing)) || !is_dir(incoming)) {
    LOG_ERROR("swap of %s with %s refused: not a directory beside it", live.c_str(), incoming.c_str());
    return plat::err::kBadPathname;
  }
  if (plat::path_lookup(outgoing.c_str()) == 0) {
    LOG_ERROR("swap of %s refused: %s exists", live.c_str(), outgoing.c_str());
    return plat::err::kAlreadyExists;
  }
  const std::string record = swap_record_of(live);
  SwapRecord r;
  r.incoming = base_name(incoming);
  r.outgoing = base_name(outgoing);
  r.ends_rebuild = ends_rebuild;
  int rc = 0;
  if (ends_rebuild) {
    rc = write_all_synced(swapped_in_path(incoming), "1\n");
    if (rc == 0) rc = plat::dir_sync(incoming.c_str());
    if (rc != 0) {
      LOG_ERROR("swap of %s with %s: %s not written: %d", live.c_str(), incoming.c_str(), kSwappedInName, rc);
      plat::remove_file(swapped_in_path(incoming).c_str());
      return rc;
    }
  }
  rc = write_record(record, r);
  if (rc != 0) {
    plat::remove_file(swapped_in_path(incoming).c_str());
    return rc;
  }
  swap_fault_point("recorded");
  const bool had_live = plat::path_lookup(live.c_str()) == 0;
  if (had_live) {
    rc = move_dir(live, outgoing);
    if (rc != 0) {
      remove_record(record);
      plat::remove_file(swapped_in_path(incoming).c_str());
      return rc;
    }
    swap_fault_point("live-moved");
  }
  rc = move_dir(incoming, live);
  if (rc != 0) {
    if (had_live && move_dir(outgoing, live) != 0) {
      // Neither copy is live: the next start carries the swap through.
      LOG_FATAL("catalogue %s has no live directory, the service ends", live.c_str());
      std::abort();
    }
    remove_record(record);
    plat::remove_file(swapped_in_path(incoming).c_str());
    return rc;
  }
  swap_fault_point("incoming-moved");
  // The marker means nothing in a live directory; one left by a kill is harmless.
  plat::remove_file((live + "/" + kReservedReadyName).c_str());
  end_rebuild_with(r, live);
  if (remove_record(record) == 0) plat::remove_file(swapped_in_path(live).c_str());
  swap_fault_point("done");
  return 0;
}

int swap_catalogue_dirs(const std::string& live_dir) {
  const std::string deleted = deleted_dir_of(live_dir);
  if (plat::path_lookup(deleted.c_str()) == 0) {
    int rc = plat::remove_tree(deleted.c_str());
    if (rc != 0) {
      LOG_ERROR("remove %s fail %d[%s]", deleted.c_str(), rc, plat::error_text(rc).c_str());
      return rc;
    }
    plat::dir_sync(parent_of(deleted).c_str());
  }
  swap_fault_point("old-removed");
  return swap_in_catalogue(live_dir, reserved_dir_of(live_dir), deleted);
}

int recover_catalogue_swap(const std::string& live_dir) {
  const std::string live = catalogue_base(live_dir);
  const std::string record = swap_record_of(live);
  const std::string parent = parent_of(live);
  // A record that never got its final name: the swap had not begun.
  if (plat::path_lookup((record + ".tmp").c_str()) == 0) plat::remove_file((record + ".tmp").c_str());
  SwapRecord r;
  int rc = read_record(record, &r);
  if (rc == plat::err::kFileNotFound) return 0;  // no swap was under way: nothing is moved, least of all an old copy
  if (rc != 0) {
    LOG_ERROR("swap record %s cannot be read (%d): nothing is moved; a missing catalogue is rebuilt", record.c_str(),
              rc);
    return rc;
  }
  const std::string incoming = parent + "/" + r.incoming;
  const bool live_there = !live_missing(live);
  if (!is_dir(incoming)) {
    if (live_there) {
      // The new catalogue is in place, only the record was left; or, for a
      // rebuild whose mark is not in the live directory, the swap never
      // moved anything and the stand-in catalogue stays marked.
      if (!r.ends_rebuild || is_swapped_in(live)) {
        end_rebuild_with(r, live);
      } else {
        LOG_WARN("catalogue %s: the rebuild swap from %s never moved anything, the rebuild is still pending",
                 live.c_str(), r.incoming.c_str());
      }
      rc = remove_record(record);
      if (rc == 0) plat::remove_file(swapped_in_path(live).c_str());
      return rc;
    }
    LOG_ERROR("swap record %s names %s, which is gone, and %s is missing: the catalogue is rebuilt, no old copy is "
              "used",
              record.c_str(), incoming.c_str(), live.c_str());
    remove_record(record);
    return plat::err::kInvalidData;
  }
  // The incoming directory is the newer complete catalogue: the swap goes on.
  if (live_there) {
    const std::string outgoing = free_name(parent + "/" + r.outgoing);
    rc = move_dir(live, outgoing);
    if (rc != 0) return rc;
  } else if (plat::path_lookup(live.c_str()) == 0) {
    rc = plat::remove_tree(live.c_str());
    if (rc != 0) {
      LOG_ERROR("remove empty %s fail %d", live.c_str(), rc);
      return rc;
    }
  }
  rc = move_dir(incoming, live);
  if (rc != 0) return rc;
  plat::remove_file((live + "/" + kReservedReadyName).c_str());
  end_rebuild_with(r, live);
  LOG_WARN("catalogue %s: the swap a stop cut short was carried through (%s is live)", live.c_str(), r.incoming.c_str());
  rc = remove_record(record);
  if (rc == 0) plat::remove_file(swapped_in_path(live).c_str());
  return rc;
}

void swap_fault_point(const char* step) {
  std::string named;
  {
    std::lock_guard<std::mutex> lk(fault_mu);
    named = fault_step_named();
  }
  if (named.empty() || named != step) return;
  LOG_WARN("fault point %s: the process kills itself", step);
  std::raise(SIGKILL);
}

void set_swap_fault_for_test(const std::string& step) {
  std::lock_guard<std::mutex> lk(fault_mu);
  fault_read = true;
  fault_step = step;
}

}  // namespace vantorel::taskstore
