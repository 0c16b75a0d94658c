// A migration as a user drives it through the console: one device backs up
// three file tasks (one of them twice) to the simulated data nodes and is
// gone; another device of the same user, with a data key of its own, loads
// the first one's task database with that device's key, lists its tasks and
// migrates all three into one directory. Each task's newest successful
// version must arrive there byte for byte, the restores one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/nodescene.h"

namespace {

using namespace e2escene;

const char* const kLostDevice = "MIGRATE-E2E-B";
const char* const kNewDevice = "MIGRATE-E2E-A";
// Data keys as users type them; each device has its own.
const char* const kLostKey = "LostDeviceKey-01";
const char* const kNewKey = "NewDeviceKey-002";

constexpr int64_t kBackupEndedState = 1;
constexpr int64_t kRestoreEndedState = 21;

// Waits until the running service's console answers; false as soon as the
// service ended.
bool wait_console(NodeScene& s) {
  return s.wait_console() &&
         testsupport::wait_until([&] { return Answer(s.console("/sysinfo/get")).ok; }, kRunLimit);
}

// Waits until the scheduler runs nothing: the run, and the upload of the
// task-database copy that ends it, are over.
bool wait_idle(NodeScene& s) {
  return testsupport::wait_until(
      [&] {
        Answer a(s.console("/sysinfo/get"));
        if (a.ok && json_value_to_int64(a.data()["status"]) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit);
}

// Starts a backup of the task through the console and waits for a new
// version (another than the one started at `before`) to end; returns its
// progress entry's text.
std::string backup_through_console(NodeScene& s, int64_t task, int64_t before) {
  EXPECT_EQ(0, Answer(s.console("/task/backup", "taskId=" + std::to_string(task))).code());
  std::string last;
  testsupport::wait_until(
      [&] {
        last = s.console("/task/get_progress?taskId=" + std::to_string(task) + "&taskFilter=1");
        Answer a(last);
        if (a.ok && a.data()["list"].size() == 1) {
          const JsonValue& v = a.data()["list"].at(0);
          if (json_value_to_int64(v["taskState"]) == kBackupEndedState && json_value_to_int64(v["startTime"]) != before) {
            return true;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit);
  return last;
}

struct SourceTask {
  std::string name;
  fs::path src;
  int64_t id = 0;
};

TEST(MigrateE2E, ThreeTasksOfAnotherDeviceMigrateThroughTheConsole) {
  SceneConfig config;
  config.device_id = kLostDevice;
  config.key_hex = key_hex(kLostKey);
  NodeScene s(config);
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());

  // The lost device: three tasks created and backed up through its console.
  std::vector<SourceTask> tasks = {{"alpha", s.sub("src-alpha")}, {"beta", s.sub("src-beta")},
                                   {"gamma", s.sub("src-gamma")}};
  for (size_t i = 0; i < tasks.size(); ++i) {
    make_tree(tasks[i].src, 1024 * 1024 + 7 * i);
    write_bytes(tasks[i].src / "own.txt", "task " + tasks[i].name + "\n");
  }
  s.start_service();
  ASSERT_TRUE(wait_console(s)) << s.service().output();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  // A first start after a login asks the nodes for a copy to rebuild the
  // catalogue from; tasks are refused until they answered that they keep none.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        Answer a(s.console("/task/get_list"));
        if (a.ok && json_value_to_int64(a.data()["rebuildPending"]) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit))
      << s.service().output();
  for (SourceTask& t : tasks) {
    Answer created(s.console("/task/file/create", "dirs=" + t.src.string() + "&taskName=" + t.name));
    ASSERT_EQ(0, created.code()) << created.text;
    t.id = json_value_to_int64(created.data()["taskId"]);
    ASSERT_GT(t.id, 0) << created.text;
  }
  std::map<int64_t, int64_t> first_version;
  for (const SourceTask& t : tasks) {
    const std::string ended = backup_through_console(s, t.id, 0);
    Answer a(ended);
    ASSERT_TRUE(a.ok && a.data()["list"].size() == 1) << ended << "\n" << tail_of(s.service().output());
    EXPECT_EQ(0, json_value_to_int64(a.data()["list"].at(0)["errCode"])) << ended;
    first_version[t.id] = json_value_to_int64(a.data()["list"].at(0)["startTime"]);
    ASSERT_TRUE(wait_idle(s)) << tail_of(s.service().output());
  }
  // The first task's newest version differs from its first one: a file
  // changed and files added and removed, each in a directory that changes
  // with it; a/b stays as it was.
  write_bytes(tasks[0].src / "small.txt", "changed in the second version\n");
  write_bytes(tasks[0].src / "top-new.txt", "new in the second version\n");
  write_bytes(tasks[0].src / "a" / "added.bin", random_bytes(70000, 9));
  fs::remove(tasks[0].src / "a" / "random.bin");
  const std::string second = backup_through_console(s, tasks[0].id, first_version[tasks[0].id]);
  ASSERT_EQ(0, json_value_to_int64(Answer(second).data()["list"].at(0)["errCode"])) << second;
  ASSERT_TRUE(wait_idle(s)) << tail_of(s.service().output());
  // A first start asks the nodes for a copy to rebuild from; the device's own
  // copy goes out once they have answered that there is none.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (size_t i = 0; i < s.node_count(); ++i) {
          if (fs::exists(fs::path(s.node_dir(i)) / "meta" / kLostDevice / "TASKDB.BAK")) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit))
      << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());

  // The new device loads the lost one's task database with that device's key.
  s.use_install("inst-new", kNewDevice, key_hex(kNewKey));
  s.start_service();
  ASSERT_TRUE(wait_console(s)) << s.service().output();
  Answer loaded(s.console("/legacy/load", std::string("deviceID=") + kLostDevice + "&key=" + kLostKey));
  ASSERT_EQ(0, loaded.code()) << loaded.text;
  std::string listed;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        listed = s.console("/task/get_migrate_list");
        Answer a(listed);
        if (a.ok && a.code() == 0 && a.data()["list"].size() == tasks.size()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit))
      << listed << "\n" << tail_of(s.service().output());
  Answer list(listed);
  std::map<int64_t, int64_t> backed_up;
  std::map<int64_t, std::string> host;
  for (size_t i = 0; i < list.data()["list"].size(); ++i) {
    const JsonValue& e = list.data()["list"].at(i);
    backed_up[json_value_to_int64(e["taskId"])] = json_value_to_int64(e["backupedNum"]);
    const char* h = e["host"].text();
    host[json_value_to_int64(e["taskId"])] = h != nullptr ? h : "";
  }
  EXPECT_EQ((std::map<int64_t, int64_t>{{tasks[0].id, 2}, {tasks[1].id, 1}, {tasks[2].id, 1}}), backed_up) << listed;

  const fs::path dest = s.sub("migrated");
  Answer started(s.console("/task/migrate", "destPath=" + dest.string() + "&taskList=" + std::to_string(tasks[0].id) +
                                                "|" + std::to_string(tasks[1].id) + "|" + std::to_string(tasks[2].id)));
  ASSERT_EQ(0, started.code()) << started.text;
  Answer info(s.console("/task/get_migrate_info"));
  ASSERT_EQ(0, info.code()) << info.text;
  EXPECT_STREQ(kLostDevice, info.data()["reqDevId"].text());
  EXPECT_STREQ(dest.string().c_str(), info.data()["restorePath"].text());

  std::string progress;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        progress = s.console("/task/migrate/get_progress");
        Answer a(progress);
        if (!a.ok || a.code() != 0 || a.data()["list"].size() != tasks.size()) return false;
        for (size_t i = 0; i < tasks.size(); ++i) {
          if (json_value_to_int64(a.data()["list"].at(i)["taskState"]) != kRestoreEndedState) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
          }
        }
        return true;
      },
      kRunLimit))
      << progress << "\n" << tail_of(s.service().output());
  Answer done(progress);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const JsonValue& e = done.data()["list"].at(i);
    EXPECT_EQ(tasks[i].id, json_value_to_int64(e["taskId"])) << progress;
    EXPECT_EQ(0, json_value_to_int64(e["errCode"])) << progress << "\n" << tail_of(s.service().output());
  }
  // Each below dest/host/task name, its source's absolute path re-rooted there.
  for (const SourceTask& t : tasks) {
    const fs::path below = fs::path(host[t.id]) / t.name;
    expect_restored_equal(t.src, dest, below.string());
    const fs::path copy = dest / below / t.src.relative_path();
    EXPECT_EQ(files_below(t.src).size(), fs::is_directory(copy) ? files_below(copy).size() : 0u) << listing(dest);
  }
  ASSERT_TRUE(s.stop_service());

  // One after the other: no restore run began before the previous one ended.
  task_store.set_dir(s.sub("inst-new/" + std::string(kLostDevice) + "/"));
  ASSERT_EQ(0, task_store.open());
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const SourceTask& t : tasks) {
    std::vector<vantorel::taskstore::TaskLegacyRecord> rows(16);
    int count = static_cast<int>(rows.size());
    ASSERT_EQ(0, task_store.get_tasklegacies(static_cast<uint64_t>(t.id), rows.data(), &count, 0,
                                             0x7FFFFFFFFFFFFFFFull, vantorel::taskstore::TLC_ALL));
    size_t restores = 0;
    for (int i = 0; i < count; ++i) {
      if (rows[static_cast<size_t>(i)].tstate != kRestoreEndedState) continue;
      ++restores;
      runs.emplace_back(rows[static_cast<size_t>(i)].starttime, rows[static_cast<size_t>(i)].finishtime);
    }
    EXPECT_EQ(1u, restores) << t.name;
  }
  task_store.close();
  std::sort(runs.begin(), runs.end());
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_LE(runs[i - 1].second, runs[i].first) << "restore " << i;
}

}  // namespace
