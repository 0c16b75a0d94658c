// A stand-in for the backup service's local control port, for watchdog
// tests: installed as "zervasrv" and started by the update service without
// arguments in the installation directory. It listens on [LoginSrv] port of
// profiles/zerva.ini (40000 when missing) and answers "sysinfo/get" with
// {"code":0,"data":{"version":"2.2.01.0033","status":0}}. When the file
// "fakeconsole.wedged" exists it accepts connections and never answers;
// when "fakeconsole.crash" exists it aborts after its first answer, as a
// service that crashes soon after its start does. When "fakeconsole.hung"
// exists it ignores SIGTERM and never listens, as a service hung before its
// port opened; it ends by itself after ten minutes. Every request head is
// appended to "fakeconsole.requests".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/peers/common/rawlisten.h"

namespace {

int configured_port() {
  std::ifstream in("profiles/zerva.ini");
  std::string line;
  bool section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') section = line.compare(0, 10, "[LoginSrv]") == 0;
    else if (section && line.compare(0, 5, "port=") == 0) return atoi(line.c_str() + 5);
  }
  return 40000;
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

int main() {
  if (exists("fakeconsole.hung")) {
    signal(SIGTERM, SIG_IGN);
    for (int i = 0; i < 600; ++i) sleep(1);
    return 0;
  }
  int port = configured_port();
  const int ls = peers::raw_listen(static_cast<uint16_t>(port), true);
  if (ls < 0) return 1;
  std::vector<int> held;
  for (;;) {
    // No parent watch: it stands in for the service, which outlives the
    // process that starts it.
    const int fd = peers::raw_accept(ls, nullptr);
    if (exists("fakeconsole.wedged")) {
      held.push_back(fd);
      continue;
    }
    std::string head;
    char c;
    while (head.size() < 65536 && recv(fd, &c, 1, 0) == 1) {
      head += c;
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::ofstream("fakeconsole.requests", std::ios::app) << head;
    std::string body = "{\"code\":0,\"data\":{\"version\":\"2.2.01.0033\",\"status\":0}}";
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    (void)n;
    // The watchdog closes after the answer; wait for it, then close.
    while (recv(fd, &c, 1, 0) > 0) {
    }
    close(fd);
    if (exists("fakeconsole.crash")) {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      abort();
    }
  }
}
