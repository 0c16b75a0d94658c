// The installed service against the simulated control node (on the
// [CtrlSrv] port) and two simulated data nodes: a file task seeded in the
// catalogue, a backup and then a restore pushed as task commands, and every
// restored file compared with its source. In mixed mode the chunks go to
// the local block store first and the synchroniser copies them to the
// nodes, from where a restore without the block files fetches them. Each
// case runs in a network namespace of its own, so the fixed ports are free.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/ctrlnodeprocess.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::CtrlNodeProcess;
using testsupport::TempDir;
using vantorel::taskstore::task_store;

constexpr uint16_t kCtrlPort = 1286;
constexpr uint16_t kDataPorts[] = {41001, 41002};
constexpr uint64_t kServerTaskId = 77;
// Safety nets, never verdicts: a loaded machine or a sanitizer build is slow.
constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr int kStopLimitMs = 60000;

// Field numbers of a progress report.
constexpr uint32_t kProgTaskId = 1, kProgStatus = 3, kProgVersion = 4, kProgError = 6;
constexpr int32_t kBackupEnded = 1, kRestoreEnded = 21;
// The service's answer to a task command, and its "busy" result.
constexpr uint16_t kTaskCmdAnswer = 4 + 128;
constexpr int32_t kTaskCmdBusy = 1;

enum class Mode { kCloud, kMixed };

void write_bytes(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Small, empty, several-chunk and repetitive files in nested directories.
void make_tree(const fs::path& root, size_t big) {
  fs::create_directories(root / "a" / "b");
  write_bytes(root / "empty.bin", "");
  write_bytes(root / "small.txt", "hello, nodes\n");
  write_bytes(root / "a" / "random.bin", random_bytes(big, 1));
  write_bytes(root / "a" / "b" / "zeros.bin", std::string(3 * 1024 * 1024 + 17, '\0'));
  write_bytes(root / "a" / "b" / "odd.bin", random_bytes(65537, 2));
}

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root));
  }
  return out;
}

std::string listing(const fs::path& root) {
  std::string out;
  if (!fs::exists(root)) return "(missing)";
  for (const auto& e : fs::recursive_directory_iterator(root)) out += e.path().string() + "\n";
  return out;
}

// Seeds a manual file task with one selected path into the catalogue that
// the service will open; returns the local task id.
uint64_t seed_task(const std::string& data_dir, const std::string& src) {
  fs::create_directories(data_dir);
  task_store.set_dir(data_dir);
  if (task_store.open() != 0) return 0;
  vantorel::taskstore::TaskRecord t;
  t.servertaskid = kServerTaskId;
  t.ttype = 0;
  t.stype = 3;  // runs only when pushed
  t.taskname = "cloud";
  int count = 1;
  uint64_t id = 0;
  if (task_store.add_task(&t, &count) == 0 && count == 1) {
    std::string path = src;
    count = 1;
    if (task_store.add_taskfile(t.taskid, &path, &count) == 0) id = t.taskid;
  }
  task_store.close();
  return id;
}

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

// The whole scene: installation, data nodes, control node, service.
class CloudScene {
 public:
  explicit CloudScene(Mode mode) : mode_(mode) {
    fs::create_directories(dir_.sub("inst/profiles"));
    fs::copy_file(ZERVASRV_PATH, program());
    for (size_t i = 0; i < 2; ++i) {
      const std::string d = dir_.sub("node" + std::to_string(i));
      fs::create_directories(d);
      nodes_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{DATANODE_PATH, "--dir", d, "--port", std::to_string(kDataPorts[i]), "--port-file",
                                   d + ".ports"},
          dir_.path()));
      const std::string pf = d + ".ports";
      testsupport::wait_until([&] { return fs::exists(pf) && fs::file_size(pf) > 0; });
    }
    fs::create_directories(dir_.sub("ctrl"));
    ctrl_ = std::make_unique<CtrlNodeProcess>(
        dir_.sub("ctrl"), std::vector<std::string>{"--port", std::to_string(kCtrlPort), "--nodes",
                                                   "127.0.0.1:" + std::to_string(kDataPorts[0]) + ":n1,127.0.0.1:" +
                                                       std::to_string(kDataPorts[1]) + ":n2"});
    // The service logs in again at start with the stored login; the
    // account service gives it the session the control node accepts.
    fs::create_directories(dir_.sub("account"));
    std::ofstream(dir_.sub("account/state.json"))
        << "{\"mode\":\"normal\",\"users\":[{\"email\":\"cloud@x.y\",\"password\":\"pw-one\",\"user_id\":5,"
           "\"token\":\"token-one\"}]}";
    account_ = std::make_unique<ChildProcess>(std::vector<std::string>{ACCOUNTWEB_PATH, dir_.sub("account")},
                                              dir_.path());
    testsupport::wait_until([&] { return fs::exists(dir_.sub("account/listening")); });
    write_ini();
  }

  std::string program() const { return dir_.sub("inst/zervasrv"); }
  std::string data_dir() const { return dir_.sub("inst/data/"); }
  std::string sub(const std::string& name) const { return dir_.sub(name); }
  CtrlNodeProcess& ctrl() { return *ctrl_; }
  // Chunks the data nodes hold between them.
  size_t node_chunks() const {
    size_t n = 0;
    for (int i = 0; i < 2; ++i) {
      const fs::path d = dir_.sub("node" + std::to_string(i)) + "/chunks";
      if (fs::exists(d)) n += static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
    }
    return n;
  }
  bool node_has_chunk(const std::string& id) const {
    for (int i = 0; i < 2; ++i) {
      if (fs::exists(dir_.sub("node" + std::to_string(i)) + "/chunks/" + id)) return true;
    }
    return false;
  }
  std::string store_dir() const { return dir_.sub("store"); }
  bool nodes_started() const { return nodes_[0]->started() && nodes_[1]->started(); }

  void start_service() {
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{program()}, dir_.sub("inst"));
  }
  ChildProcess& service() { return *service_; }
  // Ends the service as a supervisor does; true when it ended in time.
  bool stop_service() {
    service_->signal(SIGTERM);
    return service_->wait(kStopLimitMs);
  }
  void kill_service() {
    service_->signal(SIGKILL);
    service_->wait(kStopLimitMs);
  }

  // Waits for the session to be ready: the node list was asked for.
  bool wait_session(size_t n = 1) { return ctrl_->wait_packages(2, n); }

  // Waits until a progress report of the task with that status arrives
  // after the first `skip` reports, for another version than `other_than`;
  // returns it (parsed false when none).
  testsupport::NodePackage wait_report(int32_t status, size_t skip, uint64_t other_than = 0) {
    testsupport::NodePackage found;
    testsupport::wait_until(
        [&] {
          const auto reports = ctrl_->packages(3);
          for (size_t i = skip; i < reports.size(); ++i) {
            const auto& r = reports[i];
            if (r.parsed && r.msg.u64(kProgTaskId) == kServerTaskId && r.msg.i32(kProgStatus) == status &&
                (other_than == 0 || r.msg.u64(kProgVersion) != other_than)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        kRunLimit);
    return found;
  }

 private:
  void write_ini() {
    std::ofstream ini(dir_.sub("inst/profiles/zerva.ini"));
    ini << "[General]\n"
        << "UserID=5\n"
        << "Password=746f6b656e2d6f6e65\n"  // "token-one"
        << "RegisterID=636C6F756440782E79\n"  // "cloud@x.y"
        // "pw-one" enciphered with the EncryptionKey below.
        << "PrivateKey=807DB45C4A6EF47B96B43BB994E66BC4\n"
        << "EncryptionKey=00112233445566778899aabbccddeeff\n"
        << "WorkMode=" << (mode_ == Mode::kMixed ? 1 : 0) << "\n"
        << "[LocalStorage]\n"
        << "DataPath=" << (mode_ == Mode::kMixed ? dir_.sub("store") : std::string()) << "\n"
        << "[CtrlSrv]\n"
        << "host=127.0.0.1\n"
        << "port=" << kCtrlPort << "\n";
  }

  Mode mode_;
  TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
  std::unique_ptr<CtrlNodeProcess> ctrl_;
  std::unique_ptr<ChildProcess> account_;
  std::unique_ptr<ChildProcess> service_;
};

// Rows of the upload queue, read beside the running service; -1 when the
// file cannot be read now.
int64_t queue_rows(const std::string& data_dir) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2((data_dir + "m").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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

// Every block row of the catalogue, read with the service stopped.
std::vector<vantorel::taskstore::BlockRecord> all_blocks(const std::string& data_dir) {
  std::vector<vantorel::taskstore::BlockRecord> out;
  task_store.set_dir(data_dir);
  if (task_store.open() != 0) return out;
  for (unsigned file = 0; file < 2; ++file) {
    for (unsigned table = 0; table < 89; ++table) {
      uint32_t after = 0;
      for (;;) {
        vantorel::taskstore::BlockRecord rows[10];
        int n = 10;
        const int64_t r = task_store.scan_blocks(file, table, rows, &n, after);
        out.insert(out.end(), rows, rows + std::max(n, 0));
        if (r < 0 || n < 10) break;
        after = static_cast<uint32_t>(r);
      }
    }
  }
  task_store.close();
  return out;
}

std::string hex_of(const uint8_t* id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

// Every file below src has an equal twin below the restore directory (the
// source's absolute path re-rooted in the task's directory there).
void expect_restored_equal(const fs::path& src, const fs::path& restore) {
  const fs::path twin = restore / "cloud" / src.relative_path();
  const auto files = files_below(src);
  ASSERT_FALSE(files.empty());
  for (const fs::path& rel : files) {
    ASSERT_TRUE(fs::is_regular_file(twin / rel)) << rel << " not restored; restore tree:\n" << listing(restore);
    EXPECT_TRUE(read_bytes(src / rel) == read_bytes(twin / rel)) << rel << " differs";
  }
}

// Pushes a backup and waits for its end; returns the version (0 on failure).
uint64_t backup(CloudScene& s, uint64_t other_than = 0) {
  const size_t before = s.ctrl().packages(3).size();
  EXPECT_EQ(s.ctrl().command("taskcmd cmd=0 taskid=" + std::to_string(kServerTaskId) + " tasktype=0").rfind("ok", 0),
            0u);
  const auto end = s.wait_report(kBackupEnded, before, other_than);
  EXPECT_TRUE(end.parsed) << "no end of backup reported\n" << s.service().output();
  if (!end.parsed) return 0;
  EXPECT_EQ(end.msg.i32(kProgError), 0);
  return end.msg.u64(kProgVersion);
}

// The end of the service's output, for a failure message.
std::string tail_of(const std::string& text) { return text.size() > 8000 ? text.substr(text.size() - 8000) : text; }

// Pushes a task command until the service accepts it: the end of a backup
// is reported before its task-database copy is sent, and until then the
// service answers a restore with "busy".
bool push_until_accepted(CloudScene& s, const std::string& command) {
  int32_t ret = -1;
  testsupport::wait_until(
      [&] {
        const size_t answers = s.ctrl().packages(kTaskCmdAnswer).size();
        if (s.ctrl().command(command).rfind("ok", 0) != 0) return false;
        if (!s.ctrl().wait_packages(kTaskCmdAnswer, answers + 1)) return false;
        const auto all = s.ctrl().packages(kTaskCmdAnswer);
        ret = all.back().msg.i32(1);
        if (ret == kTaskCmdBusy) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return ret != kTaskCmdBusy;
      },
      kRunLimit);
  EXPECT_EQ(ret, 0) << command;
  return ret == 0;
}

void restore(CloudScene& s, uint64_t version, const std::string& dest) {
  const size_t before = s.ctrl().packages(3).size();
  ASSERT_TRUE(push_until_accepted(s, "taskcmd cmd=1 taskid=" + std::to_string(kServerTaskId) + " tasktype=0 version=" +
                                         std::to_string(version) + " destdir=" + dest));
  const auto end = s.wait_report(kRestoreEnded, before, 0);
  ASSERT_TRUE(end.parsed) << "no end of restore reported\n" << tail_of(s.service().output());
  EXPECT_EQ(end.msg.i32(kProgError), 0) << tail_of(s.service().output());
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
    EXPECT_TRUE(testsupport::wait_until([&] { return queue_rows(s.data_dir()) == 0; }, kRunLimit))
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
  const auto blocks = all_blocks(s.data_dir());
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
TEST_P(CloudE2E, AKilledBackupIsFollowedByABackupThatRestoresEqual) {
  CloudScene s(GetParam());
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  const fs::path src = s.sub("src");
  make_tree(src, 96 * 1024 * 1024);
  ASSERT_NE(seed_task(s.data_dir(), src.string()), 0u);
  // A report every second, so one comes while the run reads the files.
  ASSERT_EQ(s.ctrl().command("progress -1 1").rfind("ok", 0), 0u);

  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  ASSERT_EQ(s.ctrl().command("taskcmd cmd=0 taskid=" + std::to_string(kServerTaskId) + " tasktype=0").rfind("ok", 0),
            0u);
  // In the middle: the run has reported that it backs up files.
  const auto running = s.wait_report(4, 0);
  ASSERT_TRUE(running.parsed) << s.service().output();
  s.kill_service();

  s.start_service();
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  const uint64_t version = backup(s, running.msg.u64(kProgVersion));
  ASSERT_NE(version, 0u);
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);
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
  const uint64_t v2 = backup(s, v1);
  ASSERT_NE(v2, 0u);
  const auto files2 = snapshot(src);
  restore(s, v2, s.sub("r2"));
  expect_restored_as(files2, src, s.sub("r2"));
  ASSERT_TRUE(s.stop_service());

  fs::remove_all(s.data_dir());
  ASSERT_TRUE(start_and_rebuild(s)) << rebuild_lines(s.service().output());
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  restore(s, v1, s.sub("rebuilt1"));
  expect_restored_as(files1, src, s.sub("rebuilt1"));
  restore(s, v2, s.sub("rebuilt2"));
  expect_restored_as(files2, src, s.sub("rebuilt2"));
  ASSERT_TRUE(s.stop_service());

  const std::string garbage(32 * 1024, '\x5a');
  std::ofstream(s.data_dir() + "t", std::ios::binary | std::ios::trunc) << garbage;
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
