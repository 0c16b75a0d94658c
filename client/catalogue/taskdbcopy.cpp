/*
 * Installs a task database received from another device. place_taskdb_copy runs its steps in a
 * fixed order: header test, directory, temporary file, checks, removal of old side files, rename.
 * The checks and the removal of restore rows work on the temporary file alone, so a refused copy
 * leaves the present one as it was. other_device_dir_of does not check the id it is given; that is
 * the part of other_device_id_ok, which has to be asked first.
 */
#include "client/catalogue/taskdbcopy.h"

#include <sqlite3.h>

#include <cstring>

#include "client/catalogue/sqlitedb.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

constexpr size_t kDeviceIdMax = 64;
constexpr const char* const kReservedNames[] = {"data", "archivedata", "profiles", "web"};
constexpr const char* const kTaskTables[] = {"v0", "t0", "tl0", "tf0"};
// The closing NUL belongs to the header, so it is listed and compared as the sixteenth byte.
constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

using taskstore::Database;
using taskstore::Statement;

bool id_char_ok(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// One integer of a query that returns one row.
bool query_count(Database& db, const char* sql, int64_t* out) {
  // *out is written only on success, so callers test the result before they look at the number.
  Statement st;
  if (st.prepare(db.get(), sql) != SQLITE_OK || st.step() != SQLITE_ROW) return false;
  *out = st.column_i64(0);
  return true;
}

// The checks of a copy that comes from the network; the connection is
// opened so that the file cannot steer it (no schema functions, no
// writable schema, no attached files beyond what the checks need).
int check_copy(const std::string& path, bool drop_restores) {
  Database db;
  // SQLite reads a file lazily, so a damaged one can pass this open and fail only at quick_check
  // below. Write access is needed for the delete at the end.
  int rc = db.open(path, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) return plat::err::kInvalidData;
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  Statement quick;
  if (quick.prepare(db.get(), "pragma quick_check") != SQLITE_OK || quick.step() != SQLITE_ROW ||
      quick.column_text(0) != "ok") {
    LOG_ERROR("task database copy %s fails its check", path.c_str());
    return plat::err::kInvalidData;
  }
  quick.finalize();
  for (const char* table : kTaskTables) {
    const std::string sql = std::string("select count(*) from sqlite_master where type='table' and name='") + table + "'";
    int64_t n = 0;
    if (!query_count(db, sql.c_str(), &n) || n != 1) {
      LOG_ERROR("task database copy %s has no table %s", path.c_str(), table);
      return plat::err::kInvalidData;
    }
  }
  // A trigger or view of a foreign file would run inside our own statements.
  int64_t code_objects = 0;
  if (!query_count(db, "select count(*) from sqlite_master where type in ('trigger','view')", &code_objects) ||
      code_objects != 0) {
    LOG_ERROR("task database copy %s holds triggers or views", path.c_str());
    return plat::err::kInvalidData;
  }
  if (!drop_restores) return 0;
  // The other device's restores are its own history, not versions to browse.
  rc = db.exec("delete from tl0 where tstate>20");
  if (rc != SQLITE_OK) {
    LOG_ERROR("task database copy %s: restore rows not removed: %d", path.c_str(), rc);
    return plat::err::kInvalidData;
  }
  return 0;
}

// The temporary file lies beside the target so that the later rename stays within one file system.
// After a failed write or flush the file remains, and removing it is left to place_taskdb_copy.
int write_temp(const std::string& target, const uint8_t* bytes, size_t len, std::string* temp) {
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_create_temp_beside(target.c_str(), &fd, temp);
  if (rc != 0) return rc;
  ScopedFile file(fd);
  size_t written = 0;
  rc = plat::file_write_all(fd, bytes, len, &written);
  if (rc == 0) rc = plat::file_datasync(fd);
  return rc;
}

}  // namespace

// With neither a dot nor a slash among the allowed characters, an id such as .. or a/b is refused
// and cannot lead out of the parent directory.
bool other_device_id_ok(const std::string& id, const std::string& own_id) {
  if (id.empty() || id.size() > kDeviceIdMax || id == own_id) return false;
  for (char c : id) {
    if (!id_char_ok(c)) return false;
  }
  for (const char* name : kReservedNames) {
    if (id == name) return false;
  }
  return true;
}

// The search for the slash starts at the second last character, so a trailing one is skipped:
// /srv/app/data/ and /srv/app/data with id B7 both give /srv/app/B7/. A plain data gives B7/.
std::string other_device_dir_of(const std::string& data_dir, const std::string& id) {
  std::string dir = to_native_path(data_dir);
  // The parent: cut after the last '/' that precedes the final character.
  const size_t slash = dir.size() > 1 ? dir.rfind('/', dir.size() - 2) : std::string::npos;
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  dir += id;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool has_sqlite_header(const uint8_t* bytes, size_t len) {
  return bytes != nullptr && len >= sizeof kSqliteHeader && memcmp(bytes, kSqliteHeader, sizeof kSqliteHeader) == 0;
}

int place_taskdb_copy(const std::string& dir, const uint8_t* bytes, size_t len, bool drop_restores) {
  // Tested before anything is created, so bytes without the header leave neither a directory nor a
  // file behind.
  if (!has_sqlite_header(bytes, len)) return plat::err::kInvalidData;
  int rc = mkdir_recursive(dir, 0700);
  if (rc != 0) {
    LOG_ERROR("create dir: %s, error=%d", dir.c_str(), rc);
    return rc;
  }
  const std::string target = dir + "t";
  LOG_INFO("try to create: %s", target.c_str());
  std::string temp;
  rc = write_temp(target, bytes, len, &temp);
  if (rc == 0) rc = check_copy(temp, drop_restores);
  if (rc != 0) {
    if (!temp.empty()) plat::remove_file(temp.c_str());
    if (rc != plat::err::kInvalidData) LOG_ERROR("create file: %s, error=%d", target.c_str(), rc);
    return rc;
  }
  // A journal of an earlier copy would be rolled into the new file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) plat::remove_file((target + suffix).c_str());
  // check_copy has closed its connection by now, so the restore rows are already gone when the
  // file appears under its final name.
  rc = plat::rename_replace(temp.c_str(), target.c_str());
  if (rc != 0) {
    LOG_ERROR("create file: %s, error=%d", target.c_str(), rc);
    plat::remove_file(temp.c_str());
  }
  return rc;
}

}  // namespace vantorel
