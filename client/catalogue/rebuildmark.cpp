/*
 * Two marker files beside the catalogue directory carry state across restarts, and the functions
 * here set, clear and test them. What counts is whether a file exists; its content is not read
 * back here. The rebuild mark is also kept in a process-wide set under a mutex, which is consulted
 * before the disk, while the check mark lives on disk alone. Setting and clearing go through one
 * shared pair of helpers that sync the file's directory as well. The upload gate at the end rests
 * on the pending test.
 */
#include "client/catalogue/rebuildmark.h"

#include <mutex>
#include <set>

#include "client/catalogue/catalogueswap.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel::taskstore {

namespace {

constexpr const char* kMarkSuffix = "_zerva_rebuild___";
constexpr const char* kCheckSuffix = "_zerva_check___";

// Marks set in this process, so that a mark whose file could not be written
// (a full disk) still holds the copy back until the process ends.
std::mutex& marks_mutex() {
  // A function-local static is built on first use, so a call made during another file's static
  // initialization still finds it ready.
  static std::mutex m;
  return m;
}
std::set<std::string>& marks_set_here() {
  static std::set<std::string> s;
  return s;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept for a top-level path: "/data_x" gives "/", where cutting at 0 would give an
  // empty name; "a/b" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string rebuild_mark_path(const std::string& data_dir) { return catalogue_base(data_dir) + kMarkSuffix; }

namespace {

int write_mark(const std::string& path) {
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenCreate, &fd);
  if (rc == 0) {
    size_t written = 0;
    rc = plat::file_write_all(fd, "1\n", 2, &written);
    // The file's data is synced before its directory entry, so success means both reached the
    // disk.
    if (rc == 0) rc = plat::file_datasync(fd);
    plat::file_close(fd);
  }
  if (rc == 0) rc = plat::dir_sync(parent_of(path).c_str());
  if (rc != 0) LOG_ERROR("mark %s not written: %d", path.c_str(), rc);
  return rc;
}

int remove_mark(const std::string& path) {
  if (plat::path_lookup(path.c_str()) != 0) return 0;
  int rc = plat::remove_file(path.c_str());
  // Without this sync a crash could bring the removed mark back.
  if (rc == 0) rc = plat::dir_sync(parent_of(path).c_str());
  if (rc != 0) LOG_ERROR("mark %s not removed: %d", path.c_str(), rc);
  return rc;
}

}  // namespace

int set_rebuild_mark(const std::string& data_dir) {
  // No catalogue directory named: nothing that could be rebuilt, and no mark
  // may land in whatever the working directory is.
  if (catalogue_base(data_dir).empty()) return plat::err::kInvalidParameter;
  const std::string path = rebuild_mark_path(data_dir);
  {
    std::lock_guard<std::mutex> lk(marks_mutex());
    // Entered before the write and left there if it fails, so the mark holds in this process
    // either way.
    marks_set_here().insert(path);
  }
  return write_mark(path);
}

int clear_rebuild_mark(const std::string& data_dir) {
  const std::string path = rebuild_mark_path(data_dir);
  {
    std::lock_guard<std::mutex> lk(marks_mutex());
    // If the removal below fails, the file that remains still makes the mark pending.
    marks_set_here().erase(path);
  }
  return remove_mark(path);
}

std::string check_mark_path(const std::string& data_dir) { return catalogue_base(data_dir) + kCheckSuffix; }

int set_check_mark(const std::string& data_dir) {
  if (catalogue_base(data_dir).empty()) return plat::err::kInvalidParameter;
  const std::string path = check_mark_path(data_dir);
  // Once a process: every failed statement of a full disk reports here.
  if (plat::path_lookup(path.c_str()) == 0) return 0;
  return write_mark(path);
}

int clear_check_mark(const std::string& data_dir) {
  if (catalogue_base(data_dir).empty()) return 0;
  return remove_mark(check_mark_path(data_dir));
}

bool check_mark_set(const std::string& data_dir) {
  if (catalogue_base(data_dir).empty()) return false;
  const int rc = plat::path_lookup(check_mark_path(data_dir).c_str());
  return rc != plat::err::kFileNotFound && rc != plat::err::kPathNotFound;
}

int rebuild_mark_pending(const std::string& data_dir, bool* pending) {
  if (catalogue_base(data_dir).empty()) {
    *pending = false;
    return 0;
  }
  const std::string path = rebuild_mark_path(data_dir);
  {
    std::lock_guard<std::mutex> lk(marks_mutex());
    if (marks_set_here().count(path) != 0) {
      *pending = true;
      return 0;
    }
  }
  const int rc = plat::path_lookup(path.c_str());
  *pending = rc != plat::err::kFileNotFound && rc != plat::err::kPathNotFound;
  // A missing file or path gives 0 with *pending false, a found file 0 with true, and any other
  // code is returned with true.
  return rc == 0 || !*pending ? 0 : rc;
}

bool taskdb_copy_held(const std::string& data_dir) {
  bool pending = true;
  const int rc = rebuild_mark_pending(data_dir, &pending);
  // Tests pending rather than rc, because a failed look-up also reports pending and must hold the
  // copy back.
  if (!pending) return false;
  LOG_WARN("task database copy not sent: catalogue %s waits for a rebuild from the data nodes' copy%s",
           data_dir.c_str(), rc != 0 ? " (its mark does not read)" : "");
  return true;
}

}  // namespace vantorel::taskstore
