// Tasks whose selections overlap, through the installed service and the
// simulated nodes: task A over a directory, task B over one file of it
// (whose stand-in parent has A's root's key), task C over a directory below
// it, each backed up between A's runs, with a run of A that changed nothing
// and one whose only change is a same-size rewrite to bytes already stored.
// Every version of every task, restored by the name the console lists for
// it, gives exactly what its task held when the backup was asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/nodescene.h"

namespace {

using namespace e2escene;

enum class Mode { kCloud, kMixed };

struct Task {
  uint64_t server = 0;
  uint64_t local = 0;
  std::string name;
  fs::path selected;
};

// The files a restore of this task gives, by path below the task's
// directory in the target: the selected path re-rooted there.
using Tree = std::map<fs::path, std::string>;

Tree held(const Task& t) {
  Tree out;
  const fs::path base = t.selected.relative_path();
  if (fs::is_regular_file(t.selected)) {
    out[base] = read_bytes(t.selected);
    return out;
  }
  for (const fs::path& rel : files_below(t.selected)) out[base / rel] = read_bytes(t.selected / rel);
  return out;
}

Tree restored(const fs::path& dest, const Task& t) {
  Tree out;
  const fs::path root = dest / t.name;
  for (const fs::path& rel : files_below(root)) out[rel] = read_bytes(root / rel);
  return out;
}

uint64_t add_task(const std::string& data_dir, uint64_t server, const std::string& name, const std::string& path) {
  fs::create_directories(data_dir);
  task_store.set_dir(data_dir);
  if (task_store.open() != 0) return 0;
  vantorel::taskstore::TaskRecord t;
  t.servertaskid = server;
  t.stype = 3;  // runs only when pushed
  t.taskname = name;
  int count = 1;
  uint64_t id = 0;
  if (task_store.add_task(&t, &count) == 0 && count == 1) {
    std::string p = path;
    count = 1;
    if (task_store.add_taskfile(t.taskid, &p, &count) == 0) id = t.taskid;
  }
  task_store.close();
  return id;
}

// The first report of that status for the task after the first `skip`
// reports, of a version not in `known` (an end is reported again until the
// node answers it).
testsupport::NodePackage wait_end(NodeScene& s, const Task& t, int32_t status, size_t skip,
                                  const std::vector<uint64_t>& known = {}) {
  testsupport::NodePackage found;
  testsupport::wait_until(
      [&] {
        const auto reports = s.ctrl().packages(3);
        for (size_t i = skip; i < reports.size(); ++i) {
          const auto& r = reports[i];
          if (r.parsed && r.msg.u64(kProgTaskId) == t.server && r.msg.i32(kProgStatus) == status &&
              std::find(known.begin(), known.end(), r.msg.u64(kProgVersion)) == known.end()) {
            found = r;
            return true;
          }
        }
        return false;
      },
      kRunLimit);
  return found;
}

uint64_t backup_of(NodeScene& s, const Task& t, const std::vector<uint64_t>& known) {
  const size_t before = s.ctrl().packages(3).size();
  if (!push_until_accepted(s, "taskcmd cmd=0 taskid=" + std::to_string(t.server) + " tasktype=0")) return 0;
  const auto end = wait_end(s, t, kBackupEnded, before, known);
  EXPECT_TRUE(end.parsed) << t.name << ": no end of backup reported\n" << tail_of(s.service().output());
  if (!end.parsed) return 0;
  EXPECT_EQ(end.msg.i32(kProgError), 0) << t.name;
  return end.msg.u64(kProgVersion);
}

// ended: the restores of the task reported ended so far, this one added.
void restore_of(NodeScene& s, const Task& t, uint64_t version, const std::string& dest, std::vector<uint64_t>* ended) {
  const size_t before = s.ctrl().packages(3).size();
  ASSERT_TRUE(push_until_accepted(s, "taskcmd cmd=1 taskid=" + std::to_string(t.server) + " tasktype=0 version=" +
                                         std::to_string(version) + " destdir=" + dest));
  const auto end = wait_end(s, t, kRestoreEnded, before, *ended);
  if (end.parsed) ended->push_back(end.msg.u64(kProgVersion));
  ASSERT_TRUE(end.parsed) << t.name << ": no end of restore reported\n" << tail_of(s.service().output());
  EXPECT_EQ(end.msg.i32(kProgError), 0) << tail_of(s.service().output());
}

std::vector<uint64_t> listed_versions(NodeScene& s, const Task& t) {
  Answer info(s.console("/task/get_info?taskId=" + std::to_string(t.local) + "&taskType=0"));
  EXPECT_EQ(0, info.code()) << info.text;
  std::vector<uint64_t> out;
  for (size_t i = 0; i < info.data()["backupList"].size(); ++i) {
    out.push_back(static_cast<uint64_t>(json_value_to_int64(info.data()["backupList"].at(i)["backupDate"])));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SharedPathsE2E : public ::testing::TestWithParam<Mode> {};

TEST_P(SharedPathsE2E, EveryVersionOfEveryTaskRestoresWhatItsTaskHeld) {
  SceneConfig config;
  config.work_mode = GetParam() == Mode::kMixed ? 1 : 0;
  NodeScene s(config);
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  fs::create_directories(src / "sub");
  write_bytes(src / "a.txt", "a-one\n");
  write_bytes(src / "b.txt", "b-one\n");
  write_bytes(src / "d.txt", "c-NEW");
  write_bytes(src / "sub" / "c.txt", "c-old");
  Task a{kServerTaskId, 0, "taskA", src};
  Task b{kServerTaskId + 1, 0, "taskB", src / "a.txt"};
  Task c{kServerTaskId + 2, 0, "taskC", src / "sub"};
  for (Task* t : {&a, &b, &c}) {
    t->local = add_task(s.data_dir(), t->server, t->name, t->selected.string());
    ASSERT_NE(t->local, 0u) << t->name;
  }
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();

  std::map<std::string, std::vector<std::pair<uint64_t, Tree>>> made;
  auto run = [&](const Task& t) {
    const Tree now = held(t);
    std::vector<uint64_t> known;
    for (const auto& v : made[t.name]) known.push_back(v.first);
    const uint64_t v = backup_of(s, t, known);
    ASSERT_NE(v, 0u) << t.name;
    made[t.name].emplace_back(v, now);
  };
  run(a);
  run(b);
  run(a);  // nothing changed since its first version
  // Same size, bytes the catalogue already stores (d.txt's).
  write_bytes(src / "sub" / "c.txt", "c-NEW");
  run(c);
  run(a);
  write_bytes(src / "a.txt", "a-two\n");
  run(b);
  run(a);

  for (const Task* t : {&a, &b, &c}) {
    SCOPED_TRACE(t->name);
    const auto& versions = made[t->name];
    std::vector<uint64_t> reported;
    for (const auto& v : versions) reported.push_back(v.first);
    std::sort(reported.begin(), reported.end());
    ASSERT_EQ(reported, listed_versions(s, *t)) << "each backup is a version of its own task";
    std::vector<uint64_t> ended;
    for (size_t i = 0; i < versions.size(); ++i) {
      SCOPED_TRACE("version " + std::to_string(i + 1));
      const std::string dest = s.sub(t->name + "-" + std::to_string(i));
      restore_of(s, *t, versions[i].first, dest, &ended);
      EXPECT_EQ(restored(dest, *t), versions[i].second) << listing(dest);
    }
  }
  EXPECT_TRUE(s.stop_service());
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedPathsE2E, ::testing::Values(Mode::kCloud, Mode::kMixed),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::kCloud ? std::string("Cloud") : std::string("Mixed");
                         });

}  // namespace
