// TaskStore: lifecycle, files and schema, statements, the error path and the
// key/value writes the store itself needs.
#include "client/catalogue/taskstore.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_time.h"

namespace vantorel::taskstore {

TaskStore task_store;
TaskStore archive_task_store(&task_store);
std::atomic<TaskStore*> current_task_store{nullptr};

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_SHAREDCACHE;

// Unix seconds as the 32-bit number the key/value table keeps.
int unix_time32() { return static_cast<int>(static_cast<uint32_t>(plat::wall_time_sec())); }

// The catalogue holds enciphered passwords and every backed-up name: its
// directory is private to the service.
void make_private_dir(const std::string& dir) {
  if (!dir.empty()) mkdir_recursive(dir, 0700);
}

}  // namespace

TaskStore::TaskStore(TaskStore* task_owner) : owner_(task_owner) {}

TaskStore::~TaskStore() { close(); }

void TaskStore::set_dir(const std::string& dir) {
  std::unique_lock<LifecycleLock> lk(life_);
  dir_ = dir;
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

std::string TaskStore::dir() const {
  ReadLock lk(life_);
  return dir_;
}

void TaskStore::set_error_hook(ErrorHook hook) {
  std::unique_lock<LifecycleLock> lk(life_);
  error_hook_ = std::move(hook);
}

void TaskStore::set_string_hooks(StringHook encrypt, StringHook decrypt) {
  std::unique_lock<LifecycleLock> lk(life_);
  encrypt_hook_ = std::move(encrypt);
  decrypt_hook_ = std::move(decrypt);
}

bool TaskStore::is_open() const {
  ReadLock lk(life_);
  return usable();
}

void TaskStore::mark_failed() { failed_.store(true, std::memory_order_relaxed); }

int TaskStore::closed_result() {
  set_last_db_error(kStoreClosed, "task store is closed");
  return kStoreClosed;
}

int TaskStore::open_db(Database& db, const std::string& path, int cache_kib, bool* created) {
  int rc = db.open_catalogue_file(path, kOpenFlags, cache_kib, created);
  if (rc != SQLITE_OK && !db) LOG_WARN("open db %s fail:%d\n", path.c_str(), rc);
  return rc;
}

int TaskStore::exec_table_ddl(Database& db, const char* text, unsigned count) {
  Transaction txn(&db);
  int rc = SQLITE_OK;
  for (unsigned n = 0; n < count; ++n) rc = db.exec(numbered_sql(text, n));
  txn.commit();
  return rc;
}

int TaskStore::exec_index_ddl(Database& db, const char* text, unsigned count) {
  Transaction txn(&db);
  int rc = SQLITE_OK;
  for (unsigned n = 0; n < count; ++n) rc = db.exec(numbered_sql(text, n));
  txn.commit();
  return rc;
}

int TaskStore::insert_int_value(const char* key, int value) {
  Statement st;
  int rc = st.prepare(tdb(), "insert or replace into v0(key,val) values($key,$val)");
  if (rc != SQLITE_OK) return rc;
  st.bind_text(1, key);
  st.bind_i64(2, value);
  rc = st.step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int TaskStore::create_taskdb() {
  Transaction txn(t_.get());
  t_->exec(kCreateV0);
  insert_int_value("dbver", kSchemaVersion);
  insert_int_value("installtime", unix_time32());
  for (const char* ddl : {kCreateT0, kCreateTl0, kCreateKtlsp, kCreateTf0, kCreateKtaskfile,
                          kCreateTr0, kCreateRf0, kCreateVdi0, kCreateVdd0}) {
    t_->exec(ddl);
  }
  return txn.commit();
}

int TaskStore::open() {
  std::unique_lock<LifecycleLock> lk(life_);
  if (open_) close_locked();
  failed_.store(false, std::memory_order_relaxed);
  make_private_dir(dir_);
  bool created = false;

  if (!t_) {
    t_ = std::make_shared<Database>();
    open_db(*t_, dir_ + "t", 1024, &created);
    if (created && *t_) create_taskdb();
    cloud5_.store(get_int_value_locked("wm"), std::memory_order_relaxed);
  }

  // A failed PRAGMA does not stop the creation of a new file's tables.
  open_db(f0_, dir_ + "f0", 4096, &created);
  if (created && f0_) {
    exec_table_ddl(f0_, kCreateFileTable, kFileTables);
    exec_index_ddl(f0_, kCreateFileNameIndex, kFileTables);
  }
  open_db(df0_, dir_ + "df0", 8192, &created);
  if (created && df0_) {
    exec_table_ddl(df0_, kCreateDirTable, kDirTables);
  }
  for (int i = 0; i < 2; ++i) {
    open_db(fb_[i], dir_ + "fb" + std::to_string(i), 8192, &created);
    if (created && fb_[i]) {
      exec_table_ddl(fb_[i], kCreateFileBlockTable, kFileBlockTables);
    }
  }
  for (int i = 0; i < 2; ++i) {
    open_db(b_[i], dir_ + "b" + std::to_string(i), 5120, &created);
    if (!created || !b_[i]) continue;
    exec_table_ddl(b_[i], kCreateBlockTable, kBlockTables);
    if (cloud5_.load(std::memory_order_relaxed) == 1) {
      Transaction txn(&b_[i]);
      for (unsigned n = 0; n < kBlockTables; ++n) {
        int rc = b_[i].exec(numbered_sql(kAddR5Blocks, n));
        if (rc != SQLITE_OK) handleError(rc, b_[i].get());
      }
    }
  }
  open_db(m_, dir_ + "m", 256, &created);
  if (created && m_) {
    exec_table_ddl(m_, kCreateQueueTable, 1);
  }

  open_ = true;
  upgrade_schema_locked();
  return prepare_statements();
}

int TaskStore::close() {
  std::unique_lock<LifecycleLock> lk(life_);
  close_locked();
  return SQLITE_OK;
}

void TaskStore::close_locked() {
  finalize_statements();
  t_.reset();
  f0_.close();
  df0_.close();
  for (int i = 0; i < 2; ++i) {
    fb_[i].close();
    b_[i].close();
  }
  m_.close();
  open_ = false;
}

void TaskStore::upgrade_schema_locked() {
  if (get_int_value_locked("dbver") < kSchemaVersion && t_ && *t_) {
    t_->exec(kCreateV0);
    // Schema 1 kept the key/value table in m: carry its rows over.
    Statement rd;
    if (rd.prepare(m_.get(), "select key,val from v0") == SQLITE_OK) {
      Statement wr;
      wr.prepare(tdb(), "insert or replace into v0(key,val) values($key,$val)");
      while (rd.step() == SQLITE_ROW) {
        wr.bind_text(1, rd.column_text(0));
        wr.bind_text(2, rd.column_text(1));
        wr.step();
        wr.reset();
      }
    }
    int old = get_int_value_locked("dbver");
    t_->exec(kCreateVdi0);
    t_->exec(kCreateVdd0);
    if (old <= 1) {
      t_->exec("alter table tl0 add column flag INTEGER UNSIGNED NOT NULL DEFAULT 0");
      t_->exec("alter table tl0 add column dbsize BIGINT UNSIGNED NOT NULL DEFAULT 0");
    }
    if (old <= 2) {
      t_->exec("alter table tl0 add column tag VARCHAR(255) NOT NULL DEFAULT ''");
      t_->exec("alter table t0 add column backuplimit VARCHAR(255) NOT NULL DEFAULT ''");
      t_->exec("alter table t0 add column description VARCHAR(255) NOT NULL DEFAULT ''");
    }
    insert_int_value("dbver", kSchemaVersion);
  }
  insert_int_value("lastaccesstime", unix_time32());
}

int TaskStore::prepare_statements() {
  if (t_) {
    for (int i = 0; i < kTaskStatementCount; ++i) {
      auto ls = std::make_shared<LockedStatement>();
      int rc = ls->stmt.prepare(tdb(), kTaskStatementSql[i]);
      if (rc != SQLITE_OK) handleError(rc, tdb());
      tstmts_[i] = std::move(ls);
    }
  }
  int result = SQLITE_OK;
  for (int i = 0; i < kQueueStatementCount; ++i) {
    auto ls = std::make_unique<LockedStatement>();
    result = ls->stmt.prepare(m_.get(), kQueueStatementSql[i]);
    if (result != SQLITE_OK) handleError(result, m_.get());
    qstmts_[i] = std::move(ls);
  }
  enable_cloud5_locked();
  return result;
}

void TaskStore::finalize_statements() {
  if (t_) {
    for (auto& slot : tstmts_) {
      // A slot shared with a linked store is finalized by its last holder.
      if (slot && slot.use_count() == 1) {
        int rc = slot->stmt.finalize();
        if (rc != SQLITE_OK) handleError(rc, tdb());
      }
      slot.reset();
    }
  }
  for (auto& slot : qstmts_) {
    if (slot) {
      int rc = slot->stmt.finalize();
      if (rc != SQLITE_OK) handleError(rc, m_.get());
    }
    slot.reset();
  }
}

void TaskStore::handleError(int code, sqlite3* handle) {
  if (handle != nullptr) {
    // The connection is shared: hold its mutex so the message is the one of
    // this error and is not rewritten while it is copied.
    sqlite3_mutex* mx = sqlite3_db_mutex(handle);
    sqlite3_mutex_enter(mx);
    set_last_db_error(code, sqlite3_errmsg(handle));
    sqlite3_mutex_leave(mx);
  } else {
    set_last_db_error(code, sqlite3_errstr(code));
  }
  LOG_WARN("Sqlite error:%d[%s]", code, last_db_error.text);
  if (error_flag_.fetch_or(1u, std::memory_order_acq_rel) & 1u) return;
  if (error_hook_ && tdb() != nullptr) error_hook_(code);
  error_flag_.exchange(0u, std::memory_order_acq_rel);
}

int TaskStore::enable_cloud5() {
  ReadLock lk(life_);
  if (!usable()) return closed_result();
  return enable_cloud5_locked();
}

int TaskStore::enable_cloud5_locked() {
  if (cloud5_.load(std::memory_order_relaxed) == 1) return SQLITE_OK;
  uint32_t n = get_tasknum_locked();
  if (n != 0) {
    LOG_ERROR("tasknum:%u, cannot enable cloud5.", n);
    return -1;
  }
  set_value_locked("wm", "1");
  int rc = m_.exec(numbered_sql(kCreateQueueTable, 1));
  if (rc != SQLITE_OK) handleError(rc, m_.get());
  for (int i = 0; i < 2; ++i) {
    Transaction txn(&b_[i]);
    for (unsigned t = 0; t < kBlockTables; ++t) {
      rc = b_[i].exec(numbered_sql(kAddR5Blocks, t));
      if (rc != SQLITE_OK) handleError(rc, b_[i].get());
    }
  }
  cloud5_.store(1, std::memory_order_relaxed);
  return rc;
}

int TaskStore::get_int_value(const char* key) {
  ReadLock lk(life_);
  if (!usable()) {
    closed_result();
    return 0;
  }
  return get_int_value_locked(key);
}

int TaskStore::get_int_value_locked(const char* key) {
  Statement st;
  if (st.prepare(tdb(), "select val from v0 where key=$key") != SQLITE_OK) return 0;
  st.bind_text(1, key);
  return st.step() == SQLITE_ROW ? st.column_i32(0) : 0;
}

int TaskStore::set_value(const std::string& key, const std::string& value) {
  ReadLock lk(life_);
  if (!usable()) return closed_result();
  return set_value_locked(key, value);
}

int TaskStore::set_int_value(const std::string& key, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(value));
  return set_value(key, text);
}

int TaskStore::set_value_locked(const std::string& key, const std::string& value) {
  StatementUse st(tstmt(ST_SET_VALUE));
  if (!st.ok()) return kNoStatement;
  st->bind_text(1, key);
  st->bind_blob(2, value);
  int rc = st->step();
  if (rc != SQLITE_DONE) handleError(rc, tdb());
  rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, tdb());
  return rc;
}

}  // namespace vantorel::taskstore
