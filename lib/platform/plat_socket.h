// TCP sockets over IPv4 as the network threads need them. Every socket is
// created CLOEXEC (and non-blocking when asked), every send carries
// MSG_NOSIGNAL so a reset peer cannot raise SIGPIPE, and every failure comes
// back as a Winsock code from the shared error table (10035 would block,
// 10054 reset, 10061 refused, 11001 host not found ...). A socket is a plain
// int; -1 is no socket. Any thread may call these on the sockets it owns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

constexpr int kInvalidSocket = -1;
constexpr int kWouldBlock = 10035;   // also a connect in progress
constexpr int kInterrupted = 10004;

// Creates a TCP socket; *sock is kInvalidSocket on failure.
int socket_tcp(bool nonblocking, int* sock);
int close_socket(int sock);
// Ends both directions of a connected socket that its owner (a library)
// still holds: nothing more is sent or read on it, and its descriptor
// stays the owner's to close.
int shutdown_socket(int sock);
int set_nonblocking(int sock);
int set_reuse_addr(int sock);
// Sends small packages at once instead of gathering them (TCP_NODELAY).
int set_tcp_nodelay(int sock);
// SO_LINGER on with a zero time-out: closing then resets the connection.
int set_linger_reset(int sock);
int bind_ipv4(int sock, const uint8_t addr[4], uint16_t port);
// Makes a socket about to connect send from addr; its port is still chosen
// by the connect, as for any other client socket.
int bind_connect_source(int sock, const uint8_t addr[4]);
int listen_socket(int sock, int backlog);
// Binds a new socket to [::1]:port without listening, only so that no other
// account can listen there: a client that tries ::1 first for "localhost"
// is refused and falls back to 127.0.0.1, as when nothing held the port.
int hold_ipv6_loopback_port(uint16_t port, int* sock);
// 0 connected; kWouldBlock while the connect goes on; another Winsock code.
int connect_ipv4(int sock, const uint8_t addr[4], uint16_t port);
// Accepts one connection as a non-blocking CLOEXEC socket.
int accept_socket(int listener, int* sock);
// *done = bytes sent (send) or received (recv; 0 = the peer closed).
int send_bytes(int sock, const void* data, size_t len, size_t* done);
int recv_bytes(int sock, void* buf, size_t len, size_t* done);
// The pending error of the socket (SO_ERROR), mapped; clears it.
int socket_error(int sock);
// Dotted IPv4 text ("%hhu.%hhu.%hhu.%hhu") and host-order port of the peer / of
// the socket itself.
int peer_name(int sock, std::string* addr, uint16_t* port);
int local_name(int sock, std::string* addr, uint16_t* port);

// Readiness flags; the values are those of poll(2) so a PollFd array is
// handed to the kernel without a copy.
enum : int16_t {
  kPollRead = 0x001,
  kPollWrite = 0x004,
  kPollError = 0x008,
  kPollHangup = 0x010,
  kPollInvalid = 0x020,
};
struct PollFd {
  int fd;
  int16_t events;
  int16_t revents;
};
// Waits up to timeout_ms (0 = not at all, -1 = no limit); *ready = entries
// with events. An interruption counts as a pass with nothing ready.
int poll_sockets(PollFd* fds, size_t count, int timeout_ms, int* ready);

// A counter descriptor that wakes a thread sleeping in poll_sockets.
int wake_fd_create(int* fd);
void wake_fd_signal(int fd);
void wake_fd_drain(int fd);

// What a failed resolution leaves besides its result code: the resolver's
// own words, and the system error that stood at the failure, mapped through
// the error table (0 when none) with its text.
struct ResolveError {
  std::string text;
  int sys_code = 0;
  std::string sys_text;
};

// The first IPv4 address of host as dotted text (at most 15 characters).
// On failure returns the Winsock code (11001 host not found, 11002 try
// again ...) and, when err is given, fills it.
int resolve_ipv4(const char* host, char addr[40], ResolveError* err);

// The system's words for the last failure of these calls on this thread,
// for log lines.
const char* last_socket_error_text();

}  // namespace plat
