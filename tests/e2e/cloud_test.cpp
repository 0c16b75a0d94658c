// The installed service against the simulated control node (on the
// [CtrlSrv] port) and two simulated data nodes: a file task seeded in the
// catalogue, a backup and then a restore pushed as task commands, and every
// restored file compared with its source. In mixed mode the chunks go to
// the local block store first and the synchroniser copies them to the
// nodes, from where a restore without the block files fetches them. Each
// case runs in a network namespace of its own, so the fixed ports are free.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/plat_errcodes.h"
#include "tests/e2e/nodescene.h"

namespace {

using namespace e2escene;

enum class Mode { kCloud, kMixed };

SceneConfig cloud_config(Mode mode) {
  SceneConfig c;
  c.work_mode = mode == Mode::kMixed ? 1 : 0;
  return c;
}

// The whole scene: installation, data nodes, control node, service.
class CloudScene : public NodeScene {
 public:
  explicit CloudScene(Mode mode) : NodeScene(cloud_config(mode)) {}
  // Chunks the data nodes hold between them.
  size_t node_chunks() const {
    size_t n = 0;
    for (size_t i = 0; i < node_count(); ++i) n += NodeScene::node_chunks(i);
    return n;
  }
  bool node_has_chunk(const std::string& id) const {
    for (size_t i = 0; i < node_count(); ++i) {
      if (NodeScene::node_has_chunk(i, id)) return true;
    }
    return false;
  }
};

std::vector<vantorel::taskstore::TaskLegacyRecord> versions_of(const std::string& data_dir, uint64_t taskid) {
  std::vector<vantorel::taskstore::TaskLegacyRecord> recs(64);
  task_store.set_dir(data_dir);
  if (task_store.open() != 0) return {};
  int count = static_cast<int>(recs.size());
  if (task_store.get_tasklegacies(taskid, recs.data(), &count, 0, 0x7FFFFFFFFFFFFFFFull,
                                  vantorel::taskstore::TLC_ALL) != 0) {
    count = 0;
  }
  task_store.close();
  recs.resize(static_cast<size_t>(count));
  return recs;
}

// Rows of the upload queue, read beside the running service; -1 when the
// file cannot be read now. The service holds the file's lock while it runs,
// so a copy of its bytes is read. A copy taken in the middle of a commit
// may read as an error or as the count that commit writes; the checks after
// the service stops decide.
int64_t queue_rows(const std::string& data_dir, const std::string& copy) {
  std::error_code ec;
  fs::copy_file(data_dir + "m", copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return -1;
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from wub0", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

class CloudE2E : public ::testing::TestWithParam<Mode> {};

TEST_P(CloudE2E, BackupThenRestoreThroughTheNodesGivesEqualFiles) {
  CloudScene s(GetParam());
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  make_tree(src, 5 * 1024 * 1024 + 3);
  const uint64_t taskid = seed_task(s.data_dir(), src.string());
  ASSERT_NE(taskid, 0u);

  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  const uint64_t version = backup(s);
  ASSERT_NE(version, 0u);
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);
  if (GetParam() == Mode::kMixed) {
    // The synchroniser empties the upload queue into the nodes.
    EXPECT_TRUE(testsupport::wait_until([&] { return queue_rows(s.data_dir(), s.sub("queue-copy")) == 0; }, kRunLimit))
        << tail_of(s.service().output());
  }
  EXPECT_GT(s.node_chunks(), 0u);
  ASSERT_TRUE(s.stop_service());

  // The catalogue agrees with the reports: one backup ended without error.
  const auto rows = versions_of(s.data_dir(), taskid);
  size_t ended_backups = 0;
  for (const auto& r : rows) {
    if (r.tstate == kBackupEnded) {
      ++ended_backups;
      EXPECT_EQ(r.errcode, 0);
    }
  }
  EXPECT_EQ(ended_backups, 1u);
  if (GetParam() != Mode::kMixed) return;

  // Every block is on a node and marked so; without the block files a
  // restore fetches the chunks from there.
  const auto blocks = all_blocks(s.data_dir(), false);
  ASSERT_FALSE(blocks.empty());
  for (const auto& b : blocks) {
    const std::string id = hex_of(b.blockhash);
    EXPECT_TRUE(s.node_has_chunk(id)) << id;
    EXPECT_NE(b.flag & 0x08, 0) << id;
  }
  for (const auto& e : fs::directory_iterator(s.store_dir())) fs::remove_all(e.path());
  s.start_service();
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  const std::string again = s.sub("restored-again");
  restore(s, version, again);
  expect_restored_equal(src, again);
  EXPECT_TRUE(s.stop_service());
}

// The run cut short by the kill is ended at the restart, so a backup pushed
// afterwards runs and restores what the tree holds.
// The killed run stays listed under its name, failed: by that name it is
// refused, and nothing of the next version is written for it.
TEST_P(CloudE2E, AKilledBackupIsRefusedByItsNameAndTheNextBackupRestoresEqual) {
  CloudScene s(GetParam());
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  make_tree(src, 96 * 1024 * 1024);
  const uint64_t task = seed_task(s.data_dir(), src.string());
  ASSERT_NE(task, 0u);
  // A report every second, so one comes while the run reads the files.
  ASSERT_EQ(s.ctrl().command("progress -1 1").rfind("ok", 0), 0u);

  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  ASSERT_EQ(s.ctrl().command("taskcmd cmd=0 taskid=" + std::to_string(kServerTaskId) + " tasktype=0").rfind("ok", 0),
            0u);
  // In the middle: the run has reported that it backs up files.
  const auto running = s.wait_report(4, {});
  ASSERT_TRUE(running.parsed) << s.service().output();
  s.kill_service();

  s.start_service();
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  const uint64_t version = backup(s);
  ASSERT_NE(version, 0u);
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);

  const uint64_t killed = running.msg.u64(kProgVersion);
  const std::string tid = std::to_string(task);
  Answer info(s.console("/task/get_info?taskId=" + tid + "&taskType=0"));
  int64_t listed_code = -1;
  for (size_t i = 0; i < info.data()["backupList"].size(); ++i) {
    const auto& v = info.data()["backupList"].at(i);
    if (static_cast<uint64_t>(json_value_to_int64(v["backupDate"])) == killed) {
      listed_code = json_value_to_int64(v["errCode"]);
    }
  }
  EXPECT_EQ(listed_code, plat::err::kRunStopped) << info.text;
  Answer list(s.console("/task/get_restore_list?taskId=" + tid + "&taskType=0&date=" + std::to_string(killed)));
  EXPECT_NE(list.text.find("\\u5931\\u8d25"), std::string::npos) << list.text;  // "failed"
  EXPECT_EQ(list.data()["list"].size(), 0u) << list.text;
  const std::string refused_dest = s.sub("refused");
  Answer refused(ask_until_not_busy(
      [&] {
        return s.console("/task/restore", "taskId=" + tid + "&taskType=0&backupTime=" + std::to_string(killed) +
                                              "&restorePath=" + refused_dest + "&restoreFiles=" + src.string());
      },
      kRunLimit));
  EXPECT_EQ(refused.code(), plat::err::kCrtBadArgument) << refused.text;
  EXPECT_FALSE(fs::exists(refused_dest)) << listing(refused_dest);
  EXPECT_TRUE(s.stop_service());
}

// The files below root with their contents, by path relative to root.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const fs::path& rel : files_below(root)) out[rel] = read_bytes(root / rel);
  return out;
}

// The restore directory holds exactly the snapshot's files of src, byte for byte.
void expect_restored_as(const std::map<fs::path, std::string>& files, const fs::path& src, const fs::path& restore) {
  const fs::path twin = restore / "cloud" / src.relative_path();
  ASSERT_EQ(files_below(twin).size(), files.size()) << listing(restore);
  for (const auto& f : files) {
    ASSERT_TRUE(fs::is_regular_file(twin / f.first)) << f.first << " not restored:\n" << listing(restore);
    EXPECT_TRUE(read_bytes(twin / f.first) == f.second) << f.first << " differs";
  }
}

// Adds an ended restore of `version` named an hour ahead of the clock, as a
// restore leaves it that ran while the clock was ahead (set back since).
// Every row the task gets later is named after it, so each backup asked for
// afterwards is named by a second after its own start.
bool add_restore_named_ahead(const std::string& data_dir, uint64_t taskid, uint64_t version, const std::string& dest) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const uint64_t ahead = static_cast<uint64_t>(now.count()) + 3600;
  vantorel::taskstore::TaskLegacyRecord row;
  row.taskid = taskid;
  row.tstate = kRestoreEnded;
  row.priority = 255;
  row.scheduletime = row.starttime = row.finishtime = ahead;
  vantorel::taskstore::RestoreRecord detail;
  detail.taskid = taskid;
  detail.restoretime = ahead;
  detail.backuptime = version;
  detail.restorepath = dest;
  task_store.set_dir(data_dir);
  if (task_store.open() != 0) return false;
  const bool added = task_store.add_tasklegacy(taskid, &row, 1) == 0 && task_store.add_restore_detail(detail) == 0;
  task_store.close();
  return added;
}

// Ends reported of the restores among `runs`, repeats included.
size_t restore_ends_of(NodeScene& s, const std::set<ReportedRun>& runs) {
  size_t n = 0;
  for (const auto& r : s.ctrl().packages(3)) {
    if (r.parsed && r.msg.i32(kProgStatus) == kRestoreEnded && runs.count(reported_run(r.msg)) != 0) ++n;
  }
  return n;
}

// A version's listed time is its name, which need not be its start: the
// rows of restores take the seconds after the clock, so a backup asked for
// after them is named after its own start. Each version restored by its
// listed time (by the console and by the control node) gives what it
// saved, and its files are in place once the end of that restore is
// reported, while earlier restores report their ends again.
TEST_P(CloudE2E, EveryVersionRestoredByItsListedTimeGivesWhatItSaved) {
  CloudScene s(GetParam());
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  make_tree(src, 100 * 1024 + 3);
  const uint64_t taskid = seed_task(s.data_dir(), src.string());
  ASSERT_NE(taskid, 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();

  std::vector<uint64_t> versions;
  std::vector<std::map<fs::path, std::string>> saved;
  versions.push_back(backup(s));
  saved.push_back(snapshot(src));
  for (int i = 0; i < 6; ++i) restore(s, versions[0], s.sub("burst" + std::to_string(i)));
  // A burst pushes the next name past the clock only while its restores
  // are quicker than a second each; the restore named ahead always does.
  ASSERT_TRUE(s.stop_service());
  ASSERT_TRUE(add_restore_named_ahead(s.data_dir(), taskid, versions[0], s.sub("ahead")));
  s.start_service();
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  write_bytes(src / "small.txt", "second version\n");
  versions.push_back(backup(s));
  saved.push_back(snapshot(src));
  write_bytes(src / "small.txt", "third version\n");
  write_bytes(src / "a" / "third.bin", random_bytes(5000, 9));
  versions.push_back(backup(s));
  saved.push_back(snapshot(src));

  Answer info(s.console("/task/get_info?taskId=" + std::to_string(taskid) + "&taskType=0"));
  ASSERT_EQ(0, info.code()) << info.text;
  std::vector<uint64_t> listed;
  for (size_t i = 0; i < info.data()["backupList"].size(); ++i) {
    listed.push_back(static_cast<uint64_t>(json_value_to_int64(info.data()["backupList"].at(i)["backupDate"])));
  }
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(versions, listed) << "the console lists the versions the control node was told of: " << info.text;

  // The control node answers every report as if its version still ran and
  // asks for the next one in a second: each restore that ended reports its
  // end again and again while the next ones run.
  ASSERT_EQ(s.ctrl().command("progress 23 1").rfind("ok", 0), 0u);
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE("version " + std::to_string(i + 1));
    const std::string dest = s.sub("by-name" + std::to_string(i));
    if (i != 1) {
      restore(s, listed[i], dest);
      expect_restored_as(saved[i], src, dest);
      continue;
    }
    // The nodes hold this restore's chunks until an earlier restore has
    // reported its end after this one was asked for.
    for (size_t n = 0; n < s.node_count(); ++n) ASSERT_EQ("ok", s.node_command(n, "hold on"));
    const auto known = s.reported_runs();
    const size_t earlier_ends = restore_ends_of(s, known);
    const std::string form = "taskId=" + std::to_string(taskid) + "&taskType=0&backupTime=" +
                             std::to_string(listed[i]) + "&restorePath=" + dest + "&restoreFiles=" + src.string();
    const std::string answer = ask_until_not_busy([&] { return s.console("/task/restore", form); }, kRunLimit);
    ASSERT_EQ(0, Answer(answer).code()) << answer;
    ASSERT_TRUE(testsupport::wait_until([&] { return restore_ends_of(s, known) > earlier_ends; }, kRunLimit))
        << "no earlier restore reported its end again";
    // From the local store a mixed-mode restore needs no node.
    if (GetParam() == Mode::kCloud) {
      EXPECT_FALSE(s.find_report(kRestoreEnded, known, listed[i]).parsed) << "an end reported while chunks are held";
    }
    for (size_t n = 0; n < s.node_count(); ++n) ASSERT_EQ("ok", s.node_command(n, "hold off"));
    const auto end = s.wait_report(kRestoreEnded, known, listed[i]);
    ASSERT_TRUE(end.parsed) << tail_of(s.service().output());
    EXPECT_EQ(0, end.msg.i32(kProgError));
    expect_restored_as(saved[i], src, dest);
  }
  ASSERT_TRUE(s.stop_service());

  // The case this test is about was made: a listed name after its version's start.
  size_t named_after_start = 0;
  for (const auto& r : versions_of(s.data_dir(), taskid)) {
    const bool is_listed = std::find(listed.begin(), listed.end(), r.scheduletime) != listed.end();
    if (r.tstate == kBackupEnded && is_listed && r.scheduletime > r.starttime) ++named_after_start;
  }
  ASSERT_GE(named_after_start, 1u) << "no listed version is named after its start: the case was not made";
}

// The lines of the service's output about the rebuild and its errors, for a failure message.
std::string rebuild_lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(start, end - start);
    for (const char* needle : {"rebuil", "TASKDB", "got file", "[ERROR]", "[WARN]", "smallfile"}) {
      if (l.find(needle) != std::string::npos) {
        out += l.substr(0, 300) + "\n";
        break;
      }
    }
    start = end + 1;
  }
  return tail_of(out);
}

// Starts the service and waits until it has rebuilt its catalogue from the nodes.
bool start_and_rebuild(CloudScene& s) {
  s.start_service();
  return testsupport::wait_until(
      [&] { return s.service().output().find("taskdb rebuilt!!!") != std::string::npos; }, kRunLimit);
}

// A catalogue removed, and later one whose task database is garbage, is
// rebuilt from the nodes' copy and index objects: every version restores as
// it was backed up, and the old catalogue is kept aside.
TEST(CloudRebuildE2E, ALostOrDamagedCatalogueIsRebuiltAndEveryVersionRestoresEqual) {
  CloudScene s(Mode::kCloud);
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  make_tree(src, 2 * 1024 * 1024 + 5);
  ASSERT_NE(seed_task(s.data_dir(), src.string()), 0u);

  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  const uint64_t v1 = backup(s);
  ASSERT_NE(v1, 0u);
  const auto files1 = snapshot(src);
  // The restore waits for the end of the run, the upload of the copy.
  restore(s, v1, s.sub("r1"));
  // A file changed and files added, each in a directory that changes with
  // it; a/b stays as it was.
  write_bytes(src / "small.txt", "changed after the first version\n");
  write_bytes(src / "top-new.txt", "new in the second version\n");
  write_bytes(src / "a" / "new.bin", random_bytes(70000, 3));
  const uint64_t v2 = backup(s);
  ASSERT_NE(v2, 0u);
  const auto files2 = snapshot(src);
  restore(s, v2, s.sub("r2"));
  expect_restored_as(files2, src, s.sub("r2"));
  EXPECT_EQ("", error_lines(s.service().output())) << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());

  fs::remove_all(s.data_dir());
  s.catalogue_lost();
  ASSERT_TRUE(start_and_rebuild(s)) << rebuild_lines(s.service().output());
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  restore(s, v1, s.sub("rebuilt1"));
  expect_restored_as(files1, src, s.sub("rebuilt1"));
  restore(s, v2, s.sub("rebuilt2"));
  expect_restored_as(files2, src, s.sub("rebuilt2"));
  // A lost catalogue is rebuilt as a matter of course: nothing there for an
  // administrator to look at (a damaged one, below, is).
  EXPECT_EQ("", error_lines(s.service().output())) << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());

  const std::string garbage(32 * 1024, '\x5a');
  std::ofstream(s.data_dir() + "t", std::ios::binary | std::ios::trunc) << garbage;
  s.catalogue_lost();
  ASSERT_TRUE(start_and_rebuild(s)) << rebuild_lines(s.service().output());
  ASSERT_TRUE(s.wait_session(3)) << s.service().output();
  restore(s, v2, s.sub("rebuilt3"));
  expect_restored_as(files2, src, s.sub("rebuilt3"));
  ASSERT_TRUE(s.stop_service());
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(s.sub("inst"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("data_obsolete_", 0) != 0) continue;
    ++aside;
    if (fs::exists(e.path() / "t") && read_bytes(e.path() / "t") == garbage) aside += 10;
  }
  EXPECT_EQ(aside, 12u) << "both old catalogues kept aside, the damaged one as it was";
}

INSTANTIATE_TEST_SUITE_P(Modes, CloudE2E, ::testing::Values(Mode::kCloud, Mode::kMixed),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::kCloud ? std::string("Cloud") : std::string("Mixed");
                         });

}  // namespace
