#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/common/processclock.h"
#include "tests/asyncpp/net_test_util.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/logcapture.h"

using nettest::Client;
using nettest::Harness;
using nettest::http_response;
using nettest::wait_until;

namespace {

TEST(NetThread, EchoServesManyConcurrentClients) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  std::vector<Client> clients(60);
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].connect(port)) << i;
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].send_all("ping-" + std::to_string(i)));
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string want = "ping-" + std::to_string(i);
    EXPECT_EQ(clients[i].read(want.size()), want) << i;
  }
}

TEST(NetThread, HttpRequestsOverTheWire) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  const std::string host = "Host: 127.0.0.1:40000\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"get with a query", "GET /sysinfo/get?nver=1&b=x HTTP/1.1\r\n" + host + "\r\n", "path=sysinfo/get;1;x"},
      {"post with a form", "POST /login HTTP/1.1\r\n" + host + "Content-Length: 13\r\n\r\nuser=a&pass=b",
       "path=login;a;b|user=a&pass=b"},
      {"chunked post", "POST /up HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nk=v\r\n2\r\n&z\r\n0\r\n\r\n",
       "path=up;v|k=v&z"},
      {"20-byte request", "GET /ab HTTP/1.0\r\n\r\n", "path=ab"},
  };
  for (const Case& c : cases) {
    Client client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send_all(c.request));
    std::string want = http_response(c.body);
    EXPECT_EQ(client.read(want.size()), want) << c.name;
  }
}

TEST(NetThread, PipelinedRequestsAreAnsweredInOrder) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  const std::string host = "Host: 127.0.0.1:40000\r\n";
  std::string one = "GET /one HTTP/1.1\r\n" + host + "\r\n";
  std::string two = "POST /two HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\na=1";
  std::string three = "GET /three HTTP/1.1\r\n" + host + "\r\n";
  Client client;
  ASSERT_TRUE(client.connect(port));
  // Two complete requests and the start of a third in one write.
  ASSERT_TRUE(client.send_all(one + two + three.substr(0, 20)));
  std::string first = http_response("path=one") + http_response("path=two;1|a=1");
  EXPECT_EQ(client.read(first.size()), first);
  EXPECT_EQ(h.echo->handled.load(), 2);
  ASSERT_TRUE(client.send_all(three.substr(20)));
  std::string last = http_response("path=three");
  EXPECT_EQ(client.read(last.size()), last);
}

TEST(NetThread, HostileRequestsCloseTheConnectionUnhandled) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  const std::string pre = "POST /a HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"negative length", pre + "Content-Length: -5\r\n\r\nabc"},
      {"huge length", pre + "Content-Length: 2000000000\r\n\r\nabc"},
      {"100 KiB head", pre + "X-Filler: " + std::string(100 * 1024, 'f') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Client client;
    ASSERT_TRUE(client.connect(port));
    client.send_all(c.bytes);  // may fail half-way once the server has closed
    EXPECT_TRUE(client.wait_closed()) << c.name;
  }
  EXPECT_EQ(h.echo->handled.load(), 0);
  // The server lives on.
  Client after;
  ASSERT_TRUE(after.connect(port));
  ASSERT_TRUE(after.send_all("still there"));
  EXPECT_EQ(after.read(11), "still there");
}

TEST(NetThread, IncompleteRequestIsDroppedWhenThePeerCloses) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send_all("POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(wait_until([&] { return h.echo->frames.load() > 0; }));  // the server holds the bytes
  client.close();
  ASSERT_TRUE(wait_until([&] { return h.echo->closes.load() == 1; }));
  EXPECT_EQ(h.echo->handled.load(), 0);
}

TEST(NetThread, IdleConnectionIsClosed) {
  Harness h;
  h.echo->idle_timeout = 1;
  uint16_t port = h.listen();
  h.start();
  Client client;
  ASSERT_TRUE(client.connect(port));
  EXPECT_TRUE(client.wait_closed(30));
  EXPECT_EQ(h.echo->last_error.load(), 138);
}

// A peer that stops reading: the idle time-out starts a graceful close, and
// a close that cannot drain its queue ends after another idle time-out.
TEST(NetThread, StalledGracefulCloseEnds) {
  Harness h;
  h.echo->idle_timeout = 1;
  uint16_t port = h.listen();
  h.start();
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send_all("GET /huge HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n"));
  EXPECT_TRUE(wait_until([&] { return h.echo->closes.load() == 1; }, 30));
  EXPECT_EQ(h.echo->last_error.load(), 138);
}

// The clock stands still (no main loop): a second ends only when the test
// moves it, so the verdict cannot depend on how fast the machine is.
TEST(NetThread, SendBudgetSpreadsAReplyOverSeconds) {
  Harness h;
  h.echo->send_budget = 1024;
  uint16_t port = h.listen();
  h.start_held_clock();
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n"));
  const std::string want = http_response(std::string(4096, 'b'));
  std::string got;
  int seconds = 0;
  while (got.size() < want.size() && seconds < 10) {
    ++seconds;
    size_t allowed = std::min(want.size(), static_cast<size_t>(1024 * seconds));
    got += client.read(allowed - got.size());
    // Never more than the budget of the seconds that have passed.
    EXPECT_EQ(got.size(), allowed) << "second " << seconds;
    if (got.size() != allowed) break;
    // The thread counts what it sent after sending it: the second ends only
    // once that pass is over and the thread sleeps.
    ASSERT_TRUE(wait_until([&] { return h.echo->sleeping(); }));
    now_sec.fetch_add(1);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(seconds, static_cast<int>((want.size() + 1023) / 1024));
  h.stop();
  process_clock_refresh();
}

// With the clock running, a thread whose budget is spent sleeps until the
// next second and goes on by itself: no message and no other wake-up comes.
TEST(NetThread, SpentSendBudgetResumesAtTheNextSecond) {
  Harness h;
  h.echo->send_budget = 1024;
  uint16_t port = h.listen();
  h.start();
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n"));
  // 4 KiB and a head at 1 KiB a second: five seconds of the wall clock.
  const std::string want = http_response(std::string(4096, 'b'));
  EXPECT_EQ(client.read(want.size(), 60), want);
}

TEST(NetThread, ListenerCapClosesConnectionsBeyondIt) {
  Harness h;
  uint16_t port = h.listen(3);
  h.start();
  std::vector<Client> held(3);
  for (Client& c : held) {
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send_all("ping"));
    ASSERT_EQ(c.read(4), "ping");  // adopted and served
  }
  Client extra;
  ASSERT_TRUE(extra.connect(port));  // the kernel completes it; the thread closes it at once
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_EQ(h.echo->inbound_conns.load(), 3);
  // A place freed is a place for the next one.
  held[0].close();
  ASSERT_TRUE(wait_until([&] { return h.echo->inbound_conns.load() == 2; }));
  Client next;
  ASSERT_TRUE(next.connect(port));
  ASSERT_TRUE(next.send_all("next"));
  EXPECT_EQ(next.read(4), "next");
  for (Client& c : held) c.close();
  EXPECT_TRUE(wait_until([&] { return h.echo->inbound_conns.load() == 1; }));
}

// The soft descriptor limit for one test, given back afterwards.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = std::min<rlim_t>(soft, lim.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur == soft;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A child process keeps opening connections while the server may hold only
// 1,024 descriptors: accepting fails with "too many open files". Once the
// child is gone, the same listener must serve again.
TEST(NetThread, ListenerSurvivesRunningOutOfDescriptors) {
  testsupport::LogCapture log;
  Harness h;
  uint16_t port = h.listen();
  // No thread runs yet: the child may do anything.
  testsupport::ChildGuard child(testsupport::fork_child());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    DescriptorLimit room(4096);  // where the hard limit allows it
    // Blocking connects, one after the other: each returns once the kernel
    // has queued the connection for the server, so the child never runs
    // ahead of what the server took. More than the server can hold plus its
    // backlog, so the server runs out whatever its own count of descriptors;
    // the last ones wait until the child is killed.
    for (int i = 0; i < 1300; ++i) {
      int sock = -1;
      if (plat::socket_tcp(false, &sock) == 0) plat::connect_ipv4(sock, nettest::kLoopback, port);
    }
    for (;;) pause();
  }
  {
    DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    h.start();
    EXPECT_TRUE(testsupport::wait_until([&] { return log.contains("accept error:10024"); }, std::chrono::minutes(4)))
        << log.text().substr(0, 3000);
    // Every connection closes with the process.
    EXPECT_EQ(0, kill(child.pid(), SIGKILL));
    EXPECT_TRUE(child.wait("the child holding the connections"));
    // The descriptors come back as the server sees the peers go; the
    // listener was paused, never closed, so it answers again. A client
    // that finds no descriptor of its own yet tries again.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          Client client;
          return client.connect(port) && client.send_all("again") && client.read(5, 120) == "again";
        },
        std::chrono::minutes(4)));
    h.stop();
  }
}

// 400 uploads announce 1 MiB each. The thread's receive buffers together
// never pass its cap: the connections that do not fit wait unread until
// others have drained. Every upload is answered in the end. The waits are
// generous: under the sanitizers on a loaded machine 400 MiB take a while.
TEST(NetThread, AnnouncedBodiesStayWithinTheBufferCap) {
  DescriptorLimit limit(4096);
  ASSERT_TRUE(limit.ok());
  Harness h;
  uint16_t port = h.listen();
  h.start();
  const int64_t cap = h.echo->buffer_cap;
  ASSERT_EQ(cap, 64ll * 1024 * 1024);
  constexpr size_t kClients = 400;
  constexpr size_t kBody = 1024 * 1024;
  const std::string head = "POST /big HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nContent-Length: 1048576\r\n\r\n";
  const std::string upload = head + std::string(kBody, 'u');
  const std::string reply = http_response(std::string(4096, 'b'));
  std::vector<Client> clients(kClients);
  std::vector<size_t> sent(kClients, 0);
  std::vector<std::string> got(kClients);
  int64_t peak = 0;
  auto sample = [&] { peak = std::max(peak, h.echo->buffered_bytes.load()); };
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].connect(port)) << i;
    plat::set_nonblocking(clients[i].sock());
  }
  // All heads and the first bytes of every body, before any upload ends.
  for (size_t i = 0; i < kClients; ++i) {
    size_t n = 0;
    ASSERT_EQ(plat::send_bytes(clients[i].sock(), upload.data(), head.size() + 1000, &n), 0);
    sent[i] = n;
    sample();
  }
  EXPECT_TRUE(wait_until([&] {
    sample();
    return h.echo->frames.load() >= static_cast<int>(kClients);
  }, 180));
  EXPECT_GT(peak, 0);
  // Then the rest: a small pump over all clients, sampling as it goes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  size_t answered = 0;
  std::vector<plat::PollFd> fds(kClients);
  while (answered < kClients && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < kClients; ++i) {
      int16_t ev = got[i].size() < reply.size() ? plat::kPollRead : 0;
      if (sent[i] < upload.size()) ev |= plat::kPollWrite;
      fds[i] = plat::PollFd{clients[i].sock(), ev, 0};
    }
    int ready = 0;
    plat::poll_sockets(fds.data(), fds.size(), 100, &ready);
    for (size_t i = 0; i < kClients; ++i) {
      if (fds[i].revents & plat::kPollWrite) {
        size_t n = 0;
        if (plat::send_bytes(fds[i].fd, upload.data() + sent[i], upload.size() - sent[i], &n) == 0) sent[i] += n;
      }
      if (fds[i].revents & plat::kPollRead) {
        char buf[8192];
        size_t n = 0;
        if (plat::recv_bytes(fds[i].fd, buf, sizeof buf, &n) == 0 && n > 0) {
          got[i].append(buf, n);
          if (got[i].size() == reply.size()) ++answered;
        }
      }
    }
    sample();
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_LE(peak, cap);
  for (size_t i = 0; i < kClients; ++i) ASSERT_EQ(got[i], reply) << i;
  // Every buffer is accounted for: with the connections gone nothing is left.
  for (Client& c : clients) c.close();
  EXPECT_TRUE(wait_until([&] { return h.echo->closes.load() == static_cast<int>(kClients); }, 180));
  // A closed record gives its buffer back when the thread's pass drops it,
  // a moment after the close is counted.
  EXPECT_TRUE(wait_until([&] { return h.echo->buffered_bytes.load() == 0; }, 30)) << h.echo->buffered_bytes.load();
}

// Lines a peer can provoke at will: one per kind and connection, at most a
// burst per 10 s per thread, and a count of the rest every 10 s.
TEST(NetThread, PeerProvokedWarningsAreLoggedOnceAndCounted) {
  testsupport::LogCapture log;
  now_mono_us.store(5000000000ull);
  {
    nettest::EchoThread t;
    constexpr int kConns = 30;
    static uint8_t byte = 0;
    for (int i = 0; i < kConns; ++i) {
      asyncpp::NetConnect record(100000 + i, asyncpp::CONN_ESTABLISHED);  // never a real descriptor
      t.add_conn(record);
      asyncpp::NetConnect* conn = t.find_conn(100000 + i);
      ASSERT_NE(conn, nullptr);
      for (int k = 0; k < asyncpp::kSendLimit; ++k) ASSERT_EQ(t.send(*conn, &byte, 1, MSG_OWN_NONE), 0);
      for (int k = 0; k < 5; ++k) EXPECT_EQ(t.send(*conn, &byte, 1, MSG_OWN_NONE), 11);
    }
    auto lines = [&](const std::string& needle) {
      std::string text = log.text();
      int n = 0;
      for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; ++pos) ++n;
      return n;
    };
    EXPECT_EQ(lines("send list full"), static_cast<int>(asyncpp::kConnWarnBurst));
    t.warn_limiter.flush();
    EXPECT_EQ(lines("held back"), 0);  // the 10 s are not over
    now_mono_us.fetch_add(asyncpp::kConnWarnWindowUs);
    t.warn_limiter.flush();
    const int held = kConns * 5 - static_cast<int>(asyncpp::kConnWarnBurst);
    EXPECT_EQ(lines(std::to_string(held) + " repeated connection warnings held back in the last 10 s"), 1);
    // A connection already reported stays quiet; one that never was may speak.
    EXPECT_EQ(t.send(100000, &byte, 1, MSG_OWN_NONE), 11);
    EXPECT_EQ(t.send(100000 + kConns - 1, &byte, 1, MSG_OWN_NONE), 11);
    EXPECT_EQ(lines("conn 100000 send list full"), 1);
    EXPECT_EQ(lines("conn " + std::to_string(100000 + kConns - 1) + " send list full"), 1);
  }
  process_clock_refresh();
}

TEST(NetThread, ServesWithMoreThan1024DescriptorsOpen) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = lim.rlim_max < 2048 ? lim.rlim_max : 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 1200u);
  std::vector<int> filler;
  for (int i = 0; i < 1100; ++i) {
    int sock = -1;
    ASSERT_EQ(plat::socket_tcp(true, &sock), 0);
    filler.push_back(sock);
  }
  {
    Harness h;
    uint16_t port = h.listen();
    h.start();
    Client client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_GT(client.sock(), 1100);
    ASSERT_TRUE(client.send_all("high descriptors"));
    EXPECT_EQ(client.read(16), "high descriptors");
  }
  for (int sock : filler) plat::close_socket(sock);
}

TEST(NetThread, PeerResetMidSendIsSurvived) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send_all("GET /huge HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n"));
  EXPECT_FALSE(client.read(1000).empty());
  client.reset();
  ASSERT_TRUE(wait_until([&] { return h.echo->closes.load() == 1; }));
  EXPECT_EQ(h.echo->last_error.load(), 10054);
  Client next;
  ASSERT_TRUE(next.connect(port));
  ASSERT_TRUE(next.send_all("alive"));
  EXPECT_EQ(next.read(5), "alive");
}

TEST(NetThread, ConnectRequestsAreAnsweredToTheRequester) {
  Harness h;
  uint16_t port = h.listen();
  h.start();
  ASSERT_TRUE(asyncpp::add_connector("127.0.0.1", port, 0, h.echo->index, h.recorder, 7));
  ASSERT_TRUE(asyncpp::add_connector("localhost", port, 0, h.echo->index, h.recorder, 8));
  ASSERT_TRUE(asyncpp::add_connector("300.1.1.1", port, 0, h.echo->index, h.recorder, 9));
  ASSERT_TRUE(asyncpp::add_connector("no-such-host.invalid", port, 0, h.echo->index, h.recorder, 10));
  ASSERT_TRUE(wait_until([&] { return h.recorder->answers().size() == 4; }));
  std::vector<nettest::Recorder::Answer> answers = h.recorder->answers();
  int ok = 0;
  for (const auto& a : answers) {
    EXPECT_EQ(a.type, asyncpp::NET_CONNECT_HOST_RESP);
    if (a.payload == "127.0.0.1" || a.payload == "localhost") {
      EXPECT_EQ(a.result, 0) << a.payload;
      EXPECT_GE(a.conn_id, 0) << a.payload;
      ++ok;
    } else if (a.payload == "300.1.1.1") {
      EXPECT_EQ(a.result, 22);  // a part above 255 is refused, not reduced
    } else {
      EXPECT_EQ(a.payload, "no-such-host.invalid");
      EXPECT_TRUE(a.result == 11001 || a.result == 11002) << a.result;
      EXPECT_EQ(a.conn_id, -1);
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_TRUE(wait_until([&] { return h.echo->connects.load() == 2; }));
}

TEST(NetThread, ListenRequestAnswersWithTheSocket) {
  Harness h;
  h.start();
  auto* ctx = new asyncpp::AddListenerCtx;
  ctx->target_thread = h.echo->index;
  ctx->port = 0;
  uint8_t* any = new uint8_t[8];
  memcpy(any, "0.0.0.0", 8);
  ASSERT_TRUE(h.frame.send_msg(asyncpp::NET_LISTEN_HOST, any, 7, MSG_OWN_DELETE_ARRAY, MSG_OWN_VIRTUAL, 0,
                               h.echo->index, h.recorder, false, static_cast<asyncpp::MsgContext*>(ctx), 0));
  ASSERT_TRUE(wait_until([&] { return h.recorder->answers().size() == 1; }));
  auto a = h.recorder->answers()[0];
  EXPECT_EQ(a.type, asyncpp::NET_LISTEN_HOST_RESP);
  EXPECT_EQ(a.result, 0);
  std::string addr;
  uint16_t port = 0;
  ASSERT_EQ(plat::local_name(a.conn_id, &addr, &port), 0);
  EXPECT_EQ(addr, "0.0.0.0");
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send_all("listener"));
  EXPECT_EQ(client.read(8), "listener");
}

// Connects the harness's echo thread to a listener of the test, sends it
// reply as the server and closes; the echo thread's closes count when done.
void serve_one_reply_and_close(Harness& h, const std::string& reply) {
  int server = -1;
  ASSERT_EQ(plat::socket_tcp(false, &server), 0);
  ASSERT_EQ(plat::bind_ipv4(server, nettest::kLoopback, 0), 0);
  ASSERT_EQ(plat::listen_socket(server, 4), 0);
  std::string addr;
  uint16_t port = 0;
  plat::local_name(server, &addr, &port);
  ASSERT_TRUE(asyncpp::add_connector("127.0.0.1", port, 0, h.echo->index, h.recorder, 0));
  plat::PollFd p{server, plat::kPollRead, 0};
  int ready = 0;
  plat::poll_sockets(&p, 1, 20000, &ready);
  ASSERT_EQ(ready, 1);
  int peer = -1;
  ASSERT_EQ(plat::accept_socket(server, &peer), 0);
  size_t sent = 0;
  ASSERT_EQ(plat::send_bytes(peer, reply.data(), reply.size(), &sent), 0);
  ASSERT_EQ(sent, reply.size());
  plat::close_socket(peer);
  ASSERT_TRUE(wait_until([&] { return h.echo->closes.load() == 1; }));
  plat::close_socket(server);
}

TEST(NetThread, ResponseWithoutLengthEndsAtClose) {
  Harness h;
  h.start();
  serve_one_reply_and_close(h, "HTTP/1.1 200 OK\r\nServer: test peer 1.0\r\n\r\nbody without a stated length");
  ASSERT_EQ(h.echo->take_responses().size(), 1u);
  EXPECT_EQ(h.echo->take_responses()[0], "body without a stated length");
}

TEST(NetThread, ResponseCutShortByTheCloseIsNeverDelivered) {
  // A response announcing 40,000 bytes of which 1,000 arrive, and a head cut
  // short: the close ends the connection, and nothing is handed over,
  // padded or not.
  for (const std::string& reply : {"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(1000, 'x'),
                                   std::string("HTTP/1.1 200 OK\r\nContent-Len")}) {
    SCOPED_TRACE(reply.substr(0, 40));
    Harness h;
    h.start();
    serve_one_reply_and_close(h, reply);
    EXPECT_EQ(h.echo->handled.load(), 0);
    EXPECT_TRUE(h.echo->take_responses().empty());
  }
}

TEST(NetThread, ConnectThatNeverCompletesTimesOut) {
  // A listener with a full accept queue drops further handshakes.
  int server = -1;
  ASSERT_EQ(plat::socket_tcp(false, &server), 0);
  ASSERT_EQ(plat::bind_ipv4(server, nettest::kLoopback, 0), 0);
  ASSERT_EQ(plat::listen_socket(server, 0), 0);
  std::string addr;
  uint16_t port = 0;
  plat::local_name(server, &addr, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int s = -1;
    ASSERT_EQ(plat::socket_tcp(true, &s), 0);
    plat::connect_ipv4(s, nettest::kLoopback, port);
    fillers.push_back(s);
  }
  Harness h;
  h.echo->connect_timeout = 1;
  h.start();
  ASSERT_TRUE(asyncpp::add_connector("127.0.0.1", port, 0, h.echo->index, h.recorder, 0));
  EXPECT_TRUE(wait_until([&] { return h.echo->errors.load() == 1; }, 30));
  EXPECT_EQ(h.echo->last_error.load(), 138);
  EXPECT_EQ(h.echo->connects.load(), 0);
  h.stop();
  for (int s : fillers) plat::close_socket(s);
  plat::close_socket(server);
}

}  // namespace
