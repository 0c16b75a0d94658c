// The owner of a loopback connection's other end, for a client of this
// process and for one run under another account.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

#include "lib/platform/plat_peeruser.h"
#include "lib/platform/plat_socket.h"
#include "tests/support/nobodylistener.h"
#include "tests/support/portprobe.h"

namespace {

using testsupport::connect_from;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

uint16_t listen_loopback(Fd* l) {
  l->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l->fd, 4) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(l->fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A child process of uid 65534 that runs body(report) and exits with what it
// returns; the parent reads what the child wrote to report from `report`.
struct NobodyChild {
  std::optional<testsupport::ChildGuard> guard;
  Fd report;
  pid_t pid() const { return guard ? guard->pid() : -1; }
  template <class Body>
  bool start(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    guard.emplace(testsupport::fork_child());
    if (guard->pid() == 0) {
      close(fds[0]);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
      testsupport::arm_parent_death();
      _exit(body(fds[1]));
    }
    close(fds[1]);
    report.fd = fds[0];
    return guard->pid() > 0;
  }
  template <class T>
  bool read_report(T* value) {
    return read(report.fd, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
  }
  // 0 when the child ended by itself with 0.
  int reap() {
    int status = 0;
    if (!guard || !guard->wait("a process run as 65534", &status)) return -1;
    return testsupport::exit_code_of(status);
  }
};

// As 65534: connect from `from`, send a request, close (with a reset when
// asked) before anyone accepts; the client's port (network order) comes back.
uint16_t request_and_close_as_nobody(const char* from, uint16_t port, bool reset) {
  NobodyChild child;
  const bool started = child.start([&](int report) {
    int fd = connect_from(from, port);
    if (fd < 0) return 3;
    static const char kReq[] = "GET /setting/set?uploadSpeed=4242 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, kReq, sizeof kReq - 1) != static_cast<ssize_t>(sizeof kReq - 1)) return 4;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    if (reset) {
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
    return write(report, &me.sin_port, sizeof me.sin_port) == sizeof me.sin_port ? 0 : 5;
  });
  uint16_t client_port = 0;
  if (!started || !child.read_report(&client_port) || child.reap() != 0) return 0;
  return client_port;
}

TEST(LoopbackPeerUid, NamesTheAccountOfTheConnectingSocket) {
  Fd listener;
  const uint16_t port = listen_loopback(&listener);
  ASSERT_NE(0, port);

  Fd own;
  own.fd = connect_from("127.0.0.2", port);
  ASSERT_GE(own.fd, 0);
  Fd accepted;
  accepted.fd = accept(listener.fd, nullptr, nullptr);
  uint32_t uid = 12345;
  ASSERT_EQ(0, plat::loopback_peer_uid(accepted.fd, &uid));
  EXPECT_EQ(plat::current_user_id(), uid);

  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  NobodyChild child;
  ASSERT_TRUE(child.start([&](int report) {
    int fd = connect_from("127.0.0.1", port);
    char c = fd >= 0 ? 'y' : 'n';
    if (write(report, &c, 1) != 1) return 3;
    for (;;) pause();  // the connection stays open until the parent ends this process
  }));
  char c = 0;
  ASSERT_TRUE(child.read_report(&c));
  ASSERT_EQ('y', c);
  Fd other;
  other.fd = accept(listener.fd, nullptr, nullptr);
  EXPECT_EQ(0, plat::loopback_peer_uid(other.fd, &uid));
  EXPECT_EQ(65534u, uid);
}

// The table read when netlink is not there: the line of the connecting
// socket, not the accepted one, and not a line of another port.
TEST(LoopbackPeerUid, TheTcpTableNamesTheSameOwner) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 0 0\n"
      "   1: 0100007F:9C40 0200007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0 0 0\n"
      "   2: 0200007F:D431 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534        0 3 1 0 0 0\n"
      "   3: 0200007F:D432 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1000        0 4 1 0 0 0\n";
  uint32_t uid = 0;
  ASSERT_EQ(0, plat::uid_from_tcp_table(table, "127.0.0.2", 0xD431, "127.0.0.1", 40000, &uid));
  EXPECT_EQ(65534u, uid);
  EXPECT_EQ(2, plat::uid_from_tcp_table(table, "127.0.0.2", 0xD432, "127.0.0.1", 40000, &uid));
  EXPECT_EQ(2, plat::uid_from_tcp_table(table, "127.0.0.3", 0xD431, "127.0.0.1", 40000, &uid));
  // A closed client's time-wait socket (uid 0, no inode) and an orphan in
  // another state without an inode name nobody.
  const std::string closed =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0200007F:D431 0100007F:9C40 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
      "   1: 0200007F:D432 0100007F:9C40 04 00000000:00000000 00:00000000 00000000     0        0 0 1 0 0 0\n"
      "   2: 0200007F:D433 0100007F:9C40 06 00000000:00000000 03:00001770 00000000     0        0 9 3\n";
  uid = 12345;
  EXPECT_EQ(2, plat::uid_from_tcp_table(closed, "127.0.0.2", 0xD431, "127.0.0.1", 40000, &uid));
  EXPECT_EQ(2, plat::uid_from_tcp_table(closed, "127.0.0.2", 0xD432, "127.0.0.1", 40000, &uid));
  EXPECT_EQ(2, plat::uid_from_tcp_table(closed, "127.0.0.2", 0xD433, "127.0.0.1", 40000, &uid));
  EXPECT_EQ(12345u, uid);

  // And the system's own table agrees with the kernel's answer.
  Fd listener;
  const uint16_t port = listen_loopback(&listener);
  Fd own;
  own.fd = connect_from("127.0.0.2", port);
  ASSERT_GE(own.fd, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(own.fd, reinterpret_cast<sockaddr*>(&me), &len);
  std::ifstream in("/proc/net/tcp");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uid = 12345;
  ASSERT_EQ(0, plat::uid_from_tcp_table(text, "127.0.0.2", ntohs(me.sin_port), "127.0.0.1", port, &uid));
  EXPECT_EQ(plat::current_user_id(), uid);
}

// A client that connects, sends its request and closes before the server
// accepts leaves a socket the kernel shows as owned by uid 0. Neither lookup
// may name an owner for it, however root-like it looks.
TEST(LoopbackPeerUid, APeerThatClosedBeforeTheAcceptHasNoOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  Fd listener;
  const uint16_t port = listen_loopback(&listener);
  ASSERT_NE(0, port);
  const uint16_t client_port = request_and_close_as_nobody("127.0.0.3", port, false);
  ASSERT_NE(0, client_port);

  Fd accepted;
  accepted.fd = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted.fd, 0);
  uint32_t uid = 12345;
  EXPECT_EQ(2, plat::loopback_peer_uid(accepted.fd, &uid));
  EXPECT_EQ(12345u, uid);
  // Its owner is gone, not its place: it is no peer of another machine.
  const plat::PeerOwner owner = plat::peer_owner(accepted.fd);
  EXPECT_TRUE(owner.on_this_machine);
  EXPECT_FALSE(owner.owner_known);

  std::ifstream in("/proc/net/tcp");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(2, plat::uid_from_tcp_table(text, "127.0.0.3", ntohs(client_port), "127.0.0.1", port, &uid)) << text;
  EXPECT_EQ(12345u, uid);
}

// A client that resets its connection before the accept frees its port at
// once; a root socket connecting from that same port then holds the four
// addresses the first connection had. The first connection must not be
// taken for root's.
TEST(LoopbackPeerUid, APortReusedAfterAResetNamesNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  Fd listener;
  const uint16_t port = listen_loopback(&listener);
  ASSERT_NE(0, port);
  const uint16_t client_port = request_and_close_as_nobody("127.0.0.4", port, true);
  ASSERT_NE(0, client_port);

  // Root connects from the port the reset left free.
  Fd root;
  root.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(root.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = client_port;
  inet_pton(AF_INET, "127.0.0.4", &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(root.fd, reinterpret_cast<sockaddr*>(&src), sizeof src));
  ASSERT_EQ(0, connect(root.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst));

  Fd reset_one;
  reset_one.fd = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(reset_one.fd, 0);
  char head[16] = {};
  ASSERT_EQ(3, recv(reset_one.fd, head, 3, MSG_PEEK)) << "the request of the reset client is still there";
  uint32_t uid = 12345;
  EXPECT_NE(0, plat::loopback_peer_uid(reset_one.fd, &uid));
  EXPECT_EQ(12345u, uid);
  EXPECT_TRUE(plat::peer_owner(reset_one.fd).on_this_machine);
  EXPECT_FALSE(plat::peer_owner(reset_one.fd).owner_known);
  Fd roots;
  roots.fd = accept(listener.fd, nullptr, nullptr);
  ASSERT_EQ(0, plat::loopback_peer_uid(roots.fd, &uid));
  EXPECT_EQ(0u, uid);
}

// A client that connects and hangs up without a byte (a check that the port
// answers) has no owner left to find, and says so; one that sent a request
// before it closed, or one still connected, is not taken for such a check.
TEST(PeerOwner, APeerThatHungUpWithoutAByteIsToldApart) {
  Fd listener;
  const uint16_t port = listen_loopback(&listener);
  ASSERT_NE(0, port);
  const struct {
    const char* name;
    const char* sends;
    bool closes;
    bool reset;
    bool silent;
  } cases[] = {
      {"connects and closes", "", true, false, true},
      {"connects and resets", "", true, true, true},
      {"sends a request and closes", "GET / HTTP/1.1\r\n\r\n", true, false, false},
      {"stays connected", "", false, false, false},
  };
  for (const auto& c : cases) {
    Fd client;
    client.fd = connect_from("127.0.0.5", port);
    ASSERT_GE(client.fd, 0) << c.name;
    const size_t n = strlen(c.sends);
    ASSERT_EQ(static_cast<ssize_t>(n), write(client.fd, c.sends, n)) << c.name;
    if (c.reset) {
      linger hard{1, 0};
      setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (c.closes) {
      close(client.fd);
      client.fd = -1;
    }
    Fd accepted;
    accepted.fd = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted.fd, 0) << c.name;
    const plat::PeerOwner owner = plat::peer_owner(accepted.fd);
    EXPECT_EQ(c.silent, owner.hung_up_silent) << c.name;
    EXPECT_EQ(!c.closes, owner.owner_known) << c.name;
    EXPECT_TRUE(owner.on_this_machine) << c.name;
  }
}

TEST(LoopbackPeerUid, NotASocketIsRefused) {
  uint32_t uid = 0;
  EXPECT_NE(0, plat::loopback_peer_uid(-1, &uid));
  // And whatever it is, it is not placed elsewhere.
  const plat::PeerOwner owner = plat::peer_owner(-1);
  EXPECT_TRUE(owner.on_this_machine);
  EXPECT_FALSE(owner.owner_known);
}

TEST(AddressIsLocal, TheRoutingTableSaysWhatIsDeliveredHere) {
  const struct {
    const char* addr;
    bool local;
  } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"192.0.2.1", false}};  // the last: a documentation net
  for (const auto& c : cases) {
    in_addr a{};
    ASSERT_EQ(1, inet_pton(AF_INET, c.addr, &a));
    bool local = !c.local;
    ASSERT_EQ(0, plat::address_is_local(a.s_addr, &local)) << c.addr;
    EXPECT_EQ(c.local, local) << c.addr;
  }
}

}  // namespace

namespace {

uint16_t listen_ipv6_loopback(Fd* l, uint16_t port) {
  l->fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  if (setsockopt(l->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l->fd, 4) != 0) {
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(l->fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

// Who holds a port that cannot be listened on: the account of the socket
// on that address (or its family's wildcard), not the first listener of the
// port. Here root listens on 127.0.0.1 and another account on [::1] with
// the same port.
TEST(ListenerUid, NamesTheAccountThatListensOnTheAddressAndPort) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  Fd own;
  const uint16_t port = listen_loopback(&own);
  ASSERT_NE(0, port);
  NobodyChild child;
  ASSERT_TRUE(child.start([port](int report) {
    Fd l;
    const uint8_t ok = listen_ipv6_loopback(&l, port) == port ? 1 : 0;
    if (write(report, &ok, sizeof ok) != sizeof ok) return 3;
    for (;;) pause();
  }));
  uint8_t ok = 0;
  ASSERT_TRUE(child.read_report(&ok));
  if (ok == 0) GTEST_SKIP() << "no IPv6 loopback here";
  const struct {
    const char* addr;
    int rc;
    uint32_t uid;
  } cases[] = {{"::1", 0, 65534u}, {"127.0.0.1", 0, 0u}, {"0.0.0.0", 0, 0u}, {"127.0.0.2", 2, 0u},
               {"::", 0, 65534u},  {"localhost", 22, 0u}};
  for (const auto& c : cases) {
    uint32_t uid = 4242;
    EXPECT_EQ(c.rc, plat::listener_uid(c.addr, port, &uid)) << c.addr;
    if (c.rc == 0) {
      EXPECT_EQ(c.uid, uid) << c.addr;
    }
  }
  if (child.pid() > 0) kill(child.pid(), SIGKILL);
  child.reap();
  uint32_t uid = 0;
  EXPECT_EQ(2, plat::listener_uid("::1", port, &uid));
}

// A socket of another account holds [::1]:port without listening on it (only
// bound, or connected out from that port): it keeps a listen there from
// binding all the same, so it is named, whatever its state.
TEST(ListenerUid, NamesTheAccountOfASocketBoundThereInAnyState) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  Fd target;
  const uint16_t target_port = listen_ipv6_loopback(&target, 0);
  if (target_port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected from the port" : "bound only");
    NobodyChild child;
    ASSERT_TRUE(child.start([&](int report) {
      Fd s;
      s.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
      socklen_t len = sizeof a;
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
      const uint16_t bound = ntohs(a.sin6_port);
      if (connected) {
        a.sin6_port = htons(target_port);
        if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 4;
      }
      if (write(report, &bound, sizeof bound) != sizeof bound) return 5;
      for (;;) pause();
    }));
    uint16_t port = 0;
    ASSERT_TRUE(child.read_report(&port));
    uint32_t uid = 4242;
    EXPECT_EQ(0, plat::listener_uid("::1", port, &uid));
    EXPECT_EQ(65534u, uid);
  }
}

// [::1] with the port held: nobody else binds it, and a client that tries
// it is refused (and falls back to 127.0.0.1) as if nothing were there.
TEST(HoldIpv6LoopbackPort, KeepsOthersFromListeningAndRefusesClients) {
  Fd v4;
  const uint16_t port = listen_loopback(&v4);
  ASSERT_NE(0, port);
  Fd hold;
  int rc = plat::hold_ipv6_loopback_port(port, &hold.fd);
  if (rc != 0) GTEST_SKIP() << "no IPv6 loopback here: " << rc;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  Fd squat;
  squat.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(squat.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(squat.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  EXPECT_NE(0, bind(squat.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(EADDRINUSE, errno);
  Fd client;
  client.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(0, connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(ECONNREFUSED, errno);
}

// An outgoing connection to this machine is answered by whoever listens at
// the address and port it went to; the accepting end has no owner until it
// is accepted, so the listener is what is named.
TEST(ConnectedListenerOwner, NamesTheAccountListeningWhereTheClientWent) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  Fd own;
  const uint16_t own_port = listen_loopback(&own);
  ASSERT_NE(0, own_port);
  testsupport::NobodyListener nobody("127.0.0.2", 0);
  ASSERT_TRUE(nobody.ok());
  const struct {
    const char* addr;
    uint16_t port;
    uint32_t uid;
  } cases[] = {{"127.0.0.1", own_port, 0u}, {"127.0.0.2", nobody.port(), 65534u}};
  for (const auto& c : cases) {
    Fd client;
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c.port);
    inet_pton(AF_INET, c.addr, &a.sin_addr);
    ASSERT_EQ(0, connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << c.addr;
    const plat::ListenerOwner owner = plat::connected_listener_owner(client.fd);
    EXPECT_TRUE(owner.on_this_machine) << c.addr;
    ASSERT_TRUE(owner.owner_known) << c.addr << " " << owner.owner_rc;
    EXPECT_EQ(c.uid, owner.uid) << c.addr;
    EXPECT_EQ(c.addr, owner.addr);
    EXPECT_EQ(c.port, owner.port);
  }
  // No connection, no owner.
  EXPECT_FALSE(plat::connected_listener_owner(-1).owner_known);
}

}  // namespace

namespace {

// As 65534: an IPv6 listener that also takes IPv4, bound to the IPv4-mapped
// form of 127.0.0.1 on a free port; the port comes back.
uint16_t listen_mapped_loopback_as_nobody(NobodyChild* child) {
  if (!child->start([](int report) {
        Fd l;
        l.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        uint16_t port = 0;
        socklen_t len = sizeof a;
        if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l.fd, 16) == 0 &&
            getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
          port = ntohs(a.sin6_port);
        }
        if (write(report, &port, sizeof port) != sizeof port) return 3;
        for (;;) pause();
      })) {
    return 0;
  }
  uint16_t port = 0;
  return child->read_report(&port) ? port : 0;
}

}  // namespace

// Root's IPv6-only wildcard listener and another account's IPv4-mapped one
// share a port: an IPv4 client reaches the mapped one, whichever of the two
// the kernel lists first. Several ports, as the listing order follows a
// hash of address and port.
TEST(ConnectedListenerOwner, AnIpv6OnlyListenerIsNotTheOneAnIpv4ClientReaches) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  for (int round = 0; round < 12; ++round) {
    NobodyChild child;
    const uint16_t port = listen_mapped_loopback_as_nobody(&child);
    ASSERT_NE(0, port);
    Fd root_v6;
    root_v6.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(root_v6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    if (bind(root_v6.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(root_v6.fd, 4) != 0) {
      GTEST_SKIP() << "no IPv6 here";
    }
    Fd client;
    client.fd = connect_from("127.0.0.1", port);
    ASSERT_GE(client.fd, 0);
    // The connection waits in the other account's queue, not in root's.
    EXPECT_LT(accept(root_v6.fd, nullptr, nullptr), 0);
    const plat::ListenerOwner owner = plat::connected_listener_owner(client.fd);
    ASSERT_TRUE(owner.owner_known) << "port " << port << ": " << owner.owner_rc;
    EXPECT_EQ(65534u, owner.uid) << "port " << port;
    uint32_t uid = 4242;
    EXPECT_EQ(0, plat::listener_uid("127.0.0.1", port, &uid));
    EXPECT_EQ(65534u, uid) << "port " << port;
  }
}

// Another account accepts the connection and lets its listener go; root's
// server then listens on the port again (address reuse lets it beside the
// accepted socket). What the client sends is read by the account that
// accepted it, not by the listener now there; its listener may have been an
// IPv4 one or an IPv6 one that takes IPv4 too.
TEST(ConnectedListenerOwner, AConnectionAcceptedElsewhereIsNotRootsListeners) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6 listener" : "IPv4 listener");
    NobodyChild child;
    ASSERT_TRUE(child.start([v6](int report) {
      Fd l;
      l.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      int off = 0;
      setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (v6) {
        setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
      }
      auto* sa = reinterpret_cast<sockaddr*>(&ss);
      if (bind(l.fd, sa, len) != 0 || listen(l.fd, 4) != 0 || getsockname(l.fd, sa, &len) != 0) return 3;
      const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (write(report, &port, sizeof port) != sizeof port) return 4;
      Fd accepted;
      accepted.fd = accept(l.fd, nullptr, nullptr);
      close(l.fd);
      l.fd = -1;
      const uint8_t done = accepted.fd >= 0 ? 1 : 0;
      if (write(report, &done, sizeof done) != sizeof done) return 5;
      for (;;) pause();
    }));
    uint16_t port = 0;
    ASSERT_TRUE(child.read_report(&port));
    Fd client;
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    uint8_t done = 0;
    ASSERT_TRUE(child.read_report(&done));
    ASSERT_EQ(1, done);
    Fd root_again;
    root_again.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(root_again.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(0, bind(root_again.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(root_again.fd, 4));
    const plat::ListenerOwner owner = plat::connected_listener_owner(client.fd);
    ASSERT_TRUE(owner.owner_known) << owner.owner_rc;
    EXPECT_EQ(65534u, owner.uid);
  }
}

// An account accepts the connection and closes its listener at once, while
// root's IPv6-only listener shares the port: whichever lookup of the owner
// the accept falls between, the account that accepted is named, never root.
TEST(ConnectedListenerOwner, AnAcceptBetweenTheLookupsStillNamesWhoAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  NobodyChild child;
  ASSERT_TRUE(child.start([](int report) {
    for (;;) {
      Fd l;
      l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.fd, 4) != 0 ||
          getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 3;
      }
      if (write(report, &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) return 0;
      Fd accepted;
      accepted.fd = accept(l.fd, nullptr, nullptr);
      close(l.fd);
      l.fd = -1;
      // Kept open until the client is done with its lookup and closes.
      char byte = 0;
      while (accepted.fd >= 0 && read(accepted.fd, &byte, 1) > 0) {
      }
    }
  }));
  int misnamed = 0;
  int rounds_shared = 0;
  for (int round = 0; round < 2000; ++round) {
    uint16_t port_n = 0;
    ASSERT_TRUE(child.read_report(&port_n));
    Fd root_v6;
    root_v6.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(root_v6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = port_n;
    // Another test's IPv6 socket may hold this port number: that round
    // still lets the child accept, but proves nothing.
    const bool shared = bind(root_v6.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                        listen(root_v6.fd, 4) == 0;
    Fd client;
    client.fd = connect_from("127.0.0.1", ntohs(port_n));
    ASSERT_GE(client.fd, 0);
    if (!shared) continue;
    ++rounds_shared;
    const plat::ListenerOwner owner = plat::connected_listener_owner(client.fd);
    if (owner.owner_known && owner.uid != 65534u) ++misnamed;
  }
  if (rounds_shared == 0) GTEST_SKIP() << "no IPv6 listener could share a port here";
  EXPECT_EQ(0, misnamed);
}

// Asked before connecting: who listens at an address and port of this
// machine, and that an address elsewhere is not this machine's.
TEST(ListenerOwnerAt, NamesTheListenerBeforeAnyConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  Fd own;
  const uint16_t own_port = listen_loopback(&own);
  ASSERT_NE(0, own_port);
  testsupport::NobodyListener nobody("127.0.0.1", 0);
  ASSERT_TRUE(nobody.ok());
  const struct {
    std::string addr;
    uint16_t port;
    uint32_t uid;
  } cases[] = {{"127.0.0.1", own_port, 0u},
               {"127.0.0.1", nobody.port(), 65534u},
               {"::ffff:127.0.0.1", nobody.port(), 65534u}};
  for (const auto& c : cases) {
    const plat::ListenerOwner owner = plat::listener_owner_at(c.addr, c.port);
    EXPECT_TRUE(owner.on_this_machine) << c.addr;
    ASSERT_TRUE(owner.owner_known) << c.addr << " " << owner.owner_rc;
    EXPECT_EQ(c.uid, owner.uid) << c.addr;
  }
  // TEST-NET-1 is nobody's address here.
  EXPECT_FALSE(plat::listener_owner_at("192.0.2.1", 3306).on_this_machine);
  EXPECT_EQ(22, plat::listener_owner_at("db.example", 3306).owner_rc);
  bool local = false;
  EXPECT_EQ(0, plat::address_on_this_machine("::1", &local));
  EXPECT_TRUE(local);
}

// An IPv6 connection is looked up too: another account accepts it and lets
// its listener go, root listens on the port again; what the client sends
// is read by the account that accepted it.
TEST(ConnectedListenerOwner, AnIpv6ConnectionIsNamedByWhoAcceptedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  NobodyChild child;
  ASSERT_TRUE(child.start([](int report) {
    Fd l;
    l.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l.fd, 4) == 0 &&
        getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = a.sin6_port;
    }
    if (write(report, &port, sizeof port) != sizeof port || port == 0) return 3;
    Fd accepted;
    accepted.fd = accept(l.fd, nullptr, nullptr);
    close(l.fd);
    l.fd = -1;
    const uint8_t done = accepted.fd >= 0 ? 1 : 0;
    if (write(report, &done, 1) != 1) return 5;
    for (;;) pause();
  }));
  uint16_t port_n = 0;
  ASSERT_TRUE(child.read_report(&port_n));
  if (port_n == 0) GTEST_SKIP() << "no IPv6 here";
  Fd client;
  client.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = port_n;
  ASSERT_EQ(0, connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  uint8_t done = 0;
  ASSERT_TRUE(child.read_report(&done));
  ASSERT_EQ(1, done);
  Fd root_again;
  root_again.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(root_again.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(0, bind(root_again.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(root_again.fd, 4));
  const plat::ListenerOwner owner = plat::connected_listener_owner(client.fd);
  ASSERT_TRUE(owner.owner_known) << owner.owner_rc;
  EXPECT_EQ(65534u, owner.uid);
  EXPECT_EQ("::1", owner.addr);
  EXPECT_EQ(ntohs(port_n), owner.port);
}
