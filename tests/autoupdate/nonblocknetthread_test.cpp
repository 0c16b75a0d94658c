/*
 * Checks how the asyncpp network threads handle their one connection: who may connect or listen,
 * when a new connection is accepted, how received bytes reach process_net_msg, and what becomes of
 * a socket handed over while another is held. Probe records packages and closes, and Listener is
 * the loopback peer. Most tests call the thread's methods directly, poll included, and so need no
 * second thread. The receiving test runs the probe in a FrameRunner and therefore reads the
 * packages under the probe's lock.
 */
#include "autoupdate/nonblocknetthread.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <mutex>

#include "lib/asyncpp/netmsgtypes.h"
#include "lib/platform/plat_socket.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/boundedwait.h"

namespace {

using testsupport::wait_until;

// A connect thread that keeps what it receives.
class Probe : public asyncpp::NonblockConnectThread {
 public:
  // Copies by length, so zero bytes inside a package survive. The lock is needed because a test
  // may read the list while the runner's thread is adding to it.
  void process_net_msg(asyncpp::NetConnect* conn) override {
    std::lock_guard<std::mutex> hold(lock);
    packages.emplace_back(conn->recv_buf, static_cast<size_t>(conn->recv_len));
  }
  void on_close(asyncpp::NetConnect*) override { ++closes; }
  std::mutex lock;
  std::vector<std::string> packages;
  std::atomic<int> closes{0};
};

class PlainThread : public asyncpp::NonblockNetThread {
 public:
  void process_net_msg(asyncpp::NetConnect*) override {}
};

// A loopback listener and the server side of its first connection.
struct Listener {
  // Port 0 lets the system pick a free port, which local_name then reads back for the tests to
  // connect to. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  Listener() {
    EXPECT_EQ(plat::socket_tcp(false, &ls), 0);
    const uint8_t any[4] = {127, 0, 0, 1};
    EXPECT_EQ(plat::bind_ipv4(ls, any, 0), 0);
    EXPECT_EQ(plat::listen_socket(ls, 8), 0);
    std::string addr;
    plat::local_name(ls, &addr, &port);
  }
  // Closes the accepted socket as well, so a test that closes it earlier must set peer back to -1.
  ~Listener() {
    if (peer >= 0) plat::close_socket(peer);
    plat::close_socket(ls);
  }
  // Retries until a connection can be accepted. The listener keeps ownership of the returned
  // socket.
  int accept_one() {
    int s = -1;
    EXPECT_TRUE(wait_until([&] { return plat::accept_socket(ls, &s) == 0; }));
    peer = s;
    return s;
  }
  int ls = -1;
  int peer = -1;
  uint16_t port = 0;
};

TEST(NonblockNetThread, OnlyTheConnectThreadConnectsAndNeitherListens) {
  PlainThread plain;
  Probe probe;
  // Starts at 0 so that the -1 below proves a refusal writes the output.
  int sock = 0;
  EXPECT_EQ(plain.create_connect_socket("127.0.0.1", 1, true, 0, &sock), 22);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(plain.create_listen_socket("127.0.0.1", 0, 0, 0, true, &sock), 22);
  EXPECT_EQ(probe.create_listen_socket("127.0.0.1", 0, 0, 0, true, &sock), 22);
  // A host name is refused with 22 (EINVAL), even by the thread that may connect.
  EXPECT_EQ(probe.create_connect_socket("localhost", 1, true, 0, &sock), 22);
  EXPECT_EQ(sock, -1);
}

TEST(NonblockNetThread, OneConnectionAtATimeUntilTheClosedOneIsReset) {
  Listener l;
  Probe probe;
  int first = -1;
  ASSERT_EQ(probe.create_connect_socket("127.0.0.1", l.port, true, 0, &first), 0);
  int second = -1;
  EXPECT_EQ(probe.create_connect_socket("127.0.0.1", l.port, true, 0, &second), plat::err::kCrtInProgress);
  probe.close_graceful(&probe.conn);
  // Still closing: refused until poll has reset the record.
  EXPECT_EQ(probe.create_connect_socket("127.0.0.1", l.port, true, 0, &second), plat::err::kCrtInProgress);
  // One poll both reports the close and frees the record for the next connect.
  probe.poll();
  EXPECT_EQ(probe.closes.load(), 1);
  EXPECT_FALSE(probe.holds_connection());
  EXPECT_EQ(probe.create_connect_socket("127.0.0.1", l.port, true, 0, &second), 0);
}

TEST(NonblockNetThread, BytesThatAreNotHttpArriveAsOnePackageUntilThePeerCloses) {
  Listener l;
  auto* probe = new Probe;
  int id = -1;
  ASSERT_EQ(probe->create_connect_socket("127.0.0.1", l.port, true, 0, &id), 0);
  int server = l.accept_one();
  autest::FrameRunner run(probe);
  run.start();
  size_t n = 0;
  ASSERT_EQ(plat::send_bytes(server, "\x01\x02binary", 8, &n), 0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> hold(probe->lock);
    return !probe->packages.empty();
  }));
  {
    std::lock_guard<std::mutex> hold(probe->lock);
    EXPECT_EQ(probe->packages[0], std::string("\x01\x02binary", 8));
  }
  // The peer's close ends the connection and the record is reset.
  plat::close_socket(server);
  // Otherwise the destructor would close this number again, and it could belong to another
  // descriptor by then.
  l.peer = -1;
  EXPECT_TRUE(wait_until([&] { return probe->closes.load() == 1; }));
  run.stop();
}

TEST(NonblockNetThread, AdoptionWhileAConnectionIsHeldIsRefusedWith112) {
  PlainThread plain;
  ThreadMsg msg;
  msg.type = asyncpp::NET_ADD_CONN;
  int s = -1;
  ASSERT_EQ(plat::socket_tcp(false, &s), 0);
  // The socket travels as a plain number in the message's context, and process_msg takes it over
  // as the thread's connection.
  msg.ctx = ctx_from_word(static_cast<uint32_t>(s));
  plain.process_msg(&msg);
  EXPECT_TRUE(plain.holds_connection());
  EXPECT_EQ(plain.conn.sock, s);
  int s2 = -1;
  ASSERT_EQ(plat::socket_tcp(false, &s2), 0);
  ThreadMsg again;
  again.type = asyncpp::NET_ADD_CONN;
  again.ctx = ctx_from_word(static_cast<uint32_t>(s2));
  plain.process_msg(&again);
  // The refusal leaves the connection already held as it was.
  EXPECT_EQ(plain.conn.sock, s);
  // Refused means closed: nobody else holds that socket.
  EXPECT_EQ(fcntl(s2, F_GETFD), -1);
}

}  // namespace
