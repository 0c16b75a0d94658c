// The scene the end-to-end cases against the data nodes share: installations
// of the service, the simulated data nodes, control node and account web
// service, and the helpers that push backups and restores through the
// control node, drive the console and compare restored trees with their
// sources. Every installation belongs to the same user (the stored login);
// each may name its device. Each case runs in a network namespace of its
// own, so the fixed ports are free.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "lib/common/ciphertable.h"
#include "lib/common/jsonreader.h"
#include "lib/common/jsonvalue.h"
#include "tests/support/boundedwait.h"
#include "tests/support/peercontrol.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecurl.h"
#include "tests/support/ctrlnodeprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/tempdir.h"

namespace e2escene {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::CtrlNodeProcess;
using testsupport::TempDir;
using vantorel::taskstore::task_store;

constexpr uint16_t kCtrlPort = 1286;
constexpr uint16_t kFirstDataPort = 41001;
constexpr uint16_t kConsolePort = 40000;
constexpr uint64_t kServerTaskId = 77;
// Safety nets, never verdicts: a loaded machine or a sanitizer build is slow.
constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr int kStopLimitMs = 60000;
// The data key of an installation unless it is given another one.
constexpr const char* kDefaultKeyHex = "00112233445566778899aabbccddeeff";

// Field numbers of a progress report.
constexpr uint32_t kProgTaskId = 1, kProgStatus = 3, kProgVersion = 4, kProgError = 6, kProgRestored = 14;
constexpr int32_t kBackupEnded = 1, kRestoreEnded = 21;
// What a progress report is about: the version it names and, for a
// restore, the version restored (0 for a backup).
using ReportedRun = std::pair<uint64_t, uint64_t>;
inline ReportedRun reported_run(const peers::ProtoMessage& m) { return {m.u64(kProgVersion), m.u64(kProgRestored)}; }
// The service's answer to a task command, and its "busy" result.
constexpr uint16_t kTaskCmdAnswer = 4 + 128;
constexpr int32_t kTaskCmdBusy = 1;

// ---------------------------------------------------------------- files

using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::write_bytes;

// Small, empty, several-chunk and repetitive files in nested directories.
inline void make_tree(const fs::path& root, size_t big) {
  fs::create_directories(root / "a" / "b");
  write_bytes(root / "empty.bin", "");
  write_bytes(root / "small.txt", "hello, nodes\n");
  write_bytes(root / "a" / "random.bin", random_bytes(big, 1));
  write_bytes(root / "a" / "b" / "zeros.bin", std::string(3 * 1024 * 1024 + 17, '\0'));
  write_bytes(root / "a" / "b" / "odd.bin", random_bytes(65537, 2));
}

inline std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root));
  }
  return out;
}

inline std::string listing(const fs::path& root) {
  std::string out;
  if (!fs::exists(root)) return "(missing)";
  for (const auto& e : fs::recursive_directory_iterator(root)) out += e.path().string() + "\n";
  return out;
}

// The end of the service's output without its DEBUG and TRACE lines (an
// idle scheduler's rounds would fill it), for a failure message.
inline std::string tail_of(const std::string& text) {
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    if (line.rfind("[DEBUG]", 0) != 0 && line.rfind("[TRACE]", 0) != 0) kept += line;
    at = end;
  }
  return kept.size() > 12000 ? kept.substr(kept.size() - 12000) : kept;
}

// The service's ERROR and FATAL lines: on a healthy path there are none,
// since an ERROR line is what an administrator must look at.
inline std::string error_lines(const std::string& text) {
  std::string found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 7, "[ERROR]") == 0 || text.compare(at, 7, "[FATAL]") == 0) found += text.substr(at, end - at);
    at = end;
  }
  return found;
}

inline std::string hex_of(const uint8_t* id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

// A typed data key as the settings keep it: its bytes in lower-case hex.
inline std::string key_hex(const std::string& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every file below src has an equal twin below the restore directory (the
// source's absolute path re-rooted in the task's directory there).
inline void expect_restored_equal(const fs::path& src, const fs::path& restore, const std::string& task = "cloud") {
  const fs::path twin = restore / task / src.relative_path();
  const auto files = files_below(src);
  ASSERT_FALSE(files.empty());
  for (const fs::path& rel : files) {
    ASSERT_TRUE(fs::is_regular_file(twin / rel)) << rel << " not restored; restore tree:\n" << listing(restore);
    EXPECT_TRUE(read_bytes(src / rel) == read_bytes(twin / rel)) << rel << " differs";
  }
}

// ---------------------------------------------------------------- catalogue

// Seeds a manual file task with one selected path into the catalogue that
// the service will open; returns the local task id.
inline uint64_t seed_task(const std::string& data_dir, const std::string& src) {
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

// Every block row of the catalogue, read with the service stopped; with
// `placement` each row is read again for the placement a scan leaves out.
inline std::vector<vantorel::taskstore::BlockRecord> all_blocks(const std::string& data_dir, bool placement) {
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
  if (placement) {
    for (auto& b : out) task_store.get_block(b);
  }
  task_store.close();
  return out;
}

// ---------------------------------------------------------------- console

// A parsed console answer; the buffer outlives the tree that points into it.
struct Answer {
  explicit Answer(const std::string& body) : text(body), buf(body) {
    char* cursor = buf.empty() ? nullptr : &buf[0];
    ok = cursor != nullptr && json_parse(&root, &cursor, static_cast<int32_t>(buf.size()));
  }
  int64_t code() const { return ok ? json_value_to_int64(root["code"]) : -1; }
  const JsonValue& data() const { return root["data"]; }

  std::string text;
  std::string buf;
  JsonValue root;
  bool ok = false;
};

// A console command asked again while the service answers it "busy": the
// end of a backup is reported before the copy of its task database is on
// its way, and until then a restore is refused as busy. The last answer.
template <typename Ask>
std::string ask_until_not_busy(Ask ask, std::chrono::seconds limit) {
  std::string answer;
  testsupport::wait_until(
      [&] {
        answer = ask();
        if (Answer(answer).code() != plat::err::kCrtBusy) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      limit);
  return answer;
}

// ---------------------------------------------------------------- scene

struct SceneConfig {
  size_t nodes = 2;
  // The nodes are named n<first_name>, n<first_name + 1>, ...
  size_t first_name = 1;
  // 1: chunks go to the local block store first.
  int work_mode = 0;
  // Sections appended to every installation's settings.
  std::string ini_extra;
  // Empty: the service makes its device id at its first start.
  std::string device_id;
  // The first installation's data key, as 32 hexadecimal digits.
  std::string key_hex = kDefaultKeyHex;
};

class NodeScene {
 public:
  explicit NodeScene(SceneConfig config = SceneConfig()) : config_(std::move(config)) {
    for (size_t i = 0; i < config_.nodes; ++i) {
      const std::string d = node_dir(i);
      fs::create_directories(d);
      nodes_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{DATANODE_PATH, "--dir", d, "--port", std::to_string(kFirstDataPort + i),
                                   "--port-file", d + ".ports"},
          dir_.path()));
      const std::string pf = d + ".ports";
      ChildProcess& node = *nodes_.back();
      nodes_listen_ = nodes_listen_ && node.started() &&
                      testsupport::wait_until(
                          [&] { return (fs::exists(pf) && fs::file_size(pf) > 0) || node.wait(0); }, kRunLimit) &&
                      !node.wait(0);
    }
    fs::create_directories(dir_.sub("ctrl"));
    ctrl_ = std::make_unique<CtrlNodeProcess>(
        dir_.sub("ctrl"), std::vector<std::string>{"--port", std::to_string(kCtrlPort), "--nodes", node_list()});
    // The service logs in again at start with the stored login; the
    // account service gives it the session the control node accepts.
    fs::create_directories(dir_.sub("account"));
    std::ofstream(dir_.sub("account/state.json"))
        << "{\"mode\":\"normal\",\"users\":[{\"email\":\"cloud@x.y\",\"password\":\"pw-one\",\"user_id\":5,"
           "\"token\":\"token-one\"}]}";
    account_ = std::make_unique<ChildProcess>(std::vector<std::string>{ACCOUNTWEB_PATH, dir_.sub("account")},
                                              dir_.path());
    account_listens_ = account_->started() && testsupport::wait_until(
                                                   [&] {
                                                     return fs::exists(dir_.sub("account/listening")) ||
                                                            account_->wait(0);
                                                   },
                                                   kRunLimit) &&
                       !account_->wait(0);
    use_install("inst", config_.device_id, config_.key_hex);
  }

  // Makes `name` the installation that program(), data_dir() and
  // start_service() mean, installing it first when it is new.
  void use_install(const std::string& name, const std::string& device_id,
                   const std::string& key_hex = kDefaultKeyHex) {
    inst_ = name;
    if (fs::exists(program())) return;
    fs::create_directories(dir_.sub(inst_ + "/profiles"));
    fs::copy_file(ZERVASRV_PATH, program());
    write_ini(device_id, key_hex);
  }

  std::string program() const { return dir_.sub(inst_ + "/zervasrv"); }
  std::string inst_dir() const { return dir_.sub(inst_); }
  std::string data_dir() const { return dir_.sub(inst_ + "/data/"); }
  std::string sub(const std::string& name) const { return dir_.sub(name); }
  CtrlNodeProcess& ctrl() { return *ctrl_; }

  std::string node_dir(size_t i) const { return dir_.sub("node" + std::to_string(i)); }
  size_t node_count() const { return nodes_.size(); }
  // Chunks a data node holds.
  size_t node_chunks(size_t i) const {
    const fs::path d = node_dir(i) + "/chunks";
    if (!fs::exists(d)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  bool node_has_chunk(size_t i, const std::string& id) const { return fs::exists(node_dir(i) + "/chunks/" + id); }
  // The data nodes and the account service run and listen.
  bool nodes_started() const {
    if (!nodes_listen_ || !account_listens_) return false;
    for (const auto& n : nodes_) {
      if (!n->started()) return false;
    }
    return true;
  }
  // Stops a node for good and removes everything it stored.
  void lose_node(size_t i) {
    nodes_[i]->signal(SIGKILL);
    nodes_[i]->wait(kStopLimitMs);
    fs::remove_all(node_dir(i));
  }
  // Flips the first byte of every chunk a data node stores (it keeps
  // serving them, damaged); returns how many it held.
  size_t damage_node(size_t i) {
    size_t n = 0;
    const fs::path d = node_dir(i) + "/chunks";
    if (!fs::exists(d)) return 0;
    for (const auto& e : fs::directory_iterator(d)) {
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      char first = 0;
      if (!f.read(&first, 1)) continue;
      first = static_cast<char>(first ^ 0x5A);
      f.seekp(0);
      f.write(&first, 1);
      ++n;
    }
    return n;
  }
  // One command line to data node i's control port; its answer line ("ok
  // ..." or "err ..."), or "" when the node cannot be reached.
  std::string node_command(size_t i, const std::string& line) const {
    std::ifstream in(node_dir(i) + ".ports");
    unsigned port = 0, control = 0;
    if (!(in >> port >> control)) return std::string();
    return testsupport::peer_command(static_cast<uint16_t>(control), line, kRunLimit);
  }
  std::string store_dir() const { return dir_.sub("store"); }

  void start_service() {
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{program()}, inst_dir());
  }
  ChildProcess& service() { return *service_; }
  // Waits until the service listens on its console port; false when it
  // ended first (service().exit_code() says how) or never listened.
  bool wait_console() { return testsupport::wait_console_listening(kConsolePort, *service_, kRunLimit); }
  // Why a service did not come up, for a failure message.
  std::string start_failure() {
    const bool ended = service_->wait(0);
    return (ended ? "the service ended with " + std::to_string(service_->exit_code()) : std::string("still running")) +
           "\n" + tail_of(service_->output());
  }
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
  bool wait_session(size_t n = 1, std::chrono::milliseconds limit = kRunLimit) {
    return ctrl_->wait_packages(2, n, limit);
  }

  // The runs the task's progress reports have been about so far. The
  // service reports a version again after its end (the periodic report that
  // was due still goes out), so a report that arrives after a request may
  // be an earlier run's. A run asked for now gets a row named after every
  // row of the task: none of its reports is about one of these.
  std::set<ReportedRun> reported_runs() const {
    std::set<ReportedRun> out;
    const auto all = ctrl_->packages(3);
    for (size_t i = reports_from_; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.parsed && r.msg.u64(kProgTaskId) == kServerTaskId) out.insert(reported_run(r.msg));
    }
    return out;
  }

  // The first progress report of the task with that status about a run
  // none of `known`; with `restored`, only one of a restore of that version
  // counts. parsed is false when there is none (yet).
  testsupport::NodePackage find_report(int32_t status, const std::set<ReportedRun>& known,
                                       uint64_t restored = 0) const {
    const auto all = ctrl_->packages(3);
    for (size_t i = reports_from_; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.parsed && r.msg.u64(kProgTaskId) == kServerTaskId && r.msg.i32(kProgStatus) == status &&
          known.count(reported_run(r.msg)) == 0 && (restored == 0 || r.msg.u64(kProgRestored) == restored)) {
        return r;
      }
    }
    return testsupport::NodePackage();
  }

  // The catalogue was removed or damaged while the service was stopped: the
  // one rebuilt from the nodes' copy lacks the runs made after that copy, so
  // a new run may take the name of one reported before. Reports from before
  // are no longer looked at.
  void catalogue_lost() { reports_from_ = ctrl_->packages(3).size(); }

  // Waits for find_report to find one; returns it (parsed false when none came).
  testsupport::NodePackage wait_report(int32_t status, const std::set<ReportedRun>& known, uint64_t restored = 0) {
    testsupport::NodePackage found;
    testsupport::wait_until(
        [&] {
          found = find_report(status, known, restored);
          return found.parsed;
        },
        kRunLimit);
    return found;
  }

  // The body of the running service's console answer; `form` makes it a POST.
  std::string console(const std::string& target, const std::string& form = std::string()) {
    std::vector<std::string> args;
    if (!form.empty()) args = {"-d", form};
    const std::string out = testsupport::console_curl(kConsolePort, target, args, dir_.path());
    const size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : out.substr(at + 4);
  }

 private:
  void write_ini(const std::string& device_id, const std::string& key_hex) {
    std::ofstream ini(dir_.sub(inst_ + "/profiles/zerva.ini"));
    ini << "[General]\n"
        << "UserID=5\n"
        << "Password=746f6b656e2d6f6e65\n"  // "token-one"
        << "RegisterID=636C6F756440782E79\n"  // "cloud@x.y"
        << "PrivateKey=" << sealed_password(key_hex) << "\n"
        << "EncryptionKey=" << key_hex << "\n"
        << "WorkMode=" << config_.work_mode << "\n";
    if (!device_id.empty()) ini << "DeviceID=" << device_id << "\n";
    ini << "[LocalStorage]\n"
        << "DataPath=" << (config_.work_mode == 1 ? store_dir() : std::string()) << "\n"
        << "[CtrlSrv]\n"
        << "host=127.0.0.1\n"
        << "port=" << kCtrlPort << "\n"
        << config_.ini_extra;
  }
  // The stored login password "pw-one" enciphered with the data key, as hex.
  static std::string sealed_password(const std::string& key_hex) {
    uint8_t key[16] = {};
    for (size_t i = 0; i < 16 && 2 * i + 1 < key_hex.size(); ++i) {
      key[i] = static_cast<uint8_t>(std::stoul(key_hex.substr(2 * i, 2), nullptr, 16));
    }
    const std::string password = "pw-one";
    uint8_t out[32];
    uint32_t len = sizeof out;
    if (cipher_table.encrypt(reinterpret_cast<const uint8_t*>(password.data()),
                             static_cast<uint32_t>(password.size()), out, &len, key, 128) != 0) {
      return std::string();
    }
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (uint32_t i = 0; i < len && i < sizeof out; ++i) {
      hex += digits[out[i] >> 4];
      hex += digits[out[i] & 15];
    }
    return hex;
  }
  std::string node_list() const {
    std::string out;
    for (size_t i = 0; i < config_.nodes; ++i) {
      if (i != 0) out += ",";
      out += "127.0.0.1:" + std::to_string(kFirstDataPort + i) + ":n" + std::to_string(config_.first_name + i);
    }
    return out;
  }

  SceneConfig config_;
  TempDir dir_;
  std::string inst_;
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
  std::unique_ptr<CtrlNodeProcess> ctrl_;
  size_t reports_from_ = 0;
  bool nodes_listen_ = true;
  bool account_listens_ = false;
  std::unique_ptr<ChildProcess> account_;
  std::unique_ptr<ChildProcess> service_;
};

// ---------------------------------------------------------------- task commands

// The task-database copy a data node keeps for a device, "" when none.
inline std::string node_copy(NodeScene& s, const std::string& device) {
  for (size_t i = 0; i < s.node_count(); ++i) {
    const fs::path p = fs::path(s.node_dir(i)) / "meta" / device / "TASKDB.BAK";
    if (fs::exists(p)) return read_bytes(p);
  }
  return std::string();
}

// Pushes a backup and waits for its end; returns the version (0 on failure).
inline uint64_t backup(NodeScene& s) {
  const auto known = s.reported_runs();
  EXPECT_EQ(s.ctrl().command("taskcmd cmd=0 taskid=" + std::to_string(kServerTaskId) + " tasktype=0").rfind("ok", 0),
            0u);
  const auto end = s.wait_report(kBackupEnded, known);
  EXPECT_TRUE(end.parsed) << "no end of backup reported\n" << s.service().output();
  if (!end.parsed) return 0;
  EXPECT_EQ(end.msg.i32(kProgError), 0);
  return end.msg.u64(kProgVersion);
}

// Pushes a task command until the service accepts it: the end of a backup
// is reported before its task-database copy is sent, and until then the
// service answers a restore with "busy".
inline bool push_until_accepted(NodeScene& s, const std::string& command) {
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

// Pushes a restore of a version and waits for the end of that restore.
inline void restore(NodeScene& s, uint64_t version, const std::string& dest) {
  const auto known = s.reported_runs();
  ASSERT_TRUE(push_until_accepted(s, "taskcmd cmd=1 taskid=" + std::to_string(kServerTaskId) + " tasktype=0 version=" +
                                         std::to_string(version) + " destdir=" + dest));
  const auto end = s.wait_report(kRestoreEnded, known, version);
  ASSERT_TRUE(end.parsed) << "no end of restore reported\n" << tail_of(s.service().output());
  EXPECT_EQ(end.msg.i32(kProgError), 0) << tail_of(s.service().output());
}

}  // namespace e2escene
