// Polling the console of a service that is not listening yet must leave the
// port free for it. The kernel walks successive connections to one address
// and port through its source ports, so a poll from the console's own address
// meets the port itself as its source sooner or later; narrowing the source
// ports of the test's network namespace to the console port makes that the
// first connection instead of one in thousands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/consolecurl.h"
#include "tests/support/tempdir.h"

namespace {

constexpr uint16_t kConsolePort = 40000;

// The source ports below are the network namespace's own only when the test
// runs in one of its own (as ctest runs it: a namespace with nothing but its
// loopback device); the machine's are never changed.
bool in_own_network_namespace() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int devices = 0;
  bool loopback = false;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    ++devices;
    loopback = loopback || line.substr(0, colon).find("lo") != std::string::npos;
  }
  return devices == 1 && loopback;
}

// Narrows the namespace's source ports to low and low + 1 while it lives,
// and gives the namespace its range back after (later tests of the same
// process run in the same namespace).
class NarrowSourcePorts {
 public:
  explicit NarrowSourcePorts(uint16_t low) {
    std::ifstream in(kRange);
    if (!std::getline(in, saved_) || saved_.empty()) return;
    ok_ = write(std::to_string(low) + " " + std::to_string(low + 1));
  }
  ~NarrowSourcePorts() {
    if (!saved_.empty()) write(saved_);
  }
  bool ok() const { return ok_; }

 private:
  static bool write(const std::string& range) {
    std::ofstream out(kRange);
    out << range << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string saved_;
  bool ok_ = false;
};

// 0 when the port can be listened on as the service does it (address reuse on).
int listen_result(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

TEST(ConsolePollE2E, AskingAConsoleNobodyListensOnLeavesItsPortFree) {
  if (!in_own_network_namespace()) GTEST_SKIP() << "needs a network namespace of its own (run it through ctest)";
  NarrowSourcePorts narrowed(kConsolePort);
  ASSERT_TRUE(narrowed.ok());
  testsupport::TempDir dir;
  EXPECT_EQ("", testsupport::console_curl(kConsolePort, "/sysinfo/get", {}, dir.path()));
  EXPECT_EQ(0, listen_result(kConsolePort)) << "the poll left the console port taken";
}

}  // namespace
