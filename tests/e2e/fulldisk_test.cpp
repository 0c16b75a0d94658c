// The installed service in mixed mode with its local block store on a small
// tmpfs of the test's own: a backup asked for through the console while that
// file system is full ends with the disk's code and the service goes on
// answering; once there is room again the next backup ends well and restores
// the tree as it is.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "lib/platform/plat_errcodes.h"
#include "tests/e2e/nodescene.h"
#include "tests/support/fulldisk.h"

namespace {

using namespace e2escene;

// The task's newest backup entry once it ended, as task/get_progress gives
// it, when its start differs from `before`; false when none ended in time
// or the service ended first (its output then says why).
bool wait_backup_end(NodeScene& s, uint64_t task, int64_t before, std::string* entry) {
  bool ended = false;
  testsupport::wait_until(
      [&] {
        if (s.service().wait(0)) return true;
        const std::string text = s.console("/task/get_progress?taskId=" + std::to_string(task) + "&taskFilter=1");
        Answer a(text);
        if (a.ok && a.data()["list"].size() == 1) {
          const JsonValue& v = a.data()["list"].at(0);
          if (json_value_to_int64(v["taskState"]) == kBackupEnded && json_value_to_int64(v["startTime"]) != before) {
            *entry = text;
            ended = true;
            return true;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit);
  return ended;
}

// Asks the console for a backup of the task and waits for its end.
bool backup_through_console(NodeScene& s, uint64_t task, int64_t before, std::string* entry) {
  const std::string asked =
      ask_until_not_busy([&] { return s.console("/task/backup", "taskId=" + std::to_string(task)); }, kRunLimit);
  EXPECT_EQ(0, Answer(asked).code()) << asked;
  return wait_backup_end(s, task, before, entry);
}

// The block files the store's database counts (-1 when it cannot say).
int64_t counted_block_files(const std::string& store_dir) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2((store_dir + "/zrvlocal").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select sum(num) from fn", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A field of the entry wait_backup_end gave.
int64_t field(const std::string& entry, const char* name) {
  Answer a(entry);
  return json_value_to_int64(a.data()["list"].at(0)[name]);
}

TEST(FullDataPathE2E, ABackupOnAFullDataPathEndsWith112AndTheNextOneAfterSpaceIsFreedRestoresEqual) {
  SceneConfig config;
  config.work_mode = 1;
  NodeScene s(config);
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  // Mounted before the service starts, so the service sees it; unmounted
  // before the scene removes its directory.
  testsupport::FullTmpfs disk(s.store_dir(), 16 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs of the test's own for the data path: " << disk.why_not();

  const fs::path src = s.sub("src");
  make_tree(src, 700 * 1024 + 9);
  const uint64_t task = seed_task(s.data_dir(), src.string());
  ASSERT_NE(task, 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_console()) << s.start_failure();
  ASSERT_TRUE(s.wait_session()) << s.start_failure();

  // No block file exists yet: the first chunk of the run begins one.
  ASSERT_TRUE(disk.fill());
  std::string failed;
  ASSERT_TRUE(backup_through_console(s, task, 0, &failed))
      << "the backup on the full disk did not end: " << s.start_failure();
  EXPECT_EQ(plat::err::kDiskFull, field(failed, "errCode")) << failed;
  ASSERT_FALSE(s.service().wait(0)) << s.start_failure();
  EXPECT_TRUE(Answer(s.console("/sysinfo/get")).ok) << "the console no longer answers";
  EXPECT_EQ(std::string::npos, s.service().output().find("[FATAL]")) << tail_of(s.service().output());
  // The case this test is about was made: the run met the full disk at the
  // header of a new block file.
  EXPECT_NE(std::string::npos, s.service().output().find("save ZRV-BLOCK error: 112")) << tail_of(s.service().output());

  disk.free_space();
  std::string good;
  ASSERT_TRUE(backup_through_console(s, task, field(failed, "startTime"), &good)) << s.start_failure();
  ASSERT_EQ(0, field(good, "errCode")) << good << "\n" << tail_of(s.service().output());

  // The versions as listed: the failed one keeps the disk's code, the good
  // one restores the tree as it is.
  Answer info(s.console("/task/get_info?taskId=" + std::to_string(task) + "&taskType=0"));
  ASSERT_EQ(0, info.code()) << info.text;
  uint64_t version = 0;
  size_t full_disk_listed = 0;
  for (size_t i = 0; i < info.data()["backupList"].size(); ++i) {
    const JsonValue& v = info.data()["backupList"].at(i);
    const int64_t code = json_value_to_int64(v["errCode"]);
    if (code == plat::err::kDiskFull) ++full_disk_listed;
    if (code == 0) version = std::max(version, static_cast<uint64_t>(json_value_to_int64(v["backupDate"])));
  }
  EXPECT_EQ(1u, full_disk_listed) << info.text;
  ASSERT_NE(0u, version) << info.text;
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);
  EXPECT_EQ(files_below(src).size(), files_below(fs::path(dest) / "cloud" / src.relative_path()).size())
      << listing(dest);
  ASSERT_TRUE(s.stop_service());
  // The store's database, which the full disk kept from being made, was
  // made once there was room: it counts the block files the good run began.
  EXPECT_GT(counted_block_files(s.store_dir()), 0);
}

}  // namespace
