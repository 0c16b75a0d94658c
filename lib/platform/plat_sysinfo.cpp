/*
 * Gathers machine and process facts through Linux system calls and reports failures as
 * plat_errors.h codes. The start-up facts come from one pass that carries on after a failed step,
 * so one unreadable fact does not cost the others. Both network lists walk a getifaddrs result and
 * differ in the address family they keep. The functions share no state of their own, but the local
 * day time depends on the process's TZ and the directory calls act on the whole process.
 */
#include "lib/platform/plat_sysinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/platform/plat_errors.h"

// The header states these numbers as plain constants; the build stops here if one differs from the
// kernel's ARPHRD_ value, since list_net_adapters stores the kernel's number unchanged.
static_assert(plat::kHwTypeEther == ARPHRD_ETHER, "hardware type numbers");
static_assert(plat::kHwTypePpp == ARPHRD_PPP, "hardware type numbers");
static_assert(plat::kHwTypeLoopback == ARPHRD_LOOPBACK, "hardware type numbers");
static_assert(plat::kHwTypeIeee80211 == ARPHRD_IEEE80211, "hardware type numbers");
static_assert(plat::kHwTypeIeee80211Prism == ARPHRD_IEEE80211_PRISM, "hardware type numbers");
static_assert(plat::kHwTypeIeee80211Radiotap == ARPHRD_IEEE80211_RADIOTAP, "hardware type numbers");
static_assert(plat::kHwTypeNone == ARPHRD_NONE, "hardware type numbers");

namespace plat {

namespace {

// A small text file read whole; os-release is a few hundred bytes.
int read_text_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.clear();
  char buf[4096];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = last_error();
      break;
    }
    // The size is tested before the append, so the text can pass 65536 by up to one buffer: at
    // most 65536 + 4096 = 69632 bytes. A longer file is cut there and still returns 0.
    if (n == 0 || out.size() > 65536) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return rc;
}

// Single quotes are stripped without touching backslashes. In a double-quoted value a backslash
// keeps the next character literally, so "a\"b" gives a"b, and text after the closing quote is
// dropped. Anything else comes back unchanged.
std::string unquote_value(const std::string& v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  if (v.empty() || v.front() != '"') return v;
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Goes line by line, ignoring blanks around each line, and returns the first match; a last line
// without a newline counts too.
std::string os_release_pretty_name(const std::string& text) {
  static const char kKey[] = "PRETTY_NAME=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    // sizeof counts the terminating zero, hence the - 1: 12 characters are compared and skipped.
    if (line.compare(0, sizeof(kKey) - 1, kKey) == 0) return unquote_value(line.substr(sizeof(kKey) - 1));
  }
  return std::string();
}

int read_sys_facts(SysFacts& out) {
  int rc = 0;
  // Keeps the first failure only; later steps still run.
  auto note = [&rc](int code) {
    if (rc == 0) rc = code;
  };

  // The call is given one byte less than the zeroed array, so the name stays terminated even if it
  // is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) {
    out.computer_name = host;
  } else {
    note(last_error());
  }

  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A failed or zero count becomes 1 and is not reported as an error.
  out.cpu_count = cpus > 0 ? static_cast<int>(cpus) : 1;

  struct utsname uts;
  if (::uname(&uts) == 0) {
    out.machine = uts.machine;
  } else {
    note(last_error());
  }

  std::string release;
  int r = read_text_file("/etc/os-release", release);
  // The second path is tried only when the first cannot be read. If both fail, the name is left as
  // it was and the return code is unaffected.
  if (r != 0) r = read_text_file("/usr/lib/os-release", release);
  if (r == 0) out.os_pretty_name = os_release_pretty_name(release);

  note(executable_path(out.exe_path));
  return rc;
}

int executable_path(std::string& out) {
  std::string exe(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", &exe[0], exe.size());
  if (n <= 0) return last_error();
  // readlink neither terminates its result nor reports truncation, so a completely filled buffer
  // is treated as a path that is too long.
  if (static_cast<size_t>(n) >= exe.size()) return map_errno(ENAMETOOLONG);
  exe.resize(static_cast<size_t>(n));
  out = exe;
  return 0;
}

int list_net_adapters(std::vector<NetAdapter>& out) {
  out.clear();
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return last_error();
  for (struct ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    // getifaddrs gives an entry per address, and some without any; the AF_PACKET one carries the
    // link-layer data.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(p->ifa_addr);
    NetAdapter a;
    a.name = p->ifa_name != nullptr ? p->ifa_name : "";
    a.index = static_cast<uint32_t>(ll->sll_ifindex);
    a.hw_type = ll->sll_hatype;
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    // sll_halen can exceed the 8 bytes sll_addr holds; a 20-byte address is cut to its first 8.
    size_t len = ll->sll_halen < sizeof(ll->sll_addr) ? ll->sll_halen : sizeof(ll->sll_addr);
    a.hw_addr.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return 0;
}

int list_ipv4_addresses(std::vector<std::string>& out) {
  out.clear();
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return last_error();
  for (struct ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(p->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(head);
  return 0;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop advances
// until n is used up. On an error the buffer may be partly filled.
int random_bytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

int local_day_time(int64_t unix_sec, int& weekday, uint32_t& sec_of_day) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tmv;
  ::tzset();  // localtime_r need not notice a changed TZ by itself
  if (::localtime_r(&t, &tmv) == nullptr) return 22;
  weekday = tmv.tm_wday;
  // 13:05:09 gives 46800 + 300 + 9 = 47109.
  sec_of_day = static_cast<uint32_t>(tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec);
  return 0;
}

int set_current_dir(const std::string& path) { return ::chdir(path.c_str()) == 0 ? 0 : last_error(); }

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(&buf[0], buf.size()) == nullptr) return std::string();
  // Cuts the PATH_MAX buffer at the terminator getcwd wrote; a failure gives an empty string
  // instead.
  buf.resize(buf.find('\0'));
  return buf;
}

}  // namespace plat
