/*
 * Opens IPv4 listeners and hands out their connections as bare descriptors, with the accept wait
 * cut into short slices so that it also notices when the parent is gone.
 */
#include "tests/peers/common/rawlisten.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/peers/common/parentwatch.h"

namespace peers {

int raw_listen(uint16_t port, bool loopback_only) {
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return -1;
  int on = 1;
  // Lets a restarted peer bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 16) != 0) {
    close(ls);
    return -1;
  }
  return ls;
}

int raw_accept(int listener, const ParentWatch* parent) {
  for (;;) {
    if (parent && parent->gone()) return -1;
    // The 200 ms limit leads back to the parent check even when nobody connects.
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    usleep(50 * 1000);
  }
}

}  // namespace peers
