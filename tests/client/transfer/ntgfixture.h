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
    if (line == "quit") gone_ = true;
    if (control_.send_all(line + "\n") != 0) return "err send";
    // A safety net only: a loaded machine may keep the node from its turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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
  // The node's open client connections and the answers they are owed and
  // kept waiting for (held requests, hung Authorizes); false when it does
  // not say.
  bool owed(size_t* held, size_t* open) {
    const std::string a = cmd("owed");
    unsigned long long h = 0, o = 0;
    if (std::sscanf(a.c_str(), "ok %llu %llu", &h, &o) != 2) return false;
    *held = static_cast<size_t>(h);
    *open = static_cast<size_t>(o);
    return true;
  }
  // Told to quit: it holds no connection any more.
  bool gone() const { return gone_; }

 private:
  std::string dir_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
  peers::PeerConn control_;
  std::string buf_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
  bool gone_ = false;
};

// Whether the transmitter threads can go on only once the held clock moves:
// each did nothing on its last turn (did == 0), and none waits for a peer
// (a connection attempt under way, an Authorize or a close not seen
// through, an answer the node has not taken into its hold), so that
// moving the clock runs no deadline out before the peer could meet it. A
// record waiting for its back-off timer waits for the clock. Asks each live
// node what it holds.
inline bool waits_for_the_clock(const std::vector<vantorel::NetTransmitterGroup2*>& threads,
                                const std::vector<DataNodeProcess*>& nodes, uint32_t did) {
  using Conn = vantorel::NetTransmitterGroup2::NTGConn;
  using State = vantorel::NetTransmitterGroup2::ConnState;
  if (did != 0) return false;
  // Packages in flight on a connection: requests for one chunk of one kind
  // share a package.
  auto packages = [](const Conn& r) {
    size_t n = r.smallfile_ctxs.size() + r.del_ctxs.size() + r.subscribe_ctxs.size();
    for (const auto& item : r.index_ctxs) n += item.second.size();
    for (const auto& item : r.chunk_ctxs) {
      bool put = false, get = false;
      for (const auto& ctx : item.second) {
        (ctx->kind == vantorel::NetTransmitterGroup2::NTGCtx::kPut ? put : get) = true;
      }
      n += (put ? 1 : 0) + (get ? 1 : 0);
    }
    return n;
  };
  auto backing_off = [](vantorel::NetTransmitterGroup2& t, const Conn& r) {
    size_t live = 0;
    for (uint32_t id = 0; live < t.timers.size(); ++id) {
      if (!t.timers.is_live(id)) continue;
      ++live;
      const TimerEntry& e = t.timers.entry(id);
      if (e.type == 1 && e.data == r.node_no) return true;
    }
    return false;
  };
  std::vector<size_t> open(nodes.size(), 0), answers(nodes.size(), 0);
  for (vantorel::NetTransmitterGroup2* t : threads) {
    for (const auto& item : t->records()) {
      const Conn& r = *item.second;
      if (r.state == State::kFailed) return false;
      if (r.state == State::kConnecting && (r.conn != nullptr || !backing_off(*t, r))) return false;
      if (r.conn == nullptr) continue;
      size_t i = 0;
      while (i < nodes.size() && nodes[i]->port() != r.port) ++i;
      if (i == nodes.size()) return false;  // a connection to a node nobody can ask
      ++open[i];
      answers[i] += r.state == State::kAuthorising ? 1 : packages(r);
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t held = 0, node_open = 0;
    if (!nodes[i]->gone() && !nodes[i]->owed(&held, &node_open)) return false;
    if (held != answers[i] || node_open != open[i]) return false;
  }
  return true;
}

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
    l.chunk_threads = chunk_threads_;
    return l;
  }

  // One turn of the transmitter and the requester; what the transmitter did.
  uint32_t step() {
    const uint32_t did = ntg_->run_once();
    kit_->pump(req_);
    return did;
  }
  // Turns until pred holds (bounded far above a loaded machine's pace).
  template <typename Pred>
  bool until(Pred pred) {
    return testsupport::wait_until(
        [&] {
          step();
          return pred();
        },
        std::chrono::seconds(120));
  }
  // Moves the held clock on, so checks and timers run.
  void tick(uint64_t sec = 1) { kit_->clock.advance_sec(sec); }
  // Turns until pred holds, moving the clock on by sec whenever the
  // transmitter waits for nothing else (waits_for_the_clock).
  template <typename Pred>
  bool until_ticking(Pred pred, uint64_t sec = 1) {
    return testsupport::wait_until(
        [&] {
          const uint32_t did = step();
          if (pred()) return true;
          if (waits_for_the_clock({ntg_}, {node_.get()}, did)) tick(sec);
          return false;
        },
        std::chrono::seconds(120));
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
  // Requesters' places (fakes at the chunk processors' addresses).
  uint8_t chunk_threads_ = 2;
  testsupport::TempDir tmp_;
  std::unique_ptr<DataNodeProcess> node_;
  std::unique_ptr<testsupport::ThreadKit> kit_;
  vantorel::NetTransmitterGroup2* ntg_ = nullptr;
  testsupport::FakeThread* req_ = nullptr;
};

}  // namespace ntgtest
