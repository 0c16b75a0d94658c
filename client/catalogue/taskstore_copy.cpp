// Whole-database copies of the catalogue (t.bak, the uploaded task database,
// the version deleter's working copy) and the link of the archive store to
// the live store's task database.
#include <mutex>

#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"

namespace vantorel::taskstore {

// A failure is recorded as the thread's catalogue error with SQLite's text
// for its code: the copy's own connection, which holds the message of a
// write that failed, is gone by the time the caller reports it.
int export_failed(const char* what, const std::string& path, int rc) {
  set_last_db_error(rc, sqlite3_errstr(rc));
  LOG_WARN("%s %s fail:%d[%s]", what, path.c_str(), rc, sqlite3_errstr(rc));
  return rc;
}

int exportdb(sqlite3* source, const std::string& path) {
  if (source == nullptr) return SQLITE_CANTOPEN;
  Database dest;
  int rc = dest.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (rc != SQLITE_OK) return export_failed("open db", path, rc);
  sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", source, "main");
  if (backup == nullptr) return export_failed("backup init of", path, sqlite3_errcode(dest.get()));
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  dest.close();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  return export_failed("backup", path, rc);
}

int backupdb(sqlite3* source, const std::string& path) {
  uint64_t start = now_us.load(std::memory_order_relaxed);
  std::string tmp = path + ".tmp";
  int r = exportdb(source, tmp);
  if (r == SQLITE_OK) {
    // The new copy replaces the old one in one step, so a kill never leaves
    // the path without a copy; only a directory in its place is removed first.
    plat::FileStat st;
    if (plat::file_stat(path.c_str(), &st) == 0 && st.is_dir) plat::remove_tree(path.c_str());
    r = plat::rename_replace(tmp.c_str(), path.c_str());
    if (r != 0) LOG_WARN("rename %s to %s fail %d[%s]", tmp.c_str(), path.c_str(), r, plat::error_text(r).c_str());
  }
  uint64_t spent = now_us.load(std::memory_order_relaxed) - start;
  LOG_INFO("backup %s cost %.3fs", path.c_str(), static_cast<double>(spent) / 1000000.0);
  return r;
}

// A copy taken while a multi-row transaction is open on the source
// connection would fail as locked: the copies wait for such a transaction.

int TaskStore::backup_taskdb(const std::string& path) {
  Call call(*this);
  if (!call) return kStoreClosed;
  if (!t_ || !*t_) return backupdb(nullptr, path);
  std::lock_guard<std::mutex> txn(t_->txn_mutex());
  return backupdb(tdb(), path);
}

int TaskStore::export_taskdb(const std::string& path) {
  Call call(*this);
  if (!call) return kStoreClosed;
  if (!t_ || !*t_) return exportdb(nullptr, path);
  std::lock_guard<std::mutex> txn(t_->txn_mutex());
  return exportdb(tdb(), path);
}

int TaskStore::export_queuedb(const std::string& path) {
  Call call(*this);
  if (!call) return kStoreClosed;
  std::lock_guard<std::mutex> txn(m_.txn_mutex());
  return exportdb(m_.get(), path);
}

void TaskStore::link_to(TaskStore& live) {
  if (&live == this) return;
  std::unique_lock<LifecycleLock> lk(life_);
  ReadLock live_lk(live.life_);
  t_ = live.t_;
  linked_ = true;
  encrypt_hook_ = live.encrypt_hook_;
  decrypt_hook_ = live.decrypt_hook_;
  cloud5_.store(live.cloud5_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  tstmts_ = live.tstmts_;
}

void TaskStore::unlink() {
  std::unique_lock<LifecycleLock> lk(life_);
  // A store without its task database cannot serve a call: an open one is
  // closed here, so calls between unlink and close fail cleanly. The
  // statements it prepared on the shared connection are its own and are
  // finalized now, while the connection is certainly still alive.
  if (open_) close_locked();
  for (auto& slot : tstmts_) slot.reset();
  t_.reset();
  linked_ = false;
  encrypt_hook_ = nullptr;
  decrypt_hook_ = nullptr;
  cloud5_.store(0, std::memory_order_relaxed);
}

bool TaskStore::linked() const {
  ReadLock lk(life_);
  return linked_;
}

void link_archive_taskstore(TaskStore& archive, TaskStore& live) { archive.link_to(live); }

void unlink_archive_taskstore(TaskStore& archive) { archive.unlink(); }

int attach_archive_taskstore(TaskStore& archive, TaskStore& live) {
  archive.link_to(live);
  const int rc = archive.open();
  if (rc != 0) detach_archive_taskstore(archive);
  return rc;
}

void detach_archive_taskstore(TaskStore& archive) {
  if (!archive.is_open() && !archive.linked()) return;
  archive.unlink();
  archive.close();
}

void link_archive_taskstore() { link_archive_taskstore(archive_task_store, task_store); }

void unlink_archive_taskstore() { unlink_archive_taskstore(archive_task_store); }

std::string get_taskdb_backup_path() { return task_store.dir() + "t.bak"; }

int backup_taskdb_local() { return task_store.backup_taskdb(get_taskdb_backup_path()); }

}  // namespace vantorel::taskstore
