#include "client/catalogue/pathrow.h"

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
    // A task's root: its row names its whole path, which no name below a root can.
    if (r->name == at) return 0;
    std::string dir;
    bool found = false;
    rc = listing_dir(store, at, hash, *r, backuptime, &dir, &found);
    if (rc != 0) return rc;
    if (!found) return plat::err::kFileNotFound;
    // The empty path is the directory of the file roots right below "/",
    // which only a task's roots have.
    if (dir.empty()) return 0;
    at = dir;
  }
}

}  // namespace vantorel::taskstore
