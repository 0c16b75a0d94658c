// Flushing the catalogue files to the disk. The connections run with
// synchronous=OFF for speed, so a committed row may sit in the page cache;
// a run that is about to be reported successful flushes them first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel::taskstore {

namespace {

// A missing file (a journal that was never made) has nothing to flush.
int sync_path(const std::string& path) {
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenRead, &fd);
  if (rc == plat::err::kFileNotFound) return 0;
  if (rc != 0) return rc;
  rc = plat::file_datasync(fd);
  plat::file_close(fd);
  return rc;
}

// The database first, then its journal: a crash between the two can only
// roll the newest transaction back, never leave the file half written.
int sync_database(sqlite3* db) {
  if (db == nullptr) return 0;
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return 0;
  const std::string path(name);
  int rc = sync_path(path);
  if (rc == 0) rc = sync_path(path + "-journal");
  if (rc != 0) LOG_ERROR("sync %s error: %d", path.c_str(), rc);
  return rc;
}

}  // namespace

int TaskStore::sync_files() {
  Call call(*this);
  if (!call) return kStoreClosed;
  int first = 0;
  uint32_t failed = 0;
  const auto named = named_files();
  for (size_t i = 0; i < named.size(); ++i) {
    const int rc = named[i].db != nullptr ? sync_database(named[i].db->get()) : 0;
    if (rc != 0) failed |= 1u << i;
    if (first == 0) first = rc;
  }
  if (first == 0) {
    first = plat::dir_sync(dir_.c_str());
    if (first != 0) failed = kEveryFile;
  }
  // The kernel keeps pages it failed to write in its cache, marked clean: a
  // check that reads the file now may find it whole while the disk holds
  // less, so these files stay among the failed writes and only the check of
  // every file at the next start may clear the mark for them.
  if (failed != 0) failed_writes_.fetch_or(failed, std::memory_order_acq_rel);
  return first;
}

}  // namespace vantorel::taskstore
