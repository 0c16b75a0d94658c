#include "lib/platform/plat_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/platform/plat_errors.h"

namespace plat {

int service_notify(const char* state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) return 87;
  memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_socket_error();
  socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
  ssize_t n = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr), addr_len);
  int rc = n < 0 ? last_socket_error() : 0;
  close(fd);
  return rc;
}

int InstanceLock::acquire(const std::string& path) {
  release();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  int rc = 0;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    rc = errno == EWOULDBLOCK ? kInstanceLockHeld : last_error();
    break;
  }
  if (rc != 0) {
    close(fd);
    return rc;
  }
  fd_ = fd;
  return 0;
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor of the open file drops the lock
  fd_ = -1;
}

}  // namespace plat
