// The history clean-up of the first round and the version-deletion rounds:
// the retention rules through the real scheduler with a recording deleter,
// the reports through the simulated control node, and one round with the
// catalogue's own deleter.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/backup/chunksyncprocess.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "client/maintenance/versiondeleter.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/platform/plat_errcodes.h"
#include "protobuf/ctrlnode.pb.h"
#include "tests/client/service/ctrlsession_fixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"

namespace {

using namespace vantorel;
using taskstore::task_store;
using taskstore::TaskLegacyRecord;

// A plan type no round ever finds due, so only the test starts runs.
constexpr int32_t kNeverDue = 3;

void set_limit(uint64_t id, const std::string& rule) {
  taskstore::TaskRecord t;
  t.taskid = id;
  ASSERT_EQ(task_store.get_task(t), 0);
  t.backuplimit = rule;
  ASSERT_EQ(task_store.update_task(t), 0);
}

// Ended backups at times 100, 200, ... (oldest first); errcodes and flags
// given oldest first too.
void add_ended(testsupport::SchedHarness& h, uint64_t id, const std::vector<int32_t>& errcodes,
               const std::vector<uint32_t>& flags = {}) {
  for (size_t i = 0; i < errcodes.size(); ++i) {
    TaskLegacyRecord r;
    r.taskid = id;
    r.scheduletime = 100 * (i + 1);
    r.tstate = taskstore::TLS_BACKUP_ENDED;
    r.errcode = errcodes[i];
    r.flag = i < flags.size() ? flags[i] : 0;
    ASSERT_EQ(task_store.add_tasklegacy(id, &r, 1), 0);
  }
  (void)h;
}

// Stands in for the version deleter: keeps the ranges and leaves the
// catalogue as the real one would for the report: a deletion run record
// and the deleted rows.
struct RecordingDeleter {
  std::vector<std::vector<VersionDeleteRange>> calls;
  uint64_t begintime = 50000;

  int operator()(const std::vector<VersionDeleteRange>& ranges) {
    calls.push_back(ranges);
    std::vector<TaskLegacyRecord> gone;
    for (const VersionDeleteRange& r : ranges) {
      for (uint64_t t = 100; t <= r.end; t += 100) {
        TaskLegacyRecord v;
        v.taskid = r.taskid;
        v.scheduletime = t;
        if (t >= r.begin && task_store.del_tasklegacy(r.taskid, t) == 0) gone.push_back(v);
      }
    }
    taskstore::VersionDeleteInfo d;
    d.begintime = ++begintime;
    d.finishtime = begintime + 1;
    d.legacynum = static_cast<uint32_t>(gone.size());
    task_store.add_version_delete_info(d);
    int n = static_cast<int>(gone.size());
    if (n > 0) task_store.add_deleted_tasklegacies(d.begintime, gone.data(), &n);
    return 0;
  }
};

class DeletionRound : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.sched().version_deleter = [this](const std::vector<VersionDeleteRange>& r) { return rec_(r); };
    h_.sched().local_data_check = [] { return 0; };
    h_.poll();  // the clean-up of the first round, on an empty catalogue
  }

  testsupport::LogCapture log_;
  testsupport::SchedHarness h_;
  RecordingDeleter rec_;
};

TEST_F(DeletionRound, RetentionRulesDecideWhatEachTaskGivesUp) {
  struct Case {
    const char* name;
    int32_t ttype;
    const char* rule;
    std::vector<int32_t> errcodes;  // oldest first
    std::vector<uint32_t> flags;
    uint64_t end;  // 0: nothing deleted
  };
  const std::vector<Case> cases = {
      {"four ended, 3|2", 0, "3|2", {0, 0, 0, 0}, {}, 0},
      {"five ended, 3|2", 0, "3|2", {0, 0, 0, 0, 0}, {}, 200},
      {"three newest failed", 0, "3|2", {0, 0, 5, 5, 5}, {}, 0},
      {"one of the kept succeeded", 0, "3|2", {5, 5, 5, 0, 5}, {}, 200},
      {"keep 0 keeps all", 0, "0|5", {0, 0, 0, 0, 0, 0, 0}, {}, 0},
      {"no extra, exactly kept", 0, "3|0", {0, 0, 0}, {}, 0},
      {"no extra, one more", 0, "3|0", {0, 0, 0, 0}, {}, 100},
      {"one part keeps all", 0, "3", {0, 0, 0, 0, 0, 0, 0}, {}, 0},
      {"white space and plus", 0, " +2| 1", {0, 0, 0, 0}, {}, 200},
      // The oldest kept incremental keeps the full below it (200), the older full goes.
      {"db, oldest kept incremental", 1, "3|2", {0, 0, 0, 0, 0}, {0, 0, 1, 1, 1}, 100},
      {"db, oldest kept full", 1, "3|2", {0, 0, 0, 0, 0}, {0, 0, 0, 1, 1}, 200},
      // Full 100, incremental 200, full 300 failed, incrementals 400 and 500:
      // 400 and 500 build on 100 (and 200), so nothing goes.
      {"db, a failed full among the kept", 1, "3|2", {0, 0, 5, 0, 0}, {0, 1, 0, 1, 1}, 0},
      {"db, no successful full at all", 2, "3|2", {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, 0},
  };
  std::vector<uint64_t> ids;
  for (const Case& c : cases) {
    const uint64_t id = h_.add_task(c.ttype, kNeverDue, "");
    set_limit(id, c.rule);
    add_ended(h_, id, c.errcodes, c.flags);
    ids.push_back(id);
  }
  // Versions that have not ended do not count toward the rule.
  const uint64_t busy = h_.add_task(0, kNeverDue, "");
  set_limit(busy, "3|2");
  add_ended(h_, busy, {0, 0, 0, 0});
  h_.add_version(busy, 900, taskstore::TLS_BACKUP_WAITING);
  h_.add_version(busy, 950, taskstore::TLS_RESTORE_ENDED);

  h_.sched().handle_delete_processing(0, 0);
  ASSERT_EQ(rec_.calls.size(), 1u);
  for (size_t i = 0; i < cases.size(); ++i) {
    uint64_t end = 0;
    for (const VersionDeleteRange& r : rec_.calls[0]) {
      if (r.taskid != ids[i]) continue;
      EXPECT_EQ(r.begin, 0u) << cases[i].name;
      end = r.end;
    }
    EXPECT_EQ(end, cases[i].end) << cases[i].name;
  }
  EXPECT_EQ(rec_.calls[0].size(), 6u);  // the busy task gives nothing up
  EXPECT_TRUE(log_.contains("no success legacy left, abort version deleting !!!"));
  EXPECT_TRUE(log_.contains("no successful full backup below the kept versions, nothing deleted"));
  EXPECT_FALSE(log_.contains("calling failed"));
  EXPECT_EQ(chunk_sync_stop.load(), 0);
}

TEST_F(DeletionRound, ABusySchedulerPutsTheRoundOffThenGivesUp) {
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  set_limit(id, "1|1");
  add_ended(h_, id, {0, 0, 0});
  h_.sched().status = TS_FILE_BACKUP;
  h_.sched().handle_delete_processing(0, 0);
  EXPECT_TRUE(log_.contains("handle_delete_processing() is skip due to busy"));
  ASSERT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 1u);
  h_.advance(1);
  h_.poll();
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 1u);
  h_.advance(1);  // due after 2 s, then after 4 s
  h_.poll();
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 1u);
  h_.advance(3);
  h_.poll();
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 1u);
  // Once the counter reaches the limit the round is dropped.
  h_.sched().handle_delete_processing(298, 0);
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 2u);
  h_.sched().handle_delete_processing(300, 0);
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 2u);
  EXPECT_TRUE(rec_.calls.empty());

  h_.sched().status = TS_IDLE;
  h_.advance(400);
  h_.poll();
  ASSERT_EQ(rec_.calls.size(), 1u);  // the next due retry finds it idle
}

TEST_F(DeletionRound, AnotherDevicesCatalogueIsNeverPruned) {
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  set_limit(id, "1|1");
  add_ended(h_, id, {0, 0, 0});
  const uint32_t saved = system_info.key_flags.load();
  system_info.key_flags.store(2);
  h_.sched().handle_delete_processing(0, 0);
  system_info.key_flags.store(0);
  h_.sched().switched_device = 1;
  h_.sched().handle_delete_processing(0, 0);
  h_.sched().switched_device = 0;
  system_info.key_flags.store(saved);
  EXPECT_TRUE(rec_.calls.empty());
}

// A round waits, as on a busy scheduler, while the deletion gate is shut:
// on a stand-in catalogue that waits for its rebuild it would decide
// deletions from a catalogue that lists nothing the nodes' copy lists.
TEST_F(DeletionRound, ARoundWaitsWhileTheCatalogueWaitsForItsRebuild) {
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  set_limit(id, "1|1");
  add_ended(h_, id, {0, 0, 0});
  ASSERT_EQ(0, taskstore::set_rebuild_mark(system_info.data_dir));
  h_.sched().handle_delete_processing(0, 0);
  EXPECT_TRUE(log_.contains("version deletion waits: a rebuild of the catalogue is pending")) << log_.text();
  EXPECT_TRUE(rec_.calls.empty());
  ASSERT_EQ(h_.timers_of_type(TS_TIMER_DELETE), 1u);
  ASSERT_EQ(0, taskstore::clear_rebuild_mark(system_info.data_dir));
  h_.advance(2);
  h_.poll();
  EXPECT_EQ(rec_.calls.size(), 1u);
}

// The task-database copy of a round: at start the round runs before the
// control node named any data node, and the transmitter answers 32; the
// copy goes out again when the node table arrives and every 30 s until the
// nodes took it, and only then is it no longer marked outdated.
TEST_F(DeletionRound, TheRoundsCopyIsSentAgainUntilTheNodesTookIt) {
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  set_limit(id, "2|0");
  add_ended(h_, id, {0, 0, 0});
  auto* ntg = h_.kit().fake(nettransmitter_group_id, 0);
  auto uploads = [&] { return ntg->count(MSG_TYPE_NTG_PUT_SMALL_FILE); };
  auto answer = [&](int32_t result) {
    h_.answer_copy(ntg, result, uploads() - 1);
    h_.poll();
  };
  h_.sched().handle_delete_processing(0, 0);
  h_.poll();
  ASSERT_EQ(rec_.calls.size(), 1u);
  ASSERT_EQ(uploads(), 1u) << log_.text();
  EXPECT_EQ(task_store.get_int64_value("taskdbcopyoutdated"), 1);

  answer(32);  // no node known yet
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(h_.sched().status, TS_IDLE) << "no run ends or starts on the round's answer";
  QueryResourceResp nodes;
  nodes.set_ret(0);
  h_.sched().process_QueryResourceResp(nodes);
  h_.poll();
  ASSERT_EQ(uploads(), 2u) << log_.text();

  answer(32);
  h_.advance(29);
  h_.poll();
  EXPECT_EQ(uploads(), 2u);
  h_.advance(1);
  h_.poll();
  ASSERT_EQ(uploads(), 3u);
  EXPECT_EQ(task_store.get_int64_value("taskdbcopyoutdated"), 1);

  answer(0);
  EXPECT_EQ(task_store.get_int64_value("taskdbcopyoutdated"), 0);
  EXPECT_TRUE(log_.contains("outdated task database copy stored"));
  h_.advance(60);
  h_.sched().process_QueryResourceResp(nodes);
  h_.poll();
  EXPECT_EQ(uploads(), 3u) << "a copy the nodes took is not sent again";

  // Working in another device's catalogue: whatever it holds, it is never
  // sent as this device's copy.
  ASSERT_EQ(task_store.set_value("taskdbcopyoutdated", "1"), 0);
  h_.sched().switched_device = 1;
  h_.sched().process_QueryResourceResp(nodes);
  h_.poll();
  h_.sched().switched_device = 0;
  EXPECT_EQ(uploads(), 3u);
}

// task/delete as the console sends it: the request id in ctx_extra, the
// answer (147) back to the console with the result in ctx.
class DeletionOnRequestAnswer : public DeletionRound {
 protected:
  void request(uint64_t task, std::vector<uint64_t> versions, uint32_t request_id) {
    auto* ctx = new TaskSchedularDeleteLegacyMsgCtx;
    ctx->taskid = task;
    ctx->versions = std::move(versions);
    h_.send(console(), MSG_TYPE_TS_DELETE_LEGACY, static_cast<asyncpp::MsgContext*>(ctx),
            static_cast<int32_t>(request_id), MSG_OWN_VIRTUAL);
    h_.poll();
  }
  testsupport::FakeThread* console() { return h_.kit().fake(0, localctrl_thread_id); }
  size_t answers() { return console()->count(MSG_TYPE_TS_DELETE_LEGACY_RESP); }
  // The result the n-th answer (from 0) carries, checked for its request id.
  int32_t answer(size_t n, uint32_t request_id) {
    size_t seen = 0;
    for (const ThreadMsg& m : console()->received) {
      if (m.type != MSG_TYPE_TS_DELETE_LEGACY_RESP || seen++ != n) continue;
      EXPECT_EQ(msg_extra_word(m), request_id);
      EXPECT_EQ(m.ctx_kind, MSG_OWN_NONE);
      return static_cast<int32_t>(word_from_ctx(m.ctx));
    }
    ADD_FAILURE() << "no answer " << n;
    return -1;
  }
};

TEST_F(DeletionOnRequestAnswer, WaitsForTheEndOfABusyRunThenTellsWhatHappened) {
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  add_ended(h_, id, {0, 0, 0});
  // Busy: the deletion waits for the scheduler to be idle, it is not dropped,
  // and the answer waits with it.
  h_.sched().status = TS_FILE_RESTORE;
  request(id, {200, 300}, 41001);
  EXPECT_TRUE(log_.contains("TaskSchedular busy on status 6, the deletion waits for the end of the run"));
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(answers(), 0u);

  h_.sched().status = TS_IDLE;
  h_.advance(2);
  h_.poll();
  ASSERT_EQ(rec_.calls.size(), 1u);
  ASSERT_EQ(rec_.calls[0].size(), 2u);
  EXPECT_EQ(rec_.calls[0][0].begin, 200u);
  EXPECT_EQ(rec_.calls[0][0].end, 200u);
  EXPECT_EQ(rec_.calls[0][1].begin, 300u);
  EXPECT_EQ(rec_.calls[0][1].end, 300u);
  EXPECT_EQ(rec_.calls[0][1].taskid, id);
  ASSERT_EQ(answers(), 1u);
  EXPECT_EQ(answer(0, 41001), kLegacyDeleted);

  // A round that deleted versions sends the task-database copy again.
  EXPECT_EQ(h_.kit().fake(nettransmitter_group_id, 0)->count(MSG_TYPE_NTG_PUT_SMALL_FILE), 1u);

  // The control node has not taken the previous deletion: nothing more is
  // deleted yet, the request waits for the next round, unanswered.
  request(id, {100}, 41002);
  EXPECT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(h_.sched().legacy_delete_waiting.size(), 1u);
  EXPECT_EQ(answers(), 1u);
}

// A deferred request whose round fails is answered with the failure, never
// as a success.
TEST_F(DeletionOnRequestAnswer, ADeferredRequestWhoseRoundFailsIsToldSo) {
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  add_ended(h_, id, {0, 0, 0});
  h_.sched().version_deleter = [](const std::vector<VersionDeleteRange>&) { return 13; };
  h_.sched().status = TS_FILE_BACKUP;
  request(id, {200}, 42001);
  h_.sched().status = TS_IDLE;
  h_.advance(2);
  h_.poll();
  ASSERT_EQ(answers(), 1u);
  EXPECT_EQ(answer(0, 42001), kLegacyDeleteFailed);
  EXPECT_EQ(h_.versions(id).size(), 3u);
  EXPECT_TRUE(h_.sched().legacy_delete_waiting.empty());
}

TEST_F(DeletionOnRequestAnswer, EveryOutcomeWhenIdle) {
  struct Case {
    const char* name;
    std::vector<uint64_t> versions;
    int deleter_rc;        // -1: the deleter leaves the catalogue as it was
    bool switched;
    bool deleter_called;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"deleted", {200}, 0, false, true, kLegacyDeleted},
      {"the round failed", {200}, 13, false, true, kLegacyDeleteFailed},
      {"the round was refused", {200}, 11, false, true, kLegacyDeleteFailed},
      {"the round ended, the version is still there", {200}, -1, false, true, kLegacyDeleteFailed},
      {"no such version", {150}, 0, false, false, kLegacyNotFound},
      {"version 0 (no backupTime)", {0}, 0, false, false, kLegacyNotFound},
      {"a waiting run is no backup version", {900}, 0, false, false, kLegacyNotFound},
      {"a restore run is no backup version", {950}, 0, false, false, kLegacyNotFound},
      {"one of two is missing", {200, 250}, 0, false, false, kLegacyNotFound},
      {"nothing named", {}, 0, false, false, kLegacyNotFound},
      {"working for another device", {200}, 0, true, false, kLegacyDeleteRefused},
  };
  uint32_t request_id = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = h_.add_task(0, kNeverDue, "");
    add_ended(h_, id, {0, 0, 0});
    h_.add_version(id, 900, taskstore::TLS_BACKUP_WAITING);
    h_.add_version(id, 950, taskstore::TLS_RESTORE_ENDED);
    int calls = 0;
    h_.sched().version_deleter = [&](const std::vector<VersionDeleteRange>& r) {
      ++calls;
      if (c.deleter_rc == 0) return rec_(r);
      return c.deleter_rc < 0 ? 0 : c.deleter_rc;
    };
    h_.sched().switched_device = c.switched ? 1 : 0;
    const size_t before = answers();
    request(id, c.versions, ++request_id);
    h_.sched().switched_device = 0;
    EXPECT_EQ(calls, c.deleter_called ? 1 : 0);
    ASSERT_EQ(answers(), before + 1);
    EXPECT_EQ(answer(before, request_id), c.code);
    EXPECT_EQ(h_.versions(id).size(), c.code == kLegacyDeleted ? 4u : 5u);
    // A round that ended leaves its report for the control node; taking it
    // lets the next case's round run.
    taskstore::VersionDeleteInfo last;
    int n = 1;
    if (task_store.get_version_delete_infos(&last, &n) == 0 && n > 0 && (last.flag & 1u) == 0) {
      last.flag |= 1u;
      ASSERT_EQ(task_store.add_version_delete_info(last), 0);
    }
  }
  EXPECT_TRUE(h_.sched().legacy_delete_waiting.empty());
}

// task/delete in the service: the archive store shares data/t, so the round
// detaches it first (as the timer's round does) and really deletes; the
// copy of the task database goes out again afterwards.
TEST(DeletionOnRequest, TheRealRoundDetachesTheArchiveStoreAndDeletes) {
  testsupport::LogCapture log;
  testsupport::SchedHarness h;
  h.sched().local_data_check = [] { return 0; };
  h.poll();
  const uint64_t id = h.add_task(0, kNeverDue, "");
  add_ended(h, id, {0, 0, 0});
  taskstore::archive_task_store.set_dir(task_store.dir() + "../archivedata/");
  taskstore::link_archive_taskstore();
  ASSERT_EQ(0, taskstore::archive_task_store.open());
  auto* ctx = new TaskSchedularDeleteLegacyMsgCtx;
  ctx->taskid = id;
  ctx->versions = {100};
  h.send(h.kit().fake(0, localctrl_thread_id), MSG_TYPE_TS_DELETE_LEGACY, static_cast<asyncpp::MsgContext*>(ctx), 12345,
         MSG_OWN_VIRTUAL);
  h.poll();
  const ThreadMsg* answer = h.kit().fake(0, localctrl_thread_id)->first(MSG_TYPE_TS_DELETE_LEGACY_RESP);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(msg_extra_word(*answer), 12345u);
  EXPECT_EQ(static_cast<int32_t>(word_from_ctx(answer->ctx)), kLegacyDeleted) << log.text();
  const auto left = h.versions(id);
  ASSERT_EQ(left.size(), 2u) << log.text();
  EXPECT_EQ(left[0].scheduletime, 300u);
  EXPECT_EQ(left[1].scheduletime, 200u);
  EXPECT_FALSE(log.contains("is still open")) << log.text();
  EXPECT_TRUE(taskstore::archive_task_store.is_open()) << "linked and opened again";
  EXPECT_EQ(h.kit().fake(nettransmitter_group_id, 0)->count(MSG_TYPE_NTG_PUT_SMALL_FILE), 1u);
  taskstore::unlink_archive_taskstore();
  taskstore::archive_task_store.close();
}

// A task with four ended versions, and the archive store linked to the live
// one and open, as at a start.
uint64_t task_with_archive_open(testsupport::SchedHarness& h) {
  h.sched().local_data_check = [] { return 0; };
  h.poll();
  const uint64_t id = h.add_task(0, kNeverDue, "");
  add_ended(h, id, {0, 0, 0, 0});
  taskstore::archive_task_store.set_dir(task_store.dir() + "../archivedata/");
  taskstore::link_archive_taskstore();
  EXPECT_EQ(0, taskstore::archive_task_store.open());
  return id;
}

// A round that fails while another program holds data/t locked leaves the
// archive store linked to it but closed when its reopen fails too; it must
// not keep data/t open for the rounds after the lock is gone.
TEST(DeletionOnRequest, ARoundThatMetALockedTaskDatabaseBlocksNoLaterRound) {
  testsupport::LogCapture log;
  testsupport::SchedHarness h;
  const uint64_t id = task_with_archive_open(h);
  ASSERT_TRUE(taskstore::archive_task_store.is_open());
  testsupport::FakeThread* console = h.kit().fake(0, localctrl_thread_id);
  auto ask = [&](uint64_t version) {
    auto* ctx = new TaskSchedularDeleteLegacyMsgCtx;
    ctx->taskid = id;
    ctx->versions = {version};
    const size_t before = console->count(MSG_TYPE_TS_DELETE_LEGACY_RESP);
    h.send(console, MSG_TYPE_TS_DELETE_LEGACY, static_cast<asyncpp::MsgContext*>(ctx), 1, MSG_OWN_VIRTUAL);
    h.poll();
    EXPECT_EQ(console->count(MSG_TYPE_TS_DELETE_LEGACY_RESP), before + 1);
    const ThreadMsg* last = nullptr;
    for (const ThreadMsg& m : console->received) {
      if (m.type == MSG_TYPE_TS_DELETE_LEGACY_RESP) last = &m;
    }
    return last == nullptr ? -1 : static_cast<int32_t>(word_from_ctx(last->ctx));
  };
  // Another program takes data/t as the round starts and keeps it past the
  // archive store's reopen.
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((task_store.dir() + "t").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr));
  h.sched().version_deleter = [&](const std::vector<VersionDeleteRange>& ranges) {
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    VersionDeleter deleter(&h.sched());
    return deleter.delete_versions(ranges);
  };
  EXPECT_EQ(ask(100), kLegacyDeleteFailed) << log.text();
  EXPECT_TRUE(log.contains("archive catalogue not reopened")) << log.text();
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr));
  sqlite3_close(holder);
  h.sched().version_deleter = nullptr;

  // The lock is gone: the next request and the next retention round delete.
  EXPECT_EQ(ask(100), kLegacyDeleted) << log.text();
  EXPECT_FALSE(log.contains("is still open")) << log.text();
  EXPECT_TRUE(taskstore::archive_task_store.is_open()) << "opened again once the lock was gone";
  // The control node took the round's report, so the next round may run.
  taskstore::VersionDeleteInfo last;
  int n = 1;
  ASSERT_EQ(task_store.get_version_delete_infos(&last, &n), 0);
  ASSERT_EQ(n, 1);
  last.flag |= 1u;
  ASSERT_EQ(task_store.add_version_delete_info(last), 0);
  EXPECT_EQ(ask(200), kLegacyDeleted) << log.text();
  const auto left = h.versions(id);
  ASSERT_EQ(left.size(), 2u) << log.text();
  EXPECT_EQ(left[0].scheduletime, 400u);
  taskstore::unlink_archive_taskstore();
  taskstore::archive_task_store.close();
}

// The same locked reopen, then only the timer's retention rounds: the gate
// finds the archive store closed and the round returns before the detach
// that would open it again, so no round runs until a console request or a
// restart. Once the lock is gone the next retention round must run.
TEST(DeletionOnRequest, AfterALockedArchiveReopenTheNextRetentionRoundRuns) {
  testsupport::LogCapture log;
  testsupport::SchedHarness h;
  const uint64_t id = task_with_archive_open(h);
  ASSERT_TRUE(taskstore::archive_task_store.is_open());
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((task_store.dir() + "t").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr));
  h.sched().version_deleter = [&](const std::vector<VersionDeleteRange>&) {
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    return static_cast<int>(SQLITE_BUSY);
  };
  set_limit(id, "1|1");
  h.sched().handle_delete_processing(0, 0);
  ASSERT_TRUE(log.contains("archive catalogue not reopened")) << log.text();
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr));
  sqlite3_close(holder);

  RecordingDeleter rec;
  h.sched().version_deleter = [&](const std::vector<VersionDeleteRange>& r) { return rec(r); };
  h.sched().handle_delete_processing(0, 0);
  EXPECT_EQ(rec.calls.size(), 1u) << "no retention round ran once the lock was gone:\n" << log.text();
  EXPECT_TRUE(taskstore::archive_task_store.is_open()) << "still closed once the lock was gone";
  taskstore::unlink_archive_taskstore();
  taskstore::archive_task_store.close();
}

// ---------------------------------------------------------------- clean-up

class CleanHistory : public ::testing::Test {
 protected:
  testsupport::LogCapture log_;
  testsupport::SchedHarness h_;
};

TEST_F(CleanHistory, RunningVersionsEndWith4AndEveryActiveTaskIsReportedAgain) {
  const uint64_t now = static_cast<uint64_t>(testsupport::utc(2026, 12, 15, 6, 0));
  const uint64_t began = now - 600;
  const uint64_t ahead = now + 3600;  // started before the clock was set back
  h_.set_time(static_cast<int64_t>(now));
  struct Case {
    int32_t left;
    uint64_t starttime;
    int32_t tstate;
    int32_t errcode;
    uint64_t finishtime;  // a row ended here ends now, never before its start
    bool part_restored = false;  // its text says the server may hold part of the dump (or of the replay after it)
  };
  const std::vector<Case> cases = {
      {taskstore::TLS_BACKUP_DB_EXPORT, began, taskstore::TLS_BACKUP_ENDED, 4, now},
      {taskstore::TLS_BACKUP_FILES, began, taskstore::TLS_BACKUP_ENDED, 4, now},
      {taskstore::TLS_BACKUP_FILES, ahead, taskstore::TLS_BACKUP_ENDED, 4, ahead},
      {taskstore::TLS_BACKUP_CANCELLING, began, taskstore::TLS_BACKUP_ENDED, 4, now},
      {taskstore::TLS_RESTORE_RUNNING, began, taskstore::TLS_RESTORE_ENDED, 4, now},
      {taskstore::TLS_RESTORE_DB_IMPORT, began, taskstore::TLS_RESTORE_ENDED, 4, now, true},
      {taskstore::TLS_RESTORE_CANCELLING, ahead, taskstore::TLS_RESTORE_ENDED, 4, ahead},
      {taskstore::TLS_BACKUP_WAITING, 0, taskstore::TLS_BACKUP_WAITING, 0, 0},
      {taskstore::TLS_BACKUP_ENDED, began, taskstore::TLS_BACKUP_ENDED, 0, 0},
  };
  std::vector<uint64_t> ids;
  for (const Case& c : cases) {
    const uint64_t id = h_.add_task(0, kNeverDue, "");
    h_.add_version(id, 100, taskstore::TLS_BACKUP_ENDED, 0);  // an older version stays as it is
    h_.add_version(id, 200, c.left, 0, c.starttime);
    ids.push_back(id);
  }
  const uint64_t paused = h_.add_task(0, kNeverDue, "", 1);
  h_.add_version(paused, 200, taskstore::TLS_BACKUP_FILES, 0);
  h_.add_task(0, kNeverDue, "");  // never ran
  h_.sched().local_data_check = [] { return 0; };
  const uint8_t saved_notify = system_info.email_notify.load();
  system_info.email_notify.store(1);  // a mail report that cannot be sent is kept for later

  h_.sched().run_once();  // the clean-up timer is due at once
  system_info.email_notify.store(saved_notify);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto v = h_.versions(ids[i]);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].tstate, cases[i].tstate) << cases[i].left;
    EXPECT_EQ(v[0].errcode, cases[i].errcode) << cases[i].left;
    EXPECT_EQ(v[0].finishtime, cases[i].finishtime) << cases[i].left;
    EXPECT_EQ(v[0].starttime, cases[i].starttime) << cases[i].left;
    EXPECT_EQ(cases[i].part_restored, v[0].errmsg.find("may hold a part of the dump") != std::string::npos)
        << cases[i].left << ": " << v[0].errmsg;
    EXPECT_EQ(cases[i].part_restored, v[0].errmsg.find("a part of the binary logs") != std::string::npos)
        << cases[i].left << ": " << v[0].errmsg;
    // Ended by the end of the process: said as a stop says it, never left blank.
    if (cases[i].errcode == 4 && !cases[i].part_restored) {
      EXPECT_EQ("Interrupted", v[0].errmsg) << cases[i].left;
    }
    EXPECT_EQ(v[1].errcode, 0);
  }
  // A paused task's row left running is ended as well.
  EXPECT_EQ(h_.versions(paused)[0].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(h_.versions(paused)[0].errcode, plat::err::kRunStopped);
  EXPECT_EQ(h_.versions(paused)[0].finishtime, now);
  // A progress and a mail report per task that has a version, paused or not.
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_PROGRESS), cases.size() + 1);
  EXPECT_EQ(h_.timers_of_type(TS_TIMER_MAIL), cases.size() + 1);
  EXPECT_EQ(task_store.get_int64_value("localblockstorechecked"), 1);
}

// The clock was behind the newest end when a backup began: its walk wrote
// its rows after that end, and its end at the next start (the clock still
// behind) comes after them, or the next run would write in the same second
// and its rows, or another task's, would be taken for the killed run's.
TEST_F(CleanHistory, ABackupLeftRunningEndsAfterEverySecondItsWalkCouldWriteIn) {
  const uint64_t now = static_cast<uint64_t>(testsupport::utc(2026, 12, 15, 6, 0));
  h_.set_time(static_cast<int64_t>(now));
  const uint64_t other = h_.add_task(0, kNeverDue, "");
  h_.add_version(other, 100, taskstore::TLS_BACKUP_ENDED, 0, now + 3000, now + 3600);
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  h_.add_version(id, now - 600, taskstore::TLS_BACKUP_FILES, 0, now - 600);
  h_.sched().local_data_check = [] { return 0; };
  h_.sched().run_once();
  const auto v = h_.versions(id);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(v[0].errcode, plat::err::kRunStopped);
  EXPECT_EQ(v[0].finishtime, now + 3601);
  EXPECT_EQ(h_.versions(other)[0].finishtime, now + 3600);
}

// A paused task's row left running by a crash must not block
// the task once it is re-enabled: backup-now adds its waiting row.
TEST_F(CleanHistory, APausedTasksRowLeftRunningDoesNotBlockItWhenReEnabled) {
  const uint64_t id = h_.add_task(0, kNeverDue, "", 1);
  h_.add_version(id, 200, taskstore::TLS_BACKUP_FILES, 0);
  h_.sched().local_data_check = [] { return 0; };
  h_.sched().run_once();  // the clean-up
  taskstore::TaskRecord t;
  t.taskid = id;
  ASSERT_EQ(task_store.get_task(t), 0);
  t.tistate = 0;
  ASSERT_EQ(task_store.update_task(t), 0);
  h_.set_time(1000);
  auto* ctx = new TaskSchedularBackupMsgCtx;
  ctx->taskid = id;
  h_.send(h_.kit().fake(0, localctrl_thread_id), MSG_TYPE_TS_START_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0,
          MSG_OWN_VIRTUAL);
  h_.sched().run_once();
  const auto v = h_.versions(id);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].tstate, taskstore::TLS_BACKUP_WAITING);
  EXPECT_EQ(v[1].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(v[1].errcode, plat::err::kRunStopped);
}

TEST_F(CleanHistory, MissingLocalBlocksAskEveryTaskForAFullScanOnce) {
  const uint64_t a = h_.add_task(0, kNeverDue, "");
  const uint64_t b = h_.add_task(0, kNeverDue, "", 1);
  int checks = 0;
  h_.sched().local_data_check = [&] {
    ++checks;
    EXPECT_EQ(chunk_sync_stop.load(), 1);  // the synchroniser is paused meanwhile
    return 3;
  };
  h_.sched().run_once();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(chunk_sync_stop.load(), 0);
  for (uint64_t id : {a, b}) {
    EXPECT_EQ(task_store.get_int64_value(std::to_string(id) + "_full_scan_flag"), 1) << id;
    EXPECT_FALSE(h_.versions(id).empty()) << id;  // a backup was asked for
  }
  EXPECT_EQ(task_store.get_int64_value("localblockstorechecked"), 1);
  h_.sched().clean_history();
  EXPECT_EQ(checks, 1);
}

TEST_F(CleanHistory, ABackupAskedForInTheSecondOfTheEndedRunKeepsItsRow) {
  const int64_t t = testsupport::utc(2026, 12, 14, 9, 0);
  h_.set_time(t);
  const uint64_t id = h_.add_task(0, kNeverDue, "");
  h_.add_version(id, static_cast<uint64_t>(t), taskstore::TLS_BACKUP_FILES);
  h_.sched().local_data_check = [] { return 0; };
  h_.sched().run_once();
  auto* ctx = new TaskSchedularBackupMsgCtx;
  ctx->taskid = id;
  h_.send(h_.kit().fake(0, localctrl_thread_id), MSG_TYPE_TS_START_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0,
          MSG_OWN_VIRTUAL);
  h_.poll();
  const auto v = h_.versions(id);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].scheduletime, static_cast<uint64_t>(t) + 1);
  EXPECT_EQ(v[1].scheduletime, static_cast<uint64_t>(t));
  EXPECT_EQ(v[1].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(v[1].errcode, plat::err::kRunStopped);
}

// ---------------------------------------------------------------- with the control node

using ctrltest::CtrlSession;
using ctrltest::kDelResult;
using ctrltest::kProgress;

class HousekeepingReports : public CtrlSession {};

TEST_F(HousekeepingReports, AVersionLeftRunningIsEndedAndReported) {
  const uint64_t id = h_->add_task(0, kNeverDue, "");
  h_->add_version(id, 7000, taskstore::TLS_BACKUP_FILES);
  ts().local_data_check = [] { return 0; };
  ASSERT_TRUE(ready());
  h_->advance(5);  // the report found no session at start-up and waits its retry
  ASSERT_TRUE(run_until([&] { return !node_->packages(kProgress).empty(); }));
  const peers::ProtoMessage p = node_->packages(kProgress)[0].msg;
  EXPECT_EQ(p.i32(3), taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(p.u64(4), 7000u);
  EXPECT_EQ(p.i32(6), 4);
  const auto v = h_->versions(id);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(v[0].errcode, plat::err::kRunStopped);
}

TEST_F(HousekeepingReports, AnUnansweredDeletionIsOnlyReportedAgain) {
  RecordingDeleter rec;
  ts().version_deleter = [&](const std::vector<VersionDeleteRange>& r) { return rec(r); };
  ts().local_data_check = [] { return 0; };
  ASSERT_TRUE(ready());
  const uint64_t id = h_->add_task(0, kNeverDue, "");
  set_limit(id, "3|2");
  add_ended(*h_, id, {0, 0, 0, 0, 0});
  EXPECT_EQ(node_->command("delresult 3"), "ok");  // the node does not take it

  ts().handle_delete_processing(0, 0);
  ASSERT_TRUE(run_until([&] { return node_->packages(kDelResult).size() == 1; }));
  const peers::ProtoMessage u = node_->packages(kDelResult)[0].msg;
  EXPECT_EQ(u.u64(3), 2u);
  const auto vers = u.all_messages(9);
  ASSERT_EQ(vers.size(), 2u);
  std::vector<uint64_t> times = {vers[0].u64(3), vers[1].u64(3)};
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, (std::vector<uint64_t>{100, 200}));
  ASSERT_TRUE(run_until([&] { return log_.contains("version deletion notify error: 3"); }));

  // Two more ended versions would give up more, but the previous deletion
  // is still outstanding: only its report goes out again.
  TaskLegacyRecord r;
  r.taskid = id;
  r.tstate = taskstore::TLS_BACKUP_ENDED;
  for (uint64_t t : {600, 700}) {
    r.scheduletime = t;
    ASSERT_EQ(task_store.add_tasklegacy(id, &r, 1), 0);
  }
  ts().handle_delete_processing(0, 0);
  ASSERT_TRUE(run_until([&] { return node_->packages(kDelResult).size() == 2; }));
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(node_->packages(kDelResult)[1].msg.u64(1), u.u64(1));
  EXPECT_TRUE(log_.contains("previous delete info not reported, skip this time, try agian..."));

  // Taken: the next round deletes again.
  EXPECT_EQ(node_->command("delresult 0"), "ok");
  ts().send_deletion_info_to_ctrl_srv();
  ASSERT_TRUE(run_until([&] {
    taskstore::VersionDeleteInfo d;
    int n = 1;
    return task_store.get_version_delete_infos(&d, &n) == 0 && n == 1 && (d.flag & 1u) != 0;
  }));
  ts().handle_delete_processing(0, 0);
  EXPECT_EQ(rec.calls.size(), 2u);
}

// The catalogue's own deleter removes the versions the rule gives up and
// the control node hears of them.
TEST_F(HousekeepingReports, TheRealDeleterRemovesTheTwoOldestVersions) {
  ts().local_data_check = [] { return 0; };
  ASSERT_TRUE(ready());
  const uint64_t id = h_->add_task(0, kNeverDue, "");
  set_limit(id, "3|2");
  // Five ended versions, each with its own root directory row, as a backup
  // leaves them: the deleter records a version through its root.
  for (uint64_t t = 100; t <= 500; t += 100) {
    TaskLegacyRecord r;
    r.taskid = id;
    r.scheduletime = t;
    r.finishtime = t + 10;
    r.tstate = taskstore::TLS_BACKUP_ENDED;
    ASSERT_EQ(task_store.add_tasklegacy(id, &r, 1), 0);
    taskstore::FileRecord root;
    root.filehash = id;
    root.name = "/";
    root.backuptime = t + 5;
    root.filetype = 1;
    int one = 1;
    ASSERT_EQ(task_store.add_file(&root, &one), 0);
  }
  ts().handle_delete_processing(0, 0);
  const auto v = h_->versions(id);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.back().scheduletime, 300u);
  ASSERT_TRUE(run_until([&] { return node_->packages(kDelResult).size() == 1; }));
  EXPECT_EQ(node_->packages(kDelResult)[0].msg.all_messages(9).size(), 2u);
}

}  // namespace
