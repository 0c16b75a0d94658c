// console_load: what hostile clients cost the console port. A child process
// of another account (nobody, when run as root) opens many connections from
// 127.0.0.2 and pipelines GETs of a static file on each without ever reading
// the answers; meanwhile this process asks sysinfo/get from 127.0.0.1 every
// 100 ms on a fresh connection and samples the service's resident memory.
// Prints the service's RSS before, at its peak, and after the flood closed,
// and the latency of sysinfo/get (median, 99th percentile, worst, and how
// many got no answer within 5 s).
//
//   console_load <port> <service-pid> <path> [connections] [pipelined] [seconds]
//
// Defaults: 300 connections, 64 requests each, 20 s. bench/console_load runs
// it against the real service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "tests/support/portprobe.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::connect_from;

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

[[noreturn]] void flood(uint16_t port, const std::string& path, int connections, int pipelined, int seconds) {
  if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(2);
  std::string requests;
  for (int i = 0; i < pipelined; ++i) requests += "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_from("127.0.0.2", port);
    if (fd < 0) continue;
    // Non-blocking: what does not fit stays unsent, as with a peer that stalls.
    struct timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)!send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  sleep(static_cast<unsigned>(seconds));
  for (int fd : fds) close(fd);
  _exit(0);
}

// Milliseconds until the whole answer to sysinfo/get is in; -1 for none in 5 s.
double ask_status(uint16_t port) {
  const auto start = Clock::now();
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return -1;
  const std::string req = "GET /sysinfo/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  double ms = -1;
  for (;;) {
    const double spent = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (spent > 5000) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(5000 - spent) + 1) != 1) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t head = got.find("\r\n\r\n");
    size_t len_at = got.find("Content-Length: ");
    if (head != std::string::npos && len_at != std::string::npos &&
        got.size() >= head + 4 + static_cast<size_t>(atol(got.c_str() + len_at + 16))) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  close(fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <port> <service-pid> <path> [connections] [pipelined] [seconds]\n", argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
  const int pid = atoi(argv[2]);
  const std::string path = argv[3];
  const int connections = argc > 4 ? atoi(argv[4]) : 300;
  const int pipelined = argc > 5 ? atoi(argv[5]) : 64;
  const int seconds = argc > 6 ? atoi(argv[6]) : 20;

  const long before = rss_kib(pid);
  pid_t child = fork();
  if (child == 0) flood(port, path, connections, pipelined, seconds);
  std::vector<double> lat;
  int unanswered = 0;
  long peak = before;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const double ms = ask_status(port);
    if (ms < 0) ++unanswered;
    else lat.push_back(ms);
    peak = std::max(peak, rss_kib(pid));
    usleep(100000);
  }
  int status = 0;
  waitpid(child, &status, 0);
  sleep(5);
  const long after = rss_kib(pid);
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) { return lat.empty() ? -1.0 : lat[static_cast<size_t>(q * (lat.size() - 1))]; };
  printf("connections %d x %d GET /%s for %d s\n", connections, pipelined, path.c_str(), seconds);
  printf("service RSS: before %ld KiB, peak %ld KiB, 5 s after the flood closed %ld KiB\n", before, peak, after);
  printf("sysinfo/get: %zu answered, median %.1f ms, p99 %.1f ms, worst %.1f ms; %d without an answer in 5 s\n",
         lat.size(), pct(0.5), pct(0.99), lat.empty() ? -1.0 : lat.back(), unanswered);
  return 0;
}
