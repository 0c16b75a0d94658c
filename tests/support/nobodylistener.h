// NobodyListener: a TCP listener on a loopback address that belongs to uid
// 65534, the local account that took a port first. A child process of that
// account opens it and hands the descriptor over, so the test accepts on it
// while the kernel names 65534 as its owner. What a client sends there is
// what that account would have read. A port below 1024 is taken with the
// one capability that binds such ports kept, as an account a service runs
// under may be given it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>

#include "tests/support/asnobody.h"

namespace testsupport {

class NobodyListener {
 public:
  // addr: dotted IPv4; port 0 takes a free one. ok() tells whether it listens.
  NobodyListener(const char* addr, uint16_t port) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    ChildGuard child(fork_child());
    if (child.pid() == 0) {
      close(pair[0]);
      if (port != 0 && port < 1024 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) _exit(101);
      become_nobody();
      if (port != 0 && port < 1024 && !raise_bind_capability()) _exit(102);
      _exit(open_and_send(addr, port, pair[1]));
    }
    close(pair[1]);
    if (child.pid() > 0) {
      fd_ = receive_fd(pair[0]);
      child.wait("the listener's opener");
    }
    close(pair[0]);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~NobodyListener() {
    if (fd_ >= 0) close(fd_);
  }
  NobodyListener(const NobodyListener&) = delete;
  NobodyListener& operator=(const NobodyListener&) = delete;

  bool ok() const { return fd_ >= 0 && port_ != 0; }
  uint16_t port() const { return port_; }

  // Accepts the next connection and waits for its first bytes or its close:
  // 0 when the client closed without sending anything, the count of a first
  // read that brought bytes, -1 when nothing happened within limit (a safety
  // net, not the verdict). The accept is made by a process of 65534, as the
  // account that listens would: the kernel names whoever accepted a
  // connection as the owner of its end.
  long next_connection(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    // Two polls of limit each in the child: half of what the test has left.
    limit = within(limit);
    limit = std::min(limit, remaining() / 2);
    int pair[2];
    if (pipe2(pair, O_CLOEXEC) != 0) return -1;
    ChildGuard child(fork_child());
    if (child.pid() == 0) {
      close(pair[0]);
      become_nobody();
      long got = -1;
      if (wait_readable(fd_, limit)) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 && wait_readable(c, limit)) {
          char buf[4096];
          got = static_cast<long>(recv(c, buf, sizeof buf, 0));
        }
      }
      _exit(write(pair[1], &got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 1);
    }
    close(pair[1]);
    long got = -1;
    if (child.pid() > 0) {
      if (read(pair[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = -1;
      child.wait("the connection's acceptor");
    }
    close(pair[0]);
    return got;
  }

 private:
  static bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
  }

  // After a change of uid with the capabilities kept: the one that binds
  // ports below 1024 made effective again, nothing else.
  static bool raise_bind_capability() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    return syscall(SYS_capset, &head, data) == 0;
  }

  static int open_and_send(const char* addr, uint16_t port, int to) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s, 16) != 0) {
      return 3;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &s, sizeof s);
    return sendmsg(to, &m, MSG_NOSIGNAL) == 1 ? 0 : 4;
  }

  static int receive_fd(int from) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
    if (recvmsg(from, &m, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport
