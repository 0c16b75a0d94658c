// Versions kept through a deletion round, a rebuild and a migration: the
// service backs up three versions to the simulated data nodes (the second
// changes a file in place in a directory whose entries stay the same), a
// retention round deletes the oldest, the catalogue directory is removed and
// rebuilt from the nodes, and every kept version restores equal to its
// source, whole; then another device migrates the newest one. None of these
// healthy paths logs an ERROR line.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/nodescene.h"

namespace {

using namespace e2escene;

const char* const kDevice = "REBUILD-E2E-A";
const char* const kOtherDevice = "REBUILD-E2E-B";
const char* const kKey = "RebuildDevKey-01";
const char* const kOtherKey = "OtherDevKey-0002";

// Relative path -> size and hash of every file's bytes, "<dir>" for every directory: two
// trees are equal as diff -r sees them when their maps are.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
      continue;
    }
    const std::string bytes = read_bytes(e.path());
    out[rel] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
  }
  return out;
}

// Names of the entries that differ, for a failure message.
std::string differences(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& kv : want) {
    const auto it = got.find(kv.first);
    if (it == got.end()) out += "missing " + kv.first + "\n";
    else if (it->second != kv.second) out += "differs " + kv.first + "\n";
  }
  for (const auto& kv : got) {
    if (want.count(kv.first) == 0) out += "extra " + kv.first + "\n";
  }
  return out;
}

// A restore reads a version's tree as of its finish time: the next run
// starts in a later second, as runs of a schedule do.
void next_second() {
  const auto ended = std::chrono::system_clock::now();
  testsupport::wait_until([&] { return std::chrono::system_clock::now() - ended > std::chrono::milliseconds(1100); });
}

bool output_has(NodeScene& s, const std::string& needle) {
  return s.service().output().find(needle) != std::string::npos;
}

void set_retention(const std::string& data_dir, uint64_t taskid, const std::string& rule) {
  task_store.set_dir(data_dir);
  ASSERT_EQ(0, task_store.open());
  vantorel::taskstore::TaskRecord t;
  t.taskid = taskid;
  ASSERT_EQ(0, task_store.get_task(t));
  t.backuplimit = rule;
  ASSERT_EQ(0, task_store.update_task(t));
  task_store.close();
}

std::vector<uint64_t> listed_versions(const std::string& data_dir, uint64_t taskid) {
  std::vector<uint64_t> out;
  task_store.set_dir(data_dir);
  if (task_store.open() != 0) return out;
  vantorel::taskstore::TaskLegacyRecord rows[16];
  int n = 16;
  if (task_store.get_tasklegacies(taskid, rows, &n, 0, 0x7FFFFFFFFFFFFFFFull, vantorel::taskstore::TLC_BACKUP_ENDED) ==
      0) {
    for (int i = 0; i < n; ++i) out.push_back(rows[i].scheduletime);
  }
  task_store.close();
  return out;
}

TEST(RebuildE2E, KeptVersionsRestoreWholeAfterADeletionRoundARebuildAndAMigration) {
  SceneConfig config;
  config.device_id = kDevice;
  config.key_hex = key_hex(kKey);
  NodeScene s(config);
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  make_tree(src, 1024 * 1024 + 5);
  const uint64_t taskid = seed_task(s.data_dir(), src.string());
  ASSERT_NE(taskid, 0u);

  // Three versions.
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  std::vector<uint64_t> versions;
  std::vector<std::map<std::string, std::string>> trees;
  versions.push_back(backup(s));
  trees.push_back(tree_of(src));
  // Changed in place: a/b keeps its entries (and its times).
  const auto dir_time = fs::last_write_time(src / "a" / "b");
  {
    std::fstream f(src / "a" / "b" / "odd.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.write("in place", 8);
  }
  ASSERT_EQ(dir_time, fs::last_write_time(src / "a" / "b"));
  next_second();
  versions.push_back(backup(s));
  trees.push_back(tree_of(src));
  write_bytes(src / "third.txt", "only in the third version\n");
  next_second();
  versions.push_back(backup(s));
  trees.push_back(tree_of(src));
  for (uint64_t v : versions) ASSERT_NE(v, 0u);
  const std::string copy_before = node_copy(s, kDevice);
  ASSERT_FALSE(copy_before.empty());
  EXPECT_EQ("", error_lines(s.service().output())) << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());

  // A retention rule that keeps two: the round of the next start deletes the
  // oldest and sends the task-database copy again.
  set_retention(s.data_dir(), taskid, "2|0");
  ASSERT_FALSE(HasFatalFailure());
  s.start_service();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return output_has(s, "outdated task database copy sent") && node_copy(s, kDevice) != copy_before; },
      kRunLimit))
      << tail_of(s.service().output());
  EXPECT_EQ("", error_lines(s.service().output())) << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());
  ASSERT_EQ((std::vector<uint64_t>{versions[2], versions[1]}), listed_versions(s.data_dir(), taskid));

  // The catalogue is gone (the old copy of the round stays beside it and
  // must never come back): the start rebuilds it from the nodes.
  fs::remove_all(s.data_dir());
  s.start_service();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return output_has(s, "taskdb rebuilt!!!") || output_has(s, "catalogue rebuild of device"); }, kRunLimit))
      << tail_of(s.service().output());
  ASSERT_TRUE(output_has(s, "taskdb rebuilt!!!")) << tail_of(s.service().output());
  // After a rebuild the session comes back once the rebuilt catalogue is open: on a
  // loaded machine that takes longer than the default wait.
  ASSERT_TRUE(s.wait_session(3, kRunLimit)) << tail_of(s.service().output());
  for (size_t i = 1; i < versions.size(); ++i) {
    SCOPED_TRACE("version " + std::to_string(i + 1));
    const fs::path dest = s.sub("restored" + std::to_string(i));
    restore(s, versions[i], dest.string());
    const auto got = tree_of(dest / "cloud" / src.relative_path());
    EXPECT_EQ(trees[i], got) << differences(trees[i], got);
  }
  EXPECT_EQ("", error_lines(s.service().output())) << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());
  EXPECT_EQ((std::vector<uint64_t>{versions[2], versions[1]}), listed_versions(s.data_dir(), taskid));

  // Another device migrates the newest kept version.
  s.use_install("inst-new", kOtherDevice, key_hex(kOtherKey));
  s.start_service();
  ASSERT_TRUE(s.wait_console()) << s.start_failure();
  ASSERT_TRUE(testsupport::wait_until([&] { return Answer(s.console("/sysinfo/get")).ok; }, kRunLimit))
      << s.start_failure();
  Answer loaded(s.console("/legacy/load", std::string("deviceID=") + kDevice + "&key=" + kKey));
  ASSERT_EQ(0, loaded.code()) << loaded.text;
  std::string host;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        Answer a(s.console("/task/get_migrate_list"));
        if (!a.ok || a.code() != 0 || a.data()["list"].size() != 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        }
        const char* h = a.data()["list"].at(0)["host"].text();
        host = h != nullptr ? h : "";
        return true;
      },
      kRunLimit))
      << tail_of(s.service().output());
  const fs::path migrated = s.sub("migrated");
  Answer started(s.console("/task/migrate", "destPath=" + migrated.string() + "&taskList=" + std::to_string(taskid)));
  ASSERT_EQ(0, started.code()) << started.text;
  std::string progress;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        progress = s.console("/task/migrate/get_progress");
        Answer a(progress);
        if (a.ok && a.code() == 0 && a.data()["list"].size() == 1 &&
            json_value_to_int64(a.data()["list"].at(0)["taskState"]) == kRestoreEnded) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kRunLimit))
      << progress << "\n" << tail_of(s.service().output());
  EXPECT_EQ(0, json_value_to_int64(Answer(progress).data()["list"].at(0)["errCode"])) << progress;
  const auto got = tree_of(migrated / host / "cloud" / src.relative_path());
  EXPECT_EQ(trees[2], got) << differences(trees[2], got) << tail_of(s.service().output());
  EXPECT_EQ("", error_lines(s.service().output())) << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());
}

}  // namespace
