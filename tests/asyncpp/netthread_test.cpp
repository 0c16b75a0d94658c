#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/common/processclock.h"
#include "tests/asyncpp/net_test_util.h"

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

TEST(NetThread, SendBudgetSpreadsAReplyOverSeconds) {
  Harness h;
  h.echo->send_budget = 1024;
  uint16_t port = h.listen();
  h.start();
  Client client;
  ASSERT_TRUE(client.connect(port));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n"));
  std::string want = http_response(std::string(4096, 'b'));
  EXPECT_EQ(client.read(want.size(), 30), want);
  // 4 KiB at 1 KiB per wall-clock second cannot take less than three seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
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

TEST(NetThread, ResponseWithoutLengthEndsAtClose) {
  int server = -1;
  ASSERT_EQ(plat::socket_tcp(false, &server), 0);
  ASSERT_EQ(plat::bind_ipv4(server, nettest::kLoopback, 0), 0);
  ASSERT_EQ(plat::listen_socket(server, 4), 0);
  std::string addr;
  uint16_t port = 0;
  plat::local_name(server, &addr, &port);
  Harness h;
  h.start();
  ASSERT_TRUE(asyncpp::add_connector("127.0.0.1", port, 0, h.echo->index, h.recorder, 0));
  plat::PollFd p{server, plat::kPollRead, 0};
  int ready = 0;
  plat::poll_sockets(&p, 1, 20000, &ready);
  ASSERT_EQ(ready, 1);
  int peer = -1;
  ASSERT_EQ(plat::accept_socket(server, &peer), 0);
  std::string reply = "HTTP/1.1 200 OK\r\nServer: test peer 1.0\r\n\r\nbody without a stated length";
  size_t sent = 0;
  ASSERT_EQ(plat::send_bytes(peer, reply.data(), reply.size(), &sent), 0);
  ASSERT_EQ(sent, reply.size());
  plat::close_socket(peer);
  ASSERT_TRUE(wait_until([&] { return !h.echo->take_responses().empty(); }));
  EXPECT_EQ(h.echo->take_responses()[0], "body without a stated length");
  plat::close_socket(server);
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
