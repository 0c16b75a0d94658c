/*
 * Wraps the kernel's socket, poll, eventfd and resolver calls so that results come back as 0 or a
 * Winsock-style code and values through pointers. A failing system call goes through fail(), which
 * keeps errno in a per-thread variable and maps it. last_socket_error_text() later turns that
 * variable into words, so it has to be asked on the thread that saw the failure and before another
 * call fails there. Waiting is done in poll_sockets, which a second thread can end early through
 * an eventfd placed among the polled entries.
 */
#include "lib/platform/plat_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/platform/plat_errors.h"

namespace plat {

static_assert(kPollRead == POLLIN && kPollWrite == POLLOUT && kPollError == POLLERR &&
                  kPollHangup == POLLHUP && kPollInvalid == POLLNVAL,
              "poll flags must match the kernel's");
// poll_sockets casts the caller's array to pollfd, so size and field positions must agree or the
// kernel would read and write the wrong bytes.
static_assert(sizeof(PollFd) == sizeof(pollfd) && offsetof(PollFd, revents) == offsetof(pollfd, revents),
              "PollFd must have the layout of struct pollfd");

namespace {

// A success does not clear this: it holds the last failure, not the result of the last call.
thread_local int last_errno = 0;

// Must run directly after the failing call, since a further library call may change errno.
int fail() {
  last_errno = errno;
  return map_socket_errno(last_errno);
}

sockaddr_in make_addr(const uint8_t addr[4], uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  memcpy(&sa.sin_addr, addr, 4);
  return sa;
}

void format_ipv4(const void* in_addr, char* out, size_t cap) {
  const uint8_t* b = static_cast<const uint8_t*>(in_addr);
  snprintf(out, cap, "%hhu.%hhu.%hhu.%hhu", b[0], b[1], b[2], b[3]);
}

int name_of(int sock, bool peer, std::string* addr, uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  // Cleared before the checks, so a failing call leaves an empty address and port 0 rather than
  // old values.
  addr->clear();
  *port = 0;
  if (rc != 0) return fail();
  if (ss.ss_family != AF_INET) return 10047;
  const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  char text[16];
  format_ipv4(&sa->sin_addr, text, sizeof text);
  *addr = text;
  *port = ntohs(sa->sin_port);
  return 0;
}

int set_int_option(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof value) == 0 ? 0 : fail();
}

}  // namespace

int socket_tcp(bool nonblocking, int* sock) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  *sock = socket(AF_INET, type, 0);
  return *sock >= 0 ? 0 : fail();
}

int close_socket(int sock) { return close(sock) == 0 ? 0 : fail(); }

int shutdown_socket(int sock) { return shutdown(sock, SHUT_RDWR) == 0 ? 0 : fail(); }

int set_nonblocking(int sock) {
  // The present flags are read first because F_SETFL replaces the whole set.
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  return 0;
}

int set_reuse_addr(int sock) { return set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, 1); }

int set_tcp_nodelay(int sock) { return set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1); }

int set_linger_reset(int sock) {
  linger lg{1, 0};
  return setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 ? 0 : fail();
}

int bind_ipv4(int sock, const uint8_t addr[4], uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  return bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : fail();
}

int bind_connect_source(int sock, const uint8_t addr[4]) {
  // Without this the bind itself would take a port for the address alone,
  // from the same range, and never share it with connections elsewhere. A
  // kernel without the option still connects, only less thriftily.
  int on = 1;
  setsockopt(sock, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  return bind_ipv4(sock, addr, 0);
}

int hold_ipv6_loopback_port(uint16_t port, int* sock) {
  *sock = kInvalidSocket;
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail();
  int on = 1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // The code is taken before close(), which could overwrite errno.
    int rc = fail();
    close(s);
    return rc;
  }
  *sock = s;
  return 0;
}

int listen_socket(int sock, int backlog) { return listen(sock, backlog) == 0 ? 0 : fail(); }

int connect_ipv4(int sock, const uint8_t addr[4], uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // Returned without fail(), as a connect under way is no failure and must not replace the saved
  // error. Once the socket polls writable, socket_error() tells how the connect ended.
  if (errno == EINPROGRESS) return kWouldBlock;
  return fail();
}

int accept_socket(int listener, int* sock) {
  *sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return *sock >= 0 ? 0 : fail();
}

int send_bytes(int sock, const void* data, size_t len, size_t* done) {
  // The kernel may take only a part: with len 1000 and 400 accepted, this returns 0 with *done
  // 400, and the caller has to send the other 600.
  ssize_t n = send(sock, data, len, MSG_NOSIGNAL);
  *done = n > 0 ? static_cast<size_t>(n) : 0;
  return n >= 0 ? 0 : fail();
}

int recv_bytes(int sock, void* buf, size_t len, size_t* done) {
  // *done is 0 after an error as well as after the peer's close, so the return code must be looked
  // at first.
  ssize_t n = recv(sock, buf, len, 0);
  *done = n > 0 ? static_cast<size_t>(n) : 0;
  return n >= 0 ? 0 : fail();
}

int socket_error(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail();
  // The pending error arrives as the option's value and not in errno, so it is saved here by hand
  // for last_socket_error_text().
  if (err != 0) last_errno = err;
  return map_socket_errno(err);
}

int peer_name(int sock, std::string* addr, uint16_t* port) { return name_of(sock, true, addr, port); }
int local_name(int sock, std::string* addr, uint16_t* port) { return name_of(sock, false, addr, port); }

int poll_sockets(PollFd* fds, size_t count, int timeout_ms, int* ready) {
  int n = poll(reinterpret_cast<pollfd*>(fds), static_cast<nfds_t>(count), timeout_ms);
  if (n >= 0) {
    *ready = n;
    return 0;
  }
  *ready = 0;
  // An interrupted wait may have been shorter than timeout_ms; a caller with a deadline has to
  // work out the time left itself.
  return errno == EINTR ? 0 : fail();
}

int wake_fd_create(int* fd) {
  *fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return *fd >= 0 ? 0 : fail();
}

void wake_fd_signal(int fd) {
  uint64_t one = 1;
  // Signals add up until they are drained: three writes make the counter 3, and one read returns 3
  // and sets it back to 0. The sleeper therefore learns that it was woken, not how often.
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the sleeper
}

void wake_fd_drain(int fd) {
  uint64_t count = 0;
  ssize_t n = read(fd, &count, sizeof count);
  (void)n;  // nothing pending is fine
}

int resolve_ipv4(const char* host, char addr[40], ResolveError* err) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  // getaddrinfo need not set errno, so it is zeroed to keep an older error from being reported as
  // the cause.
  errno = 0;
  int gai = getaddrinfo(host, nullptr, &hints, &result);
  if (gai != 0 || result == nullptr) {
    int saved = errno;
    if (result) freeaddrinfo(result);
    last_errno = saved;
    int code = gai != 0 ? map_gai_error(gai, saved) : 11001;
    if (err) {
      // EAI_SYSTEM only says that the reason is in errno, so the text is made from that instead of
      // from the resolver's code.
      err->text = gai == EAI_SYSTEM ? error_text(map_socket_errno(saved)) : gai_strerror(gai);
      err->sys_code = map_socket_errno(saved);
      err->sys_text = error_text(err->sys_code);
    }
    return code;
  }
  const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  format_ipv4(&sa->sin_addr, addr, 40);
  freeaddrinfo(result);
  return 0;
}

const char* last_socket_error_text() {
  thread_local char text[256];
  // This strerror_r may return a fixed string and leave the buffer unused, so its result is what
  // counts, not text. A later call on the same thread may overwrite the words.
  const char* msg = strerror_r(last_errno, text, sizeof text);
  return msg;
}

}  // namespace plat
