#include "client/catalogue/localstore.h"

#include <string>

#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel::localstore {

LocalStore local_store;

namespace {

constexpr int kOpenFlags = 0x30002;        // read-write, full mutex, shared cache
constexpr unsigned kCacheKiB = 1024;

const char kCreateFn[] =
    "CREATE TABLE IF NOT EXISTS fn(\tfiletype     INTEGER PRIMARY KEY ASC,\tnum          INTEGER NOT NULL "
    "DEFAULT 0);";
const char kListTypes[] = "select filetype from fn";
const char kCountUpsert[] = "insert or replace into fn(filetype,num) values($filetype,$num)";
const char kCountSelect[] = "select num from fn where filetype=$filetype";

// The type is a number below 16, never outside text, so it is spliced into
// the table name.
std::string free_sql(const char* before, uint32_t type, const char* after) {
  return std::string(before) + std::to_string(type) + after;
}

}  // namespace

void LocalStore::handleError(int code, sqlite3* connection) {
  LOG_WARN("Sqlite error:%d[%s]", code, sqlite3_errmsg(connection));
}

int LocalStore::open_db(taskstore::Database& db, const std::string& path, bool* created) {
  int rc = db.open_catalogue_file(path, kOpenFlags, static_cast<int>(kCacheKiB), created);
  if (rc == SQLITE_OK) return rc;
  if (!db) {
    LOG_WARN("open db %s fail:%d\n\n", path.c_str(), rc);
  } else {
    handleError(rc, db.get());  // opened, but a pragma or the schema failed: a damaged file
  }
  return rc;
}

int LocalStore::init_db() {
  Guard lk(m_mutex);
  if (m_database) return 0;
  // The free-slot bookkeeping is the store's private state.
  if (!m_directory.empty()) {
    // A directory another account controls could hold a link where the
    // file is made.
    const int made = mkdir_recursive(m_directory, 0700);
    if (made != 0) {
      LOG_WARN("local store directory %s refused or not made: %d", m_directory.c_str(), made);
      return SQLITE_CANTOPEN;
    }
  }
  bool created = false;
  int rc = open_db(m_database, m_directory + "zrvlocal", &created);
  if (rc != SQLITE_OK) return rc;
  // Made whenever it is missing, not only in a new file: a file whose count
  // table could not be made (a full disk) may have got a free-slot table
  // since. Without the count table the database is of no use, so it is
  // closed again and made at the next use, once there is room.
  rc = m_database.exec(kCreateFn);
  if (rc != SQLITE_OK) {
    handleError(rc, m_database.get());
    m_database.close();
    return rc;
  }
  prepare_counter_statements();

  taskstore::Statement list;
  rc = list.prepare(m_database.get(), kListTypes);
  if (rc == SQLITE_OK) {
    while ((rc = list.step()) == SQLITE_ROW) {
      open_freeblock_table(static_cast<uint32_t>(list.column_i64(0)));
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) handleError(rc, m_database.get());
  return rc;
}

int LocalStore::prepare_counter_statements() {
  Guard lk(m_mutex);
  int rc = m_count_upsert.prepare(m_database.get(), kCountUpsert);
  if (rc != SQLITE_OK) handleError(rc, m_database.get());
  rc = m_count_select.prepare(m_database.get(), kCountSelect);
  if (rc != SQLITE_OK) handleError(rc, m_database.get());
  return rc;
}

void LocalStore::finalize_statements() {
  Guard lk(m_mutex);
  m_count_upsert.finalize();
  m_count_select.finalize();
  for (uint32_t t = 0; t < kFreeBlockTypes; ++t) {
    m_free_insert[t].finalize();
    m_free_select[t].finalize();
    m_free_delete[t].finalize();
  }
}

void LocalStore::close() {
  Guard lk(m_mutex);
  finalize_statements();
  m_database.close();
}

int LocalStore::open_freeblock_table(uint32_t type) {
  Guard lk(m_mutex);
  if (type >= kFreeBlockTypes) return plat::err::kCrtTooBig;
  if (m_free_insert[type].valid()) return plat::err::kCrtBadArgument;
  sqlite3* db = m_database.get();
  int rc = m_database.exec(free_sql("CREATE TABLE IF NOT EXISTS fb", type, "(\tblockid     INTEGER PRIMARY KEY ASC);"));
  if (rc != SQLITE_OK) handleError(rc, db);
  rc = m_free_insert[type].prepare(db, free_sql("insert or replace into fb", type, "(blockid) values($blockid)"));
  if (rc != SQLITE_OK) handleError(rc, db);
  rc = m_free_select[type].prepare(db, free_sql("select blockid from fb", type, " limit 1"));
  if (rc != SQLITE_OK) handleError(rc, db);
  rc = m_free_delete[type].prepare(db, free_sql("delete from fb", type, " where blockid=$blockid"));
  if (rc != SQLITE_OK) handleError(rc, db);
  return rc;
}

int LocalStore::run_write(taskstore::Statement& st, int64_t a, const int64_t* b) {
  st.bind_i64(1, a);
  if (b != nullptr) st.bind_i64(2, *b);
  int rc = st.step();
  if (rc != SQLITE_DONE) handleError(rc, m_database.get());
  rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, m_database.get());
  return rc;
}

int LocalStore::set_file_num(uint32_t type, int64_t num) {
  Guard lk(m_mutex);
  // A count the store could never read back through a free table.
  if (type >= kFreeBlockTypes) return plat::err::kCrtTooBig;
  if (get_file_num(type) == 0) open_freeblock_table(type);
  return run_write(m_count_upsert, type, &num);
}

int32_t LocalStore::get_file_num(uint32_t type) {
  Guard lk(m_mutex);
  int32_t num = 0;
  m_count_select.bind_i64(1, type);
  if (m_count_select.step() == SQLITE_ROW) num = m_count_select.column_i32(0);
  m_count_select.reset();
  return num;
}

int LocalStore::add_freeblock(uint32_t type, uint64_t blockid) {
  Guard lk(m_mutex);
  if (!table_open(type)) {
    int rc = open_freeblock_table(type);
    if (rc != SQLITE_OK) return rc;
  }
  return run_write(m_free_insert[type], static_cast<int64_t>(blockid), nullptr);
}

int LocalStore::get_freeblock(uint32_t type, uint64_t* blockid) {
  Guard lk(m_mutex);
  *blockid = 0;
  if (type >= kFreeBlockTypes) return plat::err::kFileNotFound;
  taskstore::Statement& st = m_free_select[type];
  int rc = plat::err::kFileNotFound;
  if (st.valid() && st.step() == SQLITE_ROW) {
    *blockid = st.column_u64(0);
    rc = 0;
  }
  st.reset();
  return rc;
}

int LocalStore::del_freeblock(uint32_t type, uint64_t blockid) {
  Guard lk(m_mutex);
  if (type >= kFreeBlockTypes || !m_free_delete[type].valid()) return plat::err::kCrtBadArgument;
  return run_write(m_free_delete[type], static_cast<int64_t>(blockid), nullptr);
}

}  // namespace vantorel::localstore
