#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/processclock.h"
#include "tests/asyncpp/net_test_util.h"
#include "tests/support/workratio.h"

namespace {

using asyncpp::NetConnect;

TEST(NetConnect, SendQueueAndStates) {
  asyncpp::AsyncFrame frame;
  auto* t = new nettest::EchoThread;
  frame.group(0)->add_thread(t);
  NetConnect conn(-1, asyncpp::CONN_ESTABLISHED);
  static uint8_t bytes[4];
  for (int i = 0; i < 64; ++i) ASSERT_EQ(conn.send(bytes, 4, MSG_OWN_NONE), 0);
  EXPECT_EQ(conn.send(bytes, 4, MSG_OWN_NONE), 11);
  EXPECT_EQ(conn.send_queue.size(), 64u);

  for (uint8_t state : {asyncpp::CONN_CLOSING, asyncpp::CONN_CLOSED, asyncpp::CONN_LISTENING}) {
    NetConnect other(-1, state);
    uint8_t* owned = new uint8_t[4];
    EXPECT_EQ(t->send(other, owned, 4, MSG_OWN_DELETE_ARRAY), 16);
    delete[] owned;  // a refused buffer stays with the caller
  }
  EXPECT_EQ(t->send(12345, bytes, 4, MSG_OWN_NONE), 22);  // unknown connection
}

TEST(NetConnect, MoveHandsOverSocketBufferAndQueue) {
  int sock = -1;
  ASSERT_EQ(plat::socket_tcp(true, &sock), 0);
  NetConnect a(sock, asyncpp::CONN_ESTABLISHED);
  ASSERT_TRUE(a.grow_recv(100));
  a.send(new uint8_t[3], 3, MSG_OWN_DELETE_ARRAY);
  a.timer_id = 5;
  NetConnect b(std::move(a));
  EXPECT_EQ(a.sock, -1);
  EXPECT_EQ(a.timer_id, -1);
  EXPECT_EQ(a.recv_buf, nullptr);
  EXPECT_TRUE(a.send_queue.empty());
  EXPECT_EQ(b.sock, sock);
  EXPECT_EQ(b.recv_cap, 100);
  EXPECT_EQ(b.send_queue.size(), 1u);
}

// Records each package as "GET 17" or "POST 18:<body>", without answering;
// cuts a buffer into packages on the caller's thread.
class RecordingThread : public nettest::EchoThread {
 public:
  using asyncpp::NetBaseThread::cut_packages;
  void process_net_msg(NetConnect* conn) override {
    const char* path = strchr(conn->recv_buf, '/') + 1;
    std::string number(path, strcspn(path, " "));
    if (conn->http_kind == HTTP_KIND_GET) {
      seen.push_back("GET " + number);
    } else {
      seen.push_back("POST " + number + ":" +
                     std::string(conn->recv_buf + conn->head_len, static_cast<size_t>(conn->body_len)));
    }
  }
  std::vector<std::string> seen;
};

// A peer may queue megabytes of tiny requests, plain and chunked, so that
// one read brings tens of thousands. Cutting each off must not move the
// bytes behind it (nor may joining a chunked body), or that one read holds
// the thread for seconds. Sixteen times the bytes may cost about sixteen
// times the work, not 256.
TEST(NetConnect, PipelinedTinyPackagesAreCutInLinearWork) {
  asyncpp::AsyncFrame frame;
  auto* t = new RecordingThread;
  frame.group(0)->add_thread(t);
  auto seconds = [&](size_t size) {
    std::string bytes;
    std::vector<std::string> want;
    for (int i = 0; bytes.size() < size; ++i) {
      const std::string n = std::to_string(i);
      if (i % 8 != 0) {
        bytes += "GET /" + n + " HTTP/1.1\r\n\r\n";
        want.push_back("GET " + n);
      } else {
        bytes += "POST /" + n + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n2\r\nyz\r\n0\r\n\r\n";
        want.push_back("POST " + n + ":xyz");
      }
    }
    auto fill = [&] {
      auto conn = std::make_unique<NetConnect>(-1, asyncpp::CONN_ESTABLISHED);
      EXPECT_TRUE(conn->grow_recv(static_cast<int32_t>(bytes.size())));
      memcpy(conn->recv_buf, bytes.data(), bytes.size());
      conn->recv_len = static_cast<int32_t>(bytes.size());
      t->seen.clear();
      t->seen.reserve(want.size());
      return conn;
    };
    return testsupport::least_thread_seconds(3, fill, [&](std::unique_ptr<NetConnect>& conn) {
      EXPECT_TRUE(t->cut_packages(conn.get()));
      EXPECT_EQ(conn->recv_len, 0);
      EXPECT_TRUE(t->seen == want) << t->seen.size() << " of " << want.size() << " packages";
    });
  };
  const double all_s = seconds(2 * 1024 * 1024);
  const double part_s = seconds(2 * 1024 * 1024 / 16);
  EXPECT_LE(all_s, 64 * part_s) << "2 MiB of packages took " << all_s << " s of processor time, a sixteenth "
                                << part_s << " s";
}

TEST(NetConnect, ParseIpv4) {
  struct Case {
    const char* text;
    int ok;
    uint8_t addr[4];
  } cases[] = {
      {"127.0.0.1", 1, {127, 0, 0, 1}},
      {"255.255.255.255", 1, {255, 255, 255, 255}},
      {"10.1.2.3:80", 1, {10, 1, 2, 3}},
      {"256.1.1.1", 0, {}},
      {"1.2.3.999", 0, {}},
      {"1.2.3", 0, {}},
      {"localhost", 0, {}},
      {"", 0, {}},
      {".1.2.3", 0, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[4] = {};
    ASSERT_EQ(asyncpp::parse_ipv4(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(memcmp(out, c.addr, 4), 0) << c.text;
    }
  }
  EXPECT_TRUE(asyncpp::is_dotted_ipv4("1.2.3.4", 7));
  EXPECT_FALSE(asyncpp::is_dotted_ipv4("1.2.3", 5));  // a host name to resolve
  EXPECT_FALSE(asyncpp::is_dotted_ipv4("1.2.3.4.5", 9));
  EXPECT_FALSE(asyncpp::is_dotted_ipv4("1..3.4", 6));
  EXPECT_FALSE(asyncpp::is_dotted_ipv4("a.b.c.d", 7));
}

TEST(NetConnect, ConnectToAHostNameFailsAtOnce) {
  asyncpp::AsyncFrame frame;
  auto* t = new nettest::EchoThread;
  frame.group(0)->add_thread(t);
  int sock = 0;
  EXPECT_EQ(t->create_connect_socket("localhost", 80, true, 0, &sock), 22);
  EXPECT_EQ(sock, -1);
  EXPECT_TRUE(t->conns.empty());
}

TEST(TrafficMeter, SilenceClearsTheRing) {
  asyncpp::AsyncFrame frame;
  auto* t = new nettest::EchoThread;
  frame.group(0)->add_thread(t);
  now_sec.store(1000);
  for (int i = 0; i < 16; ++i) {
    t->update_traffic(10, 20);
    now_sec.store(now_sec.load() + 1);
  }
  now_sec.store(now_sec.load() + 20);
  t->update_traffic(1, 2);
  uint32_t recv_sum = 0, sent_sum = 0;
  for (int i = 0; i < 16; ++i) {
    recv_sum += t->traffic.recv[i];
    sent_sum += t->traffic.sent[i];
  }
  EXPECT_EQ(recv_sum, 1u);
  EXPECT_EQ(sent_sum, 2u);
  EXPECT_EQ(t->traffic.total_recv, 161u);
  EXPECT_EQ(t->traffic.total_sent, 322u);
  EXPECT_EQ(t->recv_this_second(), 1u);
  // Within the same second the counts add up; a skipped second is cleared.
  t->update_traffic(4, 0);
  EXPECT_EQ(t->recv_this_second(), 5u);
  now_sec.store(now_sec.load() + 2);
  t->update_traffic(0, 0);
  EXPECT_EQ(t->recv_this_second(), 0u);
  process_clock_refresh();
}

TEST(SelSelector, AddFdAndPendingRemoval) {
  asyncpp::SelSelector sel;
  EXPECT_EQ(sel.add_fd(5, asyncpp::CONN_ESTABLISHED), 0);
  EXPECT_EQ(sel.fds[5], 3);
  EXPECT_EQ(sel.add_fd(5, asyncpp::CONN_ESTABLISHED), -1);
  EXPECT_EQ(sel.add_fd(6, asyncpp::CONN_CLOSING), 22);
  EXPECT_EQ(sel.add_fd(7, asyncpp::CONN_LISTENING), 0);
  EXPECT_EQ(sel.fds[7], 1);
  // A close followed by a new registration before the next poll keeps the entry.
  sel.removed.push_back(5);
  EXPECT_EQ(sel.add_fd(5, asyncpp::CONN_CONNECTING), 0);
  EXPECT_TRUE(sel.removed.empty());
  EXPECT_EQ(sel.fds[5], 2);
}

// Seventy readable connections: one pass serves 64, later passes the rest.
TEST(SelSelector, SetsHoldAtMost64SocketsAPass) {
  asyncpp::AsyncFrame frame;
  auto* t = new nettest::EchoThread;
  frame.group(0)->add_thread(t);
  int listener = -1;
  ASSERT_EQ(t->create_listen_socket("127.0.0.1", 0, 0, t->index, true, &listener), 0);
  std::string addr;
  uint16_t port = 0;
  plat::local_name(listener, &addr, &port);
  std::vector<nettest::Client> clients(70);
  // In batches: each accepted socket travels as a message through the
  // thread's own 64-slot inbox.
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].connect(port));
    if (i % 10 != 9) continue;
    ASSERT_TRUE(nettest::wait_until([&] {
      t->poll();
      t->poll_once();  // adopts the accepted sockets (message 6 to itself)
      return t->conns.size() == i + 2;
    }));
  }
  t->remove_conn(listener);  // leaves only the 70 in the read set
  t->poll();
  ASSERT_EQ(t->conns.size(), 70u);
  for (auto& c : clients) ASSERT_TRUE(c.send_all("ping"));
  // Wait until every server-side socket has its bytes.
  std::vector<plat::PollFd> fds;
  for (auto& entry : t->conns) {
    if (entry.second.state == asyncpp::CONN_ESTABLISHED) fds.push_back({entry.first, plat::kPollRead, 0});
  }
  ASSERT_TRUE(nettest::wait_until([&] {
    int ready = 0;
    plat::poll_sockets(fds.data(), fds.size(), 0, &ready);
    return ready == 70;
  }));
  t->poll();
  EXPECT_EQ(t->handled.load(), 64);
  // The sets start at a random entry, so the rest get their turn.
  for (int pass = 0; pass < 1000 && t->handled.load() < 70; ++pass) t->poll();
  EXPECT_EQ(t->handled.load(), 70);
}

}  // namespace

namespace {

// While handling one connection, closes the other one's socket and puts a
// fresh, unconnected socket under the same number into the map.
class ReplacingThread : public nettest::EchoThread {
 public:
  void process_net_msg(asyncpp::NetConnect* conn) override {
    ++handled;
    if (replaced != -1) return;
    for (auto& entry : conns) {
      if (&entry.second == conn || entry.second.state != asyncpp::CONN_ESTABLISHED) continue;
      replaced = entry.first;
      entry.second.close();
      int fresh = -1;
      ASSERT_EQ(plat::socket_tcp(true, &fresh), 0);
      ASSERT_EQ(dup3(fresh, replaced, O_CLOEXEC), replaced);
      plat::close_socket(fresh);
      asyncpp::NetConnect record(replaced, asyncpp::CONN_ESTABLISHED);
      add_conn(record);
      return;
    }
  }
  int replaced = -1;
};

TEST(SelSelector, ARecordThatTookAClosedOnesPlaceIsNotServedInThatPass) {
  asyncpp::AsyncFrame frame;
  auto* t = new ReplacingThread;
  frame.group(0)->add_thread(t);
  int listener = -1;
  ASSERT_EQ(t->create_listen_socket("127.0.0.1", 0, 0, t->index, true, &listener), 0);
  std::string addr;
  uint16_t port = 0;
  plat::local_name(listener, &addr, &port);
  nettest::Client a, b;
  ASSERT_TRUE(a.connect(port));
  ASSERT_TRUE(b.connect(port));
  ASSERT_TRUE(nettest::wait_until([&] {
    t->poll();
    t->poll_once();
    return t->conns.size() == 3;
  }));
  t->remove_conn(listener);
  t->poll();
  ASSERT_TRUE(a.send_all("data"));
  ASSERT_TRUE(b.send_all("data"));
  std::vector<plat::PollFd> fds;
  for (auto& entry : t->conns) fds.push_back({entry.first, plat::kPollRead, 0});
  ASSERT_TRUE(nettest::wait_until([&] {
    int ready = 0;
    plat::poll_sockets(fds.data(), fds.size(), 0, &ready);
    return ready == 2;
  }));
  t->poll();
  // Both were readable, but the second entry now belongs to a new record
  // that has nothing to read: it must be left alone, not read and failed.
  EXPECT_EQ(t->handled.load(), 1);
  ASSERT_NE(t->replaced, -1);
  EXPECT_EQ(t->errors.load(), 0);
  ASSERT_NE(t->find_conn(t->replaced), nullptr);
  EXPECT_EQ(t->find_conn(t->replaced)->state, asyncpp::CONN_ESTABLISHED);
}

}  // namespace
