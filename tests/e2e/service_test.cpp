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
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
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
  // Waits up to limit_ms for a datagram containing state.
  bool wait_for(const std::string& state, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        char buf[256];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(state) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_;
};

// The service reports READY before its threads run, so the listener may come
// a moment later: try until it answers or a generous limit passes.
bool port_listening(uint16_t port) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    usleep(50000);
  }
  return false;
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
  // Static construction may log before main (the snapshot handler's WARN on a
  // machine without the service); the answer itself is the last line.
  const std::string answer = "zervasrv 2.2.01.0033\n";
  ASSERT_GE(out.size(), answer.size());
  EXPECT_EQ(out.substr(out.size() - answer.size()), answer);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"zervasrv"});
}

TEST(ServiceE2E, StartsReadyWithItsFilesAndStopsCleanlyOnSigterm) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  // Started from another directory: the service makes its own directory the
  // working one.
  ChildProcess service({program}, "/", {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(notify.wait_for("READY=1", 20000)) << service.output();

  EXPECT_TRUE(fs::is_regular_file(dir.sub("profiles/zerva.ini")));
  EXPECT_EQ(fs::status(dir.sub("profiles/zerva.ini")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::set<std::string> data = names_in(dir.sub("data"));
  for (const char* file : {"t", "f0", "df0", "fb0", "fb1", "b0", "b1", "m"}) EXPECT_EQ(data.count(file), 1u) << file;
  EXPECT_TRUE(fs::is_directory(dir.sub("archivedata")));
  EXPECT_NE(service.output().find("===================== START 2.2.01.0033 , 22010033====================="),
            std::string::npos);
  EXPECT_TRUE(port_listening(40000));

  service.signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for("STOPPING=1", 10000));
  ASSERT_TRUE(service.wait(20000)) << "no stop after SIGTERM";
  EXPECT_EQ(service.exit_code(), 0) << service.output();
  EXPECT_NE(service.output().find("stop, signal:0"), std::string::npos);
}

TEST(ServiceE2E, SigintStopsWithItsNumber) {
  TempDir dir;
  std::string program = install(dir);
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(notify.wait_for("READY=1", 20000)) << service.output();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait(20000));
  EXPECT_EQ(service.exit_code(), 0);
  EXPECT_NE(service.output().find("stop, signal:2"), std::string::npos);
}

TEST(ServiceE2E, ACatalogueThatCannotOpenEndsTheProcessBeforeReady) {
  TempDir dir;
  std::string program = install(dir);
  std::ofstream(dir.sub("data")) << "not a directory";
  NotifySocket notify(dir.sub("notify.sock"));
  ChildProcess service({program}, dir.path(), {"NOTIFY_SOCKET=" + dir.sub("notify.sock")});
  ASSERT_TRUE(service.wait(20000)) << "still running";
  EXPECT_NE(service.exit_code(), 0);
  EXPECT_FALSE(notify.wait_for("READY=1", 100));
}

TEST(ServiceE2E, ACrashLeavesATextDumpNamingTheSignal) {
  TempDir dir;
  std::string probe = install(dir, CRASHPROBE_PATH, "crashprobe");
  ChildProcess crash({probe}, "/");
  ASSERT_TRUE(crash.wait(20000));
  EXPECT_EQ(crash.exit_code(), 128 + SIGSEGV);
  std::ifstream in(dir.sub("zervasrv.dmp"));
  std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:"), std::string::npos);
  EXPECT_NE(dump.find("memory map:"), std::string::npos);
}

}  // namespace
