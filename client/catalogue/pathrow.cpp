#include "client/catalogue/pathrow.h"

#include <algorithm>

#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel::taskstore {

namespace {

// The text of path's directory as its list is keyed (*found), when that
// list at backuptime names path's hash and row (the row under that hash)
// names path's last name; 0 and *found false when not.
int listing_dir(TaskStore* store, const std::string& path, uint64_t hash, const FileRecord& row,
                uint64_t backuptime, std::string* dir, bool* found) {
  *found = false;
  const size_t p = path.rfind('/');
  if (p == std::string::npos || row.name != path.substr(p + 1)) return 0;
  // A file right below "/" named as a root has the empty path for its directory.
  const std::string plain = path.substr(0, p);
  bool listed = false;
  int rc = store->dirfile_lists(hash64(plain.data(), plain.size()), backuptime, hash, &listed);
  if (rc == 0 && listed) {
    *dir = plain;
    *found = true;
    return 0;
  }
  // A directory right below a root named with a trailing '/' ("/" itself
  // too) is keyed by the root's text, '/' and its name: one '/' doubled.
  for (size_t at = plain.find('/'); rc == 0 && at != std::string::npos && at + 1 < plain.size();
       at = plain.find('/', at + 1)) {
    const std::string keyed = plain.substr(0, at + 1) + "/" + plain.substr(at + 1);
    rc = store->dirfile_lists(hash64(keyed.data(), keyed.size()), backuptime, hash, &listed);
    if (rc == 0 && listed) {
      *dir = keyed;
      *found = true;
      return 0;
    }
  }
  return rc;
}

// Whether the version at backuptime holds the name keyed by hash as a
// directory with its own list: its newest row (newest) is a directory's,
// and so is every row since the newest list at backuptime. A name that was
// a file since keeps the list from when it was a directory, which no later
// version holds. 0 with *current, or the catalogue's code.
int list_is_current(TaskStore* store, uint64_t hash, const FileRecord& newest, uint64_t backuptime, bool* current) {
  *current = false;
  if (newest.filetype != 1) return 0;
  uint32_t listed = 0;
  if (const int rc = store->get_dir_backuptime(hash, backuptime, &listed); rc != 0 || listed == 0) return rc;
  constexpr int kPage = 32;
  FileRecord page[kPage];
  for (uint64_t until = backuptime;;) {
    int n = kPage;
    if (const int rc = store->get_file(hash, page, &n, until); rc != 0) return rc;
    for (int i = 0; i < n; ++i) {
      if (page[i].backuptime <= listed) break;
      if (page[i].filetype != 1) return 0;
    }
    if (n < kPage || page[n - 1].backuptime <= listed + 1) break;
    until = page[n - 1].backuptime - 1;
  }
  *current = true;
  return 0;
}

// Whether the version at backuptime has key (a root's path, or the
// directory of a file root) among its own roots (*named): every backup
// lists the keys of its roots under its task's virtual root, which is keyed
// by the task id. A task's roots change from version to version, and an
// older version's row of a root dropped since stays in the catalogue.
// *known false when the version's roots cannot be told: no task's view on
// this thread, or no list of the virtual root at or before backuptime.
int version_has_root(TaskStore* store, const std::string& key, uint64_t backuptime, bool* named, bool* known) {
  *named = false;
  *known = false;
  const TaskRows* view = thread_task_rows();
  if (view == nullptr || view->taskid == 0) return 0;
  uint32_t listed = 0;
  if (const int rc = store->get_dir_backuptime(view->taskid, backuptime, &listed); rc != 0 || listed == 0) return rc;
  *known = true;
  return store->dirfile_lists(view->taskid, backuptime, hash64(key.data(), key.size()), named);
}

}  // namespace

int held_path_row(TaskStore* store, const std::string& path, uint64_t backuptime, FileRecord* row) {
  if (store == nullptr) return kStoreClosed;
  // Every directory up to the root must be held too: a directory gone from
  // the version (renamed since) keeps its older list, which still names
  // the hash that another path's row now has; one that became a file keeps
  // the list from when it was a directory.
  std::string at = path;
  FileRecord own;
  for (FileRecord* r = row;; r = &own) {
    const uint64_t hash = hash64(at.data(), at.size());
    int one = 1;
    int rc = store->get_file(hash, r, &one, backuptime);
    if (rc != 0) return rc;
    if (one == 0) return plat::err::kFileNotFound;
    if (r == &own) {
      bool current = false;
      if (rc = list_is_current(store, hash, own, backuptime, &current); rc != 0) return rc;
      if (!current) return plat::err::kFileNotFound;
    }
    const size_t slash = at.rfind('/');
    const std::string last = slash == std::string::npos ? at : at.substr(slash + 1);
    bool root = false;
    bool known = false;
    if (rc = version_has_root(store, at, backuptime, &root, &known); rc != 0) return rc;
    // A task's root: its row names its whole path, which no name below a
    // root can. Where the version's roots are known, a root is this
    // version's only where they name it; they get their keys before any
    // name below them, so the row under the key is the root's, also one
    // kept from a version that held the path below another root.
    if (known ? root && (r->name == at || r->name == last) : r->name == at) return 0;
    // Otherwise a row that names its whole path (a root of another version)
    // is held only as any name below one of this version's roots.
    FileRecord named = *r;
    if (named.name == at) named.name = last;
    std::string dir;
    bool found = false;
    rc = listing_dir(store, at, hash, named, backuptime, &dir, &found);
    if (rc != 0) return rc;
    if (!found) return plat::err::kFileNotFound;
    // The empty path is the directory of the file roots right below "/",
    // which only a task's roots have.
    if (dir.empty()) {
      if (rc = version_has_root(store, dir, backuptime, &root, &known); rc != 0) return rc;
      return !known || root ? 0 : plat::err::kFileNotFound;
    }
    at = dir;
  }
}

int version_roots_below(TaskStore* store, const std::string& dir, uint64_t backuptime,
                        std::vector<std::string>* below) {
  below->clear();
  if (store == nullptr) return kStoreClosed;
  const TaskRows* view = thread_task_rows();
  if (view == nullptr || view->taskid == 0) return 0;
  std::string top = dir;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  // Each root's row of the version names its whole path.
  constexpr int kPage = 32;
  FileRecord page[kPage];
  for (int offset = 0;; offset += kPage) {
    int n = kPage;
    if (const int rc = store->get_dirfile(view->taskid, page, &n, offset, backuptime); rc != 0) return rc;
    for (int i = 0; i < n; ++i) {
      const std::string& name = page[i].name;
      const bool inside = name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
                          (top == "/" || name[top.size()] == '/');
      if (!inside) continue;
      FileRecord row;
      const int rc = held_path_row(store, name, backuptime, &row);
      if (rc == 0) below->push_back(name);
      if (rc != 0 && rc != plat::err::kFileNotFound) return rc;
    }
    if (n < kPage) return 0;
  }
}

int version_root_paths(TaskStore* store, uint64_t backuptime, const std::vector<std::string>& named,
                       std::vector<std::string>* paths) {
  paths->clear();
  std::vector<std::string> listed;
  if (const int rc = version_roots_below(store, "/", backuptime, &listed); rc != 0) return rc;
  for (const std::string& dir : listed) {
    if (std::find(named.begin(), named.end(), dir) != named.end()) {
      paths->push_back(dir);
      continue;
    }
    // A file root is listed by its directory.
    const size_t before = paths->size();
    for (const std::string& n : named) {
      const size_t slash = n.rfind('/');
      if (slash != dir.size() || n.compare(0, slash, dir) != 0) continue;
      FileRecord row;
      const int rc = held_path_row(store, n, backuptime, &row);
      if (rc != 0 && rc != plat::err::kFileNotFound) return rc;
      if (rc == 0 && row.filetype != 1) paths->push_back(n);
    }
    if (paths->size() == before) paths->push_back(dir);
  }
  std::sort(paths->begin(), paths->end());
  paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
  return 0;
}

}  // namespace vantorel::taskstore
