// The local block database: a small SQLite file `zrvlocal` in the block-store
// directory that keeps, for each size class ("file type"), the number of
// block files the store has appended to (table fn) and the slots freed for
// reuse (tables fb0 ... fb15, one block id (file number << 32 | block index)
// per row).
//
// One process-wide object, `local_store`. Its operations hold one mutex, so
// the block-store thread and a short-lived block store of another thread (the
// local data check) never share a statement mid-use; a sequence of calls
// that must not interleave stays with the one thread that owns the block
// store. The block store sets the directory, opens the database lazily with
// init_db and closes it when its last block file closes.
//
// Operations return 0 or an SQLite result code unless said otherwise; every
// failing SQLite call is logged.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "client/catalogue/sqlitedb.h"

namespace vantorel::localstore {

constexpr uint32_t kFreeBlockTypes = 16;

class LocalStore {
 public:
  LocalStore() = default;
  ~LocalStore() { close(); }
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // The block-store directory; the text ends in '/'. Set before init_db.
  void set_directory(const std::string& dir) {
    Guard lk(m_mutex);
    m_directory = dir;
  }
  const std::string& directory() const { return m_directory; }
  bool is_open() const {
    Guard lk(m_mutex);
    return static_cast<bool>(m_database);
  }

  // Opens path read-write, creating it when it is missing (*created is then
  // set), and applies the connection's pragmas.
  int open_db(taskstore::Database& db, const std::string& path, bool* created);
  // Opens the database once: creates its directory (0700) and table fn in a
  // new file, prepares the count statements and opens the table of every
  // type listed in fn. 0 at once when the connection is open.
  int init_db();
  int prepare_counter_statements();
  void finalize_statements();
  // Finalizes every statement and closes the connection; init_db reopens it.
  void close();

  // kCrtTooBig when type > 15, kCrtBadArgument when the type's table is already open.
  int open_freeblock_table(uint32_t type);
  // Records the file count of a type; refused with kCrtTooBig for a type above 15.
  int set_file_num(uint32_t type, int64_t num);
  // The type's file count; 0 when it has none or on any failure.
  int32_t get_file_num(uint32_t type);
  int add_freeblock(uint32_t type, uint64_t blockid);
  // 0 with one free block id of the type (the smallest), or kFileNotFound with id 0 when
  // there is none or the type's table is not open.
  int get_freeblock(uint32_t type, uint64_t* blockid);
  // kCrtBadArgument when the type's table is not open.
  int del_freeblock(uint32_t type, uint64_t blockid);

  void handleError(int code, sqlite3* connection);

 private:
  // Recursive: operations call each other (init_db opens the free tables).
  using Guard = std::lock_guard<std::recursive_mutex>;

  bool table_open(uint32_t type) const { return type < kFreeBlockTypes && m_free_insert[type].valid(); }
  // Binds the given values by position, steps once expecting SQLITE_DONE and
  // resets; the reset's result is returned.
  int run_write(taskstore::Statement& st, int64_t a, const int64_t* b);

  mutable std::recursive_mutex m_mutex;
  std::string m_directory;
  taskstore::Database m_database;
  taskstore::Statement m_count_upsert;
  taskstore::Statement m_count_select;
  taskstore::Statement m_free_insert[kFreeBlockTypes];
  taskstore::Statement m_free_select[kFreeBlockTypes];
  taskstore::Statement m_free_delete[kFreeBlockTypes];
};

extern LocalStore local_store;

}  // namespace vantorel::localstore
