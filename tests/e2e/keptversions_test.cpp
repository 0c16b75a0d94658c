// Kept versions through what the data nodes do late or not at all: a chunk
// deletion the nodes refused for a while goes out after a newer version
// stored the same chunks again, and a catalogue rebuild that failed once is
// asked for again at the next start instead of leaving the empty stand-in
// catalogue in place (whose copy would then replace the nodes' one).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/nodescene.h"
#include "lib/platform/plat_socket.h"
#include "tests/peers/common/peersocket.h"

namespace {

using namespace e2escene;

// Commands to the simulated data nodes of a scene over their control ports.
class NodeControls {
 public:
  explicit NodeControls(NodeScene& s) {
    for (size_t i = 0; i < s.node_count(); ++i) {
      std::ifstream in(s.node_dir(i) + ".ports");
      unsigned port = 0, control = 0;
      in >> port >> control;
      conns_.emplace_back(new peers::PeerConn);
      bufs_.emplace_back();
      EXPECT_EQ(conns_.back()->connect_loopback(static_cast<uint16_t>(control), 5000), 0) << "node " << i;
    }
  }
  // The same command line to every node; true when each answered "ok".
  bool all(const std::string& line) {
    bool ok = true;
    for (size_t i = 0; i < conns_.size(); ++i) ok = cmd(i, line).rfind("ok", 0) == 0 && ok;
    return ok;
  }
  // Packages of a command the nodes received, summed.
  uint64_t count(int command) {
    uint64_t n = 0;
    for (size_t i = 0; i < conns_.size(); ++i) {
      const std::string a = cmd(i, "count " + std::to_string(command));
      if (a.rfind("ok ", 0) == 0) n += std::strtoull(a.c_str() + 3, nullptr, 10);
    }
    return n;
  }

 private:
  std::string cmd(size_t i, const std::string& line) {
    peers::PeerConn& c = *conns_[i];
    std::string& buf = bufs_[i];
    if (c.send_all(line + "\n") != 0) return "err send";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return "err no answer";
      plat::PollFd p{c.fd(), plat::kPollRead, 0};
      int ready = 0;
      if (plat::poll_sockets(&p, 1, 100, &ready) != 0 || ready == 0) continue;
      char chunk[512];
      size_t got = 0;
      const int rc = plat::recv_bytes(c.fd(), chunk, sizeof chunk, &got);
      if (rc == plat::kWouldBlock) continue;
      if (rc != 0 || got == 0) return "err closed";
      buf.append(chunk, got);
    }
    std::string answer = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return answer;
  }

  std::vector<std::unique_ptr<peers::PeerConn>> conns_;
  std::vector<std::string> bufs_;
};

constexpr int kGetIndex = 3;
constexpr int kBatDelData = 7;

// A restore reads a version's tree as of its finish time: the next run
// starts in a later second, as runs of a schedule do.
void next_second() {
  const auto ended = std::chrono::system_clock::now();
  testsupport::wait_until([&] { return std::chrono::system_clock::now() - ended > std::chrono::milliseconds(1100); });
}

bool output_has(NodeScene& s, const std::string& needle) {
  return s.service().output().find(needle) != std::string::npos;
}

TEST(KeptVersionsE2E, AChunkDeletionSentLateSparesWhatANewerVersionStoredAgain) {
  NodeScene s;
  ASSERT_TRUE(s.nodes_started());
  NodeControls nodes(s);
  const fs::path src = s.sub("src");
  fs::create_directories(src);
  write_bytes(src / "small.txt", "kept in every version\n");
  const std::string unique = random_bytes(700 * 1024, 61);
  write_bytes(src / "unique.bin", unique);
  const uint64_t taskid = seed_task(s.data_dir(), src.string());
  ASSERT_NE(taskid, 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();

  const uint64_t v1 = backup(s);
  fs::remove(src / "unique.bin");
  next_second();
  const uint64_t v2 = backup(s);
  ASSERT_NE(v2, 0u);

  // The nodes refuse chunk deletions: the deletion of v1's chunks waits.
  ASSERT_TRUE(nodes.all("fail " + std::to_string(kBatDelData) + " 1"));
  Answer deleted(s.console("/task/delete?taskId=" + std::to_string(taskid) + "&backupTime=" + std::to_string(v1)));
  ASSERT_EQ(0, deleted.code()) << deleted.text << tail_of(s.service().output());
  ASSERT_TRUE(testsupport::wait_until([&] { return nodes.count(kBatDelData) >= 1; }, kRunLimit))
      << tail_of(s.service().output());

  // The same bytes come back and a new version stores them again.
  write_bytes(src / "unique.bin", unique);
  next_second();
  const uint64_t v3 = backup(s);
  ASSERT_NE(v3, 0u);

  // The nodes take deletions again: the waiting one either goes out or is
  // given up because the catalogue references its chunks again.
  const uint64_t refused = nodes.count(kBatDelData);
  ASSERT_TRUE(nodes.all("fail " + std::to_string(kBatDelData) + " 0"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (output_has(s, "ids the catalogue references again are kept on the nodes")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return nodes.count(kBatDelData) > refused;
      },
      kRunLimit))
      << tail_of(s.service().output());

  const fs::path dest = s.sub("restored");
  restore(s, v3, dest.string());
  expect_restored_equal(src, dest);
  ASSERT_TRUE(s.stop_service());
}

TEST(KeptVersionsE2E, ARebuildThatFailedIsAskedForAgainAndTheNodesCopyIsKept) {
  SceneConfig config;
  config.device_id = "KEPT-E2E-A";
  NodeScene s(config);
  ASSERT_TRUE(s.nodes_started());
  NodeControls nodes(s);
  const fs::path src = s.sub("src");
  make_tree(src, 300 * 1024 + 3);
  const uint64_t taskid = seed_task(s.data_dir(), src.string());
  ASSERT_NE(taskid, 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  const uint64_t v1 = backup(s);
  ASSERT_NE(v1, 0u);
  // The end of a backup is reported before its task-database copy is sent.
  ASSERT_TRUE(testsupport::wait_until([&] { return !node_copy(s, config.device_id).empty(); }, kRunLimit))
      << tail_of(s.service().output());
  const std::string copy = node_copy(s, config.device_id);
  ASSERT_TRUE(s.stop_service());

  // The catalogue is gone and the nodes fail every index read: the rebuild
  // fails, start-up has made an empty catalogue, and the console says a
  // rebuild is pending.
  fs::remove_all(s.data_dir());
  ASSERT_TRUE(nodes.all("fail " + std::to_string(kGetIndex) + " 1"));
  s.start_service();
  ASSERT_TRUE(testsupport::wait_until([&] { return output_has(s, "catalogue rebuild of device"); }, kRunLimit))
      << tail_of(s.service().output());
  ASSERT_FALSE(output_has(s, "taskdb rebuilt!!!"));
  Answer pending(s.console("/task/get_list"));
  ASSERT_EQ(0, pending.code()) << pending.text;
  EXPECT_EQ(1, json_value_to_int64(pending.data()["rebuildPending"])) << pending.text;
  EXPECT_EQ(0u, pending.data()["list"].size()) << pending.text;
  // A task made in the stand-in would vanish with it: refused, and the
  // console says why.
  Answer refused(s.console("/task/file/create", "dirs=" + src.string() + "&taskName=standin"));
  EXPECT_EQ(21, refused.code()) << refused.text;
  EXPECT_NE(std::string::npos, refused.text.find("catalogue rebuild pending")) << refused.text;
  ASSERT_TRUE(s.stop_service());
  EXPECT_EQ(copy, node_copy(s, config.device_id)) << "the nodes' copy was replaced";

  // Nodes healthy again: the next start asks again and the rebuild brings
  // the task and its version back.
  ASSERT_TRUE(nodes.all("fail " + std::to_string(kGetIndex) + " 0"));
  s.start_service();
  ASSERT_TRUE(s.wait_console()) << s.start_failure();
  ASSERT_TRUE(testsupport::wait_until([&] { return Answer(s.console("/sysinfo/get")).ok; }, kRunLimit))
      << s.start_failure();
  ASSERT_TRUE(output_has(s, "waits for a rebuild from the data nodes' copy: asked for again"))
      << tail_of(s.service().output());
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return output_has(s, "taskdb rebuilt!!!") || output_has(s, "catalogue rebuild of device"); }, kRunLimit))
      << tail_of(s.service().output());
  ASSERT_TRUE(output_has(s, "taskdb rebuilt!!!")) << tail_of(s.service().output());
  Answer listed(s.console("/task/get_list"));
  ASSERT_EQ(0, listed.code()) << listed.text;
  EXPECT_EQ(0, json_value_to_int64(listed.data()["rebuildPending"])) << listed.text;
  EXPECT_EQ(1u, listed.data()["list"].size()) << listed.text;
  ASSERT_TRUE(s.wait_session(3)) << tail_of(s.service().output());
  const fs::path dest = s.sub("restored");
  restore(s, v1, dest.string());
  expect_restored_equal(src, dest);
  ASSERT_TRUE(s.stop_service());
}

}  // namespace
