#include "autoupdate/checkzervasrv.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lib/platform/plat_servicecontrol.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/asnobody.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/logcapture.h"
#include "tests/support/sourceports.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

using autest::FakeConsole;
using autest::FrameRunner;
using testsupport::wait_until;

constexpr uint16_t kPort = 40123;

struct Counters {
  std::atomic<int> starts{0};
  std::atomic<int> restarts{0};
  std::atomic<int> loaders{0};
};

WatchdogActions count_into(Counters& c) {
  WatchdogActions a;
  a.start_service = [&c] {
    ++c.starts;
    return 0;
  };
  a.restart_service = [&c] {
    ++c.restarts;
    return 0;
  };
  a.start_loader = [&c] { ++c.loaders; };
  return a;
}

AuSettings settings_on(uint16_t port) {
  AuSettings s;
  s.local_ctrl_port = port;
  return s;
}

TEST(CheckZervasrv, FirstAnswerStagesTheRunningVersionAndTheNextCheckNamesIt) {
  FakeConsole console(kPort, R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})");
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  Counters c;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  FrameRunner run(t);
  run.start();
  ASSERT_TRUE(wait_until([&] { return console.requests().size() >= 2; }));
  run.stop();
  std::vector<std::string> req = console.requests();
  EXPECT_EQ(req[0], "GET http://127.0.0.1:40123/sysinfo/get?nver= HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n");
  EXPECT_EQ(req[1],
            "GET http://127.0.0.1:40123/sysinfo/get?nver=2.2.01.0033 HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n");
  EXPECT_EQ(versions.running(), "2.2.01.0033");
  EXPECT_EQ(versions.staged(), "2.2.01.0033");
  EXPECT_EQ(c.loaders.load(), 0);
  EXPECT_EQ(c.starts.load(), 0);
}

TEST(CheckZervasrv, LoaderStartsOnlyForALaterStagedVersionWhileIdle) {
  struct Case {
    const char* answer;
    const char* staged;
    bool loader;
  } cases[] = {
      {R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})", "2.2.01.0034", true},
      {R"({"code":0,"data":{"version":"2.2.01.0033","status":100}})", "2.2.01.0034", false},
      {R"({"code":0,"data":{"version":"2.2.01.0033"}})", "2.2.01.0034", true},
      {R"({"code":0,"data":{"version":"2.2.01.0034","status":0}})", "2.2.01.0034", false},
      // No running version to compare with: nothing is installed.
      {R"({"code":0,"data":{"status":0}})", "2.2.01.0034", false},
      // Never back to an earlier version, nor to something that is none.
      {R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})", "2.2.01.0032", false},
      {R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})", "2.2.01.0034\r\n", false},
      {R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})", "2.2.1.33", false},
      {R"({"code":true,"data":{"version":"2.2.01.0033","status":0}})", "2.2.01.0034", false},
      {R"(not json)", "2.2.01.0034", false},
  };
  // A failed install of the staged release holds the loader back.
  {
    FakeConsole console(kPort, R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})");
    AuSettings s = settings_on(kPort);
    SharedVersions versions;
    versions.set_staged("2.2.01.0034");
    Counters c;
    std::atomic<bool> allowed{false};
    WatchdogActions a = count_into(c);
    a.may_install = [&](const std::string& v) {
      EXPECT_EQ(v, "2.2.01.0034");
      return allowed.load();
    };
    auto* t = new CheckZervasrv(s, versions, a);
    t->check_seconds = 1;
    FrameRunner run(t);
    run.start();
    ASSERT_TRUE(wait_until([&] { return console.requests().size() >= 3; }));
    EXPECT_EQ(c.loaders.load(), 0);
    // Once the running version is known the held-back release is not named.
    EXPECT_NE(console.requests()[2].find("?nver=2.2.01.0033 "), std::string::npos) << console.requests()[2];
    size_t held = console.requests().size();
    allowed = true;
    // Allowed again: the loader starts and a later check names the release.
    auto named_again = [&] {
      std::vector<std::string> r = console.requests();
      for (size_t i = held; i < r.size(); ++i) {
        if (r[i].find("?nver=2.2.01.0034 ") != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_until([&] { return c.loaders.load() >= 1 && named_again(); }));
    run.stop();
  }
  for (const Case& k : cases) {
    FakeConsole console(kPort, k.answer);
    AuSettings s = settings_on(kPort);
    SharedVersions versions;
    versions.set_staged(k.staged);
    Counters c;
    auto* t = new CheckZervasrv(s, versions, count_into(c));
    t->check_seconds = 1;
    FrameRunner run(t);
    run.start();
    // The second check follows the close of the first: by then its answer
    // has been acted on.
    ASSERT_TRUE(wait_until([&] { return console.requests().size() >= 2; })) << k.answer;
    run.stop();
    if (k.loader) EXPECT_GE(c.loaders.load(), 1) << k.answer;
    else EXPECT_EQ(c.loaders.load(), 0) << k.answer;
    EXPECT_EQ(c.starts.load(), 0) << k.answer;
  }
}

TEST(CheckZervasrv, UnreachablePortStartsTheServiceAndKeepsChecking) {
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  Counters c;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  FrameRunner run(t);
  run.start();
  ASSERT_TRUE(wait_until([&] { return c.starts.load() >= 2; }));
  run.stop();
  EXPECT_EQ(c.restarts.load(), 0);
  EXPECT_TRUE(versions.staged().empty());
}

// Checks of a service that is down must leave its port free for it: a check
// from the port's own address whose source port happened to be the port
// itself would connect to itself and hold the port (then leave a time-wait
// on it), and the service could not listen when it starts.
TEST(CheckZervasrv, ChecksOfAPortNobodyListensOnLeaveItFree) {
  if (!testsupport::in_own_network_namespace()) GTEST_SKIP() << "needs a network namespace of its own (ctest)";
  testsupport::NarrowSourcePorts narrowed(kPort);
  ASSERT_TRUE(narrowed.ok());
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  Counters c;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  FrameRunner run(t);
  run.start();
  // Three starts are four checks; a check that took the port ends the wait.
  ASSERT_TRUE(wait_until([&] { return c.starts.load() >= 3 || testsupport::loopback_port_held(kPort); },
                         std::chrono::seconds(120)));
  run.stop();
  EXPECT_EQ(0, testsupport::loopback_listen_result(kPort)) << "a check left the control port taken";
  EXPECT_GE(c.starts.load(), 3);
}

TEST(CheckZervasrv, StartBackOffDoublesUpToAnHour) {
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(1, 30), 30u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(2, 30), 60u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(3, 30), 120u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(7, 30), 1920u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(8, 30), 3600u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(1000, 30), 3600u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(13, 1), 3600u);
  EXPECT_EQ(CheckZervasrv::start_backoff_seconds(3, 7000), 7000u);
}

// A backup service that crashes on start is started after 1, 2, 4 ...
// check intervals, each longer wait logged. One that comes up, answers once
// and crashes goes on with that back-off; only one that stays up for
// stable_checks answered checks starts it from the beginning again.
TEST(CheckZervasrv, ServiceThatDoesNotComeUpOrStayUpIsStartedAfterDoublingWaits) {
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  Counters c;
  testsupport::LogCapture log;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  t->stable_checks = 3;
  FrameRunner run(t);
  run.start();
  auto wait_text = [](int starts) {
    return "after " + std::to_string(starts) + " start(s), the next start in " + std::to_string(1 << starts) + " s";
  };
  ASSERT_TRUE(wait_until([&] { return log.contains(wait_text(3)); })) << log.text();
  EXPECT_EQ(c.starts.load(), 4);
  std::string text = log.text();
  size_t at = 0;
  for (int starts = 1; starts <= 3; ++starts) {
    at = text.find(wait_text(starts), at);
    EXPECT_NE(at, std::string::npos) << wait_text(starts) << "\n" << text;
  }
  // It comes up, answers one check and crashes: the back-off goes on.
  size_t logged = log.text().size();
  {
    FakeConsole console(kPort, R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})");
    // Its answer taken, not only asked for: a console that goes first would
    // be one that never answered.
    ASSERT_TRUE(wait_until([&] { return log.text().find("zervasrv version", logged) != std::string::npos; }))
        << log.text().substr(logged);
  }
  auto next_wait_logged = [&] { return log.text().find("the next start in", logged) != std::string::npos; };
  ASSERT_TRUE(wait_until(next_wait_logged)) << log.text();
  EXPECT_NE(log.text().find("answered, then ended " + wait_text(4), logged), std::string::npos)
      << log.text().substr(logged);
  // It stays up for three checks, then crashes: the back-off starts again.
  {
    FakeConsole console(kPort, R"({"code":0,"data":{"version":"2.2.01.0033","status":0}})");
    ASSERT_TRUE(wait_until([&] { return console.requests().size() >= 4; }));
  }
  logged = log.text().size();
  ASSERT_TRUE(wait_until(next_wait_logged)) << log.text();
  EXPECT_NE(log.text().find(wait_text(1), logged), std::string::npos) << log.text().substr(logged);
  run.stop();
}

// A backup service slower to start than a check interval: the checks that
// find its process still on the way up start nothing and count no failed
// start, so the back-off (and its log line) begins only with the next start
// that really had to be made.
TEST(CheckZervasrv, ServiceStillOnItsWayUpIsNotCountedAsAFailedStart) {
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  testsupport::LogCapture log;
  // Calls 2 to 4 find the service starting; at each call, whether a failed
  // start was logged before it.
  std::atomic<int> calls{0};
  std::atomic<bool> logged_before[7] = {};
  WatchdogActions a;
  a.start_service = [&] {
    int n = ++calls;
    if (n < 7) logged_before[n] = log.contains("did not come up");
    return n >= 2 && n <= 4 ? plat::kServiceAlreadyRunning : 0;
  };
  auto* t = new CheckZervasrv(s, versions, a);
  t->check_seconds = 1;
  FrameRunner run(t);
  run.start();
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 6; })) << log.text();
  run.stop();
  for (int n = 2; n <= 5; ++n) EXPECT_FALSE(logged_before[n].load()) << "call " << n << "\n" << log.text();
  EXPECT_TRUE(logged_before[6].load()) << log.text();
  EXPECT_TRUE(log.contains("zervasrv did not come up after 1 start(s), the next start in 2 s")) << log.text();
}

TEST(CheckZervasrv, ServiceThatNeverAnswersIsRestartedAfterThreeChecks) {
  FakeConsole console(kPort, "", true);
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  Counters c;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  t->idle_timeout = 1;
  FrameRunner run(t);
  run.start();
  ASSERT_TRUE(wait_until([&] { return c.restarts.load() >= 1; }));
  int accepted_at_restart = console.accepted();
  run.stop();
  // Three unanswered checks, the restart after the third one's close.
  EXPECT_GE(accepted_at_restart, 3);
  EXPECT_LE(accepted_at_restart, 4);
  EXPECT_EQ(c.starts.load(), 0);
}

// A backup service that sends its answer one byte at a time, never idle
// long enough for the idle time-out: each check still ends at the deadline
// of the whole answer, counts as unanswered, and the service is restarted.
// The stand-in control port run as another local account (uid 65534), as one
// that took the port while the service was down; ended by its pid.
class ForeignConsole {
 public:
  explicit ForeignConsole(uint16_t port) {
    EXPECT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    EXPECT_EQ(mkdir(dir_.sub("profiles").c_str(), 0755), 0);
    autest::write_file(dir_.sub("profiles/zerva.ini"), "[LoginSrv]\nport=" + std::to_string(port) + "\n");
    EXPECT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
    // A copy the other account can surely run, wherever the build is.
    const std::string program = dir_.sub("fakeconsole");
    autest::write_file(program, autest::read_file(FAKECONSOLE_PATH));
    EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    child_ = std::make_unique<testsupport::ChildGuard>(testsupport::fork_child());
    if (child_->pid() == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      testsupport::become_nobody();
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Whether a request reached it (the probe that waits for it sends none).
  bool requested() const {
    const std::string path = dir_.sub("fakeconsole.requests");
    return autest::file_exists(path) && !autest::read_file(path).empty();
  }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildGuard> child_;
};

bool port_listens(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// Another account listens on the control port while the service is down:
// it is not asked at all (no version can come from it, no install follows),
// the watchdog names the uid, and the service is started as when nothing
// listens there.
TEST(CheckZervasrv, AnAnswerFromAnotherAccountsListenerIsNotTheService) {
  ForeignConsole impostor(kPort);
  ASSERT_TRUE(wait_until([] { return port_listens(kPort); }));
  testsupport::LogCapture log;
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  versions.set_staged("2.2.01.0034");
  Counters c;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  FrameRunner run(t);
  run.start();
  ASSERT_TRUE(wait_until([&] { return c.starts.load() >= 1; })) << log.text();
  run.stop();
  EXPECT_FALSE(impostor.requested());
  EXPECT_EQ(versions.running(), "");
  EXPECT_EQ(c.loaders.load(), 0);
  EXPECT_TRUE(log.contains("127.0.0.1:" + std::to_string(kPort) + " is held by uid 65534")) << log.text();
}

TEST(CheckZervasrv, ACheckThatTricklesEndsAtItsWholeAnswerDeadline) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(ls, 16), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread trickler([&] {
    while (!stop) {
      pollfd p{ls, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        continue;
      }
      // A byte every 100 ms until the watchdog closes, or the test ends.
      while (!stop && send(fd, "{", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      close(fd);
    }
  });
  testsupport::LogCapture log;
  AuSettings s = settings_on(kPort);
  SharedVersions versions;
  Counters c;
  auto* t = new CheckZervasrv(s, versions, count_into(c));
  t->check_seconds = 1;
  t->answer_limit = 1;
  FrameRunner run(t);
  run.start();
  bool restarted = wait_until([&] { return c.restarts.load() >= 1; });
  run.stop();
  stop = true;
  trickler.join();
  close(ls);
  ASSERT_TRUE(restarted) << log.text();
  EXPECT_GE(accepted.load(), 3);
  EXPECT_TRUE(log.contains("zervasrv gave no whole answer within 1 s, the check ends")) << log.text();
}

}  // namespace
}  // namespace vantorel
