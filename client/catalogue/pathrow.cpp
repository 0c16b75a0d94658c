#include "client/catalogue/pathrow.h"

#include "client/catalogue/taskstore.h"
#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel::taskstore {

int held_path_row(TaskStore* store, const std::string& path, uint64_t backuptime, FileRecord* row) {
  if (store == nullptr) return kStoreClosed;
  const uint64_t hash = hash64(path.data(), path.size());
  int one = 1;
  int rc = store->get_file(hash, row, &one, backuptime);
  if (rc != 0) return rc;
  if (one == 0) return plat::err::kFileNotFound;
  if (row->name == path) return 0;
  const size_t p = path.rfind('/');
  if (p == std::string::npos || row->name != path.substr(p + 1)) return plat::err::kFileNotFound;
  // A file right below "/" named as a root has the empty path for its directory.
  const std::string dir = path.substr(0, p);
  bool listed = false;
  rc = store->dirfile_lists(hash64(dir.data(), dir.size()), backuptime, hash, &listed);
  // A directory right below a root named with a trailing '/' ("/" itself
  // too) is keyed by the root's text, '/' and its name: one '/' doubled.
  for (size_t at = dir.find('/'); rc == 0 && !listed && at != std::string::npos && at + 1 < dir.size();
       at = dir.find('/', at + 1)) {
    const std::string keyed = dir.substr(0, at + 1) + "/" + dir.substr(at + 1);
    rc = store->dirfile_lists(hash64(keyed.data(), keyed.size()), backuptime, hash, &listed);
  }
  if (rc != 0) return rc;
  return listed ? 0 : plat::err::kFileNotFound;
}

}  // namespace vantorel::taskstore
