// Flushing the catalogue files to the disk, and telling whether a file is
// still the one the store opened. The connections run with
// synchronous=OFF for speed, so a committed row may sit in the page cache;
// a run that is about to be reported successful flushes them first. A file
// cut to nothing or replaced under a running store reads as an empty
// database to SQLite (or not at all, through a connection's held cache):
// its lost rows would pass for "none", and the next writes would go into
// a file that no longer holds the rest of the catalogue.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_anchoredpath.h"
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

const char* file_path(Database* db) {
  const char* name = db != nullptr && *db ? sqlite3_db_filename(db->get(), "main") : nullptr;
  return name != nullptr && *name != '\0' ? name : nullptr;
}

// The database first, then its journal: a crash between the two can only
// roll the newest transaction back, never leave the file half written.
int sync_database(Database* db) {
  const char* name = file_path(db);
  if (name == nullptr) return 0;
  const std::string path(name);
  int rc = sync_path(path);
  if (rc == 0) rc = sync_path(path + "-journal");
  if (rc != 0) LOG_ERROR("sync %s error: %d", path.c_str(), rc);
  return rc;
}

// One number a statement answers on db, or -1.
int64_t ask(Database* db, const char* sql) {
  Statement st;
  if (st.prepare(db->get(), sql) != SQLITE_OK || st.step() != SQLITE_ROW) return -1;
  return st.column_i64(0);
}

}  // namespace

int TaskStore::file_index(sqlite3* handle) {
  if (handle == nullptr) return -1;
  const auto named = named_files();
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].db != nullptr && named[i].db->get() == handle) return static_cast<int>(i);
  }
  return -1;
}

void TaskStore::note_identities() {
  const auto named = named_files();
  for (size_t i = 0; i < named.size(); ++i) {
    identities_[i] = FileIdentity();
    const char* path = file_path(named[i].db);
    plat::DirIdentity id;
    if (path == nullptr || plat::file_identity_of(path, &id) != 0) continue;
    identities_[i] = FileIdentity{id.dev, id.ino, true};
  }
  loss_reported_.store(false, std::memory_order_relaxed);
}

bool TaskStore::file_lost(size_t i, bool whole_check, std::string* how) {
  Database* db = named_files()[i].db;
  const char* path = file_path(db);
  if (path == nullptr || !identities_[i].known) return false;
  plat::FileStat st;
  plat::DirIdentity id;
  if (plat::file_stat(path, &st) != 0 || plat::file_identity_of(path, &id) != 0) {
    *how = "removed";
  } else if (id.dev != identities_[i].dev || id.ino != identities_[i].ino) {
    *how = "another file in its place";
  } else if (st.size == 0) {
    *how = "cut to nothing";
  } else if (ask(db, "select count(*) from sqlite_master") == 0) {
    *how = "no table left";
  } else if (whole_check) {
    const int64_t pages = ask(db, "pragma page_count");
    const int64_t page_size = ask(db, "pragma page_size");
    if (pages <= 0 || page_size <= 0 || st.size >= static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)) {
      return false;
    }
    *how = "shorter than its pages";
  } else {
    return false;
  }
  return true;
}

int TaskStore::report_lost_file(size_t i, const std::string& how) {
  const auto named = named_files();
  const char* path = file_path(named[i].db);
  const std::string text = std::string("catalogue file ") + named[i].name + " emptied or replaced";
  set_last_db_error(SQLITE_CORRUPT, text.c_str());
  if (loss_reported_.exchange(true, std::memory_order_acq_rel)) return SQLITE_CORRUPT;
  LOG_ERROR("catalogue file %s was emptied or replaced while in use (%s): its rows are lost to this "
            "catalogue, a rebuild is asked for",
            path != nullptr ? path : (dir_ + named[i].name).c_str(), how.c_str());
  if (error_flag_.fetch_or(1u, std::memory_order_acq_rel) & 1u) return SQLITE_CORRUPT;
  if (error_hook_) error_hook_(SQLITE_CORRUPT);
  error_flag_.exchange(0u, std::memory_order_acq_rel);
  return SQLITE_CORRUPT;
}

void TaskStore::report_damaged_file(size_t i, int code) {
  if (loss_reported_.exchange(true, std::memory_order_acq_rel)) return;
  const auto named = named_files();
  const char* path = file_path(named[i].db);
  LOG_ERROR("catalogue file %s damaged while in use (%d, %s): a rebuild is asked for",
            path != nullptr ? path : (dir_ + named[i].name).c_str(), code, last_db_error.text);
}

int TaskStore::sync_files() {
  Call call(*this);
  if (!call) return kStoreClosed;
  int first = 0;
  uint32_t failed = 0;
  const auto named = named_files();
  for (size_t i = 0; i < named.size(); ++i) {
    Database* db = named[i].db;
    if (db == nullptr || !*db) continue;
    std::string how;
    bool lost = false;
    {
      // Between transactions every committed page is in the file.
      std::lock_guard<std::mutex> no_txn(db->txn_mutex());
      lost = file_lost(i, true, &how);
    }
    const int rc = lost ? report_lost_file(i, how) : sync_database(db);
    if (rc != 0 && !lost) failed |= 1u << i;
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
