// CtrlNodeProcess: the simulated control node (tests/peers/ctrlnode) as a
// child process of a test. It starts the program on free loopback ports,
// sends it command lines over its control port and reads back what it
// recorded, decoded with the peers' own codec. The destructor ends the
// node, so no test leaves it behind.
//
//   testsupport::CtrlNodeProcess node(dir.path(), {"--nodes", "127.0.0.1:40000:n1"});
//   ASSERT_TRUE(node.started());
//   node.command("taskcmd cmd=0 taskid=5 tasktype=0");
//   auto pkgs = node.packages();
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/common/peerproto.h"
#include "tests/peers/common/peersocket.h"
#include "tests/support/childprocess.h"

namespace testsupport {

// One package that the node received.
struct NodePackage {
  int64_t unix_ms = 0;
  uint32_t conn = 0;  // the node's number of the connection, from 1
  uint32_t seq = 0;
  uint16_t cmd = 0;
  uint32_t version = 0;
  std::string message;  // the message bytes
  peers::ProtoMessage msg;
  bool parsed = false;
};

// One connection event: "accept", "close" or "bad" (with its text).
struct NodeEvent {
  int64_t unix_ms = 0;
  uint32_t conn = 0;
  std::string kind;
  std::string text;
};

class CtrlNodeProcess {
 public:
  // Starts the node with its record and port files in dir; extra arguments
  // follow the node's own ones.
  CtrlNodeProcess(const std::string& dir, const std::vector<std::string>& extra = {});
  ~CtrlNodeProcess();
  CtrlNodeProcess(const CtrlNodeProcess&) = delete;
  CtrlNodeProcess& operator=(const CtrlNodeProcess&) = delete;

  bool started() const { return port_ != 0 && control_.is_open(); }
  uint16_t port() const { return port_; }
  // Sends one command line; returns the node's answer line ("ok ...", "err ...")
  // or "err no answer".
  std::string command(const std::string& line);

  std::vector<NodePackage> packages() const;
  std::vector<NodePackage> packages(uint16_t cmd) const;
  std::vector<NodeEvent> events() const;
  // Waits (bounded) until the node recorded at least n packages of cmd.
  bool wait_packages(uint16_t cmd, size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Waits (bounded) until the node recorded at least n events of that kind.
  bool wait_events(const std::string& kind, size_t n) const;
  const std::string& record_path() const { return record_; }
  std::string output() const { return child_ ? child_->output() : std::string(); }

 private:
  std::string record_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
  peers::PeerConn control_;
};

}  // namespace testsupport
