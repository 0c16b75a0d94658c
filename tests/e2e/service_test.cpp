// The backup service as a user starts it: the binary copied into an empty
// installation directory, driven by its command line, a supervisor's notify
// socket and signals. Each test runs in a network namespace of its own, so
// the fixed local control port is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/asnobody.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/childprocess.h"
#include "tests/support/portprobe.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// A safety net, never a verdict: a loaded machine (or a sanitizer build) may
// take many seconds to create the catalogues of a first start.
constexpr int kStartLimitMs = 120000;
// A safety net for a start on a loaded machine; a start that fails ends the
// wait at once.
constexpr int kReadyLimitMs = 180000;
using testsupport::ChildProcess;
using testsupport::loopback_port_answers;
using testsupport::TempDir;

std::string install(const TempDir& dir, const char* program = ZERVASRV_PATH, const char* name = "zervasrv") {
  std::string target = dir.sub(name);
  fs::copy_file(program, target);
  return target;
}

// The supervisor's end of the notify protocol: a datagram socket that
// collects the states the service sends.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Waits up to limit_ms for a datagram containing state; with a sender,
  // no longer than the sender runs.
  bool wait_for(const std::string& state, int limit_ms, ChildProcess* sender = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    do {
      // Looked at before the datagrams, so the last one it sent is still read.
      const bool ended = sender != nullptr && sender->wait(0);
      pollfd p{fd_, POLLIN, 0};
      while (poll(&p, 1, ended ? 0 : 50) == 1) {
        char buf[256];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(state) != std::string::npos) return true;
      }
      if (ended) return false;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // A start awaited: READY=1 from service, false as soon as it ended first.
  bool wait_ready(ChildProcess& service) { return wait_for("READY=1", kReadyLimitMs, &service); }

 private:
  std::string path_;
  int fd_;
};

// Another program holding the control port: listening on every address.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The level tag ("[INFO]") that opens the first line containing needle.
std::string level_of_line(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "(no such line)";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find(']', start) + 1 - start);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(ServiceE2E, AnyArgumentPrintsTheVersionAndTouchesNothing) {
  TempDir dir;
  std::string program = install(dir);
  std::string out;
  EXPECT_EQ(testsupport::run_program({program, "x"}, dir.path(), &out), 0);
  EXPECT_EQ(out, "zervasrv 2.2.01.0033\n");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"zervasrv"});
}

TEST(ServiceE2E, StartsReadyWithItsFilesAndStopsCleanlyOnSigterm) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  // Started from another directory: the service makes its own directory the
  // working one. Started with umask 0: the service sets its own.
  mode_t old_mask = umask(0);
  ChildProcess service({program}, "/", {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  umask(old_mask);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();

  EXPECT_TRUE(fs::is_regular_file(dir.sub("profiles/zerva.ini")));
  EXPECT_EQ(fs::status(dir.sub("profiles/zerva.ini")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::set<std::string> data = names_in(dir.sub("data"));
  for (const char* file : {"t", "f0", "df0", "fb0", "fb1", "b0", "b1", "m"}) EXPECT_EQ(data.count(file), 1u) << file;
  EXPECT_TRUE(fs::is_directory(dir.sub("archivedata")));
  struct stat st {};
  ASSERT_EQ(stat(dir.sub("zervasrv.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string out = service.output();
  EXPECT_NE(out.find("===================== START 2.2.01.0033 , 22010033====================="), std::string::npos);
  // No snapshot service is the normal case here: said once, as information.
  EXPECT_EQ(count_of(out, "vss library not found!!!"), 1u) << out;
  EXPECT_EQ(level_of_line(out, "vss library not found!!!"), "[INFO]");
  EXPECT_EQ(out.find("invalid thread msg"), std::string::npos) << out;
  // A first start at the default level: nothing below INFO, from the first line on.
  EXPECT_EQ(out.find("[DEBUG]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[TRACE]"), std::string::npos) << out;
  // One attempt: the service reports READY only once its control port listens.
  EXPECT_TRUE(loopback_port_answers(40000));

  service.signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for("STOPPING=1", kStartLimitMs));
  ASSERT_TRUE(service.wait(kStartLimitMs)) << "no stop after SIGTERM";
  EXPECT_EQ(service.exit_code(), 0) << service.output();
  EXPECT_NE(service.output().find("stop, signal:0"), std::string::npos);
}

TEST(ServiceE2E, SigintStopsWithItsNumber) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait(kStartLimitMs));
  EXPECT_EQ(service.exit_code(), 0);
  EXPECT_NE(service.output().find("stop, signal:2"), std::string::npos);
}

TEST(ServiceE2E, ACatalogueThatCannotOpenEndsTheProcessBeforeReady) {
  TempDir dir;
  std::string program = install(dir);
  std::ofstream(dir.sub("data")) << "not a directory";
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(service.wait(kStartLimitMs)) << "still running";
  EXPECT_NE(service.exit_code(), 0);
  EXPECT_FALSE(notify.wait_for("READY=1", 100));
}

TEST(ServiceE2E, ASecondInstanceInTheSameDirectoryEndsAtOnce) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess first({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(first)) << first.output();

  // Started from elsewhere, it still finds the lock beside the program.
  ChildProcess second({program}, "/", {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(second.wait(kStartLimitMs)) << "the second instance runs";
  EXPECT_NE(second.exit_code(), 0);
  EXPECT_NE(second.output().find("another zervasrv is running in this installation directory"), std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("START"), std::string::npos) << "the second instance went on starting";
  EXPECT_FALSE(notify.wait_for("READY=1", 100));

  EXPECT_TRUE(loopback_port_answers(40000));
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait(kStartLimitMs));
  EXPECT_EQ(first.exit_code(), 0);
}

// A lock file left behind (here with garbage in it) never blocks a start,
// and neither does the lock of an instance killed outright.
TEST(ServiceE2E, ALeftOverLockFileAndAKilledInstanceDoNotBlockTheNextStart) {
  TempDir dir;
  std::string program = install(dir);
  std::ofstream(dir.sub("zervasrv.lock")) << "garbage \x01\x02";
  NotifySocket notify(dir.sub("notify.sock"));
  {
    ChildProcess killed({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
    ASSERT_TRUE(notify.wait_ready(killed)) << killed.output();
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait(kStartLimitMs));
  }
  ChildProcess next({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(next)) << next.output();
  next.signal(SIGTERM);
  ASSERT_TRUE(next.wait(kStartLimitMs));
  EXPECT_EQ(next.exit_code(), 0);
}

TEST(ServiceE2E, ATakenControlPortEndsTheStartWithAClearLine) {
  PortHolder other(40000);
  ASSERT_TRUE(other.ok());
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(service.wait(kStartLimitMs)) << "the service runs without its control port";
  EXPECT_NE(service.exit_code(), 0);
  std::string out = service.output();
  EXPECT_EQ(level_of_line(out, "local control port 40000 in use"), "[FATAL]") << out;
  EXPECT_EQ(level_of_line(out, "127.0.0.1:40000 is held by uid 0 (try 1 of"), "[ERROR]") << out;
  EXPECT_FALSE(notify.wait_for("READY=1", 100));
}

// Another account listening on [::1] with the control port would get what
// a client that tries ::1 first for "localhost" sends: it is named, not
// taken for the service's own socket, and the service does not start
// beside it (a non-zero exit, so the watchdog tries again). A socket only
// bound there (not listening) is named as well.
TEST(ServiceE2E, AControlPortHeldOnIpv6LoopbackByAnotherAccountEndsTheStart) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "bound only");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    testsupport::ChildGuard squatter(testsupport::fork_child());
    if (squatter.pid() == 0) {
      close(ready[0]);
      testsupport::become_nobody();
      int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(40000);
      const char ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                              bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                              (!listening || listen(fd, 4) == 0)
                          ? 'y'
                          : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    const bool reported = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (!reported || ok != 'y') {
      squatter.end();
      GTEST_SKIP() << "no IPv6 loopback to listen on";
    }
    TempDir dir;
    std::string program = install(dir);
    NotifySocket notify(dir.sub("notify.sock"));
    ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
    const bool ended = service.wait(kStartLimitMs);
    const bool served = !ended && loopback_port_answers(40000);
    squatter.end();
    ASSERT_TRUE(ended) << "the service runs beside another account's [::1] socket";
    EXPECT_FALSE(served);
    EXPECT_NE(service.exit_code(), 0);
    std::string out = service.output();
    EXPECT_EQ(level_of_line(out, "[::1]:40000 is held by uid 65534 (try 1 of"), "[ERROR]") << out;
    EXPECT_EQ(out.find("held by uid 0"), std::string::npos) << out;
    EXPECT_EQ(level_of_line(out, "local control port 40000 in use"), "[FATAL]") << out;
    EXPECT_FALSE(notify.wait_for("READY=1", 100));
  }
}

// A log file configured in a shared directory where another account left
// the name first (a link to a file of root's): one line on standard error
// says so, the service logs into its installation directory instead, and
// root's file is untouched. With no level configured, no line names a
// walked entry.
TEST(ServiceE2E, ARefusedLogFileLogsIntoTheInstallationInstead) {
  TempDir dir;
  std::string program = install(dir);
  const std::string shared = dir.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.sub("rootfile");
  std::ofstream(victim) << "root data\n";
  const std::string name = shared + "/zervasrv.log";
  ASSERT_EQ(testsupport::as_nobody([&] { return symlink(victim.c_str(), name.c_str()) == 0 ? 0 : 1; }), 0);
  fs::create_directories(dir.sub("profiles"));
  std::ofstream(dir.sub("profiles/log.cfg")) << "file=" << name << "\n";
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(kStartLimitMs));
  EXPECT_EQ(service.exit_code(), 0);
  const std::string out = service.output();
  EXPECT_EQ(count_of(out, "log file " + name + " refused"), 1u) << out;
  std::ifstream own(dir.sub("zervasrv.log"));
  const std::string logged((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("START"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("[DEBUG]"), std::string::npos) << "the default level is below INFO";
  std::ifstream kept(victim);
  const std::string victim_text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(victim_text, "root data\n");
}

// A port held only for a while (another program's, over a restart) is
// listened on once it is free: the start goes on instead of giving up.
TEST(ServiceE2E, AControlPortFreedDuringTheStartIsTaken) {
  auto other = std::make_unique<PortHolder>(40000);
  ASSERT_TRUE(other->ok());
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(testsupport::wait_until([&] { return service.output().find("127.0.0.1:40000 is held by uid 0") != std::string::npos; }))
      << service.output();
  other.reset();
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();
  EXPECT_TRUE(loopback_port_answers(40000));
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(kStartLimitMs));
  EXPECT_EQ(service.exit_code(), 0);
}

// A connection from 127.0.0.1:port to itself (the port taken as the source of
// a connection to that same port while nobody listened there), closed: its
// time-wait holds the port and belongs to no program. False when the
// connection could not be made.
bool leave_time_wait(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The start waits for the time-wait to end instead of giving up first.
TEST(ServiceE2E, AControlPortHeldByATimeWaitIsTakenOnceItEnds) {
  ASSERT_TRUE(leave_time_wait(40000));
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();
  EXPECT_NE(service.output().find("127.0.0.1:40000 is in use, its holder cannot be told (try 1 of"), std::string::npos)
      << "the port was free at the start\n" << service.output();
  EXPECT_TRUE(loopback_port_answers(40000));
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(kStartLimitMs));
  EXPECT_EQ(service.exit_code(), 0);
}

// Hang-up and the user signals would end a process by default; the service
// logs each and goes on, and still stops cleanly afterwards.
TEST(ServiceE2E, HangupAndUserSignalsAreLoggedAndTheServiceGoesOn) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();
  const struct {
    int signo;
    const char* line;
  } cases[] = {{SIGHUP, "signal:1 (SIGHUP) received, the service goes on"},
               {SIGUSR1, "signal:10 (SIGUSR1) received, the service goes on"},
               {SIGUSR2, "signal:12 (SIGUSR2) received, the service goes on"}};
  for (const auto& c : cases) {
    service.signal(c.signo);
    EXPECT_TRUE(testsupport::wait_until([&] { return service.output().find(c.line) != std::string::npos; }))
        << service.output();
  }
  EXPECT_FALSE(service.wait(0)) << "ended by a signal";
  EXPECT_TRUE(loopback_port_answers(40000));
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(kStartLimitMs));
  EXPECT_EQ(service.exit_code(), 0);
  std::string out = service.output();
  for (const auto& c : cases) {
    EXPECT_EQ(count_of(out, c.line), 1u) << c.line;
    EXPECT_EQ(level_of_line(out, c.line), "[INFO]") << c.line;
  }
}

TEST(ServiceE2E, SigquitLeavesTheDumpAndEndsLikeACrash) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_ready(service)) << service.output();
  service.signal(SIGQUIT);
  ASSERT_TRUE(service.wait(kStartLimitMs));
  EXPECT_EQ(service.exit_code(), 128 + SIGQUIT);
  std::string dump = file_text(dir.sub("zervasrv.dmp"));
  EXPECT_NE(dump.find("signal: 3 (SIGQUIT)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("address: 0x0000000000000000"), std::string::npos) << dump;  // sent, not a fault
  EXPECT_NE(dump.find("memory map:"), std::string::npos);
}

TEST(ServiceE2E, ACrashLeavesATextDumpNamingTheSignal) {
  TempDir dir;
  std::string probe = install(dir, CRASHPROBE_PATH, "crashprobe");
  ChildProcess crash({probe}, "/");
  ASSERT_TRUE(crash.wait(kStartLimitMs));
  EXPECT_EQ(crash.exit_code(), 128 + SIGSEGV);
  std::ifstream in(dir.sub("zervasrv.dmp"));
  std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:"), std::string::npos);
  EXPECT_NE(dump.find("memory map:"), std::string::npos);
}

// The service installed in a directory others may enter, with a white
// list, started from "/" as a supervisor starts it.
class WhiteListedService {
 public:
  explicit WhiteListedService(const std::string& white_list)
      : program_(prepare(white_list)), notify_(dir_.sub("notify.sock")),
        service_({program_}, "/", {"NOTIFY_SOCKET=" + dir_.sub("notify.sock")}) {}
  ~WhiteListedService() { stop(); }
  bool ready() { return service_.started() && notify_.wait_ready(service_); }
  // True when the service ended on SIGTERM.
  bool stop() {
    if (!service_.started()) return false;
    service_.signal(SIGTERM);
    return service_.wait(kStartLimitMs);
  }
  std::string output() const { return service_.output(); }

 private:
  std::string prepare(const std::string& white_list) {
    chmod(dir_.path().c_str(), 0755);
    std::string program = install(dir_);
    fs::create_directories(dir_.sub("profiles"));
    std::ofstream ini(dir_.sub("profiles/zerva.ini"));
    ini << "[General]\nDeviceID=TRUST-E2E\n[GrantIP]\nWhiteList=" << white_list << "\n";
    return program;
  }
  TempDir dir_;
  std::string program_;
  NotifySocket notify_;
  ChildProcess service_;
};

// curl's answer, head included, for target on the control port; run through
// prefix (another account), connecting from the address from when not null.
// Empty when nothing listens: curl is not run then (see consolecurl.h).
std::string console_answer(const std::vector<std::string>& prefix, const char* from, const std::string& target) {
  if (!loopback_port_answers(40000)) return std::string();
  std::vector<std::string> argv = prefix;
  for (const char* a : {"/usr/bin/curl", "-s", "-i", "-g", "--max-time", "60"}) argv.push_back(a);
  if (from != nullptr) {
    argv.push_back("--interface");
    argv.push_back(from);
  }
  argv.push_back("http://127.0.0.1:40000" + target);
  std::string out;
  testsupport::run_program(argv, "/", &out);
  return out;
}

const std::vector<std::string> kNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Another account (uid 65534) connects from an address the administrator
// white-listed and added to this machine while the service runs, just after
// the service last looked at the machine's addresses: it is still another
// account of this machine, no peer that may act as the administrator.
TEST(ServiceE2E, AnAddressAddedWhileRunningGivesAnotherAccountNoTrust) {
  WhiteListedService service("10.9.9.9 10.9.9.77");
  ASSERT_TRUE(service.ready()) << service.output();
  // The administrator's look makes the service read the addresses.
  ASSERT_EQ(console_answer({}, nullptr, "/sysinfo/get").find("HTTP/1.1 200"), 0u);
  std::string out;
  ASSERT_EQ(testsupport::run_program({"/usr/sbin/ip", "addr", "add", "10.9.9.77/32", "dev", "lo"}, "/", &out), 0)
      << out;
  for (const char* target : {"/device/get", "/task/file/get_dir_list?path=/root"}) {
    const std::string answer = console_answer(kNobody, "10.9.9.77", target);
    EXPECT_EQ(answer.find("HTTP/1.1 403"), 0u) << target << ": " << answer;
  }
  EXPECT_TRUE(service.stop());
}

// A route the administrator adds for a test; gone again whatever the test's
// outcome.
class LocalRoute {
 public:
  explicit LocalRoute(const std::string& range) : range_(range) {
    added_ = testsupport::run_program({"/usr/sbin/ip", "route", "add", "local", range_, "dev", "lo"}, "/", &out_) == 0;
  }
  ~LocalRoute() {
    std::string ignored;
    if (added_) testsupport::run_program({"/usr/sbin/ip", "route", "del", "local", range_, "dev", "lo"}, "/", &ignored);
  }
  bool added() const { return added_; }
  const std::string& output() const { return out_; }

 private:
  std::string range_;
  std::string out_;
  bool added_ = false;
};

// An address served by a local route is on no interface, so no list of the
// machine's addresses names it; a connection from it is still a local one,
// and the white list gives another account of this machine nothing.
TEST(ServiceE2E, ALocalRouteGivesAnotherAccountNoTrustThroughTheWhiteList) {
  WhiteListedService service("10.9.8.5");
  ASSERT_TRUE(service.ready()) << service.output();
  LocalRoute route("10.9.8.0/24");
  ASSERT_TRUE(route.added()) << route.output();
  for (const char* target : {"/device/get", "/task/file/get_dir_list?path=/root"}) {
    const std::string answer = console_answer(kNobody, "10.9.8.5", target);
    EXPECT_EQ(answer.find("HTTP/1.1 403"), 0u) << target << ": " << answer;
  }
  // The administrator, from the same address, is who the white list meant.
  const std::string root_answer = console_answer({}, "10.9.8.5", "/device/get");
  EXPECT_EQ(root_answer.find("HTTP/1.1 200"), 0u) << root_answer;
  EXPECT_TRUE(service.stop());
}

}  // namespace
