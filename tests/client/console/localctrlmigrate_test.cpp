// The migration routes over the real local control thread and a real
// catalogue; the fake scheduler records the migration requests it is sent.
// Answers are compared byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/console/localctrlmigrate.h"
#include "client/core/systeminfo.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/console/taskconsoleharness.h"

namespace testsupport {
namespace {

using vantorel::kLcNotReady;
using vantorel::kLcWrongMode;
using vantorel::system_info;
using vantorel::TaskSchedularMigrateMsgCtx;
using vantorel::taskstore::task_store;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;

const std::string kOk = common_reply(0, "操作成功.");
const std::string kParamErr = common_reply(100, "请求参数错误!");
// Code 1 stands for a good request whose message did not get into the scheduler's inbox, while
// code 100 above refuses the request itself.
const std::string kSendFail = common_reply(1, "内部错误，发送线程消息失败.");
// The device id and the key come back as reqDevId and reqPsw in the get_migrate_info answers, so a
// change here has to be made in those expectations too.
const char kLoad[] = "/legacy/load?deviceID=00AABB-1234&key=0123456789abcdef";

// Only msg is escaped here. items is pasted in as it is, so callers pass finished JSON objects
// joined with commas; left out, it gives "list":[].
std::string list_reply(int code, const std::string& msg, const std::string& items = "") {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + json_escaped(msg) + "\",\"data\":{\"list\":[" + items +
         "]}}";
}

// path as the answer writes it ('/' escaped).
std::string info_reply(int code, const std::string& msg, const std::string& dev, const std::string& psw,
                       const std::string& path) {
  // Only msg is escaped; dev, psw and path go in unchanged, which is why a caller writes /srv/m as
  // \/srv\/m.
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + json_escaped(msg) + "\",\"data\":{\"reqDevId\":\"" +
         dev + "\",\"reqPsw\":\"" + psw + "\",\"restorePath\":\"" + path + "\"}}";
}

// Both values are encoded, so '/', '|', '+' and quotes reach the console as data. URLs that need a
// missing parameter or a raw %00 are written out by hand instead.
std::string migrate_url(const std::string& dest, const std::string& list) {
  return "/task/migrate?destPath=" + url_encode(dest) + "&taskList=" + url_encode(list);
}

// Gives the message's context as a T, or null when there is no message or the context is of
// another type, so one ASSERT_NE at the caller covers both.
template <typename T>
T* ctx_of(ThreadMsg* m) {
  // The cast to MsgContext comes first because dynamic_cast needs a polymorphic class to start
  // from before it can check for T.
  return m == nullptr ? nullptr : dynamic_cast<T*>(static_cast<asyncpp::MsgContext*>(m->ctx));
}

class MigrateTest : public TaskConsoleTest {
 protected:
  // The install directory is replaced before the base SetUp runs, so whatever that starts already
  // sees the temporary one. tmp is used before the base SetUp too and has to be ready from
  // construction.
  void SetUp() override {
    saved_install_dir_ = system_info.install_dir;
    system_info.install_dir = tmp.sub("inst");
    TaskConsoleTest::SetUp();
  }
  // The reverse order of SetUp: the base is taken down while the temporary directory is still in
  // place, and then the global is put back for the tests that follow in this process.
  void TearDown() override {
    TaskConsoleTest::TearDown();
    system_info.install_dir = saved_install_dir_;
  }
  // Returns rec.taskid as it stands after add_task, which gets the record by pointer. The check is
  // an EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  uint64_t add_host_task(const std::string& host, int32_t ttype, uint16_t port, int32_t tistate) {
    TaskRecord rec;
    // Counts up from 5000, so two tasks added by one test do not share a server id.
    rec.servertaskid = ++next_server_id_;
    rec.ttype = ttype;
    rec.taskname = "t";
    rec.host = host;
    rec.port = port;
    rec.tistate = tistate;
    int count = 1;
    EXPECT_EQ(0, task_store.add_task(&rec, &count));
    return rec.taskid;
  }
  // The console in the other-device mode, as legacy/load leaves it once the
  // scheduler has opened the other catalogue (switched, loading).
  void load_other_device() {
    // A failed ASSERT leaves this helper but not the test that called it, so later failures in the
    // same test may only be its consequence.
    ASSERT_EQ(kOk, curl(kLoad).body);
    // The count asks for the download message of this very load; with a fixed 1, a second load in
    // the same test would be satisfied by the first one's message.
    ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_DOWNLOAD_TASKDB, ++loads));
    // The fake scheduler opens no catalogue, so the test sets the state itself: bit 1 is switched
    // and bit 2 is loading.
    system_info.key_flags.store(3);
  }
  // The scheduler back on the own catalogue, and the console told so.
  void switch_back() {
    // The flags are cleared before the request, so that the console finds the own catalogue in use
    // when it handles it.
    system_info.key_flags.store(0);
    EXPECT_EQ(kOk, curl("/system/reflesh").body);
  }

  // Download messages caused so far in this test, passed to scheduler_wait as the number to wait
  // for.
  size_t loads = 0;

  // The same count for start messages, kept by the tests that look at each one's context.
  size_t starts = 0;

 private:
  std::string saved_install_dir_;
  uint64_t next_server_id_ = 5000;
};

// The list is cut at each '|' and every part becomes one id, so the scheduler gets the ids in the
// order and number they were written.
TEST_F(MigrateTest, MigrateQueuesTheIdsAndTheDestination) {
  load_other_device();
  struct Case {
    std::string list;
    std::vector<int64_t> ids;
  };
  // A closing '|' adds no id, but an empty part in the middle does: "12|15|" gives two ids and
  // "12||15" three. 4294967297 is 2^32 + 1, so its low 32 bits leave 1.
  const std::vector<Case> cases = {
      {"12|15|", {12, 15}},
      {"12|x|15", {12, 0, 15}},  // an empty or wordy part stays as 0
      {"12||15", {12, 0, 15}},
      {"", {}},
      {" +7|-1|4294967297", {7, -1, 1}},  // read as 32-bit numbers, sign kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kOk, curl(migrate_url("/srv/migrated", c.list)).body) << c.list;
    // Raising starts in each round makes the wait skip the messages of earlier rounds, so the
    // context looked at belongs to this list.
    auto* ctx = ctx_of<TaskSchedularMigrateMsgCtx>(scheduler_wait(MSG_TYPE_TS_START_MIGRATE, ++starts));
    ASSERT_NE(nullptr, ctx) << c.list;
    EXPECT_EQ(c.ids, ctx->taskids) << c.list;
    EXPECT_EQ("/srv/migrated", ctx->dest_path);
  }
  // A form body works as the query does.
  EXPECT_EQ(kOk, curl("/task/migrate", {"-d", "destPath=%2Fsrv%2Fa%20b&taskList=3%7C4"}).body);
  // In the form body %7C is the '|' between the ids and %20 the blank in the path, so both values
  // must have been decoded before the list is cut.
  auto* ctx = ctx_of<TaskSchedularMigrateMsgCtx>(scheduler_wait(MSG_TYPE_TS_START_MIGRATE, ++starts));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ((std::vector<int64_t>{3, 4}), ctx->taskids);
  EXPECT_EQ("/srv/a b", ctx->dest_path);
}

TEST_F(MigrateTest, DestinationsFollowTheRestoreRules) {
  std::string many;
  // The loop runs to the cap inclusive and so writes one id more than kMigrateTaskCap, the
  // shortest list that is too long.
  for (size_t i = 0; i <= vantorel::kMigrateTaskCap; ++i) many += "1|";
  std::vector<std::string> refused = {
      migrate_url("", "1"),
      "/task/migrate?taskList=1",
      migrate_url("srv/relative", "1"),
      migrate_url("/srv/../etc", "1"),
      migrate_url("/srv/./x", "1"),
      migrate_url(tmp.sub("inst"), "1"),
      migrate_url(tmp.sub("inst") + "/web/view", "1"),
      "/task/migrate?destPath=%2Fsrv%00x&taskList=1",
  };
  // Where a link leads counts, not how it is written.
  std::filesystem::create_directories(tmp.sub("inst/web"));
  // web exists behind the link but web/new does not, so the check has to resolve the part of the
  // path that is there and judge the rest below it.
  std::filesystem::create_directory_symlink(tmp.sub("inst"), tmp.sub("to-inst"));
  refused.push_back(migrate_url(tmp.sub("to-inst") + "/web/new", "1"));
  // In the own-device mode even the good destinations would be answered with kLcWrongMode, so the
  // rules for paths are tried with the other catalogue loaded.
  load_other_device();
  // Beside the installation directory is fine; "/" holds nothing of it.
  EXPECT_EQ(kOk, curl(migrate_url(tmp.sub("inst2"), "1")).body);
  // This must stay the last accepted request, because the final info answer expects "/" as the
  // destination.
  EXPECT_EQ(kOk, curl(migrate_url("/", "1")).body);
  for (const std::string& url : refused) EXPECT_EQ(kParamErr, curl(url).body) << url;
  EXPECT_EQ(kParamErr, curl("/task/migrate", {"-d", "destPath=%2Fsrv&taskList=" + many}).body);
  ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_START_MIGRATE, 2));
  // Pumping once more brings in anything a refused request might have sent, so the count of 2
  // covers the whole test and not just the first two arrivals.
  kit.pump(scheduler);
  EXPECT_EQ(2u, scheduler->count(MSG_TYPE_TS_START_MIGRATE));
  // A refused request changed nothing: the last accepted destination stands.
  EXPECT_EQ(info_reply(0, "操作成功.", "00AABB-1234", "0123456789abcdef", "\\/"), curl("/task/get_migrate_info").body);
}

TEST_F(MigrateTest, StopAndAFullSchedulerInbox) {
  // Stopping is accepted before any load, unlike starting, and its message carries no context that
  // the receiver would have to free.
  EXPECT_EQ(kOk, curl("/task/migrate/stop").body);
  ThreadMsg* stop = scheduler_wait(MSG_TYPE_TS_STOP_MIGRATE);
  ASSERT_NE(nullptr, stop);
  EXPECT_EQ(nullptr, stop->ctx);
  EXPECT_EQ(MSG_OWN_NONE, stop->ctx_kind);

  load_other_device();
  const uint64_t id = add_host_task("10.0.0.1", 0, 0, 0);
  // The inbox is filled after the load, since the load has to get its own download message through
  // first.
  fill_inbox(vantorel::taskschedular_thread_id);
  EXPECT_EQ(kSendFail, curl("/task/migrate/stop").body);
  EXPECT_EQ(kSendFail, curl(migrate_url("/srv/m", std::to_string(id))).body);
  // The queued ids and the destination are kept even so.
  EXPECT_EQ(info_reply(0, "操作成功.", "00AABB-1234", "0123456789abcdef", "\\/srv\\/m"),
            curl("/task/get_migrate_info").body);
  // Looking for the id is enough here; the full row is compared in the progress test below.
  const std::string progress = curl("/task/migrate/get_progress").body;
  EXPECT_NE(std::string::npos, progress.find("\"taskId\":\"" + std::to_string(id) + "\"")) << progress;
}

TEST_F(MigrateTest, ProgressShowsTheNewestRestoreOfEachQueuedTask) {
  // The same answer serves two states: no other catalogue loaded, and one loaded with no migration
  // asked for yet.
  const std::string not_yet = list_reply(4, "当前状态下暂无法获取进度.");
  EXPECT_EQ(not_yet, curl("/task/migrate/get_progress").body);
  load_other_device();
  EXPECT_EQ(not_yet, curl("/task/migrate/get_progress").body);

  const uint64_t on = add_host_task("10.0.0.1", 1, 3306, 0);
  // tistate 1 comes back as switchState 1, and such a row shows no restore figures.
  const uint64_t off = add_host_task("10.0.0.2", 0, 0, 1);
  TaskLegacyRecord older;
  older.taskid = on;
  older.scheduletime = 1700000000;
  older.tstate = 21;
  TaskLegacyRecord run;
  run.taskid = on;
  // startTime is expected as 1700000100, what is left once 2^32 is taken off.
  run.scheduletime = 0x100000000ULL + 1700000100;  // only the low 32 bits are shown
  run.finishtime = 1700000200;
  run.tstate = 23;
  run.errcode = -5;
  run.errmsg = "disk \"full\"";
  // The counters from here on all differ, so two fields exchanged in the answer would show.
  run.tranfilenum = 3;
  run.changefilenum = 4;
  run.totalfilenum = 5;
  run.transize = 6;
  run.changesize = 7;
  run.scansize = 8;
  // The largest 64-bit value. Sizes are answered as quoted strings, so it arrives whole even at a
  // reader that keeps numbers as doubles.
  run.totalsize = 0xFFFFFFFFFFFFFFFFULL;
  TaskLegacyRecord backup;  // newer, but no restore
  backup.taskid = on;
  backup.scheduletime = 0x100000000ULL + 1700000500;
  backup.tstate = 1;
  const TaskLegacyRecord runs[] = {older, run, backup};
  ASSERT_EQ(0, task_store.add_tasklegacy(on, runs, 3));
  // The switched-off task gets the same restore, so its zeros below come from its state and not
  // from a missing history.
  TaskLegacyRecord off_run = run;
  off_run.taskid = off;
  ASSERT_EQ(0, task_store.add_tasklegacy(off, &off_run, 1));

  // An unknown id and a repeated one are put in on purpose: the answer has one row for each queued
  // id, in queue order, with neither dropped nor merged.
  const std::string list = std::to_string(on) + "|999|" + std::to_string(off) + "|" + std::to_string(on);
  ASSERT_EQ(kOk, curl(migrate_url("/srv/m", list)).body);
  const std::string on_row =
      "{\"taskId\":\"" + std::to_string(on) +
      "\",\"taskType\":1,\"host\":\"10.0.0.1\",\"port\":3306,\"switchState\":0,\"taskState\":23,"
      "\"startTime\":1700000100,\"finishTime\":1700000200,\"transedFiles\":3,\"changedFiles\":4,\"totalFiles\":5,"
      "\"tranSize\":\"6\",\"changedSize\":\"7\",\"scanSize\":\"8\",\"totalSize\":\"18446744073709551615\","
      "\"errCode\":-5,\"errMsg\":\"disk \\\"full\\\"\"}";
  // The tail shared by the rows that have no restore to show: the unknown id, the switched-off
  // task and the negative id.
  const std::string zeros =
      "\"taskState\":0,\"startTime\":0,\"finishTime\":0,\"transedFiles\":0,\"changedFiles\":0,\"totalFiles\":0,"
      "\"tranSize\":\"0\",\"changedSize\":\"0\",\"scanSize\":\"0\",\"totalSize\":\"0\",\"errCode\":0,\"errMsg\":\"\"}";
  const std::string missing_row = "{\"taskId\":\"999\",\"taskType\":0,\"host\":\"\",\"port\":0,\"switchState\":0," + zeros;
  const std::string off_row = "{\"taskId\":\"" + std::to_string(off) +
                              "\",\"taskType\":0,\"host\":\"10.0.0.2\",\"port\":0,\"switchState\":1," + zeros;
  EXPECT_EQ(list_reply(0, "操作成功.", on_row + "," + missing_row + "," + off_row + "," + on_row),
            curl("/task/migrate/get_progress").body);

  // A negative id is read as its 64-bit pattern.
  ASSERT_EQ(kOk, curl(migrate_url("/srv/m", "-1")).body);
  // One row comes back, so a new migrate request replaces the queue of the earlier one instead of
  // adding to it.
  const std::string neg = curl("/task/migrate/get_progress").body;
  EXPECT_EQ(list_reply(0, "操作成功.",
                       "{\"taskId\":\"18446744073709551615\",\"taskType\":0,\"host\":\"\",\"port\":0,"
                       "\"switchState\":0," + zeros),
            neg);

  // Back on the own device: nothing to show until the next migration.
  switch_back();
  EXPECT_EQ(not_yet, curl("/task/migrate/get_progress").body);
}

TEST_F(MigrateTest, MigrateListFollowsTheLoadState) {
  const std::string not_mode = list_reply(kLcWrongMode, "非法访问，当前不是容灾模式.");
  EXPECT_EQ(not_mode, curl("/task/get_migrate_list").body);

  const uint64_t far = add_host_task("10.0.0.9", 0, 0, 0);
  const uint64_t local = add_host_task("127.0.0.1", 1, 3306, 1);
  // Its single run failed with code 3, which leaves nothing to restore from, and the task is
  // missing from the expected list.
  const uint64_t none = add_host_task("localhost", 0, 0, 0);
  const uint64_t near = add_host_task("10.0.0.1", 2, 1433, 0);
  add_run(far, 100, 1);
  add_run(far, 200, 1);
  add_run(far, 300, 1, 7);  // failed: not counted
  // State 21 is a restore, so it does not count as a backup; runs 100 and 200 remain and give
  // backupedNum 2.
  add_run(far, 400, 21);
  add_run(local, 100, 1);
  add_run(none, 100, 1, 3);
  add_run(near, 100, 1);
  load_other_device();

  const std::string tasks = "{\"taskId\":\"" + std::to_string(local) +
                            "\",\"taskType\":1,\"host\":\"127.0.0.1\",\"port\":3306,\"backupedNum\":1},"
                            "{\"taskId\":\"" + std::to_string(near) +
                            "\",\"taskType\":2,\"host\":\"10.0.0.1\",\"port\":1433,\"backupedNum\":1},"
                            "{\"taskId\":\"" + std::to_string(far) +
                            "\",\"taskType\":0,\"host\":\"10.0.0.9\",\"port\":0,\"backupedNum\":2}";
  struct Case {
    uint32_t flags;
    std::string answer;
  };
  // The tasks show only with the switched and loading bits alone (3). Bit 4 wins over the rest, as
  // in 6, 7 and 12, and bit 8 wins over loading, as in 10 = 8 + 2.
  const std::vector<Case> cases = {
      {0, list_reply(0, "操作成功.")},
      {1, list_reply(0, "操作成功.")},
      {2, list_reply(1, "正在下载中。。。.")},
      {3, list_reply(0, "操作成功.", tasks)},
      {6, list_reply(kLcNotReady, "未找到有效备份记录.")},
      {7, list_reply(kLcNotReady, "未找到有效备份记录.")},
      {10, list_reply(4, "密钥错误，请输入正确的密钥重试.")},
      {12, list_reply(kLcNotReady, "未找到有效备份记录.")},
  };
  for (const Case& c : cases) {
    // Nothing but the flags changes between the rounds, so the empty lists for 0 and 1 are due to
    // the state and not to an empty catalogue.
    system_info.key_flags.store(c.flags);
    EXPECT_EQ(c.answer, curl("/task/get_migrate_list").body) << c.flags;
  }
}

TEST_F(MigrateTest, ACatalogueThatCannotBeReadAnswersWithItsError) {
  const uint64_t id = add_host_task("10.0.0.1", 0, 0, 0);
  add_run(id, 100, 1);
  load_other_device();
  ASSERT_EQ(kOk, curl(migrate_url("/srv/m", std::to_string(id))).body);
  // Counting still works; reading the rows does not.
  sqlite3* other = nullptr;
  // A second connection changes the file under the one the store holds open; SQLite notices the
  // new schema when the store next uses its statements.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(tmp.sub("data/t").c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "ALTER TABLE t0 RENAME COLUMN description TO gone", nullptr, nullptr,
                                    nullptr));
  sqlite3_close(other);
  const std::string err = "no such column: description";
  // The queued id still gets its row, with host and figures left empty, and SQLite's own text
  // becomes the message. The list answer further down has no rows at all.
  EXPECT_EQ(list_reply(1, err,
                       "{\"taskId\":\"" + std::to_string(id) +
                           "\",\"taskType\":0,\"host\":\"\",\"port\":0,\"switchState\":0,\"taskState\":0,"
                           "\"startTime\":0,\"finishTime\":0,\"transedFiles\":0,\"changedFiles\":0,"
                           "\"totalFiles\":0,\"tranSize\":\"0\",\"changedSize\":\"0\",\"scanSize\":\"0\","
                           "\"totalSize\":\"0\",\"errCode\":0,\"errMsg\":\"\"}"),
            curl("/task/migrate/get_progress").body);
  system_info.key_flags.store(3);
  EXPECT_EQ(list_reply(1, err), curl("/task/get_migrate_list").body);
}

// On the own device the scheduler migrates nothing: the console says so and
// keeps no queue, so the progress never shows the task's own restores.
TEST_F(MigrateTest, MigrateOnTheOwnDeviceIsRefused) {
  const std::string not_mode = common_reply(kLcWrongMode, "非法访问，当前不是容灾模式.");
  const uint64_t id = add_host_task("127.0.0.1", 0, 0, 0);
  add_run(id, 100, 1);
  // This is what the progress would show if the refused ids had been queued all the same.
  add_run(id, 200, 21);  // the task's own last restore
  EXPECT_EQ(not_mode, curl(migrate_url("/srv/own", std::to_string(id))).body);
  EXPECT_EQ(list_reply(4, "当前状态下暂无法获取进度."), curl("/task/migrate/get_progress").body);
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_START_MIGRATE));

  // Back from another device's catalogue: refused again, the old queue gone.
  load_other_device();
  ASSERT_EQ(kOk, curl(migrate_url("/srv/m", std::to_string(id))).body);
  ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_START_MIGRATE));
  switch_back();
  EXPECT_EQ(not_mode, curl(migrate_url("/srv/own", std::to_string(id))).body);
  EXPECT_EQ(list_reply(4, "当前状态下暂无法获取进度."), curl("/task/migrate/get_progress").body);
}

// A load whose download failed leaves the own catalogue open: a migration
// then is refused as on the own device, and no progress is shown for it.
TEST_F(MigrateTest, MigrateAfterAFailedLoadIsRefused) {
  const uint64_t id = add_host_task("127.0.0.1", 0, 0, 0);
  add_run(id, 200, 21);  // the task's own last restore
  // None of these values has bit 1, the one that says the other catalogue is open, and that alone
  // is enough for a refusal.
  for (uint32_t flags : {0u, 2u, 4u, 8u}) {  // not yet switched, loading, no backup, wrong key
    ASSERT_EQ(kOk, curl("/legacy/load?deviceID=NO-SUCH-DEVICE&key=0123456789abcdef").body);
    ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_DOWNLOAD_TASKDB, ++loads));
    system_info.key_flags.store(flags);
    EXPECT_EQ(common_reply(kLcWrongMode, "非法访问，当前不是容灾模式."), curl(migrate_url("/srv/m", std::to_string(id))).body)
        << flags;
    EXPECT_EQ(list_reply(4, "当前状态下暂无法获取进度."), curl("/task/migrate/get_progress").body) << flags;
  }
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_START_MIGRATE));
  // Queued while switched, the ids show no progress once the scheduler has
  // gone back to the own catalogue.
  system_info.key_flags.store(3);
  ASSERT_EQ(kOk, curl(migrate_url("/srv/m", std::to_string(id))).body);
  // No reflesh request is sent here, so the progress has to look at the flags itself each time;
  // the ids are still queued.
  system_info.key_flags.store(4);
  EXPECT_EQ(list_reply(4, "当前状态下暂无法获取进度."), curl("/task/migrate/get_progress").body);
}

TEST_F(MigrateTest, InfoShowsWhatTheConsoleWasGiven) {
  EXPECT_EQ(info_reply(kLcWrongMode, "非法访问，当前不是容灾模式.", "", "", ""), curl("/task/get_migrate_info").body);
  // Refused on the own device: nothing is kept for later.
  EXPECT_EQ(common_reply(kLcWrongMode, "非法访问，当前不是容灾模式."), curl(migrate_url("/srv/own", "1")).body);
  EXPECT_EQ(info_reply(kLcWrongMode, "非法访问，当前不是容灾模式.", "", "", ""), curl("/task/get_migrate_info").body);

  load_other_device();
  // "Undefined" is the literal text for a destination that has not been given yet; in the wrong
  // mode above, the field is empty instead.
  EXPECT_EQ(info_reply(0, "操作成功.", "00AABB-1234", "0123456789abcdef", "Undefined"),
            curl("/task/get_migrate_info").body);
  ASSERT_EQ(kOk, curl(migrate_url("/srv/own", "1")).body);
  EXPECT_EQ(info_reply(0, "操作成功.", "00AABB-1234", "0123456789abcdef", "\\/srv\\/own"),
            curl("/task/get_migrate_info").body);
  // '/' is written as \/ and the quote as \", so the text </script> does not appear in the answer.
  // That matters where a reply is wrapped in a script element, as the POST callback frame is.
  ASSERT_EQ(kOk, curl(migrate_url("/srv/\"</script>", "1|2")).body);
  EXPECT_EQ(info_reply(0, "操作成功.", "00AABB-1234", "0123456789abcdef", "\\/srv\\/\\\"<\\/script>"),
            curl("/task/get_migrate_info").body);
}

// Here no refused migrate request comes before the load, so "Undefined" is shown to be the state
// the load itself leaves.
TEST_F(MigrateTest, InfoRightAfterTheLoadShowsNoDestination) {
  load_other_device();
  EXPECT_EQ(info_reply(0, "操作成功.", "00AABB-1234", "0123456789abcdef", "Undefined"),
            curl("/task/get_migrate_info").body);
}

}  // namespace
}  // namespace testsupport
