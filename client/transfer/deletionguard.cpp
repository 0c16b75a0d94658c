#include "client/transfer/deletionguard.h"

#include <cstring>

#include "client/catalogue/taskstore.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

using taskstore::TaskStore;

bool parse_id(const std::string& hex, uint8_t* out) {
  if (hex.size() != 2 * taskstore::kBlockHashLen) return false;
  for (char c : hex) {
    if (hex_digit_value(c) < 0) return false;
  }
  return hex_to_bin(hex.data(), hex.size(), out) == taskstore::kBlockHashLen;
}

// A live store that is closed or failed cannot say "not referenced"; an
// archive store that is not open holds no rows.
int block_row_in(TaskStore& store, bool required, const uint8_t* id, bool* found) {
  *found = false;
  if (!required && !store.is_open()) return 0;
  taskstore::BlockRecord row;
  std::memcpy(row.blockhash, id, taskstore::kBlockHashLen);
  const int rc = store.get_block(row);
  if (rc == plat::err::kFileNotFound) return 0;  // no row of that id
  if (rc != 0) return rc;
  *found = true;
  return 0;
}

// A file row of exactly this version, or a directory list stored at it.
int index_rows_in(TaskStore& store, bool required, uint64_t filehash, uint64_t version, bool* found) {
  *found = false;
  if (!required && !store.is_open()) return 0;
  taskstore::FileRecord rec;
  int n = 1;
  int rc = store.get_file(filehash, &rec, &n, version);
  if (rc != 0) return rc;
  if (n == 1 && rec.backuptime == version) {
    *found = true;
    return 0;
  }
  uint32_t listed = 0;
  rc = store.get_dir_backuptime(filehash, version, &listed);
  if (rc != 0) return rc;
  *found = listed != 0 && listed == version;
  return 0;
}

}  // namespace

CatalogueDeletionGuard::CatalogueDeletionGuard(TaskStore* live, TaskStore* archive)
    : live_(live != nullptr ? live : &taskstore::task_store),
      archive_(archive != nullptr ? archive : &taskstore::archive_task_store) {}

int CatalogueDeletionGuard::chunk_referenced(const std::string& hex_id, bool* referenced) {
  *referenced = false;
  uint8_t id[taskstore::kBlockHashLen];
  // A chunk id that is not 40 hexadecimal digits names no row we could ask for.
  if (!parse_id(hex_id, id)) return plat::err::kInvalidData;
  for (TaskStore* store : {live_, archive_}) {
    const int rc = block_row_in(*store, store == live_, id, referenced);
    if (rc != 0 || *referenced) return rc;
  }
  return 0;
}

int CatalogueDeletionGuard::index_referenced(uint64_t filehash, uint64_t version, bool* referenced) {
  *referenced = false;
  for (TaskStore* store : {live_, archive_}) {
    const int rc = index_rows_in(*store, store == live_, filehash, version, referenced);
    if (rc != 0 || *referenced) return rc;
  }
  return 0;
}

DeletionGuard& catalogue_deletion_guard() {
  static CatalogueDeletionGuard guard(nullptr, nullptr);
  return guard;
}

}  // namespace vantorel
