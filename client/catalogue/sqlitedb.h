// A thin RAII layer over SQLite for the task catalogue: a connection
// (Database), a prepared statement (Statement) with typed binds and column
// reads, and a transaction guard. Every catalogue file and statement goes
// through these classes so no handle can leak on an early return.
//
// Conventions the catalogue relies on:
//  - 64-bit unsigned values (hashes, sizes, times) are stored as the signed
//    reinterpretation of their bits and read back the same way;
//  - empty text and BLOB values bind as zero-length values, never as NULL;
//  - an operation on a connection that could not be opened fails with
//    SQLITE_CANTOPEN instead of handing SQLite a null handle;
//  - every connection waits up to kBusyTimeoutMs for a lock another
//    connection or process holds (a reader of the task database) before a
//    statement answers "database is locked".
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>

namespace vantorel::taskstore {

// Process-wide SQLite settings, applied once before SQLite initialises (the
// first open or VFS registration calls it); returns sqlite3_config's result.
int configure_sqlite();

constexpr int kBusyTimeoutMs = 2000;

// Whether the regular file at path holds no table: cut to nothing, or a
// database whose schema is empty. Opening such a file makes fresh tables in
// it without a word, so a caller that knows the file held rows asks first.
// A missing file, one that cannot be read, and one that is no database at
// all are not "empty" here: the open reports those.
bool file_holds_no_table(const std::string& path);

// An aggregate every connection has: its integer argument over the rows,
// as one blob of host-order 64-bit words (empty for no row).
constexpr const char* kPackedU64 = "zv_packed_u64";

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens path with the given sqlite3_open_v2 flags (and VFS; null: the
  // default). On failure the handle is released and the SQLite code returned.
  int open(const std::string& path, int flags, const char* vfs = nullptr);
  // The catalogue's way of opening a file: open it with flags, or create it
  // (flags | SQLITE_OPEN_CREATE) when that fails; then extended result codes
  // and the catalogue's pragmas with a page cache of cache_kib. *created is
  // set when the file holds no schema yet: a new file, and also the empty
  // file that a kill during the very first open leaves behind.
  // Returns 0 or the first failure (open, pragma or the schema read).
  int open_catalogue_file(const std::string& path, int flags, int cache_kib, bool* created,
                          const char* vfs = nullptr);
  // Gives back the page cache a creation filled; the pages are not needed again.
  void release_memory();
  // Closes the connection; statements still alive keep it until they are
  // finalized (sqlite3_close_v2), so a late finalize never touches freed memory.
  void close();
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // sqlite3_exec of a statement text whose rows are ignored.
  int exec(const char* sql);
  int exec(const std::string& sql) { return exec(sql.c_str()); }
  // Serialises multi-row transactions on this connection: SQLite keeps one
  // transaction per connection, and the connection is shared by many threads.
  std::mutex& txn_mutex() { return txn_mutex_; }
  // True while a Transaction is open on this connection but SQLite has
  // already rolled it back (a full disk, an I/O error): a statement run now
  // would commit on its own, outside the work it belongs to.
  bool transaction_lost() const;

 private:
  friend class Transaction;
  sqlite3* db_ = nullptr;
  std::mutex txn_mutex_;
  std::atomic<bool> in_txn_{false};
};

class Statement {
 public:
  Statement() = default;
  ~Statement() { finalize(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare(sqlite3* db, const char* sql);
  int prepare(sqlite3* db, const std::string& sql) { return prepare(db, sql.c_str()); }
  // Returns the result of sqlite3_finalize (the error of the last step, if any).
  int finalize();
  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  int bind_i64(int pos, int64_t v);
  int bind_u64(int pos, uint64_t v) { return bind_i64(pos, static_cast<int64_t>(v)); }
  // 32-bit fields are sign-extended.
  int bind_i32(int pos, int32_t v) { return bind_i64(pos, v); }
  int bind_text(int pos, const std::string& s);
  int bind_blob(int pos, const void* data, size_t n);
  int bind_blob(int pos, const std::string& s) { return bind_blob(pos, s.data(), s.size()); }

  int step();
  int reset();
  void clear_bindings();

  int64_t column_i64(int col) const;
  uint64_t column_u64(int col) const { return static_cast<uint64_t>(column_i64(col)); }
  int32_t column_i32(int col) const;
  uint32_t column_u32(int col) const { return static_cast<uint32_t>(column_i32(col)); }
  // Text or BLOB bytes of a column; NULL gives an empty string.
  std::string column_text(int col) const;
  std::string column_blob(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Holds a connection's transaction mutex and an open transaction; commit()
// ends it. Leaving the scope without commit() rolls the transaction back, so
// an early return or an exception never commits half of a piece of work;
// callers that keep the rows written before a failing row commit them.
class Transaction {
 public:
  explicit Transaction(Database* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // 0 or the code of COMMIT (then the transaction is rolled back). A
  // transaction SQLite rolled back by itself is never committed: the
  // result is the error that ended it (SQLITE_ABORT_ROLLBACK when unknown).
  int commit();
  // Ends the transaction without keeping its changes.
  void rollback();

 private:
  Database* db_;
  std::unique_lock<std::mutex> lock_;
  bool active_ = false;
};

}  // namespace vantorel::taskstore
