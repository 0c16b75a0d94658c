// The login manager against a scripted account server on loopback: what it
// sends, and that every request ends in exactly one answer to its
// requester, matched by connection. The process clock is held (ThreadKit),
// so the 60 s waits pass only when a test moves the clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/login/loginmanager.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"
#include "tests/support/nobodylistener.h"
#include "tests/support/threadkit.h"

namespace {

using testsupport::FakeThread;
using testsupport::ThreadKit;
using testsupport::wait_until;
using vantorel::LoginManager;

// Accepts connections on 127.0.0.1 (a free port), reads one request from
// each and hands it to the script, which may write an answer; the
// connection is then closed unless the script keeps it.
class ScriptedServer {
 public:
  // Returns true to close the connection, false to keep it open.
  using Script = std::function<bool(int fd, const std::string& request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(ls_, 16);
    socklen_t len = sizeof addr;
    getsockname(ls_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(ls_);
    for (int fd : held_) close(fd);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{ls_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int fd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string req = read_request(fd);
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      if (!script_(fd, req)) {
        held_.push_back(fd);
        continue;
      }
      // Waits for the client's close, so a test can tell who closed first.
      pollfd c{fd, POLLIN, 0};
      char b;
      if (poll(&c, 1, 5000) == 1 && recv(fd, &b, 1, 0) == 0) ++closed_by_client_;
      close(fd);
    }
  }
  static std::string read_request(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = buf.find("Content-Length:");
        size_t len = at == std::string::npos ? 0 : static_cast<size_t>(atoll(buf.c_str() + at + 15));
        if (buf.size() >= end + 4 + len) return buf;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return buf;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return buf;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  Script script_;
  int ls_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::atomic<int> closed_by_client_{0};
};

bool answer_with(int fd, const std::string& seq, const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!seq.empty()) out += "X-Zerva-Seq: " + seq + "\r\n";
  out += "\r\n" + body;
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  return true;
}

std::string payload(const ThreadMsg& m) { return std::string(reinterpret_cast<const char*>(m.data), m.data_len); }

// One login manager in a thread kit, with a fake requester at the local
// control thread's address. Build one at a time.
class Rig {
 public:
  explicit Rig(uint16_t port, bool with_dns = true) {
    saved_host_ = vantorel::system_info.login_srv_host;
    vantorel::system_info.login_srv_host = "127.0.0.1";
    requester = kit.fake(0, vantorel::localctrl_thread_id);
    lmgr = kit.install(0, vantorel::loginmanager_thread_id, new LoginManager(port));
    if (with_dns) kit.start(kit.at(kit.frame().dns_group_id, kit.frame().dns_thread_id));
  }
  ~Rig() {
    kit.stop();
    vantorel::system_info.login_srv_host = saved_host_;
  }
  void start() { kit.start(lmgr); }
  // Message 119 as the local control thread sends it.
  bool request(const std::string& body, uint32_t reply_id, int32_t request_id) {
    auto* data = static_cast<uint8_t*>(malloc(body.size() + 1));
    memcpy(data, body.c_str(), body.size() + 1);
    return kit.frame().send_msg(MSG_TYPE_LMGR_WEB_REQUEST, data, static_cast<int32_t>(body.size()), MSG_OWN_FREE,
                                MSG_OWN_NONE, 0, vantorel::loginmanager_thread_id, requester, true,
                                ctx_from_word(reply_id), request_id);
  }
  // Waits for the n-th answer of that type.
  ThreadMsg* answer(uint32_t type, size_t n = 1) {
    if (!wait_until([&] {
          kit.pump(requester);
          return requester->count(type) >= n;
        })) {
      return nullptr;
    }
    size_t seen = 0;
    for (ThreadMsg& m : requester->received) {
      if (m.type == type && ++seen == n) return &m;
    }
    return nullptr;
  }
  // Every answer, after the thread stopped.
  size_t answers_in_the_end() {
    kit.stop();
    kit.pump(requester);
    return requester->received.size();
  }

  ThreadKit kit;
  FakeThread* requester = nullptr;
  LoginManager* lmgr = nullptr;

 private:
  std::string saved_host_;
};

TEST(LoginManagerTest, PostsTheExactRequestAndHandsTheBodyBackOnce) {
  ScriptedServer server([](int fd, const std::string&) { return answer_with(fd, "12345,104", "{\"code\":0}"); });
  Rig rig(server.port());
  rig.start();
  const std::string body = "method=zrv.user.login&email=AB&password=CD";
  ASSERT_TRUE(rig.request(body, MSG_TYPE_LMGR_USER_LOGIN_RESP, 12345));
  ThreadMsg* a = rig.answer(MSG_TYPE_LMGR_USER_LOGIN_RESP);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("{\"code\":0}", payload(*a));
  EXPECT_EQ(MSG_TYPE_LMGR_USER_LOGIN_RESP, word_from_ctx(a->ctx));
  EXPECT_EQ(12345, a->ctx_extra);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("POST /index.php/clientaccess HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length:" + std::to_string(body.size()) + "\r\n"
            "X-Zerva-Seq:12345,104\r\n"
            "\r\n" + body,
            server.requests()[0]);
  // The client closes after the answer, and no 124 follows the close.
  ASSERT_TRUE(wait_until([&] { return server.closed_by_client() == 1; }));
  rig.kit.clock.advance_sec(61);
  EXPECT_EQ(1u, rig.answers_in_the_end());
}

TEST(LoginManagerTest, AnswersAreMatchedByConnectionNotByTheServersSeq) {
  // Each request is answered with the other one's numbers: the header
  // chooses nothing, so each body still reaches its own request.
  ScriptedServer server([](int fd, const std::string& req) {
    const bool first = req.find("X-Zerva-Seq:11111,104") != std::string::npos;
    return answer_with(fd, first ? "22222,107" : "11111,104", first ? "{\"a\":1}" : "");
  });
  Rig rig(server.port());
  rig.start();
  ASSERT_TRUE(rig.request("method=zrv.user.login", MSG_TYPE_LMGR_USER_LOGIN_RESP, 11111));
  ASSERT_TRUE(rig.request("method=zrv.user.create", MSG_TYPE_LMGR_USER_REGISTER_RESP, 22222));
  // Both first: a later pump may move the messages already received.
  ASSERT_NE(nullptr, rig.answer(MSG_TYPE_LMGR_USER_LOGIN_RESP));
  ASSERT_NE(nullptr, rig.answer(MSG_TYPE_LMGR_USER_REGISTER_RESP));
  ThreadMsg* login = rig.requester->first(MSG_TYPE_LMGR_USER_LOGIN_RESP);
  ThreadMsg* reg = rig.requester->first(MSG_TYPE_LMGR_USER_REGISTER_RESP);
  ASSERT_NE(nullptr, login);
  ASSERT_NE(nullptr, reg);
  EXPECT_EQ(11111, login->ctx_extra);
  EXPECT_EQ("{\"a\":1}", payload(*login));
  EXPECT_EQ(22222, reg->ctx_extra);
  EXPECT_EQ(0, reg->data_len);  // an empty body arrives as length 0
  EXPECT_EQ(2u, rig.answers_in_the_end());
}

const char kAnswerTimeout[] =
    "{\"code\":123,\"msg\":\"\\u767b\\u5f55\\u8d85\\u65f6\\uff0c\\u670d\\u52a1\\u5668\\u65e0\\u54cd\\u5e94!\","
    "\"data\":{}}";

const char kClosed[] =
    "{\"code\":124,\"msg\":\"\\u670d\\u52a1\\u8fde\\u63a5\\u5df2\\u7ecf\\u5173\\u95ed\\uff0c"
    "\\u8bf7\\u7a0d\\u540e\\u91cd\\u8bd5!\",\"data\":{}}";

TEST(LoginManagerTest, FailuresEndInOneErrorAnswer) {
  const struct {
    const char* name;
    ScriptedServer::Script script;
    uint64_t advance_sec;
    std::string expected;
  } cases[] = {
      {"no X-Zerva-Seq, then the wait ends",
       [](int fd, const std::string&) {
         answer_with(fd, "", "{}");
         return false;
       },
       61, kAnswerTimeout},
      {"silence", [](int, const std::string&) { return false; }, 61, kAnswerTimeout},
      {"closed without an answer", [](int, const std::string&) { return true; }, 0, kClosed},
      // 40,000 bytes announced, 1,000 sent, then the close: never a body
      // padded with bytes that did not come.
      {"answer cut short by the close",
       [](int fd, const std::string&) {
         const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\nX-Zerva-Seq: 33333,102\r\n\r\n" +
                                 std::string(1000, '{');
         send(fd, out.data(), out.size(), MSG_NOSIGNAL);
         shutdown(fd, SHUT_WR);
         return true;
       },
       0, kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Rig rig(server.port());
    rig.start();
    ASSERT_TRUE(rig.request("method=zrv.user.info", MSG_TYPE_LMGR_USER_INFO_RESP, 33333));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    if (c.advance_sec > 0) rig.kit.clock.advance_sec(c.advance_sec);
    ThreadMsg* a = rig.answer(MSG_TYPE_LMGR_USER_INFO_RESP);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.expected, payload(*a));
    EXPECT_EQ(33333, a->ctx_extra);
    EXPECT_EQ(1u, rig.answers_in_the_end());
  }
}

const char kConnectFailed[] =
    "{\"code\":105,\"msg\":\"\\u521b\\u5efa\\u7f51\\u7edc\\u8fde\\u63a5\\u5931\\u8d25\\uff0c"
    "\\u8bf7\\u68c0\\u67e5\\u60a8\\u7684\\u7f51\\u7edc\\u662f\\u5426\\u6b63\\u5e38!\",\"data\":{}}";

TEST(LoginManagerTest, NoServerOrNoAddressAnswers105) {
  // A port that is bound but never listens refuses the connect.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t closed_port = ntohs(addr.sin_port);
  for (const char* host : {"127.0.0.1", "name.that.does.not.resolve.invalid"}) {
    SCOPED_TRACE(host);
    Rig rig(closed_port);
    vantorel::system_info.login_srv_host = host;
    rig.start();
    ASSERT_TRUE(rig.request("method=zrv.user.login", MSG_TYPE_LMGR_USER_LOGIN_RESP, 44444));
    ThreadMsg* a = rig.answer(MSG_TYPE_LMGR_USER_LOGIN_RESP);
    ASSERT_NE(nullptr, a);
    // The connection never came up, whenever the refusal is seen: 105,
    // never 124 (which tells of a connection that was up and closed).
    EXPECT_EQ(kConnectFailed, payload(*a));
    EXPECT_EQ(1u, rig.answers_in_the_end());
  }
  close(probe);
}

// Another account listening on the account service's port on loopback gets
// no form (a login carries the password): the connection closes unwritten
// and the request ends as one that never connected.
TEST(LoginManagerTest, AListenerOfAnotherAccountGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  testsupport::NobodyListener squatter("127.0.0.1", vantorel::kLoginSrvPort);
  ASSERT_TRUE(squatter.ok());
  testsupport::LogCapture log;
  Rig rig(vantorel::kLoginSrvPort);
  rig.start();
  ASSERT_TRUE(rig.request("method=zrv.user.login&email=AB&password=CD", MSG_TYPE_LMGR_USER_LOGIN_RESP, 66666));
  EXPECT_EQ(0, squatter.next_connection());
  ThreadMsg* a = rig.answer(MSG_TYPE_LMGR_USER_LOGIN_RESP);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(kConnectFailed, payload(*a));
  EXPECT_EQ(1u, rig.answers_in_the_end());
  EXPECT_TRUE(log.contains("127.0.0.1:80 is held by uid 65534")) << log.text();
}

TEST(LoginManagerTest, NoDnsAnswerEndsWithTheDnsTimeOut) {
  Rig rig(1, false);
  // A resolver that takes the query and never answers.
  FakeThread* dns = rig.kit.install(rig.kit.frame().dns_group_id, rig.kit.frame().dns_thread_id,
                                    new FakeThread("dns"));
  rig.start();
  ASSERT_TRUE(rig.request("method=zrv.user.login", MSG_TYPE_LMGR_USER_LOGIN_RESP, 55555));
  ASSERT_TRUE(wait_until([&] {
    rig.kit.pump(dns);
    return dns->count(asyncpp::NET_QUERY_DNS) == 1;
  }));
  rig.kit.clock.advance_sec(61);
  ThreadMsg* a = rig.answer(MSG_TYPE_LMGR_USER_LOGIN_RESP);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("{\"code\":123,\"msg\":\"DNS\\u670d\\u52a1\\u5668\\u54cd\\u5e94\\u8d85\\u65f6!\",\"data\":{}}",
            payload(*a));
}

TEST(LoginManagerPieces, HeadAndMethodName) {
  EXPECT_EQ("POST /index.php/clientaccess HTTP/1.1\r\nHost: h\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length:0\r\nX-Zerva-Seq:10000,102\r\n\r\n",
            vantorel::login_request_head("h", 0, 10000, 102));
  const std::string body = "method=zrv.user.login&password=SECRET";
  EXPECT_EQ("zrv.user.login", vantorel::form_method_name(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  const std::string odd = "method=a\r\nb&x";
  EXPECT_EQ("a??b", vantorel::form_method_name(reinterpret_cast<const uint8_t*>(odd.data()), odd.size()));
}

}  // namespace
