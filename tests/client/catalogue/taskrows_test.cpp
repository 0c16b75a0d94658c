// Rows of tasks whose paths overlap: the same keys, told apart by the run
// whose span holds their second.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "tests/support/cataloguefixture.h"

using namespace vantorel::taskstore;

namespace {

constexpr uint64_t kA = 1, kB = 2;
constexpr uint64_t kPath = 0x1234567890ull;

class TaskRowsTest : public testsupport::OpenCatalogue {
 protected:
  void ended(uint64_t taskid, uint64_t name, uint64_t start, uint64_t finish, int32_t state = TLS_BACKUP_ENDED) {
    TaskLegacyRecord r;
    r.tstate = state;
    r.scheduletime = name;
    r.starttime = start;
    r.finishtime = finish;
    ASSERT_EQ(0, store.add_tasklegacy(taskid, &r, 1));
  }
  // A file row, a one-entry list and a one-block list of kPath at second t,
  // each telling its second by its content.
  void rows_at(uint64_t t) {
    FileRecord f;
    f.filehash = kPath;
    f.backuptime = t;
    f.filesize = t;
    f.name = "p";
    int one = 1;
    ASSERT_EQ(0, store.add_file(&f, &one));
    const uint64_t child = t;
    one = 1;
    ASSERT_EQ(0, store.add_dirfile(kPath, t, &child, &one));
    uint8_t id[kBlockHashLen] = {};
    std::memcpy(id, &t, sizeof t);
    one = 1;
    ASSERT_EQ(0, store.add_fileindex(kPath, id, &one, t, 0));
  }
  // The second of the row, list, block list and one-statement block list read at t.
  std::vector<uint64_t> seen_at(uint64_t t) {
    FileRecord f;
    int one = 1;
    EXPECT_EQ(0, store.get_file(kPath, &f, &one, t));
    uint64_t child = 0;
    int listed = 1;
    EXPECT_EQ(0, store.get_dirfile_hashes(kPath, &child, &listed, 0, t));
    uint8_t id[kBlockHashLen] = {};
    uint64_t block = 0, version_block = 0;
    int blocks = 1;
    EXPECT_EQ(0, store.get_fileindex(kPath, id, &blocks, 0, t));
    if (blocks == 1) std::memcpy(&block, id, sizeof block);
    blocks = 1;
    std::memset(id, 0, sizeof id);
    EXPECT_EQ(0, store.get_version_fileindex(kPath, id, &blocks, 0, t));
    if (blocks == 1) std::memcpy(&version_block, id, sizeof version_block);
    return {one == 1 ? f.backuptime : 0, listed == 1 ? child : 0, block, version_block};
  }
  static std::vector<uint64_t> all(uint64_t t) { return {t, t, t, t}; }
};

TEST_F(TaskRowsTest, EachTaskReadsItsOwnRowsUnderSharedKeys) {
  // A deleted run of A, then A, B, A, and a run of A still going.
  TaskLegacyRecord gone;
  gone.taskid = kA;
  gone.tstate = TLS_BACKUP_ENDED;
  gone.scheduletime = 80;
  gone.starttime = 80;
  gone.finishtime = 90;
  int one = 1;
  ASSERT_EQ(0, store.add_deleted_tasklegacies(1000, &gone, &one));
  rows_at(85);
  ended(kA, 95, 95, 100);
  rows_at(96);
  ended(kB, 100, 100, 110);  // started in the second A ended
  rows_at(101);
  ended(kA, 111, 111, 120);
  ended(kA, 130, 130, 0, TLS_BACKUP_FILES);
  rows_at(131);

  EXPECT_EQ(seen_at(120), all(101)) << "with no view every task's rows are read";
  {
    const ScopedTaskRows view(&store, kA);
    ASSERT_EQ(0, view.rc());
    EXPECT_EQ(seen_at(120), all(96)) << "B's rows are passed over";
    EXPECT_EQ(seen_at(95), all(85)) << "a deleted run's rows stay its task's";
    EXPECT_EQ(seen_at(0xFFFFFFFFull), all(131)) << "the run in progress";
    {
      const ScopedTaskRows inner(&store, kB);
      EXPECT_EQ(seen_at(0xFFFFFFFFull), all(101));
      EXPECT_EQ(seen_at(100), all(0)) << "B had nothing before its run";
    }
    EXPECT_EQ(seen_at(120), all(96)) << "the view before comes back";
  }
  EXPECT_EQ(seen_at(0xFFFFFFFFull), all(131));
}

// The runs cannot be read (another program holds the task database past the
// wait): a read under the view fails with that code, never answers with
// every task's rows.
TEST_F(TaskRowsTest, AViewWhoseRunsCannotBeReadFailsEveryReadUnderIt) {
  ended(kA, 95, 95, 100);
  rows_at(96);
  ended(kB, 100, 100, 110);
  rows_at(101);
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file("t").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  {
    const ScopedTaskRows view(&store, kA);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    ASSERT_EQ(view.rc(), SQLITE_BUSY);
    FileRecord f;
    int one = 1;
    EXPECT_EQ(store.get_file(kPath, &f, &one, 120), SQLITE_BUSY);
    EXPECT_EQ(one, 0);
    uint64_t child = 0;
    one = 1;
    EXPECT_EQ(store.get_dirfile_hashes(kPath, &child, &one, 0, 120), SQLITE_BUSY);
    EXPECT_EQ(one, 0);
    bool listed = true;
    EXPECT_EQ(store.dirfile_lists(kPath, 120, 101, &listed), SQLITE_BUSY);
    EXPECT_FALSE(listed);
    uint8_t id[kBlockHashLen] = {};
    for (const bool whole : {false, true}) {
      one = 1;
      EXPECT_EQ(whole ? store.get_version_fileindex(kPath, id, &one, 0, 120) : store.get_fileindex(kPath, id, &one, 0, 120),
                SQLITE_BUSY);
      EXPECT_EQ(one, 0);
    }
  }
  sqlite3_close(holder);
  const ScopedTaskRows view(&store, kA);
  ASSERT_EQ(view.rc(), 0);
  EXPECT_EQ(seen_at(120), all(96)) << "read once the runs can be";
}

// A's end waits in memory for a busy catalogue while B's run walks: A's
// rows stay A's, in B's view and in A's, and the walk floor passes A's end.
TEST_F(TaskRowsTest, AnEndKeptInMemoryIsTheRunsEndForEveryViewTakenMeanwhile) {
  ended(kA, 95, 95, 100);
  rows_at(96);
  ended(kA, 130, 130, 0, TLS_BACKUP_FILES);
  rows_at(131);
  ended(kB, 140, 140, 0, TLS_BACKUP_FILES);
  keep_pending_end(kA, 130, 135);
  {
    const ScopedTaskRows b(&store, kB);
    ASSERT_EQ(0, b.rc());
    EXPECT_EQ(seen_at(0xFFFFFFFFull), all(0)) << "B has no rows, none of A's run";
  }
  {
    const ScopedTaskRows a(&store, kA);
    EXPECT_EQ(seen_at(0xFFFFFFFFull), all(131));
  }
  uint64_t second = 0;
  ASSERT_EQ(0, store.get_newest_backup_second(&second));
  EXPECT_EQ(second, 135u);
  // Written at last: the row's own finish counts, once.
  ended(kA, 130, 130, 135);
  drop_pending_end(kA, 130);
  TaskRows rows;
  ASSERT_EQ(0, read_task_rows(&store, kB, &rows));
  EXPECT_EQ(std::count(rows.ends.begin(), rows.ends.end(), std::make_pair(uint64_t{135}, kA)), 1);
  EXPECT_EQ(rows.running, kB);
}

TEST_F(TaskRowsTest, TheNewestBackupSecondIsOverEveryTaskAndEndedRunsOnly) {
  uint64_t second = 7;
  ASSERT_EQ(0, store.get_newest_backup_second(&second));
  EXPECT_EQ(second, 0u);
  ended(kA, 100, 100, 150);
  ended(kB, 160, 170, 165);
  ended(kA, 200, 300, 0, TLS_BACKUP_FILES);
  TaskLegacyRecord restore;
  restore.tstate = TLS_RESTORE_ENDED;
  restore.scheduletime = 400;
  restore.starttime = 400;
  restore.finishtime = 500;
  ASSERT_EQ(0, store.add_tasklegacy(kB, &restore, 1));
  ASSERT_EQ(0, store.get_newest_backup_second(&second));
  EXPECT_EQ(second, 170u);
}

}  // namespace
