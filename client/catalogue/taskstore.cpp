// TaskStore: lifecycle, files and schema, statements, the error path and the
// key/value writes the store itself needs.
#include "client/catalogue/taskstore.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/gatheringvfs.h"
#include "client/catalogue/rebuildmark.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_time.h"

namespace vantorel::taskstore {

TaskStore task_store;
TaskStore archive_task_store(&task_store);
std::atomic<TaskStore*> current_task_store{nullptr};

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_SHAREDCACHE;

// The errors a catalogue file emptied or replaced under an open connection
// gives: its tables gone, its pages zero or foreign, its reads short.
bool may_be_lost_file(int code, const char* text) {
  const int primary = code & 0xFF;
  // A write refused as read-only may be SQLite seeing its file moved away
  // (another file renamed over it).
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR || primary == SQLITE_SCHEMA ||
      primary == SQLITE_READONLY) {
    return true;
  }
  return primary == SQLITE_ERROR && std::strncmp(text, "no such table", 13) == 0;
}

// Unix seconds as the 32-bit number the key/value table keeps.
int unix_time32() { return static_cast<int>(static_cast<uint32_t>(plat::wall_time_sec())); }

// The catalogue holds enciphered passwords and every backed-up name: its
// directory is private to the service, and one another account controls is
// never used (its files could be read there, or be links that turn the
// writes elsewhere).
int make_private_dir(const std::string& dir) {
  if (dir.empty()) return 0;
  const int rc = mkdir_recursive(dir, 0700);
  if (rc != 0) LOG_ERROR("catalogue directory %s refused or not made: %d", dir.c_str(), rc);
  return rc;
}

}  // namespace

TaskStore::TaskStore(TaskStore* task_owner) : owner_(task_owner) { make_index_statements(); }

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

int TaskStore::open_db(Database& db, const std::string& path, int cache_kib, bool* created, const char* vfs) {
  return db.open_catalogue_file(path, kOpenFlags, cache_kib, created, vfs);
}

int TaskStore::exec_table_ddl(Database& db, const char* text, unsigned count) {
  for (unsigned n = 0; n < count; ++n) {
    int rc = db.exec(numbered_sql(text, n));
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int TaskStore::exec_index_ddl(Database& db, const char* text, unsigned count) {
  // The index texts carry the number twice (index and table); numbered_sql
  // fills every place.
  return exec_table_ddl(db, text, count);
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
  int rc = t_->exec(kCreateV0);
  if (rc == SQLITE_OK) rc = insert_int_value("dbver", kSchemaVersion);
  if (rc == SQLITE_OK) rc = insert_int_value("installtime", unix_time32());
  for (const char* ddl : {kCreateT0, kCreateTl0, kCreateKtlsp, kCreateTf0, kCreateKtaskfile, kCreateTr0,
                          kCreateRf0, kCreateVdi0, kCreateVdd0}) {
    if (rc == SQLITE_OK) rc = t_->exec(ddl);
  }
  return rc;
}

int TaskStore::has_r5blocks(Database& db, unsigned table, bool* has) {
  Statement st;
  int rc = st.prepare(db.get(), "select count(*) from pragma_table_info($table) where name='r5blocks'");
  if (rc != SQLITE_OK) return rc;
  st.bind_text(1, "t" + std::to_string(table));
  rc = st.step();
  if (rc != SQLITE_ROW) return rc;
  *has = st.column_i64(0) != 0;
  return SQLITE_OK;
}

bool TaskStore::cloud5_due() {
  if (cloud5() == 1) return true;
  uint32_t n = 0;
  return get_tasknum_locked(&n) == SQLITE_OK && n == 0;
}

int TaskStore::add_r5blocks(Database& db) {
  for (unsigned n = 0; n < kBlockTables; ++n) {
    // A table that has the column already was altered by an earlier open
    // that ended before cloud5 was recorded.
    bool has = false;
    int rc = has_r5blocks(db, n, &has);
    if (rc == SQLITE_OK && !has) rc = db.exec(numbered_sql(kAddR5Blocks, n));
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

void TaskStore::report_open_failure(Database& db, const std::string& path, int code) {
  // The connection's message, unless a later statement (the rollback of a
  // failed creation) has replaced it.
  const bool own = db && sqlite3_extended_errcode(db.get()) == code;
  set_last_db_error(code, own ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code));
  LOG_ERROR("open catalogue file %s fail:%d[%s]", path.c_str(), code, last_db_error.text);
  // A damaged file goes the way of every corrupt catalogue: the hook fails
  // the stores and asks for the rebuild. The task database may be the
  // damaged file itself, so the hook is called whether t is open or not.
  if (!is_corrupt_result(code)) return;
  if (error_flag_.fetch_or(1u, std::memory_order_acq_rel) & 1u) return;
  if (error_hook_) error_hook_(code);
  error_flag_.exchange(0u, std::memory_order_acq_rel);
}

bool TaskStore::refill_refused(const std::string& path) const {
  if (opened_dir_.empty() || opened_dir_ != dir_) return false;
  // The stand-in of a catalogue that waits for its rebuild is made as at a start.
  bool pending = true;
  rebuild_mark_pending(dir_, &pending);
  if (pending) return false;
  LOG_ERROR("catalogue file %s was emptied since the store last opened it: no fresh tables are made in it",
            path.c_str());
  return true;
}

int TaskStore::open_file(Database& db, const char* name, int cache_kib, const Creator& create, bool held) {
  const std::string path = dir_ + name;
  plat::FileStat before;
  const bool existed = plat::file_stat(path.c_str(), &before) == 0 && before.is_regular;
  bool created = false;
  int rc = open_db(db, path, cache_kib, &created, held ? gathering_vfs() : nullptr);
  if (rc == SQLITE_OK && held) rc = db.exec("PRAGMA locking_mode=EXCLUSIVE;");
  // A file of this catalogue found without tables at a reopen lost them
  // while the service ran: filled afresh, it would pass for a catalogue
  // that never held a row.
  if (rc == SQLITE_OK && created && existed && refill_refused(path)) {
    report_open_failure(db, path, SQLITE_CORRUPT);
    return SQLITE_CORRUPT;
  }
  if (rc == SQLITE_OK && created) {
    // One transaction per file: a kill during the creation leaves an empty
    // file, which the next open fills, never a file with half its tables.
    Transaction txn(&db);
    rc = create(db);
    if (rc == SQLITE_OK) rc = txn.commit();
  }
  if (created) db.release_memory();
  if (rc != SQLITE_OK) report_open_failure(db, path, rc);
  return rc;
}

int TaskStore::open_files() {
  int rc = SQLITE_OK;
  if (!t_) {
    t_ = std::make_shared<Database>();
    rc = open_file(*t_, "t", 1024, [this](Database&) { return create_taskdb(); });
    if (rc != SQLITE_OK) return rc;
    cloud5_.store(get_int_value_locked("wm"), std::memory_order_relaxed);
  }
  // Every file but the task database keeps its file lock while the store is
  // open, and its journal goes through the gathering VFS (gatheringvfs.h).
  // Only this store's connection opens them: other connections of the
  // process share its cache, and with it the lock; the rebuild, the version
  // deleter and the archive store have stores of their own directories. A
  // commit thereby spares the lock round trips, the reopening of the journal
  // and the check for a hot journal (a one-row block commit went from about
  // 47 system calls to 4), and a read transaction its lock and journal
  // checks. The journal, its mode and what survives a kill stay the same.
  // The task database t stays unlocked: the archive link, the copies and
  // outside readers use it.
  rc = open_file(
      f0_, "f0", 4096,
      [this](Database& db) {
        int r = exec_table_ddl(db, kCreateFileTable, kFileTables);
        return r != SQLITE_OK ? r : exec_index_ddl(db, kCreateFileNameIndex, kFileTables);
      },
      true);
  if (rc != SQLITE_OK) return rc;
  rc = open_file(
      df0_, "df0", 8192, [this](Database& db) { return exec_table_ddl(db, kCreateDirTable, kDirTables); }, true);
  if (rc != SQLITE_OK) return rc;
  for (int i = 0; i < 2 && rc == SQLITE_OK; ++i) {
    const std::string name = "fb" + std::to_string(i);
    rc = open_file(
        fb_[i], name.c_str(), 8192,
        [this](Database& db) { return exec_table_ddl(db, kCreateFileBlockTable, kFileBlockTables); }, true);
  }
  for (int i = 0; i < 2 && rc == SQLITE_OK; ++i) {
    const std::string name = "b" + std::to_string(i);
    rc = open_file(
        b_[i], name.c_str(), 5120,
        [this](Database& db) {
          // Each ALTER that adds the column afterwards rewrites the file's
          // schema and parses all of it again: for the four block files of a
          // new catalogue that was most of the service's first start.
          return exec_table_ddl(db, cloud5_due() ? kCreateBlockTableR5 : kCreateBlockTable, kBlockTables);
        },
        true);
  }
  if (rc != SQLITE_OK) return rc;
  return open_file(
      m_, "m", 256, [this](Database& db) { return exec_table_ddl(db, kCreateQueueTable, 1); }, true);
}

int TaskStore::open() {
  std::unique_lock<LifecycleLock> lk(life_);
  return open_locked();
}

std::array<TaskStore::NamedFile, 8> TaskStore::named_files() {
  return {{{t_.get(), "t"},
           {&f0_, "f0"},
           {&df0_, "df0"},
           {&fb_[0], "fb0"},
           {&fb_[1], "fb1"},
           {&b_[0], "b0"},
           {&b_[1], "b1"},
           {&m_, "m"}}};
}

int TaskStore::integrity_check(std::string* damage, uint32_t files) {
  Call call(*this);
  if (!call) return kStoreClosed;
  const auto named = named_files();
  for (size_t i = 0; i < named.size(); ++i) {
    if ((files & (1u << i)) == 0 || named[i].db == nullptr) continue;
    Database* db = named[i].db;
    const char* name = named[i].name;
    // Run while the service writes: a transaction of another thread on this
    // connection ends first.
    std::lock_guard<std::mutex> no_txn(db->txn_mutex());
    Statement check;
    int rc = check.prepare(db->get(), "pragma integrity_check");
    if (rc == SQLITE_OK) rc = check.step();
    if (rc != SQLITE_ROW) {
      *damage = dir_ + name;
      return rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    }
    const std::string first = check.column_text(0);
    if (first != "ok") {
      *damage = dir_ + name + ": " + first;
      return SQLITE_CORRUPT;
    }
  }
  return SQLITE_OK;
}

int TaskStore::close_run_reopen(const std::function<int()>& between) {
  std::unique_lock<LifecycleLock> lk(life_);
  close_locked();
  int rc = between();
  int orc = open_locked();
  return rc != 0 ? rc : orc;
}

// A catalogue that waits for its rebuild is a stand-in: an edit made in it
// would vanish without a word when the rebuilt one takes its place.
int TaskStore::refuse_edit_in_round() const {
  bool pending = false;
  if (rebuild_mark_pending(dir_, &pending) != 0 || pending) {
    set_last_db_error(kRebuildPending, kRebuildPendingText);
    return kRebuildPending;
  }
  if (!life_.round_running()) return SQLITE_OK;
  set_last_db_error(SQLITE_BUSY, "a version deletion round is running");
  return SQLITE_BUSY;
}

int TaskStore::open_locked() {
  if (open_) close_locked();
  failed_.store(false, std::memory_order_relaxed);
  if (served_by_owner() && !t_) {
    // An archive store works on the live task database; one of its own in
    // the archive directory would split the tasks in two.
    set_last_db_error(kStoreClosed, "archive store is not linked");
    return kStoreClosed;
  }
  if (!dir_.empty()) recover_catalogue_swap(dir_);
  if (make_private_dir(dir_) != 0) {
    set_last_db_error(SQLITE_CANTOPEN, "catalogue directory refused");
    return SQLITE_CANTOPEN;
  }
  int rc = open_files();
  if (rc == SQLITE_OK) {
    rc = upgrade_schema_locked();
    if (rc != SQLITE_OK) report_open_failure(*t_, dir_ + "t", rc);
  }
  if (rc != SQLITE_OK) {
    // Nothing of a half-open catalogue is served: every call answers
    // kStoreClosed until the next open.
    close_locked();
    return rc;
  }
  open_ = true;
  opened_dir_ = dir_;
  note_identities();
  return prepare_statements();
}

int TaskStore::close() {
  std::unique_lock<LifecycleLock> lk(life_);
  close_locked();
  return SQLITE_OK;
}

void TaskStore::close_locked() {
  finalize_statements();
  finalize_index_statements();
  // A linked store keeps its link: only unlink() drops the shared task
  // database, so a linked store can be reopened as it is.
  if (!linked_) t_.reset();
  f0_.close();
  df0_.close();
  for (int i = 0; i < 2; ++i) {
    fb_[i].close();
    b_[i].close();
  }
  m_.close();
  open_ = false;
}

int TaskStore::upgrade_schema_locked() {
  // One transaction: an upgrade cut short by a kill is done again whole.
  Transaction txn(t_.get());
  int rc = SQLITE_OK;
  if (get_int_value_locked("dbver") < kSchemaVersion) rc = upgrade_old_schema();
  if (rc == SQLITE_OK) rc = txn.commit();
  if (rc != SQLITE_OK) return rc;
  // The access stamp is only information: a full disk must not keep a
  // whole catalogue shut (the service could not even start to free space).
  const int stamp = insert_int_value("lastaccesstime", unix_time32());
  const int primary = stamp & 0xFF;
  if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
    LOG_WARN("access time of %st not written: %d", dir_.c_str(), stamp);
    return SQLITE_OK;
  }
  return stamp;
}

int TaskStore::upgrade_old_schema() {
  int rc = t_->exec(kCreateV0);
  if (rc != SQLITE_OK) return rc;
  // Schema 1 kept the key/value table in m: carry its rows over. An m
  // without that table has nothing to carry.
  Statement rd;
  if (rd.prepare(m_.get(), "select key,val from v0") == SQLITE_OK) {
    Statement wr;
    rc = wr.prepare(tdb(), "insert or replace into v0(key,val) values($key,$val)");
    while (rc == SQLITE_OK && rd.step() == SQLITE_ROW) {
      wr.bind_text(1, rd.column_text(0));
      wr.bind_text(2, rd.column_text(1));
      int step = wr.step();
      wr.reset();
      rc = step == SQLITE_DONE ? SQLITE_OK : step;
    }
    if (rc != SQLITE_OK) return rc;
  }
  int old = get_int_value_locked("dbver");
  std::vector<const char*> ddl = {kCreateVdi0, kCreateVdd0};
  if (old <= 1) {
    ddl.push_back("alter table tl0 add column flag INTEGER UNSIGNED NOT NULL DEFAULT 0");
    ddl.push_back("alter table tl0 add column dbsize BIGINT UNSIGNED NOT NULL DEFAULT 0");
  }
  if (old <= 2) {
    ddl.push_back("alter table tl0 add column tag VARCHAR(255) NOT NULL DEFAULT ''");
    ddl.push_back("alter table t0 add column backuplimit VARCHAR(255) NOT NULL DEFAULT ''");
    ddl.push_back("alter table t0 add column description VARCHAR(255) NOT NULL DEFAULT ''");
  }
  for (const char* text : ddl) {
    rc = t_->exec(text);
    if (rc != SQLITE_OK) return rc;
  }
  return insert_int_value("dbver", kSchemaVersion);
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
  const int primary = code & 0xFF;
  if (may_be_lost_file(code, last_db_error.text)) {
    const int i = file_index(handle);
    std::string how;
    if (i >= 0 && file_lost(static_cast<size_t>(i), false, &how)) {
      report_lost_file(static_cast<size_t>(i), how);
      return;
    }
    if (i >= 0 && is_corrupt_result(code)) report_damaged_file(static_cast<size_t>(i), code);
  }
  if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
    uint32_t bit = kEveryFile;
    const auto named = named_files();
    for (size_t i = 0; i < named.size(); ++i) {
      if (handle != nullptr && named[i].db != nullptr && named[i].db->get() == handle) bit = 1u << i;
    }
    failed_writes_.fetch_or(bit, std::memory_order_acq_rel);
  }
  if (error_flag_.fetch_or(1u, std::memory_order_acq_rel) & 1u) return;
  if (error_hook_ && tdb() != nullptr) error_hook_(code);
  error_flag_.exchange(0u, std::memory_order_acq_rel);
}

int TaskStore::enable_cloud5() {
  Call call(*this);
  if (!call) return kStoreClosed;
  return enable_cloud5_locked();
}

int TaskStore::enable_cloud5_locked() {
  if (cloud5_.load(std::memory_order_relaxed) == 1) return SQLITE_OK;
  uint32_t n = 0;
  if (int rc = get_tasknum_locked(&n); rc != SQLITE_OK) return rc;
  if (n != 0) {
    LOG_ERROR("tasknum:%u, cannot enable cloud5.", n);
    return -1;
  }
  int rc = m_.exec(numbered_sql(kCreateQueueTable, 1));
  if (rc != SQLITE_OK) {
    handleError(rc, m_.get());
    return rc;
  }
  for (int i = 0; i < 2; ++i) {
    Transaction txn(&b_[i]);
    rc = add_r5blocks(b_[i]);
    if (rc == SQLITE_OK) rc = txn.commit();
    if (rc != SQLITE_OK) {
      handleError(rc, b_[i].get());
      return rc;
    }
  }
  // Recorded last: an open that ends before this line leaves a catalogue
  // whose next open enables cloud5 again and completes the tables.
  rc = set_value_locked("wm", "1");
  if (rc != SQLITE_OK) return rc;
  cloud5_.store(1, std::memory_order_relaxed);
  return SQLITE_OK;
}

int TaskStore::get_int_value(const char* key) {
  Call call(*this);
  if (!call) return 0;
  return get_int_value_locked(key);
}

int TaskStore::get_int_value_locked(const char* key) {
  Statement st;
  if (st.prepare(tdb(), "select val from v0 where key=$key") != SQLITE_OK) return 0;
  st.bind_text(1, key);
  return st.step() == SQLITE_ROW ? st.column_i32(0) : 0;
}

int TaskStore::set_value(const std::string& key, const std::string& value) {
  Call call(*this);
  if (!call) return kStoreClosed;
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
