// Runs of tasks, restores and version-deletion records.
#include <gtest/gtest.h>

#include <vector>

#include "client/catalogue/taskstore.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/cataloguefixture.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;
using testsupport::RawDb;

namespace {

// Checks how the task store keeps task runs, restores and version-deletion records and reads them
// back. run() derives most fields from the schedule time, so expected values can be worked out:
// time 100 gives start 101, finish 102, total size 1000, changed size 200 and transferred size
// 100. LegacyTest's add() writes such runs under a task id, and the tests then query the store,
// here and there reading the file t with raw SQL to see what is really stored.
TaskLegacyRecord run(int32_t tstate, uint64_t scheduletime, int32_t errcode = 0, uint32_t flag = 0,
                     int32_t priority = 0) {
  TaskLegacyRecord r;
  r.tstate = tstate;
  r.scheduletime = scheduletime;
  r.errcode = errcode;
  r.flag = flag;
  r.priority = priority;
  r.starttime = scheduletime + 1;
  r.finishtime = scheduletime + 2;
  r.totalsize = scheduletime * 10;
  r.changesize = scheduletime * 2;
  r.transize = scheduletime;
  return r;
}

class LegacyTest : public testsupport::OpenCatalogue {
 protected:
  // ASSERT_EQ in a void helper returns from the helper alone: a failed write is recorded as a
  // failure, but the calling test runs on.
  void add(uint64_t taskid, std::vector<TaskLegacyRecord> runs) {
    ASSERT_EQ(0, store.add_tasklegacy(taskid, runs.data(), static_cast<int>(runs.size())));
  }
};

TEST_F(LegacyTest, RunsRoundTripAndReplaceByKey) {
  TaskLegacyRecord r = run(TLS_BACKUP_ENDED, 1000, 5);
  r.taskid = 999;  // the argument's task id is the one written
  r.errmsg = "disk full";
  r.tag = "";
  // SQLite integers are signed 64-bit, so this value and dbsize cannot be held as they are.
  // Whatever form they take in the file, the read must give back the same unsigned number.
  r.totalsize = 0xFFFFFFFFFFFFFFFFull;
  r.dbsize = 0x8000000000000000ull;
  r.totalfilenum = 0xFFFFFFFFu;
  r.flag = 0x80000001u;
  add(7, {r});
  r.errmsg = "replaced";
  // A run is keyed by task id and schedule time. r still carries time 1000, so this call meets the
  // row just added, and the count of 1 below shows that no second row appeared.
  ASSERT_EQ(0, store.update_tasklegacy(7, r));

  // The record is both key and result: the caller fills in the task id and time, and the store
  // fills in the rest.
  TaskLegacyRecord got;
  got.taskid = 7;
  got.scheduletime = 1000;
  ASSERT_EQ(0, store.get_tasklegacy(got, TLC_ALL));
  EXPECT_EQ("replaced", got.errmsg);
  EXPECT_EQ(5, got.errcode);
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, got.totalsize);
  EXPECT_EQ(0x8000000000000000ull, got.dbsize);
  EXPECT_EQ(0xFFFFFFFFu, got.totalfilenum);
  EXPECT_EQ(0x80000001u, got.flag);
  EXPECT_EQ(1002u, got.finishtime);
  EXPECT_EQ(1u, store.get_tasklegacy_num(7, TLC_ALL));
  RawDb t(tmp.sub("data/t"));
  // errmsg is stored as a blob although its column is declared VARCHAR, while the empty tag is
  // text of length 0, neither NULL nor a blob.
  EXPECT_EQ("blob|text|0", t.one("select typeof(errmsg),typeof(tag),length(tag) from tl0"));

  EXPECT_EQ(0, store.del_tasklegacy(7, 1000));
  got.scheduletime = 1000;
  EXPECT_EQ(plat::err::kFileNotFound, store.get_tasklegacy(got, TLC_ALL));
}

TEST_F(LegacyTest, WaitingQueueOrder) {
  TaskLegacyRecord next;
  EXPECT_EQ(plat::err::kFileNotFound, store.get_first_waitting_task(next));

  // The ended run has the highest priority and the oldest time, so it would win if the state were
  // not filtered. Task 2's run, already under way with priority 9, sets the same trap.
  add(1, {run(TLS_BACKUP_WAITING, 300, 0, 0, 1), run(TLS_BACKUP_WAITING, 200, 0, 0, 1),
          run(TLS_BACKUP_ENDED, 100, 0, 0, 9)});
  add(2, {run(TLS_BACKUP_FILES, 50, 0, 0, 9)});
  ASSERT_EQ(0, store.get_first_waitting_task(next));
  EXPECT_EQ(1u, next.taskid);
  EXPECT_EQ(200u, next.scheduletime) << "equal priorities: the oldest first";

  add(3, {run(TLS_BACKUP_WAITING, 900, 0, 0, 5)});
  ASSERT_EQ(0, store.get_first_waitting_task(next));
  EXPECT_EQ(3u, next.taskid) << "a higher priority wins over an older run";
  EXPECT_EQ(5, next.priority);

  // Ties with task 3 at priority 5 and wins by its older time, 800 against 900.
  add(4, {run(TLS_RESTORE_WAITING, 800, 0, 0, 5)});
  ASSERT_EQ(0, store.get_first_waitting_task(next));
  EXPECT_EQ(4u, next.taskid) << "a waiting restore competes by the same order";
  EXPECT_EQ(TLS_RESTORE_WAITING, next.tstate);
}

TEST_F(LegacyTest, HistoryReadsByStateClass) {
  add(1, {run(TLS_BACKUP_ENDED, 100, 0), run(TLS_BACKUP_ENDED, 200, 3), run(TLS_RESTORE_ENDED, 300),
          run(TLS_BACKUP_WAITING, 400)});
  // Newer than every run of task 1, so a read that forgot to filter by task would return 500.
  add(2, {run(TLS_BACKUP_ENDED, 500)});

  TaskLegacyRecord newest;
  newest.taskid = 1;
  ASSERT_EQ(0, store.get_tasklegacy(newest, TLC_BACKUP_ENDED));
  EXPECT_EQ(200u, newest.scheduletime) << "the newest ended backup, whatever its errcode";
  EXPECT_EQ(3, newest.errcode);
  TaskLegacyRecord none;
  none.taskid = 3;
  EXPECT_EQ(plat::err::kFileNotFound, store.get_tasklegacy(none, TLC_ALL));
  EXPECT_EQ(0u, none.scheduletime);

  EXPECT_EQ(400u, store.get_last_tasklegacy_time(1, TLC_ALL));
  // TLC_BACKUP takes in the waiting backup at 400, whereas TLC_BACKUP_ENDED stops at 200.
  EXPECT_EQ(400u, store.get_last_tasklegacy_time(1, TLC_BACKUP));
  EXPECT_EQ(300u, store.get_last_tasklegacy_time(1, TLC_RESTORE));
  // Here 7 is the class, not a task id. A class that matches nothing gives time 0, the same answer
  // as a task without runs.
  EXPECT_EQ(0u, store.get_last_tasklegacy_time(1, 7));

  struct Case {
    int cls;
    uint64_t from, to;
    std::vector<uint64_t> times;  // newest first
  };
  const Case cases[] = {
      {TLC_ALL, 0, 4294967295ull, {400, 300, 200, 100}},
      {TLC_ALL, 200, 400, {300, 200}},  // from included, to excluded
      {TLC_BACKUP_ENDED, 0, 4294967295ull, {200, 100}},
      {TLC_BACKUP, 0, 4294967295ull, {}},   // only the two listing classes read rows
      {TLC_RESTORE, 0, 4294967295ull, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.cls << " from " << c.from);
    TaskLegacyRecord recs[8];
    int n = 8;
    // n goes in as the capacity of recs and comes out as the number of rows read. A class that
    // reads nothing is still a success, with n at 0.
    EXPECT_EQ(0, store.get_tasklegacies(1, recs, &n, c.from, c.to, c.cls));
    std::vector<uint64_t> times;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(1u, recs[i].taskid);
      times.push_back(recs[i].scheduletime);
    }
    EXPECT_EQ(c.times, times);
  }
  EXPECT_EQ(4u, store.get_tasklegacy_num(1, TLC_ALL));
  EXPECT_EQ(2u, store.get_tasklegacy_num(1, TLC_BACKUP_ENDED));
  // Task 1 does have a restore at 300, but counting follows the same rule as listing, so this
  // class counts nothing.
  EXPECT_EQ(0u, store.get_tasklegacy_num(1, TLC_RESTORE));

  uint64_t times[3];
  int n = 3;
  // With 1 as the last argument the newest run, 400, is passed over, and 300, 200 and 100 fill the
  // three places.
  ASSERT_EQ(0, store.get_tasklegacy_times(1, times, &n, 1));
  ASSERT_EQ(3, n);
  EXPECT_EQ(300u, times[0]);
  EXPECT_EQ(100u, times[2]);
}

TEST_F(LegacyTest, IncrementalStatistics) {
  struct Case {
    const char* name;
    std::vector<TaskLegacyRecord> runs;
    uint32_t incr_count;
    uint64_t incr_changesize, full_scheduletime, full_totalsize, max_totalsize;
  };
  // The last argument of run() is the flag: 0 is a full backup, and 1, 2 and 3 count as
  // incremental. In the first case 400 and 300 are newer than the full run at 200, so two runs
  // count with 800 + 600 changed, and the run at 100 does not. In the second, the failed full run
  // at 400 must neither end the count nor raise the maximum to 4000.
  const Case cases[] = {
      {"incr, incr, full, incr (newest first)",
       {run(1, 400, 0, 1), run(1, 300, 0, 2), run(1, 200, 0, 0), run(1, 100, 0, 1)},
       2, 800 + 600, 200, 2000, 4000},
      {"failed and unfinished runs are ignored",
       {run(1, 400, 7, 0), run(TLS_BACKUP_FILES, 350, 0, 0), run(1, 300, 0, 1), run(1, 200, 0, 0)},
       1, 600, 200, 2000, 3000},
      {"no full run: every successful incremental counts",
       {run(1, 300, 0, 1), run(1, 200, 0, 3), run(1, 100, 0, 2)},
       3, 600 + 400 + 200, 0, 0, 3000},
  };
  uint64_t taskid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a task id of its own, so the runs of earlier cases cannot enter its sums.
    add(++taskid, c.runs);
    IncrBackupStat st;
    // A leftover value shows that the call sets the count and does not add to it.
    st.incr_count = 77;
    ASSERT_EQ(0, store.get_incr_backup_stat(taskid, st));
    EXPECT_EQ(c.incr_count, st.incr_count);
    EXPECT_EQ(c.incr_changesize, st.incr_changesize);
    // run() makes the changed size twice the transferred size, so half of one sum is the other.
    EXPECT_EQ(c.incr_changesize / 2, st.incr_transize);
    EXPECT_EQ(c.full_scheduletime, st.full_scheduletime);
    EXPECT_EQ(c.full_totalsize, st.full_totalsize);
    EXPECT_EQ(c.max_totalsize, st.max_totalsize);
  }
}

TEST_F(LegacyTest, FailuresAndSuccesses) {
  add(1, {run(1, 100), run(1, 200, 4), run(1, 300, 5), run(TLS_BACKUP_ENDED, 400, 6)});
  // Counted from the newest run back: 400, 300 and 200 failed, and the success at 100 ends the
  // count.
  EXPECT_EQ(3, store.get_recent_fail_num(1));
  add(1, {run(TLS_BACKUP_WAITING, 500)});
  EXPECT_EQ(0, store.get_recent_fail_num(1)) << "a waiting run has errcode 0";
  EXPECT_EQ(0, store.get_recent_fail_num(2));
  // Refused restores say nothing of whether the task can back up.
  add(1, {run(TLS_BACKUP_ENDED, 600, 0), run(TLS_RESTORE_ENDED, 700, 87), run(TLS_RESTORE_ENDED, 800, 87),
          run(TLS_BACKUP_ENDED, 900, 5)});
  // The failure at 900 counts, the restores at 800 and 700 are passed over, and the success at 600
  // ends the count. Counting restores would give 3.
  EXPECT_EQ(1, store.get_recent_fail_num(1));

  add(2, {run(1, 100), run(1, 200), run(1, 300, 1)});
  TaskLegacyRecord r;
  // Set beforehand to show that this query leaves errmsg alone.
  r.errmsg = "kept";
  ASSERT_EQ(0, store.get_success_tasklegacy_from(2, 50, r));
  EXPECT_EQ(100u, r.scheduletime);
  // 102 is the finish time of the run named 100. A search by finish time would stop there, while a
  // search by name moves on to 200.
  ASSERT_EQ(0, store.get_success_tasklegacy_from(2, 102, r));
  EXPECT_EQ(200u, r.scheduletime) << "the oldest success named 102 or later";
  EXPECT_EQ("kept", r.errmsg);
  ASSERT_EQ(0, store.get_success_tasklegacy_from(2, 10000, r));
  EXPECT_EQ(200u, r.scheduletime) << "after the newest success: the newest success";
  EXPECT_EQ(2u, r.taskid);
  EXPECT_EQ(plat::err::kFileNotFound, store.get_success_tasklegacy_from(3, 0, r));

  uint64_t first = 0, last = 0;
  // The two ends are taken from different fields: first is the schedule time 100, not the start
  // 101, and last is the finish time 202 of the run named 200.
  ASSERT_EQ(0, store.get_success_time_range(2, &first, &last));
  EXPECT_EQ(100u, first) << "the oldest version's name, not its start";
  EXPECT_EQ(202u, last);
  EXPECT_EQ(plat::err::kFileNotFound, store.get_success_time_range(3, &first, &last));
}

// A time is turned into a version over the versions' names (schedule
// times) alone. A backup asked for right after a burst of restores is named
// by a second after its own start and finish; one that waited for its turn
// by a second before its start.
TEST_F(LegacyTest, ATimeNamesTheSuccessfulVersionNamedAtOrAfterIt) {
  // Replaces the start and finish that run() derives, so that a version's name can lie after its
  // finish or before its start.
  auto row = [](int32_t tstate, uint64_t name, uint64_t start, uint64_t finish, int32_t errcode = 0) {
    TaskLegacyRecord r = run(tstate, name, errcode);
    r.starttime = start;
    r.finishtime = finish;
    return r;
  };
  add(5, {row(TLS_BACKUP_ENDED, 100, 100, 101),
          row(TLS_RESTORE_ENDED, 101, 101, 101), row(TLS_RESTORE_ENDED, 102, 101, 102),
          row(TLS_RESTORE_ENDED, 103, 102, 102), row(TLS_RESTORE_ENDED, 104, 102, 102),
          row(TLS_BACKUP_ENDED, 105, 102, 103),  // after the restores: named after its end
          row(TLS_BACKUP_ENDED, 107, 107, 108, 5),
          row(TLS_BACKUP_ENDED, 110, 112, 113)});  // waited: named before its start
  // Times 101 to 104 name restores and 107 names a failed backup. Neither is a version, so they
  // move on to 105 and 110. Time 105 would miss its own version in a search by finish time,
  // because that backup finished at 103.
  const struct {
    uint64_t time;
    uint64_t version;
  } cases[] = {{0, 100},   {100, 100}, {101, 105}, {102, 105}, {103, 105}, {105, 105},
               {106, 110}, {107, 110}, {110, 110}, {111, 110}, {10000, 110}};
  for (const auto& c : cases) {
    TaskLegacyRecord r;
    ASSERT_EQ(0, store.get_success_tasklegacy_from(5, c.time, r)) << c.time;
    EXPECT_EQ(c.version, r.scheduletime) << "time " << c.time;
  }
  uint64_t first = 0, last = 0;
  ASSERT_EQ(0, store.get_success_time_range(5, &first, &last));
  EXPECT_EQ(100u, first);
  EXPECT_EQ(113u, last);
}

TEST_F(LegacyTest, Restores) {
  // Without restores the highest id is 0, and the first one added below gets 1.
  EXPECT_EQ(0, store.get_max_restoreid());
  RestoreRecord r;
  r.taskid = 4;
  r.restoretime = 0x8000000000000005ull;
  r.backuptime = 77;
  r.restorepath = "/restore/here";
  ASSERT_EQ(0, store.add_restore_detail(r));
  EXPECT_EQ(1, r.restoreid);
  // The copy already carries restoreid 1, yet the store must assign a new id and write it back.
  RestoreRecord second = r;
  second.restoretime = 9;
  ASSERT_EQ(0, store.add_restore_detail(second));
  EXPECT_EQ(2, second.restoreid);

  RestoreRecord got;
  got.taskid = 4;
  got.restoretime = 0x8000000000000005ull;
  ASSERT_EQ(0, store.get_restore_detail(got));
  EXPECT_EQ(1, got.restoreid);
  EXPECT_EQ(77u, got.backuptime);
  EXPECT_EQ("/restore/here", got.restorepath);
  // The task id still matches, so this shows that the restore time is part of the key.
  got.restoretime = 1;
  EXPECT_EQ(plat::err::kFileNotFound, store.get_restore_detail(got));

  const std::string files[2] = {"/x", "/y z"};
  int n = 2;
  ASSERT_EQ(0, store.add_restore_file(1, files, &n));
  EXPECT_EQ(2, n);
  EXPECT_EQ("2", RawDb(tmp.sub("data/t")).one("select count(*) from rf0 where restoreid=1"));
}

TEST_F(LegacyTest, DeletionRecords) {
  VersionDeleteInfo info;
  info.begintime = 1000;
  info.legacynum = 2;
  info.sizeorigin = 0xFFFFFFFFFFFFFFFFull;
  info.tag = "it's'); drop table tl0; --";  // a quote is data, not SQL
  ASSERT_EQ(0, store.add_version_delete_info(info));
  VersionDeleteInfo later = info;
  later.begintime = 2000;
  later.tag = "later";
  ASSERT_EQ(0, store.add_version_delete_info(later));

  VersionDeleteInfo got;
  got.begintime = 1000;
  ASSERT_EQ(0, store.get_version_delete_info(got));
  EXPECT_EQ(info.tag, got.tag);
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, got.sizeorigin);
  // An unknown begin time is no error here, unlike in get_restore_detail: the call returns 0 and
  // the tag keeps its value. The return code alone does not tell whether a record was found.
  VersionDeleteInfo absent;
  absent.begintime = 5;
  absent.tag = "unchanged";
  EXPECT_EQ(0, store.get_version_delete_info(absent));
  EXPECT_EQ("unchanged", absent.tag);

  VersionDeleteInfo list[4];
  int n = 4;
  ASSERT_EQ(0, store.get_version_delete_infos(list, &n));
  ASSERT_EQ(2, n);
  EXPECT_EQ(2000u, list[0].begintime) << "newest deletion run first";
  EXPECT_EQ(1000u, list[1].begintime);

  // Passed in with the older run first. The read below returns 300 before 100.
  TaskLegacyRecord removed[2] = {run(1, 100, 3), run(1, 300)};
  removed[0].taskid = 5;
  removed[0].errmsg = "old error";
  removed[1].taskid = 6;
  n = 2;
  // The first argument ties the removed runs to the deletion that began at 1000, so reading with
  // 2000 finds none.
  ASSERT_EQ(0, store.add_deleted_tasklegacies(1000, removed, &n));
  EXPECT_EQ(2, n);
  TaskLegacyRecord back[4];
  n = 4;
  ASSERT_EQ(0, store.get_deleted_tasklegacies(1000, back, &n));
  ASSERT_EQ(2, n);
  EXPECT_EQ(6u, back[0].taskid);
  EXPECT_EQ(300u, back[0].scheduletime);
  EXPECT_EQ(5u, back[1].taskid);
  EXPECT_EQ("old error", back[1].errmsg);
  EXPECT_EQ(3, back[1].errcode);
  n = 4;
  ASSERT_EQ(0, store.get_deleted_tasklegacies(2000, back, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ("1", RawDb(tmp.sub("data/t")).one("select count(*) from sqlite_master where name='tl0'"));
}

TEST_F(LegacyTest, DeletingARunReportsErrorsToTheHook) {
  std::vector<int> codes;
  store.set_error_hook([&](int code) { codes.push_back(code); });
  add(7, {run(TLS_BACKUP_ENDED, 1000)});
  ASSERT_EQ(0, store.del_tasklegacy(7, 1000));
  EXPECT_EQ(0u, store.get_tasklegacy_num(7, 0));
  EXPECT_TRUE(codes.empty());

  // Dropping the table over a second connection makes the store's next statement on tl0 fail with
  // a plain SQL error, without damage to the file.
  ASSERT_EQ(0, RawDb(tmp.sub("data/t")).exec("drop table tl0"));
  EXPECT_EQ(SQLITE_ERROR, store.del_tasklegacy(7, 1000));
  EXPECT_EQ(std::vector<int>{SQLITE_ERROR}, codes);
  EXPECT_EQ(SQLITE_ERROR, last_db_error.code);
  // The hook refers to codes, which is destroyed before the fixture's store is, so it must be
  // taken out before the test returns.
  store.set_error_hook(nullptr);
}

}  // namespace
