#include "client/catalogue/gatheringvfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/killedwriter.h"
#include "tests/support/tempdir.h"

namespace {

using vantorel::taskstore::gathering_vfs;

// A block file as the store keeps it: the catalogue's pragmas, the lock
// held, the journal written through the gathering VFS.
sqlite3* open_held(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_SHAREDCACHE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, gathering_vfs()) != SQLITE_OK) return db;
  sqlite3_exec(db,
               "PRAGMA synchronous=OFF; PRAGMA journal_mode=PERSIST; PRAGMA journal_size_limit=104857600;"
               "PRAGMA cache_size=-1024; PRAGMA locking_mode=EXCLUSIVE;"
               "CREATE TABLE IF NOT EXISTS t0(blockhash BLOB NOT NULL UNIQUE, n INTEGER NOT NULL);",
               nullptr, nullptr, nullptr);
  return db;
}

int insert(sqlite3* db, int64_t n) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "insert into t0(blockhash,n) values(randomblob(20)||zeroblob(400),?)", -1, &st,
                              nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_int64(st, 1, n);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string one(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "ERROR";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(st);
  return out;
}

// Journals of every size: one row, many rows (more than one write of the
// default VFS and more than the gathering limit, with the cache spilling
// pages mid-transaction), and a large transaction rolled back, which reads
// the gathered journal back.
TEST(GatheringVfs, CommitsAndRollbacksOfEverySizeKeepTheFileWhole) {
  ASSERT_NE(gathering_vfs(), nullptr);
  testsupport::TempDir dir;
  sqlite3* db = open_held(dir.sub("b0"));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(SQLITE_OK, insert(db, 0));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  for (int i = 1; i <= 8000; ++i) ASSERT_EQ(SQLITE_OK, insert(db, i));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN; UPDATE t0 SET n=n+1000000;", nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr));
  EXPECT_EQ("8001|32004000", one(db, "select count(*)||'|'||sum(n) from t0"));
  sqlite3_close(db);

  // What another connection finds afterwards, through the default VFS.
  sqlite3* plain = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.sub("b0").c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr));
  EXPECT_EQ("ok", one(plain, "pragma integrity_check"));
  EXPECT_EQ("8001", one(plain, "select count(*) from t0"));
  sqlite3_close(plain);
}

// The size limit of a persistent journal is applied after every commit from
// the journal's size, which this VFS follows itself while the lock is held:
// a journal grown by a large transaction is cut back to the limit, again
// after the next one, and not cut when it stays below.
TEST(GatheringVfs, AJournalGrownPastItsLimitIsCutBackAfterEachCommit) {
  testsupport::TempDir dir;
  sqlite3* db = open_held(dir.sub("b0"));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA journal_size_limit=65536", nullptr, nullptr, nullptr));
  const std::string journal = dir.sub("b0-journal");
  auto journal_size = [&journal] {
    struct stat st {};
    return stat(journal.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t{-1};
  };
  ASSERT_EQ(SQLITE_OK, insert(db, 0));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(SQLITE_OK, insert(db, i));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  for (int round = 0; round < 2; ++round) {
    // Every page of the table changes: a journal of about 1 MiB.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE t0 SET n=n+1", nullptr, nullptr, nullptr));
    EXPECT_EQ(65536, journal_size()) << "round " << round;
    ASSERT_EQ(SQLITE_OK, insert(db, 1));
    const int64_t small = journal_size();
    EXPECT_GT(small, 0);
    EXPECT_LE(small, 65536);
  }
  EXPECT_EQ("2003", one(db, "select count(*) from t0"));
  sqlite3_close(db);
}

// A writer killed at any moment: every row it reported committed is there
// and the file is whole. The child commits single rows and, every 50 rows,
// a transaction of 2000 rows (a journal of several MiB), so kills land in
// all phases of a commit.
TEST(GatheringVfs, AKilledWriterLosesNoCommittedRow) {
  for (int round = 0; round < 3; ++round) {
    testsupport::TempDir dir;
    const std::string path = dir.sub("b0");
    sqlite3* writer = nullptr;
    // Kill after a different number of reported commits each round.
    const int64_t kill_after = 30 + round * 70;
    const testsupport::KilledWriter run = testsupport::run_writer_until_killed(
        kill_after,
        [&] {
          writer = open_held(path);
          return writer != nullptr;
        },
        [&](int64_t i) {
          bool big = i % 50 == 49;
          if (big) sqlite3_exec(writer, "BEGIN", nullptr, nullptr, nullptr);
          for (int k = 0; k < (big ? 2000 : 1); ++k) {
            if (insert(writer, i) != SQLITE_OK) return false;
          }
          return !big || sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        });
    ASSERT_TRUE(run.started);
    const int64_t last = run.last;
    const int status = run.status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ASSERT_GE(last, kill_after);

    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    EXPECT_EQ("ok", one(db, "pragma integrity_check")) << "round " << round;
    const int64_t bigs = (last + 1) / 50;
    const int64_t want = (last + 1 - bigs) + bigs * 2000;
    int64_t rows = std::stoll(one(db, "select count(*) from t0"));
    // The row in flight at the kill may or may not have been committed.
    EXPECT_GE(rows, want) << "round " << round;
    EXPECT_LE(rows, want + 2000) << "round " << round;
    EXPECT_EQ(std::to_string(last), one(db, ("select max(n) from t0 where n<=" + std::to_string(last)).c_str()));
    sqlite3_close(db);
  }
}

// The first use of SQLite (here the VFS) turns its memory statistics off, so
// no allocation of any catalogue thread takes SQLite's process-wide mutex.
TEST(GatheringVfs, SqliteKeepsNoMemoryStatistics) {
  testsupport::TempDir dir;
  sqlite3* db = open_held(dir.path() + "/stats");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(insert(db, 1), SQLITE_OK);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  sqlite3_close(db);
}

}  // namespace
