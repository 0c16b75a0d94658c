// The transmitter fixture: a real NetTransmitterGroup2 at the first
// transmitter group's address of a thread kit, driven on the test's thread,
// a fake requester at the first chunk processor's address, and the simulated
// data node program on a loopback port of its own, with its store in a
// temporary directory and its control port at hand.
//
// The kit holds the process clock still: connection checks (once a second),
// back-off timers and answer time-outs move only when a test calls tick().
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_socket.h"
#include "tests/peers/common/peersocket.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace ntgtest {

// The data node program with its control connection.
class DataNodeProcess {
 public:
  explicit DataNodeProcess(const std::string& dir) : dir_(dir) {
    const std::string ports = dir + "/ports";
    proc_.reset(new testsupport::ChildProcess(
        {DATANODE_PATH, "--dir", dir + "/store", "--port-file", ports, "--record", dir + "/record"}, dir));
    EXPECT_TRUE(testsupport::wait_until([&] {
      std::ifstream in(ports);
      unsigned p = 0, c = 0;
      if (!(in >> p >> c)) return false;
      port_ = static_cast<uint16_t>(p);
      control_port_ = static_cast<uint16_t>(c);
      return true;
    })) << proc_->output();
    EXPECT_EQ(control_.connect_loopback(control_port_, 5000), 0);
  }
  ~DataNodeProcess() {
    if (control_.is_open()) cmd("quit");
    proc_->wait(5000);
  }

  uint16_t port() const { return port_; }
  std::string store() const { return dir_ + "/store"; }

  // Sends one command line and returns the node's answer line.
  std::string cmd(const std::string& line) {
    if (control_.send_all(line + "\n") != 0) return "err send";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return "err no answer";
      plat::PollFd p{control_.fd(), plat::kPollRead, 0};
      int ready = 0;
      if (plat::poll_sockets(&p, 1, 100, &ready) != 0 || ready == 0) continue;
      char chunk[512];
      size_t got = 0;
      const int rc = plat::recv_bytes(control_.fd(), chunk, sizeof chunk, &got);
      if (rc == plat::kWouldBlock) continue;
      if (rc != 0 || got == 0) return "err closed";
      buf_.append(chunk, got);
    }
    std::string answer = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return answer;
  }
  // Packages of a command received so far.
  uint64_t count(int cmd_no) {
    const std::string a = cmd("count " + std::to_string(cmd_no));
    return a.rfind("ok ", 0) == 0 ? std::strtoull(a.c_str() + 3, nullptr, 10) : ~0ull;
  }

 private:
  std::string dir_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
  peers::PeerConn control_;
  std::string buf_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
};

// A chunk of random stored bytes with a random id, owned by the test.
inline std::unique_ptr<vantorel::Chunk> random_chunk(uint32_t size, uint32_t seed) {
  std::unique_ptr<vantorel::Chunk> c(new vantorel::Chunk);
  srand(seed);
  for (uint8_t& b : c->id) b = static_cast<uint8_t>(rand());
  auto* data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(rand());
  c->attach_data(data, size);
  return c;
}

// Fixed keys for chunks that tests encipher.
class TestKeys : public vantorel::ChunkKeys {
 public:
  void data_key(uint8_t out[16]) const override {
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(0x40 + i);
  }
  void data_key2(uint8_t out[16]) const override { data_key(out); }
  uint32_t key_flags() const override { return 0; }
};

inline const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

// A chunk as a backup stores it: random plain bytes, the id they give, then
// enciphered with test_keys(); owned by the test.
inline std::unique_ptr<vantorel::Chunk> sealed_chunk(uint32_t size, uint32_t seed) {
  std::unique_ptr<vantorel::Chunk> c(new vantorel::Chunk);
  srand(seed);
  auto* data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(rand());
  c->attach_data(data, size);
  c->origin_size = size;
  c->compute_id();
  EXPECT_EQ(c->encrypt_data(test_keys()), 0);
  return c;
}

class NtgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.reset(new DataNodeProcess(tmp_.path()));
    vantorel::system_info.clear_nodeaddrs();
    vantorel::system_info.add_nodeaddr("n1", "127.0.0.1", node_->port());
    vantorel::system_info.device_id = "DEV-1";
    vantorel::system_info.set_session_token("secret-session-token");
    kit_.reset(new testsupport::ThreadKit(layout()));
    ntg_ = kit_->install(vantorel::nettransmitter_group_id, 0, new vantorel::NetTransmitterGroup2);
    req_ = kit_->fake(vantorel::chunkprocessor_group_id, 0);
  }
  void TearDown() override {
    kit_.reset();
    node_.reset();
    vantorel::system_info.clear_nodeaddrs();
  }
  testsupport::FrameLayout layout() const {
    testsupport::FrameLayout l;
    l.net_threads = net_threads_;
    return l;
  }

  // One turn of the transmitter and the requester.
  void step() {
    ntg_->run_once();
    kit_->pump(req_);
  }
  // Turns until pred holds (bounded).
  template <typename Pred>
  bool until(Pred pred) {
    return testsupport::wait_until([&] {
      step();
      return pred();
    });
  }
  // Moves the held clock on, so checks and timers run.
  void tick(uint64_t sec = 1) { kit_->clock.advance_sec(sec); }
  // Turns until pred holds, moving the clock on a second whenever the
  // transmitter only waits for it: its connection down, or up with nothing
  // in flight while requests wait for their next try.
  template <typename Pred>
  bool until_ticking(Pred pred) {
    int quiet = 0;
    return testsupport::wait_until(
        [&] {
          step();
          if (pred()) return true;
          auto* r = record();
          const bool waiting = r != nullptr && (r->state == vantorel::NetTransmitterGroup2::ConnState::kIdle ||
                                                (r->state == vantorel::NetTransmitterGroup2::ConnState::kReady &&
                                                 r->in_flight() == 0));
          quiet = waiting ? quiet + 1 : 0;
          if (quiet >= 20) {
            tick();
            quiet = 0;
          }
          return false;
        },
        std::chrono::seconds(60));
  }

  // A request from the fake requester to the transmitter group, with ctx_extra.
  bool request(uint32_t type, void* ctx, uint8_t ctx_kind = MSG_OWN_NONE, int32_t extra = 7,
               uint8_t* data = nullptr, int32_t data_len = 0) {
    return kit_->frame().send_msg(type, data, data_len, data != nullptr ? MSG_OWN_FREE : MSG_OWN_NONE, ctx_kind,
                                  vantorel::nettransmitter_group_id, kNoAddress, req_, false, ctx, extra);
  }
  size_t answers(uint32_t type) const { return req_->count(type); }
  std::vector<ThreadMsg*> all(uint32_t type) {
    std::vector<ThreadMsg*> out;
    for (ThreadMsg& m : req_->received) {
      if (m.type == type) out.push_back(&m);
    }
    return out;
  }
  const vantorel::NetTransmitterGroup2::NTGConn* record() const {
    auto& recs = ntg_->records();
    return recs.empty() ? nullptr : recs.begin()->second.get();
  }
  bool ready() const {
    auto* r = record();
    return r != nullptr && r->state == vantorel::NetTransmitterGroup2::ConnState::kReady;
  }
  // Brings the connection up (a request must be waiting for the first pass).
  void connect_with(uint32_t type, void* ctx) {
    ASSERT_TRUE(request(type, ctx));
    ASSERT_TRUE(until([&] { return ready(); }));
  }

  // Transmitter threads of the kit; the real one is thread 0, the others
  // are fakes until a test installs its own.
  uint8_t net_threads_ = 1;
  testsupport::TempDir tmp_;
  std::unique_ptr<DataNodeProcess> node_;
  std::unique_ptr<testsupport::ThreadKit> kit_;
  vantorel::NetTransmitterGroup2* ntg_ = nullptr;
  testsupport::FakeThread* req_ = nullptr;
};

}  // namespace ntgtest
