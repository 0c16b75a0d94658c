// The real local control thread on loopback, driven by curl and raw sockets
// as the console pages, the update service's watchdog and hostile clients
// would drive it; a fake scheduler answers at its real address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "tests/client/console/consoleharness.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/logcapture.h"
#include "tests/support/portprobe.h"

namespace testsupport {
namespace {

using vantorel::system_info;

const char kParamError[] = "{\"code\":100,\"msg\":\"\\u8bf7\\u6c42\\u53c2\\u6570\\u9519\\u8bef!\",\"data\":{}}";
const char kSuccessEmpty[] = "{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{}}";

std::string status_body(int status) {
  return "{\"code\":0,\"msg\":\"success.\",\"data\":{\"version\":\"2.2.01.0033\",\"status\":" + std::to_string(status) +
         "}}";
}

uint32_t request_id_of(const ThreadMsg* m) { return msg_extra_word(*m); }

// Connections held by a process of another local account (nobody): it opens
// them (from source, sending first on each), reports, and on request counts
// those the service has closed. Only system calls run in the child.
class StrangerConnections {
 public:
  StrangerConnections(uint16_t port, const char* source, int count, const std::string& first, uid_t uid = 65534)
      : fds_(static_cast<size_t>(count), -1) {
    if (pipe(to_child_) != 0 || pipe(from_child_) != 0) return;
    child_ = std::make_unique<ChildGuard>(fork_child());
    if (child_->pid() == 0) run_child(port, source, first, uid);
    close(to_child_[0]);
    close(from_child_[1]);
  }
  ~StrangerConnections() {
    close(to_child_[1]);
    close(from_child_[0]);
    child_.reset();
  }
  // Every connection is made (and its first bytes sent).
  bool ready() {
    char c = 0;
    return read(from_child_[0], &c, 1) == 1 && c == 'r';
  }
  // Connections the service has closed so far; -1 when the child failed.
  int closed_by_service() {
    char ask = 'c';
    int n = -1;
    if (write(to_child_[1], &ask, 1) != 1 || read(from_child_[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
      return -1;
    }
    return n;
  }

 private:
  [[noreturn]] void run_child(uint16_t port, const char* source, const std::string& first, uid_t uid) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    arm_parent_death();  // the change of ids cleared it
    for (int& fd : fds_) {
      fd = testsupport::connect_from(source, port);
      if (fd < 0) _exit(3);
      if (!first.empty() && send(fd, first.data(), first.size(), MSG_NOSIGNAL) < 0) continue;
    }
    char c = 'r';
    if (write(from_child_[1], &c, 1) != 1) _exit(4);
    for (;;) {
      if (read(to_child_[0], &c, 1) != 1) _exit(0);
      int closed = 0;
      for (int fd : fds_) {
        char b;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++closed;
      }
      if (write(from_child_[1], &closed, sizeof closed) != static_cast<ssize_t>(sizeof closed)) _exit(5);
    }
  }

  std::vector<int> fds_;
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  std::unique_ptr<ChildGuard> child_;
};

using LocalCtrlThreadTest = ConsoleTest;

// A listener at its cap, or whose thread's inbox is full, pauses on the
// process clock, which the kit holds still: this lets the clock run at the
// pace of the real one, however late a loaded machine wakes the ticker, for
// tests that flood the port and wait in real time.
class ClockAtRealPace {
 public:
  explicit ClockAtRealPace(testsupport::FakeClock& clock)
      : ticker_([this, &clock] {
          auto last = std::chrono::steady_clock::now();
          while (ticking_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            clock.advance_us(
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count()));
            last = now;
          }
        }) {}
  ~ClockAtRealPace() {
    ticking_ = false;
    ticker_.join();
  }
  ClockAtRealPace(const ClockAtRealPace&) = delete;
  ClockAtRealPace& operator=(const ClockAtRealPace&) = delete;

 private:
  std::atomic<bool> ticking_{true};
  std::thread ticker_;
};

TEST_F(LocalCtrlThreadTest, WatchdogRequestGetsStatusFromScheduler) {
  // Exactly what the update service sends, with a staged version of its own,
  // from the address it connects from (a socket of root, not on the white list).
  RawClient watchdog(port, "127.0.0.2");
  ASSERT_TRUE(watchdog.connected());
  const std::string p = std::to_string(port);
  ASSERT_TRUE(watchdog.send_all("GET http://127.0.0.1:" + p + "/sysinfo/get?nver=2.2.01.0034 HTTP/1.1\r\n" +
                                "Host: 127.0.0.1:" + p + "\r\n\r\n"));
  ThreadMsg* ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS);
  ASSERT_NE(nullptr, ask);
  EXPECT_EQ(10u, word_from_ctx(ask->ctx));  // another version is about to be installed
  uint32_t id = request_id_of(ask);
  EXPECT_GE(id, 10000u);
  EXPECT_LE(id, 99999u);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 0, id));
  HttpAnswer a;
  ASSERT_TRUE(watchdog.read_answer(&a)) << watchdog.received();
  EXPECT_EQ(status_body(0), a.body);
  EXPECT_TRUE(a.has_line("HTTP/1.1 200 OK"));
  EXPECT_TRUE(a.has_line("Content-Type: application/json;charset=UTF-8"));
  EXPECT_TRUE(a.has_line("X-Content-Type-Options: nosniff"));
  EXPECT_TRUE(a.has_line("Cache-Control: no-store"));
  EXPECT_EQ(std::to_string(a.body.size()), a.header("Content-Length"));

  // The same version, or none: nothing to hold off; a running task: 100.
  struct Case {
    const char* query;
    uint32_t hold_off;
    uint32_t status;
  };
  size_t n = 1;
  for (const Case& c : std::vector<Case>{{"", 0, 100}, {"?nver=2.2.01.0033", 0, 0}, {"?nver=", 0, 0}}) {
    auto child = curl_async(std::string("/sysinfo/get") + c.query);
    ThreadMsg* m = scheduler_wait(MSG_TYPE_TS_GET_STATUS, ++n);
    ASSERT_NE(nullptr, m) << c.query;
    EXPECT_EQ(c.hold_off, word_from_ctx(m->ctx)) << c.query;
    ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, c.status, request_id_of(m)));
    EXPECT_EQ(status_body(static_cast<int>(c.status)), finish(*child).body) << c.query;
  }
}

TEST_F(LocalCtrlThreadTest, SchedulerInboxFullAnswersAtOnceAndParksNothing) {
  size_t filled = 0;
  while (kit.frame().send_msg(999, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, 0, vantorel::taskschedular_thread_id,
                              nullptr, true, nullptr, 0) &&
         filled < 1000000) {
    ++filled;
  }
  ASSERT_LT(filled, 1000000u);
  HttpAnswer a = curl("/sysinfo/get?nver=9");
  EXPECT_EQ(
      "{\"code\":1,\"msg\":\"\\u5185\\u90e8\\u9519\\u8bef\\uff0c "
      "\\u53d1\\u9001\\u7ebf\\u7a0b\\u6d88\\u606f\\u5931\\u8d25."
      "\",\"data\":{\"version\":\"2.2.01.0033\",\"status\":255}}",
      a.body);
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

TEST_F(LocalCtrlThreadTest, ParkedRequestTimesOutAndLateAnswerIsDropped) {
  RawClient client(port);
  ASSERT_TRUE(client.send_all("GET /sysinfo/get HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ThreadMsg* ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS);
  ASSERT_NE(nullptr, ask);
  const uint32_t id = request_id_of(ask);
  kit.clock.advance_sec(11);
  HttpAnswer a;
  ASSERT_TRUE(client.read_answer(&a));
  EXPECT_EQ("{\"code\":123,\"msg\":\"\\u64cd\\u4f5c\\u5931\\u8d25\\uff0c"
            "\\u670d\\u52a1\\u5668\\u54cd\\u5e94\\u8d85\\u65f6!\","
            "\"data\":{}}",
            a.body);
  // The scheduler's answer after the time-out finds nothing; the connection
  // goes on with the next request only.
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 0, id));
  ASSERT_TRUE(client.send_all("GET /task/backup HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_answer(&a));
  EXPECT_EQ(kParamError, a.body);
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

TEST_F(LocalCtrlThreadTest, FrameworkAnswersAndJsonp) {
  HttpAnswer a = curl("/task/backup");
  EXPECT_EQ(kParamError, a.body);
  EXPECT_EQ(std::to_string(a.body.size()), a.header("Content-Length"));

  a = curl("/task/backup?callback=cb");
  EXPECT_EQ(std::string("cb(") + kParamError + ")", a.body);
  EXPECT_EQ(std::to_string(a.body.size()), a.header("Content-Length"));

  a = curl("/task/backup", {"-d", "callback=cb"});
  EXPECT_EQ(std::string("<script>document.domain='localhost';cb(") + kParamError + ")</script>", a.body);
  EXPECT_EQ(std::to_string(a.body.size()), a.header("Content-Length"));

  a = curl("/task/backup?callback=alert(1)//");
  EXPECT_EQ(kParamError, a.body);

  // A route that refuses its missing parameters answers the same way; it is no file.
  EXPECT_EQ(kParamError, curl("/user/check_realtime_cond").body);
}

TEST_F(LocalCtrlThreadTest, PagesBeforeAndAfterTheDataKey) {
  write_web_file("view/index.html", "<html>index</html>");
  write_web_file("view/install/step.html", "<html>step</html>");
  HttpAnswer a = curl("/view/index.html");
  EXPECT_TRUE(a.has_line("HTTP/1.1 302 Redirect"));
  EXPECT_EQ("/view/install/step.html", a.header("Location"));
  a = curl("/view/install/step.html");
  EXPECT_EQ("<html>step</html>", a.body);
  // Routes need a trusted peer even before a key exists.
  EXPECT_EQ(403, curl("/device/get", {"--interface", "127.0.0.2"}).status());
  EXPECT_EQ("<html>step</html>", curl("/view/install/step.html", {"--interface", "127.0.0.2"}).body);

  set_data_key(true);
  a = curl("/view/install/step.html");
  EXPECT_EQ("/view/index.html", a.header("Location"));
  a = curl("/view/index.html", {"-H", "Host: localhost:40000"});
  EXPECT_EQ(200, a.status());
  EXPECT_EQ("<html>index</html>", a.body);
  EXPECT_TRUE(a.has_line("Content-Type: text/html;charset=UTF-8"));
  EXPECT_TRUE(a.has_line("X-Frame-Options: SAMEORIGIN"));
  // No login: the page clears the browser's session.
  EXPECT_NE(std::string::npos, a.head.find("Set-Cookie: sessionid=; domain=; max-age=3600000; path=/; expires="));
  EXPECT_NE(std::string::npos, a.head.find("; SameSite=Strict; HttpOnly\r\nSet-Cookie: userid=0; domain=;"));
  EXPECT_NE(std::string::npos, a.head.find("Set-Cookie: email=; domain=;"));
}

TEST_F(LocalCtrlThreadTest, SessionCookieOpensRoutesToItsPeerOnly) {
  set_data_key(true);
  system_info.user_id.store(42);
  system_info.set_session_token("token");
  system_info.set_register_id("user@example.org");
  write_web_file("view/index.html", "<html>index</html>");
  HttpAnswer page = curl("/view/index.html");
  ASSERT_EQ(200, page.status());
  std::string sid = page.header("Set-Cookie");
  ASSERT_EQ(0u, sid.find("sessionid="));
  sid = sid.substr(10, sid.find(';') - 10);
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(std::string::npos, page.head.find("Set-Cookie: email=user@example.org; domain=127.0.0.1;"));

  // The cookie was issued to 127.0.0.1; another peer holding it gets nothing.
  const std::string cookie = "Cookie: sessionid=" + sid + "; userid=42";
  EXPECT_EQ(403, curl("/device/get", {"--interface", "127.0.0.2", "-H", cookie}).status());
  std::string forged = sid;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(403, curl("/device/get", {"--interface", "127.0.0.2", "-H", "Cookie: sessionid=" + forged + "; userid=42"})
                     .status());
  system_info.white_list = "127.0.0.1 127.0.0.2";
  EXPECT_EQ(0u, curl("/device/get", {"--interface", "127.0.0.2"}).body.rfind("{\"code\":0,", 0));
  system_info.set_register_id("");
}

TEST_F(LocalCtrlThreadTest, StaticFilesStayInsideTheWebRoot) {
  set_data_key(true);
  std::ofstream(tmp.sub("secret.txt")) << "SECRET";
  write_web_file("readme.txt", "hello");
  write_web_file("logo.JPEG", "jpg");
  write_web_file("data.xml", "<x/>");
  write_web_file("view/a.js", "js");
  std::filesystem::create_symlink(tmp.sub("secret.txt"), tmp.sub("web/link.txt"));
  std::filesystem::create_directories(tmp.sub("web/dir.js"));

  for (const char* path : {"/../secret.txt", "/view/../key.txt", "/./key.txt", "/view/../../secret.txt", "/link.txt",
                           "/view//a.js", "/dir.js", "/data.xml", "/noext", "/task/get_list/", "/TASK/GET_LIST",
                           "/view/%2e%2e/%2e%2e/secret.txt"}) {
    HttpAnswer a = curl(path, {"--path-as-is"});
    EXPECT_TRUE(a.status() == 404 || a.status() == 403) << path << " " << a.head;
    EXPECT_EQ(std::string::npos, a.body.find("SECRET")) << path;
  }
  HttpAnswer a = curl("/readme.txt");
  EXPECT_EQ("hello", a.body);
  EXPECT_TRUE(a.has_line("Content-Disposition: attachment; filename=key.txt"));
  EXPECT_TRUE(a.has_line("Content-Type: application/octet-stream;charset=UTF-8"));
  a = curl("/logo.JPEG");
  EXPECT_TRUE(a.has_line("Content-Type: image/jpeg;charset=UTF-8"));
  EXPECT_EQ("jpg", a.body);
  EXPECT_EQ("js", curl("/view/a.js").body);

  // Nothing to download until the device key is known.
  EXPECT_EQ(404, curl("/key.txt").status());
}

class KeyFileTest : public ConsoleTest {
 protected:
  void before_start(vantorel::LocalCtrlThread* t) override { t->key_text = "KEYTEXT"; }
};

TEST_F(KeyFileTest, KeyTextFromMemoryToTrustedPeersOnly) {
  set_data_key(true);
  HttpAnswer a = curl("/key.txt");
  EXPECT_EQ("KEYTEXT", a.body);
  EXPECT_TRUE(a.has_line("Content-Disposition: attachment; filename=key.txt"));
  EXPECT_EQ(403, curl("/key.txt", {"--interface", "127.0.0.2"}).status());
  EXPECT_EQ(403, curl("/key.txt", {"--interface", "127.0.0.2", "--path-as-is", "-H", "X: /./"}).status());
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("web/key.txt")));
}

TEST_F(LocalCtrlThreadTest, CrossSiteRequestsAndForeignHostsAreRefused) {
  for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
           {"-H", "Sec-Fetch-Site: cross-site"},
           {"-H", "Sec-Fetch-Site: same-site"},
           {"-H", "Origin: http://evil.example"},
           {"-H", "Referer: http://evil.example/page.html"},
           {"-H", "Host: evil.example"},
           {"-H", "Origin: http://127.0.0.1:8080"},
           {"-H", "Referer: http://localhost/page.html"},
           {"-H", "Host: 127.0.0.1.evil.example"}}) {
    HttpAnswer a = curl("/sysinfo/get", headers);
    EXPECT_EQ(403, a.status()) << headers[1];
    EXPECT_TRUE(a.has_line("Connection: Close")) << headers[1];
  }
  // A page of the console itself may call the routes.
  auto child = curl_async("/sysinfo/get", {"-H", "Sec-Fetch-Site: same-origin", "-H",
                                           "Origin: http://localhost:" + std::to_string(port)});
  ThreadMsg* ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS);
  ASSERT_NE(nullptr, ask);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 0, request_id_of(ask)));
  EXPECT_EQ(status_body(0), finish(*child).body);
}

TEST_F(LocalCtrlThreadTest, HostileClientsDoNotStopTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  ClockAtRealPace real_pace(kit.clock);
  {
    // Another account's 300 idle sockets from 127.0.0.2 hold only their share:
    // the watchdog's request is answered while they are open.
    StrangerConnections idle(port, "127.0.0.2", 300, "");
    ASSERT_TRUE(idle.ready());
    RawClient watchdog(port);
    ASSERT_TRUE(watchdog.send_all("GET /task/backup HTTP/1.1\r\n\r\n"));
    HttpAnswer a;
    ASSERT_TRUE(watchdog.read_answer(&a, 1000)) << watchdog.received();
    EXPECT_EQ(kParamError, a.body);
    EXPECT_GE(idle.closed_by_service(), 300 - static_cast<int>(vantorel::kPeerConnCap));

    RawClient big_head(port);
    ASSERT_TRUE(big_head.connected());
    big_head.send_all("GET /sysinfo/get HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
    EXPECT_TRUE(big_head.wait_closed());
    EXPECT_EQ("", big_head.received());
  }
  RawClient big_body(port);
  big_body.send_all("POST /legacy/load HTTP/1.1\r\nContent-Length: 2000000000\r\n\r\nabc");
  EXPECT_TRUE(big_body.wait_closed());
  EXPECT_EQ("", big_body.received());
  RawClient garbage(port);
  garbage.send_all(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  EXPECT_TRUE(garbage.wait_closed());
  RawClient no_path(port);
  no_path.send_all("GET http://127.0.0.1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(no_path.wait_closed());
  EXPECT_EQ(404, split_answer(no_path.received()).status());
  // A head sent a byte at a time is cut off at its deadline, whatever the pace.
  RawClient slow(port);
  ASSERT_TRUE(slow.send_all("GET /sys"));
  EXPECT_TRUE(slow.wait_closed());

  // Once the flood is gone the port serves again.
  EXPECT_TRUE(wait_until([&] { return curl("/task/backup").body == kParamError; }));
}

// Other accounts together hold every slot untrusted peers may have; the
// update service's watchdog (root, asking from 127.0.0.2, which no white
// list names) still gets one of the reserved ones.
TEST_F(LocalCtrlThreadTest, RootFromAnotherLoopbackAddressTakesAReservedSlot) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  ClockAtRealPace real_pace(kit.clock);
  const int per_account = static_cast<int>(vantorel::kPeerConnCap);
  const int accounts = (256 - vantorel::kTrustedReserve) / per_account;
  std::vector<std::unique_ptr<StrangerConnections>> held;
  for (int i = 0; i < accounts; ++i) {
    held.push_back(std::make_unique<StrangerConnections>(port, "127.0.0.2", per_account, "",
                                                         static_cast<uid_t>(65534 - i)));
    ASSERT_TRUE(held.back()->ready());
  }
  StrangerConnections one_more(port, "127.0.0.2", 1, "", static_cast<uid_t>(65534 - accounts));
  ASSERT_TRUE(one_more.ready());
  EXPECT_TRUE(wait_until([&] { return one_more.closed_by_service() == 1; })) << "the untrusted share is not full";
  RawClient watchdog(port, "127.0.0.2");
  ASSERT_TRUE(watchdog.send_all("GET /task/backup HTTP/1.1\r\n\r\n"));
  HttpAnswer a;
  EXPECT_TRUE(watchdog.read_answer(&a)) << watchdog.received();
  for (auto& h : held) EXPECT_EQ(0, h->closed_by_service());
}

TEST_F(LocalCtrlThreadTest, AnotherLocalAccountIsAStranger) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  set_data_key(true);
  EXPECT_EQ(0u, curl("/device/get").body.rfind("{\"code\":0,", 0));
  // 127.0.0.1 is no longer enough: the data key, the file system, the
  // settings, the account and key.txt are not another account's.
  for (const char* path : {"/device/get", "/task/file/get_dir_list?path=/root", "/setting/get",
                           "/user/getinfo?rqType=1", "/task/get_list", "/key.txt"}) {
    HttpAnswer a = curl_as_nobody(path);
    EXPECT_EQ(403, a.status()) << path << " " << a.head;
  }
  // The watchdog's question stays open to every local account, but only the
  // service's administrators can make the scheduler hold runs off with it.
  auto child = curl_as_nobody_async("/sysinfo/get?nver=9.9.9.9");
  ThreadMsg* ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS);
  ASSERT_NE(nullptr, ask);
  EXPECT_EQ(0u, word_from_ctx(ask->ctx));
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 0, request_id_of(ask)));
  EXPECT_EQ(status_body(0), finish(*child).body);
  // Logged in, the pages give the stranger no session either.
  system_info.user_id.store(42);
  system_info.set_session_token("token");
  write_web_file("view/index.html", "<html>index</html>");
  HttpAnswer page = curl_as_nobody("/view/index.html");
  EXPECT_EQ(200, page.status());
  EXPECT_NE(std::string::npos, page.head.find("Set-Cookie: sessionid=;")) << page.head;
  page = curl("/view/index.html");
  EXPECT_EQ(std::string::npos, page.head.find("Set-Cookie: sessionid=;")) << page.head;
}

// Another account may send refused requests as fast as the port answers:
// root's log gets one line for them per interval, and their count once the
// interval is over, however many there were.
TEST_F(LocalCtrlThreadTest, RefusalsOfAnotherAccountAreLoggedOncePerInterval) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  LogCapture log;
  const int kFlood = 300;
  // One curl, a new connection per request (a refusal closes it).
  ChildProcess flood({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl", "-s",
                      "-o", "/dev/null", "-w", "%{http_code}\n", url("/device/get?n=[1-" + std::to_string(kFlood) + "]")},
                     "/");
  ASSERT_TRUE(flood.wait(120000));
  ASSERT_EQ(static_cast<size_t>(kFlood), occurrences(flood.output(), "403")) << flood.output();
  EXPECT_EQ(1u, occurrences(log.text(), "request authentication failed")) << log.text().substr(0, 2000);
  EXPECT_TRUE(log.contains("cmd_path = device/get, from uid 65534")) << log.text().substr(0, 2000);
  EXPECT_FALSE(log.contains("more requests of"));
  // Nor a line per request at any other level.
  EXPECT_LT(occurrences(log.text(), "\n"), static_cast<size_t>(kFlood / 3)) << log.text().substr(0, 2000);
  // Once the interval is over the count is logged, without another request.
  kit.clock.advance_us(vantorel::kRefusalIntervalUs + 2000000);
  EXPECT_TRUE(wait_until([&] { return log.contains("299 more requests of uid 65534 refused in 60 s"); }))
      << log.text().substr(0, 2000);
  // A new interval starts with a line of its own.
  EXPECT_EQ(403, curl_as_nobody("/device/get").status());
  EXPECT_EQ(2u, occurrences(log.text(), "request authentication failed"));
  EXPECT_EQ(1u, occurrences(log.text(), "more requests of"));
}

// Root's page hands out a session; the same cookie shown by another account
// from the same address opens nothing.
TEST_F(LocalCtrlThreadTest, ASessionBelongsToTheAccountItWasIssuedTo) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  set_data_key(true);
  system_info.user_id.store(42);
  system_info.set_session_token("token");
  write_web_file("view/index.html", "<html>index</html>");
  HttpAnswer page = curl("/view/index.html");
  ASSERT_EQ(200, page.status());
  std::string sid = page.header("Set-Cookie");
  ASSERT_EQ(0u, sid.find("sessionid="));
  sid = sid.substr(10, sid.find(';') - 10);
  ASSERT_FALSE(sid.empty());
  const std::string cookie = "Cookie: sessionid=" + sid + "; userid=42";
  for (const char* path : {"/device/get", "/task/file/get_dir_list?path=/root", "/setting/get"}) {
    EXPECT_EQ(403, curl_as_nobody(path, {"-H", cookie}).status()) << path;
  }
  // Root's own requests with it still pass.
  EXPECT_EQ(0u, curl("/device/get", {"-H", cookie}).body.rfind("{\"code\":0,", 0));
}

// A white-listed address of this machine is still this machine: the account
// that owns the socket decides, as on 127.0.0.1. Runs in a network namespace
// of its own (below) whose loopback device holds a second address.
class OwnAddressTest : public ConsoleTest {
 protected:
  void before_start(vantorel::LocalCtrlThread*) override {
    const char* own = getenv("ZERVA_TEST_OWN_ADDR");
    if (own != nullptr) system_info.white_list = std::string("127.0.0.1 ") + own;
  }
};

TEST_F(OwnAddressTest, InsideTheNamespace) {
  const char* own = getenv("ZERVA_TEST_OWN_ADDR");
  if (own == nullptr) GTEST_SKIP() << "run by OwnAddress.WhiteListedOwnAddressStillAsksTheOwner";
  set_data_key(true);
  EXPECT_EQ(0u, curl("/setting/get", {"--interface", own}).body.rfind("{\"code\":0,", 0));
  for (const char* path : {"/setting/get", "/device/get", "/task/get_list"}) {
    EXPECT_EQ(403, curl_as_nobody(path, {"--interface", own}).status()) << path;
  }
}

TEST(OwnAddress, WhiteListedOwnAddressStillAsksTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace and another account need root";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out;
  ChildProcess child({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
                      "ip link set lo up && ip addr add 10.213.0.1/32 dev lo && exec \"$@\"", "netns", self,
                      "--gtest_filter=OwnAddressTest.InsideTheNamespace"},
                     "/", {"ZERVA_TEST_OWN_ADDR=10.213.0.1"});
  ASSERT_TRUE(child.wait(120000));
  EXPECT_EQ(0, child.exit_code()) << child.output();
  EXPECT_NE(std::string::npos, child.output().find("[  PASSED  ] 1 test")) << child.output();
}

TEST_F(LocalCtrlThreadTest, StaticFilesAreQueuedInSlicesWithinACap) {
  set_data_key(true);
  std::string big(300 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  write_web_file("big.js", big);
  // 64 requests in one go, none of the answers read yet.
  RawClient greedy(port);
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += "GET /big.js HTTP/1.1\r\n\r\n";
  requests += "GET /task/backup HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(greedy.send_all(requests));
  // Another client is served meanwhile.
  EXPECT_TRUE(wait_until([&] { return thread->peak_conn_queued.load() > 0; }));
  EXPECT_EQ(kParamError, curl("/task/backup").body);
  // Every answer comes, whole and in order, and the queue never held more
  // than its cap and one slice.
  for (int i = 0; i < 64; ++i) {
    HttpAnswer a;
    ASSERT_TRUE(greedy.read_answer(&a)) << i;
    ASSERT_EQ(big, a.body) << i;
  }
  HttpAnswer last;
  ASSERT_TRUE(greedy.read_answer(&last));
  EXPECT_EQ(kParamError, last.body);
  EXPECT_LE(thread->peak_conn_queued.load(), vantorel::kConnQueueCap + vantorel::kFileSlice + 1024);
}

TEST_F(LocalCtrlThreadTest, PipelinedAnswersComeInRequestOrder) {
  RawClient client(port);
  ASSERT_TRUE(client.send_all("GET /sysinfo/get HTTP/1.1\r\n\r\nGET /task/backup HTTP/1.1\r\n\r\n"));
  ThreadMsg* ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS);
  ASSERT_NE(nullptr, ask);
  EXPECT_EQ("", client.read_for(100));  // the second waits for the first
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 0, request_id_of(ask)));
  HttpAnswer a;
  ASSERT_TRUE(client.read_answer(&a));
  EXPECT_EQ(status_body(0), a.body);
  ASSERT_TRUE(client.read_answer(&a));
  EXPECT_EQ(kParamError, a.body);
}

// More requests in one read than a connection's send queue has places for
// their answers: the later ones wait in the buffer until the queue drains,
// and every one is answered, in order.
TEST_F(LocalCtrlThreadTest, EveryPipelinedRequestIsAnswered) {
  RawClient client(port);
  std::string requests;
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) requests += "GET /task/backup HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.send_all(requests));
  for (int i = 0; i < kRequests; ++i) {
    HttpAnswer a;
    ASSERT_TRUE(client.read_answer(&a, 10000)) << "answer " << i;
    ASSERT_EQ(kParamError, a.body) << "answer " << i;
  }
}

TEST_F(LocalCtrlThreadTest, TaskIdsOutsideTheCataloguesRangeAreRefused) {
  for (const char* target : {"/task/stop?taskId=4294967299", "/task/get_list?taskId=4294967296",
                             "/task/get_info?taskId=-3", "/task/delete?taskId=3x", "/task/setting/get?taskId=2147483648",
                             "/task/db/get_db_list?taskId=99999999999999999999"}) {
    EXPECT_EQ(kParamError, curl(target).body) << target;
  }
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_STOP_TASK));
}

TEST_F(LocalCtrlThreadTest, ReusedDescriptorNeverGetsTheOldAnswer) {
  auto first = std::make_unique<RawClient>(port);
  ASSERT_TRUE(first->send_all("GET /sysinfo/get HTTP/1.1\r\n\r\n"));
  ThreadMsg* old_ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS, 1);
  ASSERT_NE(nullptr, old_ask);
  const uint32_t old_id = request_id_of(old_ask);
  LogCapture log;
  first.reset();
  // Once the thread has seen the close, the next accepted socket gets the
  // freed descriptor.
  ASSERT_TRUE(wait_until([&] { return log.contains("LocalCtrlThread::on_close("); }));
  auto second = std::make_unique<RawClient>(port);
  ASSERT_TRUE(second->send_all("GET /sysinfo/get HTTP/1.1\r\n\r\n"));
  ThreadMsg* new_ask = scheduler_wait(MSG_TYPE_TS_GET_STATUS, 2);
  ASSERT_NE(nullptr, new_ask);
  const uint32_t new_id = request_id_of(new_ask);
  ASSERT_NE(old_id, new_id);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 100, old_id));
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_GET_STATUS_RESP, 0, new_id));
  HttpAnswer a;
  ASSERT_TRUE(second->read_answer(&a));
  EXPECT_EQ(status_body(0), a.body);
  EXPECT_EQ("", second->read_for(200));  // and nothing else
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

TEST_F(LocalCtrlThreadTest, LegacyLoadAndSwitchBack) {
  HttpAnswer a = curl("/legacy/load?deviceID=00AABB-12341700000000&key=0123456789abcdefXYZ");
  EXPECT_EQ(kSuccessEmpty, a.body);
  ThreadMsg* load = scheduler_wait(MSG_TYPE_TS_DOWNLOAD_TASKDB);
  ASSERT_NE(nullptr, load);
  ASSERT_EQ(MSG_OWN_VIRTUAL, load->ctx_kind);
  auto* ctx = dynamic_cast<vantorel::TaskSchedularDownloadTaskDBCtx*>(static_cast<asyncpp::MsgContext*>(load->ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ("00AABB-12341700000000", ctx->device_id);
  EXPECT_EQ(0, memcmp(ctx->data_key, "0123456789abcdef", 16));

  // Ids the scheduler would refuse (a directory of the installation) are
  // refused here too, not answered with success.
  EXPECT_EQ(kParamError, curl("/legacy/load?deviceID=data&key=0123456789abcdef").body);
  EXPECT_EQ(kParamError, curl("/legacy/load?deviceID=profiles&key=0123456789abcdef").body);
  for (const char* bad : {"/legacy/load?deviceID=abc", "/legacy/load?key=0123456789abcdef",
                          "/legacy/load?deviceID=abc&key=short", "/legacy/load?deviceID=../x&key=0123456789abcdef",
                          "/legacy/load?deviceID=ab%00c&key=0123456789abcdef"}) {
    EXPECT_EQ(kParamError, curl(bad).body) << bad;
  }
  EXPECT_EQ(1u, scheduler->count(MSG_TYPE_TS_DOWNLOAD_TASKDB));

  // The scheduler still works on the own database: answered at once.
  EXPECT_EQ(kSuccessEmpty, curl("/system/reflesh").body);
  kit.pump(scheduler);
  EXPECT_EQ(0u, scheduler->count(MSG_TYPE_TS_SWITCH_DEVICE_BACK));

  system_info.key_flags.store(1);
  auto child = curl_async("/system/reflesh");
  ThreadMsg* back = scheduler_wait(MSG_TYPE_TS_SWITCH_DEVICE_BACK);
  ASSERT_NE(nullptr, back);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP, 0, request_id_of(back)));
  EXPECT_EQ("{\"code\":0,\"msg\":\"success.\",\"data\":{}}", finish(*child).body);
  kit.stop();
  EXPECT_EQ(1, thread->device_mode);
  EXPECT_EQ(0, thread->migrate_state);
  EXPECT_EQ("00AABB-12341700000000", thread->req_dev_id);
}

// A load the scheduler gives up is answered as failed where the console
// asks for the loaded tasks, and the console then works on its own tasks
// again; the failure of an earlier load never counts for a new one.
TEST_F(LocalCtrlThreadTest, AFailedLegacyLoadLeavesTheConsoleInItsOwnMode) {
  const std::string load = "/legacy/load?deviceID=00AABB-12341700000000&key=0123456789abcdef";
  const std::string wrong_key = "{\"code\":4,";  // the key does not open the database
  const std::string wrong_mode = "{\"code\":3,";  // not in this catalogue mode
  EXPECT_EQ(kSuccessEmpty, curl(load).body);
  ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_DOWNLOAD_TASKDB));
  system_info.key_flags.store(8);  // the scheduler: the key does not open the database
  EXPECT_EQ(0u, curl("/task/get_migrate_list").body.find(wrong_key));
  const std::string own = curl("/task/get_list").body;
  EXPECT_NE(0u, own.find(wrong_mode)) << own;

  // Loaded again while the last failure still shows: the new load waits.
  EXPECT_EQ(kSuccessEmpty, curl(load).body);
  ASSERT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_DOWNLOAD_TASKDB, 2));
  EXPECT_EQ(std::string::npos, curl("/task/get_migrate_list").body.find(wrong_key));
  EXPECT_EQ(0u, curl("/task/get_list").body.find(wrong_mode));
  kit.stop();
  EXPECT_EQ(2, thread->device_mode);
}

}  // namespace
}  // namespace testsupport
