#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"

namespace {

using namespace vantorel;
using taskstore::task_store;
using testsupport::utc;

constexpr uint64_t kAll = ~0ull;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PlanDue, EveryPlanKindAndEveryMalformedTextAsATable) {
  const struct {
    int32_t stype;
    const char* text;
    int weekday;
    int hour;
    int minute;
    PlanDue want;
  } cases[] = {
      // every 5 minutes from 08:00: minutes since the latest 08:00, wrapping by a day
      {0, "5|0800", 1, 8, 0, PlanDue::kYes},
      {0, "5|0800", 1, 8, 3, PlanDue::kNo},
      {0, "5|0800", 1, 7, 55, PlanDue::kYes},
      {0, "5|0800", 1, 0, 0, PlanDue::kYes},
      {0, "7|0800", 1, 0, 0, PlanDue::kNo},  // 960 minutes since 08:00
      // daily: now as HHMM minus the plan's is 0 or 1
      {1, "0959", 1, 9, 59, PlanDue::kYes},
      {1, "0959", 1, 10, 0, PlanDue::kNo},
      {1, "1030", 1, 10, 30, PlanDue::kYes},
      {1, "1030", 1, 10, 31, PlanDue::kYes},
      {1, "1030", 1, 10, 32, PlanDue::kNo},
      {1, "2359", 0, 0, 0, PlanDue::kNo},
      // weekly, Sunday first
      {2, "0000010|1200", 5, 12, 0, PlanDue::kYes},
      {2, "0000010|1200", 5, 12, 1, PlanDue::kYes},
      {2, "0000010|1200", 5, 12, 2, PlanDue::kNo},
      {2, "0000010|1200", 4, 12, 0, PlanDue::kNo},
      // manual, always, unknown
      {3, "0800", 1, 8, 0, PlanDue::kNo},
      {4, "", 1, 8, 0, PlanDue::kYes},
      {9, "0800", 1, 8, 0, PlanDue::kNo},
      // texts the local interface or the catalogue should never hold
      {0, "0|0800", 1, 8, 0, PlanDue::kMalformed},
      {0, "-5|0800", 1, 8, 0, PlanDue::kMalformed},
      {0, "5", 1, 8, 0, PlanDue::kMalformed},
      {0, "", 1, 8, 0, PlanDue::kMalformed},
      {0, "x|0800", 1, 8, 0, PlanDue::kMalformed},
      {0, "5|", 1, 8, 0, PlanDue::kMalformed},
      {1, "", 1, 0, 0, PlanDue::kMalformed},
      {2, "1111111", 1, 12, 0, PlanDue::kMalformed},
      {2, "000001|1200", 6, 12, 0, PlanDue::kMalformed},  // six days: day 6 would read past the mask
      {2, "00000101|1200", 5, 12, 0, PlanDue::kMalformed},
      {2, "00000x1|1200", 6, 12, 0, PlanDue::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_due_at(c.stype, c.text, c.weekday, c.hour, c.minute), c.want)
        << c.stype << " \"" << c.text << "\" day " << c.weekday << " " << c.hour << ":" << c.minute;
  }
}

TEST(PlanDue, TheSchedulerReadsTheLocalClockAndWarnsOncePerMalformedTaskAndRound) {
  testsupport::SchedHarness h;
  testsupport::LogCapture log;
  h.set_time(utc(2026, 12, 11, 12, 0));  // a Friday
  taskstore::TaskRecord weekly;
  weekly.taskid = 1;
  weekly.stype = 2;
  weekly.strategy = "0000010|1200";
  EXPECT_TRUE(h.sched().is_plan_due(weekly));
  h.set_time(utc(2026, 12, 10, 12, 0));  // the Thursday before
  EXPECT_FALSE(h.sched().is_plan_due(weekly));

  const uint64_t bad = h.add_task(0, 0, "0|0800");
  h.sched().task_sched(true, kAll);
  h.sched().task_sched(true, kAll);
  EXPECT_TRUE(h.versions(bad).empty());
  EXPECT_EQ(count_of(log.text(), "cannot be read (type 0, \"0|0800\")"), 2u);  // one per round
}

class SchedRound : public ::testing::Test {
 protected:
  void SetUp() override { h.set_time(now); }
  uint64_t now = static_cast<uint64_t>(utc(2026, 12, 14, 9, 59));  // a Monday
  testsupport::SchedHarness h;
};

TEST_F(SchedRound, OnlyActiveTasksWithPathsGetOneWaitingVersion) {
  const uint64_t due = h.add_task(0, 1, "0959");
  const uint64_t disabled = h.add_task(0, 1, "0959", 1);
  const uint64_t no_paths = h.add_task(0, 1, "0959", 0, false);
  const uint64_t oracle = h.add_task(4, 1, "0959", 0, false);
  const uint64_t not_due = h.add_task(0, 1, "1000");

  h.sched().task_sched(true, kAll);
  auto rows = h.versions(due);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tstate, taskstore::TLS_BACKUP_WAITING);
  EXPECT_EQ(rows[0].priority, 10);
  EXPECT_EQ(rows[0].scheduletime, now);
  EXPECT_TRUE(h.versions(disabled).empty());
  EXPECT_TRUE(h.versions(no_paths).empty());
  EXPECT_EQ(h.versions(oracle).size(), 1u);  // Oracle tasks have no paths
  EXPECT_TRUE(h.versions(not_due).empty());

  // The waiting version holds the plan: the next round of the same minute adds nothing.
  h.set_time(static_cast<int64_t>(now) + 30);
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.versions(due).size(), 1u);
}

// A rebuild swapping the catalogue in, or a deletion round reopening it,
// closes it for a moment: a round then waits for the next one, and says so
// below ERROR, which is for what an administrator must look at.
TEST_F(SchedRound, ARoundWhileTheCatalogueIsClosedWaitsForTheNextWithoutAnError) {
  h.sched().task_sched(true, kAll);  // the tasks were read since any earlier closing
  const uint64_t due = h.add_task(0, 1, "0959");
  task_store.close();
  {
    testsupport::LogCapture log;
    h.sched().task_sched(true, kAll);
    h.sched().task_sched(true, kAll);
    EXPECT_EQ(count_of(log.text(), "[ERROR]"), 0u) << log.text();
    // Said once however long the catalogue stays closed.
    EXPECT_EQ(count_of(log.text(), "the plan's round waits for its next turn"), 1u) << log.text();
  }
  ASSERT_EQ(task_store.open(), 0);
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.versions(due).size(), 1u);
}

// A start in the future (the clock was set ahead, then back) holds nothing.
TEST_F(SchedRound, AVersionThatStartedWithinTwoMinutesHoldsTheNext) {
  const struct {
    int64_t started_ago;
    size_t rows_after;
  } cases[] = {{100, 1}, {120, 1}, {130, 2}, {-1, 2}, {-86400, 2}};
  for (const auto& c : cases) {
    const uint64_t id = h.add_task(0, 0, "1|0000");  // due every minute
    const uint64_t started = static_cast<uint64_t>(static_cast<int64_t>(now) - c.started_ago);
    ASSERT_EQ(0, h.add_version(id, std::min(now, started) - 5, taskstore::TLS_BACKUP_ENDED, 0, started, started + 1));
    h.sched().task_sched(true, kAll);
    EXPECT_EQ(h.versions(id).size(), c.rows_after) << c.started_ago;
  }
}

// A version stamped a day ahead (its schedule time as well as its start):
// the plan fires once, and its waiting row, then its run, hold the plan as
// any newest version does.
TEST_F(SchedRound, AVersionStampedAheadOfTheClockLetsThePlanFireOncePerWindow) {
  const uint64_t id = h.add_task(0, 0, "1|0000");  // due every minute
  const uint64_t ahead = now + 86400;
  ASSERT_EQ(0, h.add_version(id, ahead, taskstore::TLS_BACKUP_ENDED, 0, ahead, ahead + 1));
  h.sched().task_sched(true, kAll);
  auto rows = h.versions(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tstate, taskstore::TLS_BACKUP_WAITING);
  EXPECT_GT(rows[0].scheduletime, ahead);
  h.set_time(static_cast<int64_t>(now) + 30);
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.versions(id).size(), 2u);
  // The run started now and ended: the next minute's round is within its gap.
  rows[0].tstate = taskstore::TLS_BACKUP_ENDED;
  rows[0].starttime = now + 30;
  rows[0].finishtime = now + 40;
  ASSERT_EQ(task_store.add_tasklegacy(id, &rows[0], 1), 0);
  h.set_time(static_cast<int64_t>(now) + 60);
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.versions(id).size(), 2u);
}

TEST_F(SchedRound, OneOffRoundsAddNoRoundTimerAndPeriodicOnesReplaceTheirOwn) {
  EXPECT_EQ(h.timers_of_type(TS_TIMER_SCHED), 1u);  // armed by construction
  h.sched().task_sched(true, kAll);
  h.sched().task_sched(true, 7);
  EXPECT_EQ(h.timers_of_type(TS_TIMER_SCHED), 1u);
  h.advance(10);
  h.poll();  // the periodic round fires and arms the next one
  EXPECT_EQ(h.timers_of_type(TS_TIMER_SCHED), 1u);
  h.advance(3);
  h.poll();
  EXPECT_EQ(h.timers_of_type(TS_TIMER_SCHED), 1u);
}

TEST_F(SchedRound, NoRunStartsBeforeTheSessionIsReadyAndThenTheFirstWaitingOneIsPosted) {
  testsupport::LogCapture log;
  const uint64_t id = h.add_task(0, 1, "0959");
  // Logged out, rounds come every few seconds: the cause is said once.
  for (int round = 0; round < 3; ++round) h.sched().task_sched(true, kAll);
  const std::string said = log.text();
  const std::string cause = "ctrl conn not ready: the device is not logged in";
  ASSERT_NE(said.find(cause), std::string::npos) << said;
  EXPECT_EQ(said.find(cause), said.rfind(cause)) << said;
  EXPECT_EQ(h.sched().run_pending, 0);
  ASSERT_EQ(h.versions(id).size(), 1u);
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_WAITING);

  h.sched().ctrl_state = CTRL_READY;
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.sched().run_pending, 1);
  EXPECT_TRUE(log.contains("[SCHED-TASK-RUN]:id " + std::to_string(id) + ", scd-time:" + std::to_string(now)));
  // With a run pending the next round posts nothing more.
  size_t posted = h.sched().inbox.count();
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.sched().inbox.count(), posted);
}

TEST_F(SchedRound, AWaitingRestoreRowIsEndedNotRunAsABackup) {
  testsupport::LogCapture log;
  const uint64_t restore_task = h.add_task(0, 3, "");
  const uint64_t backup_task = h.add_task(0, 3, "");
  ASSERT_EQ(0, h.add_version(restore_task, now - 50, taskstore::TLS_RESTORE_WAITING));
  ASSERT_EQ(0, h.add_version(backup_task, now - 40, taskstore::TLS_BACKUP_WAITING));
  h.sched().ctrl_state = CTRL_READY;
  h.sched().run_wait_task();

  auto left = h.versions(restore_task);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].tstate, taskstore::TLS_RESTORE_ENDED);
  EXPECT_EQ(left[0].errcode, plat::err::kRunStopped);
  EXPECT_EQ(h.sched().run_pending, 1);
  EXPECT_TRUE(log.contains("[SCHED-TASK-RUN]:id " + std::to_string(backup_task)));
  EXPECT_FALSE(log.contains("[SCHED-TASK-RUN]:id " + std::to_string(restore_task) + ","));
}

TEST_F(SchedRound, AStatusQueryHoldsRunsForTheRoundsItAsksOnlyWhileIdle) {
  h.add_task(0, 1, "0959");
  h.sched().ctrl_state = CTRL_READY;
  testsupport::FakeThread* local = h.kit().fake(0, localctrl_thread_id);
  h.send(local, MSG_TYPE_TS_GET_STATUS, ctx_from_word(10), 77);
  h.sched().run_once();
  h.kit().pump(local);
  ThreadMsg* answer = local->first(MSG_TYPE_TS_GET_STATUS_RESP);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(word_from_ctx(answer->ctx), 0u);
  EXPECT_EQ(answer->ctx_extra, 77);

  for (int round = 0; round < 10; ++round) {
    h.sched().task_sched(true, kAll);
    EXPECT_EQ(h.sched().run_pending, 0) << round;
  }
  h.sched().task_sched(true, kAll);
  EXPECT_EQ(h.sched().run_pending, 1);

  // While a run is in progress: 100, and the hold stays as it was.
  h.sched().status = TS_FILE_BACKUP;
  h.send(local, MSG_TYPE_TS_GET_STATUS, ctx_from_word(10), 78);
  h.sched().run_once();
  h.kit().pump(local);
  ASSERT_EQ(local->count(MSG_TYPE_TS_GET_STATUS_RESP), 2u);
  EXPECT_EQ(word_from_ctx(local->received.back().ctx), 100u);
  EXPECT_EQ(h.sched().sk_count, 0);
}

TEST_F(SchedRound, TheUploadLimitReachesTheFirstTransmitterOfBothGroups) {
  // The transmitters are network threads: put two in the fakes' places.
  struct Net : asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
    void process_net_msg(asyncpp::NetConnect*) override {}
  };
  auto* first = h.kit().install(nettransmitter_group_id, 0, new Net);
  auto* second = h.kit().install(nettransmitter_group2_id, 0, new Net);
  first->recv_budget = 5;
  const uint32_t saved = system_info.upload_speed.load();
  system_info.upload_speed = 256;
  h.sched().task_sched(true, kAll);
  system_info.upload_speed = saved;
  for (auto* t : {first, second}) {
    EXPECT_EQ(t->send_budget.load(), 256u * 1024);
    EXPECT_EQ(t->recv_budget.load(), asyncpp::kUnlimitedBudget);
  }
}

TEST_F(SchedRound, MySqlRealTimeTasksRunAgainOnceEndedAndOnlyForTheirOwnOneOffRound) {
  const uint64_t rt = h.add_task(1, 4, "0000000|1200");
  ASSERT_EQ(0, h.add_version(rt, now - 10, taskstore::TLS_BACKUP_ENDED, 0, now - 10, now - 5));
  h.sched().task_sched(true, rt + 1);  // a one-off round of another task passes it over
  EXPECT_EQ(h.versions(rt).size(), 1u);
  h.sched().task_sched(true, rt);
  ASSERT_EQ(h.versions(rt).size(), 2u);
  EXPECT_FALSE(h.sched().take_full_backup_request(rt, now)) << "a round asks no full dump; a user does";
  // Waiting now: not due again.
  h.set_time(static_cast<int64_t>(now) + 1);
  h.sched().task_sched(false, kAll);
  EXPECT_EQ(h.versions(rt).size(), 2u);
}

// The backup message asks a real-time task's run for a full dump under the
// row it adds, also when that row is stamped after a version ahead of the
// clock; any other task's run is asked nothing.
TEST_F(SchedRound, AUsersBackupOfARealTimeTaskIsAFullDumpOfTheRowItAdds) {
  const uint64_t rt = h.add_task(1, 4, "0000000|1200");
  const uint64_t files = h.add_task(0, 3, "0800");
  auto ask = [&](uint64_t id) {
    auto* ctx = new TaskSchedularBackupMsgCtx;
    ctx->taskid = id;
    h.send(h.kit().fake(0, localctrl_thread_id), MSG_TYPE_TS_START_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0,
           MSG_OWN_VIRTUAL);
    h.poll();
  };
  for (uint64_t id : {rt, files}) {
    ASSERT_EQ(0, h.add_version(id, now + 50, taskstore::TLS_BACKUP_ENDED, 0, now + 50, now + 55));
    ask(id);
    ASSERT_EQ(2u, h.versions(id).size());
    ASSERT_EQ(now + 51, h.versions(id).at(0).scheduletime);
  }
  EXPECT_TRUE(h.sched().take_full_backup_request(rt, now + 51));
  EXPECT_FALSE(h.sched().take_full_backup_request(rt, now + 51)) << "taken once";
  EXPECT_FALSE(h.sched().take_full_backup_request(files, now + 51));
  // A run already waiting (a round's) is the backup asked for: a full dump too.
  ask(rt);
  EXPECT_EQ(2u, h.versions(rt).size());
  EXPECT_TRUE(h.sched().take_full_backup_request(rt, now + 51));
}

TEST_F(SchedRound, FullBackupWindowOfRealTimeTasks) {
  // Window max(120, 5 x 60 s) = 300 s, counted in whole minutes from the plan's time.
  system_info.sched_interval = 60;
  const uint64_t late = h.add_task(1, 4, "1111111|1258");
  const struct {
    int hour;
    int minute;
    int64_t before;
    int64_t after;
  } cases[] = {{12, 57, 0, 0}, {12, 58, 0, 1}, {12, 59, 2, 2}, {13, 0, 2, 0}};
  for (const auto& c : cases) {
    h.sched().set_mysql_fullbackup_ctrl_stat(late, static_cast<int32_t>(c.before));
    h.sched().mysql_realtime_fullbackup_ctrl(utc(2026, 12, 14, c.hour, c.minute));
    EXPECT_EQ(h.sched().get_mysql_fullbackup_ctrl_stat(late), c.after) << c.hour << ":" << c.minute;
  }
  EXPECT_EQ(h.sched().get_backup_plan_4_db_mysql_realtime(late), 2);

  // A task whose full backup is still due ends the pass for the tasks after it.
  const uint64_t next = h.add_task(1, 4, "1111111|1230");
  h.sched().set_mysql_fullbackup_ctrl_stat(late, 1);
  h.sched().mysql_realtime_fullbackup_ctrl(utc(2026, 12, 14, 12, 35, 59));
  EXPECT_EQ(h.sched().get_mysql_fullbackup_ctrl_stat(next), 0);
  EXPECT_EQ(h.sched().get_backup_plan_4_db_mysql_realtime(late), 0);
  h.sched().set_mysql_fullbackup_ctrl_stat(late, 0);
  h.sched().mysql_realtime_fullbackup_ctrl(utc(2026, 12, 14, 12, 35, 59));
  EXPECT_EQ(h.sched().get_mysql_fullbackup_ctrl_stat(next), 1);
}

TEST_F(SchedRound, TheRoundPeriodFollowsTheVersionsOfTheLastThreeMinutes) {
  const uint64_t id = h.add_task(0, 3, "");
  const struct {
    int32_t interval;
    int versions;
    int32_t want;
  } cases[] = {
      {3, 0, 3},     // halving stops at 3
      {12, 6, 12},   // 15 rounds expected: 6 is above a third and not above three quarters
      {12, 5, 6},
      {3, 46, 6},    // above 3/4 of 60
      {60, 46, 60},  // doubling stops at 60
  };
  for (const auto& c : cases) {
    for (const auto& v : h.versions(id)) task_store.del_tasklegacy(id, v.scheduletime);
    for (int i = 0; i < c.versions; ++i) {
      ASSERT_EQ(0, h.add_version(id, now - 1 - static_cast<uint64_t>(i), taskstore::TLS_BACKUP_ENDED));
    }
    system_info.sched_interval = c.interval;
    h.sched().adjust_backup_schedule_interval();
    EXPECT_EQ(system_info.sched_interval.load(), c.want) << c.interval << " " << c.versions;
  }
}

TEST_F(SchedRound, DatabaseBackupModeFollowsTheNewestSuccessfulVersion) {
  const uint64_t id = h.add_task(2, 1, "0300");
  EXPECT_EQ(h.sched().get_backup_plan_4_db_general(id), 0);  // nothing yet: full
  ASSERT_EQ(0, h.add_version(id, now - 300, taskstore::TLS_BACKUP_ENDED));
  ASSERT_EQ(0, h.add_version(id, now - 200, taskstore::TLS_BACKUP_ENDED, 5));  // failed ones are passed over
  EXPECT_EQ(h.sched().get_backup_plan_4_db_general(id), 1);
  ASSERT_EQ(0, h.add_version(id, now - 100, taskstore::TLS_RESTORE_ENDED));
  EXPECT_EQ(h.sched().get_backup_plan_4_db_general(id), 0);  // a restore forces a full one
}

}  // namespace
