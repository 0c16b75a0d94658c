#include "client/catalogue/sqlitedb.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "lib/platform/plat_fs.h"

namespace vantorel::taskstore {

Database::~Database() { close(); }

int configure_sqlite() {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation and free; with several threads writing their own catalogue
  // files at once, that mutex is the busiest lock of a backup. Nothing here
  // reads those statistics. Set once, before SQLite initialises.
  static const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return rc;
}

namespace {

// The aggregate kPackedU64: its argument's integers, in the order of the
// rows, as one blob of host-order 64-bit words. A long list then crosses
// the API in one step instead of one step and one column read per row.
struct PackedU64 {
  uint64_t* words;
  size_t count;
  size_t capacity;
  bool failed;
};

void packed_u64_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* acc = static_cast<PackedU64*>(sqlite3_aggregate_context(ctx, sizeof(PackedU64)));
  if (acc == nullptr || acc->failed) return;
  if (acc->count == acc->capacity) {
    const size_t grown = acc->capacity == 0 ? 256 : acc->capacity * 2;
    void* more = sqlite3_realloc64(acc->words, grown * sizeof(uint64_t));
    if (more == nullptr) {
      acc->failed = true;
      return;
    }
    acc->words = static_cast<uint64_t*>(more);
    acc->capacity = grown;
  }
  acc->words[acc->count++] = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
}

void packed_u64_final(sqlite3_context* ctx) {
  auto* acc = static_cast<PackedU64*>(sqlite3_aggregate_context(ctx, 0));
  if (acc == nullptr) {
    sqlite3_result_zeroblob(ctx, 0);
    return;
  }
  if (acc->failed) {
    sqlite3_free(acc->words);
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (acc->count == 0) {
    sqlite3_free(acc->words);
    sqlite3_result_zeroblob(ctx, 0);
    return;
  }
  // SQLite frees the words with the result.
  sqlite3_result_blob64(ctx, acc->words, acc->count * sizeof(uint64_t), sqlite3_free);
}

}  // namespace

int Database::open(const std::string& path, int flags, const char* vfs) {
  configure_sqlite();
  close();
  sqlite3* db = nullptr;
  // A catalogue file is never reached through a link: its directory is
  // root's alone, so a link there is nothing the service made.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, vfs);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);  // SQLite hands out a handle even on failure
    return rc;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  rc = sqlite3_create_function_v2(db_, kPackedU64, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                                  packed_u64_step, packed_u64_final, nullptr);
  if (rc != SQLITE_OK) {
    close();
    return rc;
  }
  return SQLITE_OK;
}

void Database::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int Database::open_catalogue_file(const std::string& path, int flags, int cache_kib, bool* created,
                                   const char* vfs) {
  *created = false;
  int rc = open(path, flags, vfs);
  if (rc != SQLITE_OK) {
    rc = open(path, flags | SQLITE_OPEN_CREATE, vfs);
    if (rc != SQLITE_OK) return rc;
  }
  sqlite3_extended_result_codes(db_, 1);
  char cache[64];
  std::snprintf(cache, sizeof cache, "PRAGMA cache_size=-%d;", cache_kib);
  for (const char* pragma : {"PRAGMA synchronous=OFF;", "PRAGMA journal_mode=PERSIST;",
                             "PRAGMA journal_size_limit=104857600;", "PRAGMA temp_store=MEMORY;",
                             static_cast<const char*>(cache)}) {
    rc = exec(pragma);
    if (rc != SQLITE_OK) return rc;
  }
  // Whether tables are made depends on what the file holds, not on how it
  // was opened: reading the schema also finds a file that is no database.
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db_, "select count(*) from sqlite_master", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      *created = sqlite3_column_int64(st, 0) == 0;
      rc = SQLITE_OK;
    }
  }
  int frc = sqlite3_finalize(st);
  return rc != SQLITE_OK ? rc : frc;
}

bool file_holds_no_table(const std::string& path) {
  plat::FileStat st;
  if (plat::file_stat(path.c_str(), &st) != 0 || !st.is_regular) return false;
  if (st.size == 0) return true;
  Database db;
  if (db.open(path, SQLITE_OPEN_READONLY) != SQLITE_OK) return false;
  Statement count;
  if (count.prepare(db.get(), "select count(*) from sqlite_master") != SQLITE_OK) return false;
  return sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int64(count.get(), 0) == 0;
}

void Database::release_memory() {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

int Database::exec(const char* sql) {
  if (db_ == nullptr) return SQLITE_CANTOPEN;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int Statement::prepare(sqlite3* db, const char* sql) {
  finalize();
  if (db == nullptr) return SQLITE_CANTOPEN;
  return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
}

int Statement::finalize() {
  int rc = SQLITE_OK;
  if (stmt_ != nullptr) {
    rc = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  return rc;
}

int Statement::bind_i64(int pos, int64_t v) {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_bind_int64(stmt_, pos, v);
}

int Statement::bind_text(int pos, const std::string& s) {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  if (s.size() > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
  // data() of an empty string is "" (never null), so this binds zero-length text.
  return sqlite3_bind_text(stmt_, pos, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

int Statement::bind_blob(int pos, const void* data, size_t n) {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  if (n > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
  if (n == 0) return sqlite3_bind_zeroblob(stmt_, pos, 0);
  return sqlite3_bind_blob(stmt_, pos, data, static_cast<int>(n), SQLITE_TRANSIENT);
}

int Statement::step() {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_step(stmt_);
}

int Statement::reset() {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

int64_t Statement::column_i64(int col) const { return sqlite3_column_int64(stmt_, col); }

int32_t Statement::column_i32(int col) const { return sqlite3_column_int(stmt_, col); }

std::string Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

bool Database::transaction_lost() const {
  return db_ != nullptr && in_txn_.load(std::memory_order_relaxed) && sqlite3_get_autocommit(db_) != 0;
}

Transaction::Transaction(Database* db) : db_(db) {
  if (db_ == nullptr || !*db_) return;
  lock_ = std::unique_lock<std::mutex>(db_->txn_mutex());
  active_ = db_->exec("BEGIN") == SQLITE_OK;
  db_->in_txn_.store(active_, std::memory_order_relaxed);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (!active_) return;
  active_ = false;
  db_->in_txn_.store(false, std::memory_order_relaxed);
  // A transaction that SQLite has rolled back already has nothing to undo.
  if (sqlite3_get_autocommit(db_->get()) == 0) db_->exec("ROLLBACK");
}

int Transaction::commit() {
  if (!active_) return SQLITE_OK;
  if (db_->transaction_lost()) {
    int rc = sqlite3_extended_errcode(db_->get());
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_ABORT_ROLLBACK;
    rollback();
    return rc;
  }
  active_ = false;
  db_->in_txn_.store(false, std::memory_order_relaxed);
  int rc = db_->exec("COMMIT");
  // A failed COMMIT may leave the transaction open; end it so the shared
  // connection returns to autocommit for every other caller.
  if (rc != SQLITE_OK && sqlite3_get_autocommit(db_->get()) == 0) db_->exec("ROLLBACK");
  return rc;
}

}  // namespace vantorel::taskstore
