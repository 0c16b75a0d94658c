// Reading catalogue files from outside the task store: RawDb is a second
// connection for the rows and schema a store wrote (or for preparing
// old-format and damaged files), and catalogue_gaps says what a catalogue
// directory lacks to be complete. Header-only, SQLite only, so the
// end-to-end tests can check what the installed service left behind.
//
// RawDb shares the page cache of the store's connections in the same
// process, as every connection of the service does: a store holds the lock
// of every file but the task database while it is open, which a connection
// of its own could not pass. A shared cache also needs the same VFS: the
// store opens those files through the gathering VFS, so RawDb does too once
// a store has registered it (before that no store holds a lock in this
// process).
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

class RawDb {
 public:
  explicit RawDb(const std::string& path, bool create = false) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_SHAREDCACHE |
                (create ? SQLITE_OPEN_CREATE : 0);
    const char* vfs = sqlite3_vfs_find("zerva-gather") != nullptr ? "zerva-gather" : nullptr;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, vfs) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  bool ok() const { return db_ != nullptr; }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // Every row, every column as text ("NULL" for NULL), columns joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"ERROR"};
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c) row += '|';
        const unsigned char* t = sqlite3_column_text(st, c);
        row += t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, c)) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("NONE") : r[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// What the catalogue in dir (ending without '/') lacks to be complete, one
// text per gap; empty when complete. with_taskdb: dir holds its own task
// database t (the live store; an archive directory has none). Expects a
// catalogue made with cloud5 on, as every new one is.
inline std::vector<std::string> catalogue_gaps(const std::string& dir, bool with_taskdb) {
  struct Want {
    const char* file;
    const char* query;
    const char* value;
  };
  static const char kTables[] = "select count(*) from sqlite_master where type='table'";
  static const char kR5[] =
      "select count(*) from sqlite_master m where type='table' and "
      "exists (select 1 from pragma_table_info(m.name) where name='r5blocks')";
  std::vector<Want> wants = {
      {"f0", kTables, "89"},
      {"f0", "select count(*) from sqlite_master where type='index' and name like 'kfilename%'", "89"},
      {"df0", kTables, "139"},
      {"fb0", kTables, "127"},
      {"fb1", kTables, "127"},
      {"b0", kTables, "89"},
      {"b0", kR5, "89"},
      {"b1", kTables, "89"},
      {"b1", kR5, "89"},
      // The second queue comes with the switch to cloud5, which an archive
      // store takes over from the live one instead of making it. The table
      // of unsettled deletions is made when it is first used.
      {"m",
       "select group_concat(name) from (select name from sqlite_master where type='table' and name<>'ud0' "
       "order by name)",
       with_taskdb ? "wub0,wub1" : "wub0"},
  };
  if (with_taskdb) {
    wants.push_back({"t", kTables, "8"});
    wants.push_back({"t", "select count(*) from sqlite_master where name in ('ktlsp','ktaskfile')", "2"});
    wants.push_back({"t", "select val from v0 where key='dbver'", "3"});
    wants.push_back({"t", "select val from v0 where key='wm'", "1"});
  }
  std::vector<std::string> gaps;
  for (const Want& w : wants) {
    RawDb db(dir + "/" + w.file);
    std::string got = db.ok() ? db.one(w.query) : "no file";
    if (got != w.value) gaps.push_back(std::string(w.file) + ": " + w.query + " = " + got + ", want " + w.value);
  }
  for (const char* file : {"t", "f0", "df0", "fb0", "fb1", "b0", "b1", "m"}) {
    if (!with_taskdb && file[0] == 't') continue;
    RawDb db(dir + "/" + file);
    std::string check = db.ok() ? db.one("pragma quick_check") : "no file";
    if (check != "ok") gaps.push_back(std::string(file) + ": " + check);
  }
  return gaps;
}

}  // namespace testsupport
