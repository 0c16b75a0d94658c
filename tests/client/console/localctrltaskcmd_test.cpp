// Task switch, backup, stop, delete and restore over the real local control
// thread and a real catalogue; the fake scheduler records what it is asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/catalogue/rebuildmark.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltaskrestore.h"
#include "client/core/replayguard.h"
#include "client/core/systeminfo.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/console/taskconsoleharness.h"
#include "tests/support/childguard.h"

namespace testsupport {
namespace {

using vantorel::kLcNotReady;
using vantorel::system_info;
using vantorel::TaskSchedularBackupMsgCtx;
using vantorel::TaskSchedularDeleteLegacyMsgCtx;
using vantorel::TaskSchedularRestoreMsgCtx;

const std::string kOk = common_reply(0, "操作成功.");
const std::string kParamErr = common_reply(100, "请求参数错误!");
const std::string kNotReady = common_reply(kLcNotReady, "任务信息不全或者未开启，请检查后重试.");
const std::string kSendFail = common_reply(1, "内部错误，发送线程消息失败.");

template <typename T>
T* ctx_of(ThreadMsg* m) {
  return m == nullptr ? nullptr : dynamic_cast<T*>(static_cast<asyncpp::MsgContext*>(m->ctx));
}

class TaskCmdTest : public TaskConsoleTest {
 protected:
  // The scheduler's answer to a task/backup (125): the code, the refusal's
  // text and the request's number.
  bool backup_answer(int32_t code, const std::string& text, uint64_t request_id) {
    auto* a = new vantorel::TaskSchedularBackupAnswerCtx;
    a->text = text;
    return kit.frame().send_msg(MSG_TYPE_TS_RUN_BACKUP_RESP, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL,
                                0, vantorel::localctrl_thread_id, scheduler, true, a,
                                static_cast<int32_t>(request_id));
  }
};

TEST_F(TaskCmdTest, OpenSetsOnOrIncompleteAndBackupRefusesTasksNotOn) {
  struct Case {
    int32_t ttype;
    std::vector<std::string> paths;
    int32_t tistate;
    bool backup_sent;
  };
  const std::vector<Case> cases = {
      {0, {}, 2, false},      // nothing chosen: incomplete
      {0, {"/a"}, 0, true},
      {4, {}, 0, true},       // needs no paths
      {1, {}, 2, false},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    const uint64_t id = add_task(c.ttype, 1, c.paths);
    const std::string t = std::to_string(id);
    EXPECT_EQ(kOk, curl("/task/open?taskId=" + t).body) << id;
    EXPECT_EQ(c.tistate, task(id).tistate) << id;
    if (!c.backup_sent) {
      EXPECT_EQ(kNotReady, curl("/task/backup?taskId=" + t).body) << id;
      continue;
    }
    auto child = curl_async("/task/backup?taskId=" + t);
    auto* ctx = ctx_of<TaskSchedularBackupMsgCtx>(scheduler_wait(MSG_TYPE_TS_START_BACKUP, ++sent));
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(id, ctx->taskid);
    ASSERT_TRUE(backup_answer(0, "", ctx->request_id));
    EXPECT_EQ(kOk, finish(*child).body) << id;
  }
  // Switched off: refused.
  const uint64_t off = add_task(0, 1, {"/a"});
  EXPECT_EQ(kNotReady, curl("/task/backup?taskId=" + std::to_string(off)).body);
  // An id the catalogue never hands out names no task at all.
  EXPECT_EQ(kParamErr, curl("/task/backup?taskId=-2").body);
  kit.pump(scheduler);
  EXPECT_EQ(sent, scheduler->count(MSG_TYPE_TS_START_BACKUP));
}

// A backup the scheduler does not queue is no success: the answer is its
// refusal's code and text, matched by the request's number; one it has not
// answered in time is answered 123, never 0.
TEST_F(TaskCmdTest, BackupAnswersWhatTheSchedulerDidWithTheRequest) {
  const uint64_t id = add_task(0, 0, {"/a"});
  const std::string target = "/task/backup?taskId=" + std::to_string(id);
  const std::string refusal = "version 1700000000 of the task has not ended (state 4)";
  auto refused = curl_async(target);
  ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_START_BACKUP, 1);
  ASSERT_NE(nullptr, m);
  const uint64_t request = ctx_of<TaskSchedularBackupMsgCtx>(m)->request_id;
  ASSERT_TRUE(backup_answer(0, "", request + 1));  // another request's answer
  ASSERT_TRUE(backup_answer(plat::err::kCrtBusy, refusal, request));
  EXPECT_EQ(common_reply(plat::err::kCrtBusy, refusal), finish(*refused).body);

  auto late = curl_async(target);
  ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_START_BACKUP, 2));
  kit.clock.advance_sec(31);
  EXPECT_EQ(common_reply(123, vantorel::kLcMsgBackupNotAnswered), finish(*late).body);
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

TEST_F(TaskCmdTest, CloseStopsAWaitingOrRunningRunFirst) {
  struct Case {
    int32_t newest_state;  // 0: no run at all
    bool stop_sent;
  };
  const std::vector<Case> cases = {{1, false}, {21, false}, {2, true}, {4, true}, {23, true}, {0, true}};
  size_t stops = 0;
  for (const Case& c : cases) {
    const uint64_t id = add_task(0, 0, {"/a"});
    if (c.newest_state != 0) {
      add_run(id, 100, 1);
      add_run(id, 200, c.newest_state);
    }
    EXPECT_EQ(kOk, curl("/task/close?taskId=" + std::to_string(id)).body) << c.newest_state;
    EXPECT_EQ(1, task(id).tistate) << c.newest_state;
    if (c.stop_sent) {
      ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_STOP_TASK, ++stops);
      ASSERT_NE(nullptr, m) << c.newest_state;
      EXPECT_EQ(id, msg_get_u64(*m));
    }
  }
  // Already off: nothing sent.
  const uint64_t off = add_task(0, 1, {"/a"});
  add_run(off, 100, 4);
  EXPECT_EQ(kOk, curl("/task/close?taskId=" + std::to_string(off)).body);
  kit.pump(scheduler);
  EXPECT_EQ(stops, scheduler->count(MSG_TYPE_TS_STOP_TASK));

  // The stop cannot be sent: the task stays on.
  const uint64_t running = add_task(0, 0, {"/a"});
  add_run(running, 100, 4);
  fill_inbox(vantorel::taskschedular_thread_id);
  EXPECT_EQ("{\"code\":3,\"msg\":\"send thread message failed.\",\"data\":{}}",
            curl("/task/close?taskId=" + std::to_string(running)).body);
  EXPECT_EQ(0, task(running).tistate);
}

// A stop of the task whose restore is being applied to its server (the
// scheduler's own thread may be the one applying it, its inbox waiting) is
// sent as any stop and ends the restore's client at once; a migration's
// stop does so for a migration's restore. Other tasks' restores go on.
TEST_F(TaskCmdTest, AStopCutsTheRestoreBeingAppliedShort) {
  const uint64_t id = add_task(1, 0, {"shop"});
  const uint64_t other = add_task(1, 0, {"shop"});
  add_run(id, 200, 24);
  add_run(other, 200, 4);
  struct Case {
    std::string target;
    bool migration;
    uint32_t sent;  // the message the scheduler gets
    bool cut;
  };
  const std::vector<Case> cases = {
      {"/task/stop?taskId=" + std::to_string(id), false, MSG_TYPE_TS_STOP_TASK, true},
      {"/task/stop?taskId=" + std::to_string(other), false, MSG_TYPE_TS_STOP_TASK, false},
      {"/task/migrate/stop", true, MSG_TYPE_TS_STOP_MIGRATE, true},
      {"/task/migrate/stop", false, MSG_TYPE_TS_STOP_MIGRATE, false},
      {"/task/close?taskId=" + std::to_string(id), false, MSG_TYPE_TS_STOP_TASK, true},
  };
  for (const Case& c : cases) {
    // The restore's client: a child that waits until it is ended.
    ChildGuard client(testsupport::fork_child());
    if (client.pid() == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(client.pid(), 0);
    const vantorel::restoreguard::Token token = vantorel::restoreguard::open(id, c.migration);
    ASSERT_TRUE(vantorel::restoreguard::client_started(token, client.pid()));
    const size_t before = scheduler->count(c.sent);
    EXPECT_EQ(kOk, curl(c.target).body) << c.target;
    EXPECT_NE(nullptr, scheduler_wait(c.sent, before + 1)) << c.target;
    EXPECT_EQ(c.cut, vantorel::restoreguard::was_cut(token)) << c.target;
    // As the scheduler does once it read the stop.
    if (c.sent == MSG_TYPE_TS_STOP_TASK) {
      vantorel::restoreguard::stop_read(id);
      vantorel::restoreguard::stop_read(other);
    }
    if (!c.cut) ::kill(client.pid(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(client.wait("the restore's client", &status)) << c.target;
    vantorel::restoreguard::client_waited(token);
    vantorel::restoreguard::close(token);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.target;
  }
  EXPECT_EQ(1, task(id).tistate);
}

// Another account on this machine, without a session, reaches none of the
// routes that cut a restore: the restore and its client go on.
TEST_F(TaskCmdTest, AnotherAccountCannotCutARestore) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  const uint64_t id = add_task(1, 0, {"shop"});
  add_run(id, 200, 24);
  ChildGuard client(testsupport::fork_child());
  if (client.pid() == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(client.pid(), 0);
  const vantorel::restoreguard::Token token = vantorel::restoreguard::open(id, true);
  ASSERT_TRUE(vantorel::restoreguard::client_started(token, client.pid()));
  for (const std::string& target : {"/task/stop?taskId=" + std::to_string(id),
                                    "/task/close?taskId=" + std::to_string(id), std::string("/task/migrate/stop")}) {
    const HttpAnswer a = curl_as_nobody(target);
    EXPECT_EQ(403, a.status()) << target << a.head;
  }
  EXPECT_FALSE(vantorel::restoreguard::was_cut(token));
  int status = 0;
  EXPECT_EQ(0, ::waitpid(client.pid(), &status, WNOHANG)) << "the restore's client was ended";
  client.end();
  vantorel::restoreguard::client_waited(token);
  vantorel::restoreguard::close(token);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_STOP_TASK));
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_STOP_MIGRATE));
}

// A command on a task that is not there, or one the task cannot take now,
// says so instead of answering success for what it did not do.
TEST_F(TaskCmdTest, MissingTasksAndWrongKindsAreNoSuccess) {
  const std::string missing = common_reply(plat::err::kFileNotFound, "任务不存在，请检查后重试.");
  const uint64_t mysql = add_task(1, 0, {"shop"});
  const uint64_t files = add_task(0, 0, {"/a"});
  for (const std::string& target :
       {std::string("/task/open?taskId=77"), std::string("/task/close?taskId=77"), std::string("/task/backup?taskId=77"),
        "/task/file/edit?taskId=77&dirs=" + url_encode("/etc"), std::string("/task/file/set_backup?taskId=77&schedType=4"),
        std::string("/task/db/set_backup?taskId=77&schedType=4"), std::string("/task/db/setting?taskId=77&userName=v")}) {
    EXPECT_EQ(missing, curl(target).body) << target;
  }
  // While the catalogue waits for its rebuild, the task may be in the one
  // the rebuild brings back: refused as pending, not as missing.
  const std::string saved_dir = system_info.data_dir;
  system_info.data_dir = vantorel::taskstore::task_store.dir();
  ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(system_info.data_dir));
  const std::string pending =
      common_reply(vantorel::taskstore::kRebuildPending, vantorel::taskstore::kRebuildPendingText);
  for (const std::string& target :
       {std::string("/task/backup?taskId=77"), std::string("/task/open?taskId=77"),
        "/task/file/edit?taskId=77&dirs=" + url_encode("/etc"), std::string("/task/db/setting?taskId=77&userName=v"),
        std::string("/task/restore?taskId=77&backupTime=1700000000&restoreFiles=/a")}) {
    EXPECT_EQ(pending, curl(target).body) << target;
  }
  EXPECT_EQ(0, vantorel::taskstore::clear_rebuild_mark(system_info.data_dir));
  system_info.data_dir = saved_dir;
  EXPECT_TRUE(chosen(77).empty());
  // A database task's chosen paths are its databases: no file edit for it.
  EXPECT_EQ(kParamErr, curl("/task/file/edit?taskId=" + std::to_string(mysql) + "&dirs=" + url_encode("/etc")).body);
  EXPECT_EQ(std::vector<std::string>{"shop"}, chosen(mysql));
  kit.pump(login);
  EXPECT_EQ(0u, login->received.size());

  // A backup asked while the task's restore runs is busy, not dropped.
  add_run(files, 100, 1);
  add_run(files, 200, vantorel::taskstore::TLS_RESTORE_RUNNING);
  EXPECT_EQ(common_reply(plat::err::kCrtTryAgain, "系统忙，请稍后重试"),
            curl("/task/backup?taskId=" + std::to_string(files)).body);
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_START_BACKUP));
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_STOP_TASK));
  // Nor is a restore of a task that does not exist "busy" while that runs.
  EXPECT_EQ(missing, curl("/task/restore?taskId=77&backupTime=1700000000&restoreFiles=/a").body);
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_START_RESTORE));

  // A version time past 32 bits would be cut to name another version.
  for (const char* bad : {"4294967296", "18446744073709551617", "-1", "17x"}) {
    EXPECT_EQ(kParamErr, curl(std::string("/task/delete?taskId=5&backupTime=") + bad).body) << bad;
  }
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_DELETE_LEGACY));
}

TEST_F(TaskCmdTest, StopAndDeleteGoToTheScheduler) {
  EXPECT_EQ(kOk, curl("/task/stop?taskId=9").body);
  ThreadMsg* stop = scheduler_wait(MSG_TYPE_TS_STOP_TASK);
  ASSERT_NE(nullptr, stop);
  EXPECT_EQ(9u, msg_get_u64(*stop));

  // The scheduler's answer to task/delete is the answer; code 0 only when
  // it says the version is gone.
  struct Case {
    std::string query;
    uint64_t version;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"taskId=5", 0, vantorel::kLegacyNotFound},
      {"taskId=5&backupTime=1700000000", 1700000000, vantorel::kLegacyDeleted},
      {"taskId=6&backupTime=1700000001", 1700000001, vantorel::kLegacyDeleteFailed},
      {"taskId=6&backupTime=1700000002", 1700000002, vantorel::kLegacyDeleteRefused},
      {"taskId=6&backupTime=1700000003", 1700000003, 13},  // a code this console does not know
  };
  size_t n = 0;
  for (const Case& c : cases) {
    auto child = curl_async("/task/delete?" + c.query);
    ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_DELETE_LEGACY, ++n);
    auto* del = ctx_of<TaskSchedularDeleteLegacyMsgCtx>(m);
    ASSERT_NE(nullptr, del) << c.query;
    EXPECT_EQ(std::vector<uint64_t>{c.version}, del->versions) << c.query;
    ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_DELETE_LEGACY_RESP, c.result, msg_extra_word(*m)));
    EXPECT_EQ(common_reply(static_cast<int>(c.result), vantorel::delete_result_text(static_cast<int32_t>(c.result))),
              finish(*child).body)
        << c.query;
  }
  EXPECT_STREQ("操作成功.", vantorel::delete_result_text(vantorel::kLegacyDeleted));
  EXPECT_STREQ(vantorel::delete_result_text(vantorel::kLegacyDeleteFailed), vantorel::delete_result_text(13));

  // A deletion put off behind a busy run: the time-out says it has not
  // happened yet, and the scheduler's later answer finds nothing parked.
  auto late = curl_async("/task/delete?taskId=7&backupTime=1700000004");
  ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_DELETE_LEGACY, ++n);
  ASSERT_NE(nullptr, m);
  const uint32_t request = msg_extra_word(*m);
  kit.clock.advance_sec(31);
  EXPECT_EQ(common_reply(123, vantorel::kLcMsgDeleteNotYet), finish(*late).body);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_DELETE_LEGACY_RESP, vantorel::kLegacyDeleted, request));
  EXPECT_EQ(kParamErr, curl("/task/delete").body);  // still serving

  for (const char* route : {"/task/open", "/task/close", "/task/backup", "/task/stop", "/task/delete"}) {
    EXPECT_EQ(kParamErr, curl(route).body) << route;
    EXPECT_EQ(kParamErr, curl(std::string(route) + "?taskId=0").body) << route;
    EXPECT_EQ(kParamErr, curl(std::string(route) + "?taskId=x").body) << route;
  }

  // A full scheduler inbox: the messages and their contexts are dropped at once.
  const uint64_t on = add_task(0, 0, {"/a"});
  fill_inbox(vantorel::taskschedular_thread_id);
  for (const char* route : {"/task/backup", "/task/stop", "/task/delete"}) {
    EXPECT_EQ(kSendFail, curl(std::string(route) + "?taskId=" + std::to_string(on)).body) << route;
  }
}

// ---------------------------------------------------------------- restore

using TaskRestoreTest = TaskConsoleTest;

TEST(TaskRestorePieces, TargetsAndResultTexts) {
  struct Case {
    const char* target;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"/restore/here", true},
                                         {"/opt/zervax/data", true},
                                         {"relative/dir", false},
                                         {"/restore/../opt/zerva/data", false},
                                         {"/restore/./x", false},
                                         {"/restore/..", false},
                                         {"/opt/zerva", false},
                                         {"/opt/zerva/", false},
                                         {"/opt//zerva/web/x", false},
                                         {"/opt/zerva/data/f", false}}) {
    EXPECT_EQ(c.ok, vantorel::restore_target_ok(c.target, "/opt/zerva/")) << c.target;
  }
  EXPECT_TRUE(vantorel::restore_target_ok("/x", ""));
  EXPECT_STREQ("操作成功", vantorel::restore_result_text(0));
  EXPECT_STREQ("服务器链接失败，请稍后重试", vantorel::restore_result_text(11));
  EXPECT_STREQ("系统忙，请稍后重试", vantorel::restore_result_text(16));
  EXPECT_STREQ("内部错误", vantorel::restore_result_text(5));
}

TEST_F(TaskRestoreTest, RestoreIsParkedUntilTheSchedulerAnswers) {
  const uint64_t id = add_task(0, 0, {"/a"});
  const uint64_t mysql = add_task(1, 0, {"shop"});
  const uint64_t ora = add_task(4, 0);
  struct Case {
    uint64_t task;
    std::string query;
    std::vector<std::string> files;
    std::string path;
    uint64_t time;
    uint32_t result;
    bool moment;
  };
  // Whole versions (no file list) only for the types that restore them; a
  // real-time restore asks for a moment.
  const std::vector<Case> cases = {
      {id, "&backupTime=1700000000&restoreFiles=" + url_encode("/a|/b|"), {"/a", "/b"}, "", 1700000000, 0, false},
      {id, "&backupTime=5000000000&restoreFiles=" + url_encode("/a||/b") + "&restorePath=" + url_encode("/r d"),
       {"/a", "", "/b"}, "/r d", 5000000000ULL, 16, false},
      {mysql, "&backupTime=1700000001&isRTBackup=1", {}, "", 1700000001, 11, true},
      {ora, "&backupTime=1700000002&taskType=0", {}, "", 1700000002, 7, false},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    auto child = curl_async("/task/restore?taskId=" + std::to_string(c.task) + c.query);
    ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_START_RESTORE, ++n);
    auto* ctx = ctx_of<TaskSchedularRestoreMsgCtx>(m);
    ASSERT_NE(nullptr, ctx) << c.query;
    EXPECT_EQ(c.task, ctx->taskid);
    EXPECT_EQ(c.files, ctx->files) << c.query;
    EXPECT_EQ(c.path, ctx->restore_path) << c.query;
    EXPECT_EQ(c.time, ctx->backup_time) << c.query;
    EXPECT_EQ(c.moment, ctx->moment) << c.query;
    ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_RUN_RESTORE_RESP, c.result, static_cast<uint32_t>(ctx->request_id)));
    EXPECT_EQ(common_reply(static_cast<int>(c.result), vantorel::restore_result_text(static_cast<int32_t>(c.result))),
              finish(*child).body)
        << c.query;
  }
  // An answer for a request no longer parked changes nothing; a time-out answers 123.
  auto late = curl_async("/task/restore?taskId=" + std::to_string(id) + "&backupTime=1&restoreFiles=/a");
  ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_START_RESTORE, ++n);
  ASSERT_NE(nullptr, m);
  const uint32_t request = static_cast<uint32_t>(ctx_of<TaskSchedularRestoreMsgCtx>(m)->request_id);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_RUN_RESTORE_RESP, 0, request + 1));
  kit.clock.advance_sec(11);
  EXPECT_EQ(common_reply(123, "操作失败，服务器响应超时!"), finish(*late).body);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_RUN_RESTORE_RESP, 0, request));
  EXPECT_EQ(kParamErr, curl("/task/restore").body);  // still serving
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

TEST_F(TaskRestoreTest, RefusedRestoresAnswerAtOnce) {
  const std::string saved_install = system_info.install_dir;
  const std::string inst = tmp.sub("inst");
  system_info.install_dir = inst + "/";
  std::filesystem::create_directories(inst + "/web");
  std::filesystem::create_directories(inst + "/data");
  const std::string outside = tmp.sub("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(inst + "/web", outside + "/to-web");
  std::filesystem::create_directory_symlink(inst, outside + "/to-inst");
  std::filesystem::create_directory_symlink(inst + "/web/gone", outside + "/dangling");
  const uint64_t on = add_task(0, 0, {"/a"});
  const uint64_t off = add_task(0, 1, {"/a"});
  const uint64_t mssql = add_task(2, 0, {"sales"});
  const std::string t = std::to_string(on);
  const std::string files = "&backupTime=1700000000&restoreFiles=/a";
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"taskId=0" + files, kParamErr},
      {files.substr(1), kParamErr},
      // No version time: 0 would put the oldest version back.
      {"taskId=" + t + "&restoreFiles=/a", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=0", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=-5", kParamErr},
      // A time that does not fit would wrap to a small one and pick the oldest version.
      {"taskId=" + t + "&restoreFiles=/a&backupTime=18446744073709551621", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=9223372036854775813", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=0x6553F100", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=+1700000000", kParamErr},
      {"taskId=" + t + "&restoreFiles=/a&backupTime=%201700000000", kParamErr},
      // No file list for a file task, whatever the request calls it.
      {"taskId=" + t + "&backupTime=1700000000", kParamErr},
      {"taskId=" + t + "&backupTime=1700000000&isRTBackup=1", kParamErr},
      {"taskId=" + t + "&backupTime=1700000000&taskType=4", kParamErr},
      {"taskId=" + t + "&backupTime=1700000000&taskType=1&isRTBackup=1", kParamErr},
      {"taskId=" + t + "&backupTime=1700000000&restoreFiles=%7C%7C", kParamErr},
      {"taskId=" + std::to_string(mssql) + "&backupTime=1700000000&taskType=4", kParamErr},
      // Targets inside the installation directory, as written or through a link.
      {"taskId=" + t + files + "&restorePath=rel", kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode("/x/../etc"), kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode(inst + "/web"), kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode(inst + "/data/x"), kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode(outside + "/to-web/new"), kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode(outside + "/to-inst/web"), kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode(outside + "/to-inst"), kParamErr},
      {"taskId=" + t + files + "&restorePath=" + url_encode(outside + "/dangling/x"), kParamErr},
      {"taskId=" + std::to_string(off) + files, kNotReady},
  };
  for (const Case& c : cases) EXPECT_EQ(c.body, curl("/task/restore?" + c.query).body) << c.query;

  // The service's working directory is its installation directory.
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  system_info.install_dir = cwd;
  EXPECT_EQ(kParamErr, curl("/task/restore?taskId=" + t + files + "&restorePath=%2Fproc%2Fself%2Fcwd%2Fweb").body);
  EXPECT_EQ(kParamErr, curl("/task/restore?taskId=" + t + files + "&restorePath=%2Fproc%2Fself%2Fcwd").body);
  system_info.install_dir = saved_install;
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_START_RESTORE));

  // Oracle tasks: no second restore in a row without a target directory.
  const std::string no_more = common_reply(4, "目前数据库不支持连续恢复操作，请先备份您的记录.");
  const uint64_t ora = add_task(4, 0);
  add_run(ora, 100, 1);
  add_run(ora, 200, 21);
  add_run(ora, 300, 1, 5);   // a failed backup since does not count
  EXPECT_EQ(no_more, curl("/task/restore?backupTime=100&taskId=" + std::to_string(ora)).body);
  const uint64_t ora2 = add_task(4, 0);
  add_run(ora2, 100, 1);
  add_run(ora2, 200, 21, 9);  // the newest restore failed: the backup before counts
  auto passes = curl_async("/task/restore?backupTime=100&taskId=" + std::to_string(ora2));
  ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_START_RESTORE);
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_RUN_RESTORE_RESP, 0,
                               static_cast<uint32_t>(ctx_of<TaskSchedularRestoreMsgCtx>(m)->request_id)));
  EXPECT_EQ(common_reply(0, "操作成功"), finish(*passes).body);
  auto elsewhere = curl_async("/task/restore?backupTime=100&taskId=" + std::to_string(ora) + "&restorePath=/r");
  ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_START_RESTORE, 2));
  kit.clock.advance_sec(11);
  EXPECT_EQ(common_reply(123, "操作失败，服务器响应超时!"), finish(*elsewhere).body);

  // A full scheduler inbox: answered at once, nothing stays parked.
  fill_inbox(vantorel::taskschedular_thread_id);
  EXPECT_EQ(kSendFail, curl("/task/restore?taskId=" + t + files).body);
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

// Another writer holds the task database: edits answer busy and change
// nothing, reads go on.
TEST_F(TaskCmdTest, EditsAnswerBusyWhileTheCatalogueIsHeld) {
  const uint64_t id = add_task(0, 0, {"/a"});
  add_run(id, 100, 1);
  const std::string t = std::to_string(id);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(tmp.sub("data/t").c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const std::string busy = common_reply(plat::err::kCrtTryAgain, "系统忙，请稍后重试");
  EXPECT_EQ(busy, curl("/task/file/set_backup?schedType=1&schedData=0930&taskId=" + t).body);
  EXPECT_EQ(busy, curl("/task/close?taskId=" + t).body);
  EXPECT_EQ(busy, curl("/task/open?taskId=" + t).body);
  EXPECT_EQ(busy, curl("/task/file/edit?dirs=/b&taskId=" + t).body);
  EXPECT_EQ(busy, curl("/task/setting/set?taskType=0&legacycwd=7%7C30&taskId=" + t).body);
  auto create = curl_async("/task/file/create?taskName=n&dirs=/c");
  ThreadMsg* req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(MSG_TYPE_LMGR_FILETASK_NEW_RESP, word_from_ctx(req->ctx));  // the edit sent nothing
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_NEW_RESP, "{\"code\":0,\"msg\":\"\",\"data\":{\"task_id\":3}}",
                           msg_extra_word(*req)));
  EXPECT_EQ(busy, finish(*create).body);
  EXPECT_EQ(kOk, curl("/task/stop?taskId=" + t).body);  // no catalogue write

  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  EXPECT_EQ(1u, vantorel::taskstore::task_store.get_tasknum());
  EXPECT_EQ((std::vector<std::string>{"/a"}), chosen(id));
  EXPECT_EQ(0, task(id).tistate);
  EXPECT_EQ("", task(id).backuplimit);
  EXPECT_EQ(kOk, curl("/task/close?taskId=" + t).body);
  EXPECT_EQ(1, task(id).tistate);
}

// A write the catalogue refuses for another reason than a busy writer is
// answered with the catalogue's error, never as a success.
TEST_F(TaskCmdTest, EditsTheCatalogueRefusesAreNoSuccess) {
  const uint64_t files = add_task(0, 0, {"/a"});
  const uint64_t db = add_task(1, 0, {"shop"});
  const std::string f = std::to_string(files);
  const std::string d = std::to_string(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(tmp.sub("data/t").c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other,
                                    "CREATE TRIGGER no_edit BEFORE UPDATE ON t0 BEGIN SELECT RAISE(ABORT, 'kept'); END;"
                                    "CREATE TRIGGER no_paths BEFORE INSERT ON tf0 BEGIN SELECT RAISE(ABORT, 'kept'); END;",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(other);
  for (const std::string& target :
       {"/task/file/set_backup?schedType=1&schedData=0930&taskId=" + f, "/task/close?taskId=" + f,
        "/task/open?taskId=" + f, "/task/file/edit?dirs=/b&taskId=" + f,
        "/task/db/set_backup?schedType=1&schedData=0930&taskId=" + d, "/task/db/setting?userName=v&taskId=" + d}) {
    const std::string body = curl(target).body;
    EXPECT_EQ(std::string::npos, body.find("{\"code\":0,")) << target << " " << body;
    EXPECT_NE(std::string::npos, body.find("\"kept\"")) << target << " " << body;
  }
  // This answer carries a code only.
  EXPECT_EQ(std::string::npos, curl("/task/db/set_db?names=x&taskId=" + d).body.find("{\"code\":0,"));
  kit.pump(login);
  EXPECT_TRUE(login->received.empty());  // the refused edit was not sent on
  EXPECT_EQ((std::vector<std::string>{"/a"}), chosen(files));
  EXPECT_EQ((std::vector<std::string>{"shop"}), chosen(db));
  EXPECT_EQ(0, task(files).tistate);
  EXPECT_EQ("", task(db).username);
}

}  // namespace
}  // namespace testsupport
