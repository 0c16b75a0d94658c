// The scheduler's reports to the control node, received and decoded by the
// simulated control node (ctrlsession_fixture.h).
#include <gtest/gtest.h>

#include "client/catalogue/taskstore.h"
#include "protobuf/ctrlnode.pb.h"
#include "tests/client/service/ctrlsession_fixture.h"

namespace {

using namespace ctrltest;
using taskstore::task_store;

// Drives reports from stored rows to decoded packages: a test writes version or deletion rows into
// the task store, lets a timer, finish_task or a direct call make the scheduler report them, and
// checks by field number what the node received. Commands to the node decide how it behaves, such
// as refusing sessions or setting the pace, and the harness clock brings timers due. Order
// matters: a row still in progress is added only after ready(), because the start-up clean-up
// would end it. task_of reads a task back for the server id and pause state that the checks
// compare.
taskstore::TaskRecord task_of(uint64_t id) {
  taskstore::TaskRecord t;
  t.taskid = id;
  EXPECT_EQ(task_store.get_task(t), 0);
  return t;
}

// Adds to the session fixture the two things a report needs: a version row, and a progress timer
// whose record names that row by task id and schedule time.
class CtrlReports : public CtrlSession {
 protected:
  // A version row with every figure set, so each report field shows where it came from.
  uint64_t add_row(uint64_t id, uint64_t when, int32_t tstate, int32_t errcode = 0) {
    taskstore::TaskLegacyRecord r;
    r.taskid = id;
    r.scheduletime = when;
    r.tstate = tstate;
    r.errcode = errcode;
    r.errmsg = errcode != 0 ? "disk gone" : "";
    // No two figures are alike, so swapped fields fail a test: for a schedule time of 5000 the
    // start is 5001 and the finish 5002.
    r.starttime = when + 1;
    r.finishtime = when + 2;
    r.totalsize = 300;
    r.changesize = 200;
    r.transize = 100;
    r.totalfilenum = 30;
    r.changefilenum = 20;
    r.tranfilenum = 10;
    // EXPECT, not ASSERT: a fatal assertion returns without a value and would not compile in a
    // function that returns one.
    EXPECT_EQ(task_store.add_tasklegacy(id, &r, 1), 0);
    return when;
  }

  // The timer carries the record's pointer as an integer, and nothing here frees it, so each call
  // needs a fresh heap record.
  void arm_progress(uint64_t id, uint64_t when) {
    ts().add_timer(0, TS_TIMER_PROGRESS, reinterpret_cast<uintptr_t>(new ProgressTimerRecord{id, when}), 0);
  }
};

TEST_F(CtrlReports, ReportsWaitForTheSessionAndCarryTheVersion) {
  // Refused from the start, the reports come due before any session has ever been up.
  EXPECT_EQ(node_->command("refuse"), "ok");
  system_info.email_notify.store(1);
  system_info.set_register_id("me@x.org");
  system_info.set_notify_mailbox("ops@x.org");
  const uint64_t id = h_->add_task(0, 0, "5|0800");
  const taskstore::TaskRecord t = task_of(id);
  const uint64_t when = add_row(id, 5000, taskstore::TLS_BACKUP_ENDED, 7);

  ts().finish_task(id, when);
  h_->kit().clock.advance_us(20);  // the three are armed 10 microseconds apart
  // With nowhere to send, both reports are armed again 5 seconds ahead instead of being lost.
  ASSERT_TRUE(run_until([&] { return due_in(TS_TIMER_PROGRESS) == 5 && due_in(TS_TIMER_MAIL) == 5; }));
  EXPECT_TRUE(log_.contains("waits for the first control session"));
  EXPECT_FALSE(log_.contains("connection is closed."));
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_DELETE), 0u);  // the deletion round ran at once

  EXPECT_EQ(node_->command("accept"), "ok");
  h_->advance(2);
  ASSERT_TRUE(ready());
  // Together with the 2 seconds above this makes up the 5 the reports were put off by.
  h_->advance(3);
  // Both lists must be filled before element 0 is read below.
  ASSERT_TRUE(run_until([&] { return !node_->packages(kProgress).empty() && !node_->packages(kMail).empty(); }));

  const peers::ProtoMessage p = node_->packages(kProgress)[0].msg;
  EXPECT_EQ(p.u64(1), t.servertaskid);
  EXPECT_EQ(p.i32(2, -1), 0);
  EXPECT_EQ(p.i32(3), taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(p.u64(4), when);
  EXPECT_EQ(p.u64(5), when + 2);
  EXPECT_EQ(p.i32(6), 7);
  EXPECT_EQ(p.str(7), "disk gone");
  // Fields 8 to 13 are pairs of file count and size: transferred 10 and 100, changed 20 and 200,
  // total 30 and 300.
  EXPECT_EQ(p.u64(8), 10u);
  EXPECT_EQ(p.u64(9), 100u);
  EXPECT_EQ(p.u64(10), 20u);
  EXPECT_EQ(p.u64(11), 200u);
  EXPECT_EQ(p.u64(12), 30u);
  EXPECT_EQ(p.u64(13), 300u);
  // Field 14 names the version a restore used, so a backup must leave it out.
  for (uint32_t absent : {14u, 15u, 16u, 17u}) EXPECT_FALSE(p.has(absent)) << absent;

  const peers::ProtoMessage m = node_->packages(kMail)[0].msg;
  EXPECT_EQ(m.u64(1), t.servertaskid);
  EXPECT_EQ(m.i32(3), taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(m.str(4), t.taskname);
  EXPECT_EQ(m.u64(5), 77u);
  EXPECT_EQ(m.str(6), "me@x.org");
  EXPECT_EQ(m.str(7), "ops@x.org");
  EXPECT_EQ(m.i32(8), 7);
  EXPECT_EQ(m.str(9), "disk gone");
  // The mail carries the start, 5001, where the progress report carries the finish, 5002.
  EXPECT_EQ(m.u64(10), when + 1);

  // The node answers with the finished state: no further report follows.
  ASSERT_TRUE(run_until([&] { return log_.contains("tasksendmail success, server_task_id = " +
                                                   std::to_string(t.servertaskid)); }));
  h_->poll();
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_PROGRESS), 0u);
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_MAIL), 0u);

  // A session lost after it was up is worth a look: the next report says so.
  EXPECT_EQ(node_->command("drop"), "ok");
  // The scheduler must have noticed the loss before the next task ends, or the report could still
  // take the old session.
  ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED; }));
  // The argument is evaluated first, so the row exists by the time finish_task looks for it.
  ts().finish_task(id, add_row(id, 6000, taskstore::TLS_BACKUP_ENDED));
  h_->kit().clock.advance_us(20);
  ASSERT_TRUE(run_until([&] { return log_.contains("connection is closed."); }));
}

TEST_F(CtrlReports, TheNodeSetsThePaceOfProgressReports) {
  EXPECT_EQ(node_->command("progress 4 30"), "ok");
  ASSERT_TRUE(ready());  // after the start-up clean-up, which would end the row below
  const uint64_t id = h_->add_task(0, 0, "5|0800");
  const uint64_t when = add_row(id, 6000, taskstore::TLS_BACKUP_FILES);
  arm_progress(id, when);
  ASSERT_TRUE(run_until([&] { return due_in(TS_TIMER_PROGRESS) == 30; }));
  h_->advance(30);
  // The first report went out on arming, the second 30 seconds later for the same version.
  ASSERT_TRUE(run_until([&] { return node_->packages(kProgress).size() == 2 && due_in(TS_TIMER_PROGRESS) == 30; }));
  EXPECT_EQ(node_->packages(kProgress)[1].msg.u64(4), when);

  // Nonsense pacing is held to the range like the keep-alive's.
  EXPECT_EQ(node_->command("progress 4 -1"), "ok");
  // The timer already set keeps its 30 seconds; only the answer to this third report brings the
  // new pace, where -1 becomes 1.
  h_->advance(30);
  ASSERT_TRUE(run_until([&] { return node_->packages(kProgress).size() == 3 && due_in(TS_TIMER_PROGRESS) == 1; }));
}

// A report due for a version that is gone (dropped as empty, or deleted)
// sends nothing and is no failure; the next version's report goes out.
TEST_F(CtrlReports, AReportOfAVersionNoLongerThereIsNoFailure) {
  ASSERT_TRUE(ready());
  const uint64_t id = h_->add_task(0, 0, "5|0800");
  const uint64_t gone = add_row(id, 6000, taskstore::TLS_BACKUP_FILES);
  ASSERT_EQ(task_store.del_tasklegacy(id, gone), 0);
  arm_progress(id, gone);
  ASSERT_TRUE(run_until([&] { return log_.contains("version 6000 of task " + std::to_string(id) + " is no longer there"); }))
      << log_.text();
  EXPECT_FALSE(log_.contains("calling failed"));
  const uint64_t when = add_row(id, 7000, taskstore::TLS_BACKUP_FILES);
  arm_progress(id, when);
  ASSERT_TRUE(run_until([&] { return !node_->packages(kProgress).empty(); }));
  // Exactly one package proves that the deleted version sent none.
  ASSERT_EQ(node_->packages(kProgress).size(), 1u);
  EXPECT_EQ(node_->packages(kProgress)[0].msg.u64(4), when);
}

TEST_F(CtrlReports, ReportFieldsFollowTheKindOfTaskAndRun) {
  ASSERT_TRUE(ready());
  const uint64_t db = h_->add_task(2, 0, "5|0800");
  add_row(db, 7000, taskstore::TLS_BACKUP_ENDED);
  const uint64_t files = h_->add_task(0, 0, "5|0800");
  add_row(files, 7100, taskstore::TLS_RESTORE_ENDED);
  taskstore::RestoreRecord r;
  r.taskid = files;
  // Task id and restore time match the version row added above, which ties this detail to it; the
  // report then takes 6500 from backuptime.
  r.restoretime = 7100;
  r.backuptime = 6500;
  r.restorepath = "/srv/r";
  ASSERT_EQ(task_store.add_restore_detail(r), 0);

  arm_progress(db, 7000);
  arm_progress(files, 7100);
  ASSERT_TRUE(run_until([&] { return node_->packages(kProgress).size() == 2; }));
  // The database task's timer was armed first, so its report is element 0.
  const auto got = node_->packages(kProgress);
  EXPECT_EQ(got[0].msg.i32(2), 1);  // any database task reports type 1
  EXPECT_FALSE(got[0].msg.has(14));
  EXPECT_EQ(got[1].msg.i32(2), 0);
  EXPECT_EQ(got[1].msg.u64(14), 6500u);  // a restore names the version it restored

  // With e-mail notices off the mail report sends nothing and is dropped.
  system_info.email_notify.store(0);
  ts().add_timer(0, TS_TIMER_MAIL, reinterpret_cast<uintptr_t>(new ProgressTimerRecord{files, 7100}), 0);
  h_->poll();
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_MAIL), 0u);
  EXPECT_TRUE(node_->packages(kMail).empty());
}

TEST_F(CtrlReports, FinishTaskPausesATaskThatKeepsFailing) {
  const uint64_t id = h_->add_task(0, 0, "5|0800");
  // Rows 8000 to 8048 are 49 failures in a row, one short of the pause; row 8049 makes 50 and sets
  // tistate to 1.
  for (uint64_t i = 0; i < 49; ++i) add_row(id, 8000 + i, taskstore::TLS_BACKUP_ENDED, 5);
  ts().finish_task(id, 8048);
  EXPECT_EQ(task_of(id).tistate, 0);
  add_row(id, 8049, taskstore::TLS_BACKUP_ENDED, 5);
  ts().finish_task(id, 8049);
  EXPECT_EQ(task_of(id).tistate, 1);
  // Each end arms a progress report, a mail report and a deletion round.
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_PROGRESS), 2u);
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_MAIL), 2u);
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_DELETE), 2u);
}

TEST_F(CtrlReports, DeletionReportIsSentUntilTheNodeTakesIt) {
  const uint64_t id = h_->add_task(0, 0, "5|0800");
  const taskstore::TaskRecord t = task_of(id);
  taskstore::VersionDeleteInfo d;
  d.begintime = 9000;
  d.finishtime = 9100;
  d.legacynum = 2;
  d.blocknum = 40;
  d.dirnum = 3;
  d.filenum = 12;
  d.sizeorigin = 4096;
  d.sizereal = 1024;
  ASSERT_EQ(task_store.add_version_delete_info(d), 0);
  taskstore::TaskLegacyRecord gone[2];
  gone[0].taskid = id;
  gone[0].scheduletime = 8500;
  gone[1].taskid = 424242;  // a task that no longer exists
  gone[1].scheduletime = 8400;
  int count = 2;
  // 9000 is the begintime of the run above and links these versions to it.
  ASSERT_EQ(task_store.add_deleted_tasklegacies(9000, gone, &count), 0);
  ASSERT_TRUE(ready());

  EXPECT_EQ(node_->command("delresult 3"), "ok");
  ts().send_deletion_info_to_ctrl_srv();
  ASSERT_TRUE(run_until([&] { return log_.contains("version deletion notify error: 3 : refused"); }));
  ASSERT_EQ(node_->packages(kDelResult).size(), 1u);
  const peers::ProtoMessage u = node_->packages(kDelResult)[0].msg;
  EXPECT_EQ(u.u64(1), 9000u);
  EXPECT_EQ(u.u64(2), 9100u);
  EXPECT_EQ(u.u64(3), 2u);
  EXPECT_EQ(u.u64(4), 40u);
  EXPECT_EQ(u.u64(5), 3u);
  EXPECT_EQ(u.u64(6), 12u);
  EXPECT_EQ(u.u64(7), 4096u);
  EXPECT_EQ(u.u64(8), 1024u);
  const auto vers = u.all_messages(9);
  ASSERT_EQ(vers.size(), 2u);
  EXPECT_EQ(vers[0].u64(1), t.servertaskid);
  EXPECT_EQ(vers[0].u64(3), 8500u);
  // A version whose task is gone is still listed, with 0 as its server task id.
  EXPECT_EQ(vers[1].u64(1), 0u);
  EXPECT_EQ(vers[1].u64(3), 8400u);

  // An answer naming no deletion run changes nothing.
  UserDelResultResp stray;
  // It reports success, but begintime 1 matches no stored run, so run 9000 must stay unreported.
  stray.set_ret(0);
  stray.set_begintime(1);
  ts().process_UserDelResultResp(stray);
  taskstore::VersionDeleteInfo check;
  check.begintime = 9000;
  ASSERT_EQ(task_store.get_version_delete_info(check), 0);
  // Bit 1 marks a run as reported; neither the refusal nor the stray answer may set it.
  EXPECT_EQ(check.flag & 1u, 0u);

  EXPECT_EQ(node_->command("delresult 0"), "ok");
  ts().send_deletion_info_to_ctrl_srv();
  ASSERT_TRUE(run_until([&] {
    // Cleared on each try, so the flag tested comes from the store and not from an earlier read.
    check = taskstore::VersionDeleteInfo();
    check.begintime = 9000;
    return task_store.get_version_delete_info(check) == 0 && (check.flag & 1u) != 0;
  }));
  ts().send_deletion_info_to_ctrl_srv();
  h_->poll();
  EXPECT_TRUE(log_.contains("legacy deletion info already reported!!!"));
  // One refused and one accepted; the third call sent nothing.
  EXPECT_EQ(node_->packages(kDelResult).size(), 2u);
}

}  // namespace
