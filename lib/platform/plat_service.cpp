#include "lib/platform/plat_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

// The link text of a descriptor on path once its name was removed.
std::string removed_link_text(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return std::string();
  std::string text(real);
  if (text.back() != '/') text += '/';
  return text + path.substr(slash == std::string::npos ? 0 : slash + 1) + " (deleted)";
}

// Whether process pid has a descriptor on inode ino of device dev whose link
// reads link_text.
bool holds_removed_file(int pid, dev_t dev, ino_t ino, const std::string& link_text) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    const std::string fd_path = fds + "/" + e->d_name;
    char target[PATH_MAX + 16];
    const ssize_t n = readlink(fd_path.c_str(), target, sizeof target);
    if (n <= 0 || link_text.compare(0, std::string::npos, target, static_cast<size_t>(n)) != 0) continue;
    struct stat st;
    found = stat(fd_path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
  closedir(dir);
  return found;
}

// Whether an earlier file of path, removed since, is still locked by someone:
// an instance whose lock file lost its name still runs. Its lock stays in the
// kernel's lock table, and its descriptor names the removed file; nobody
// without write access to the directory can make such a descriptor.
bool removed_lock_file_held(const std::string& path, const struct stat& mine) {
  const std::string link_text = removed_link_text(path);
  if (link_text.empty()) return false;
  FILE* locks = fopen("/proc/locks", "re");
  if (locks == nullptr) return false;
  bool held = false;
  char line[256];
  while (!held && fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter's line has "->".
    char kind[16];
    char mode[16];
    int pid = 0;
    unsigned major_no = 0;
    unsigned minor_no = 0;
    unsigned long long ino = 0;
    if (strstr(line, "->") != nullptr) continue;
    if (sscanf(line, "%*d: %15s %*s %15s %d %x:%x:%llu", kind, mode, &pid, &major_no, &minor_no, &ino) != 6) continue;
    if (strcmp(kind, "FLOCK") != 0 || strcmp(mode, "WRITE") != 0) continue;
    if (major(mine.st_dev) != major_no || minor(mine.st_dev) != minor_no || ino == mine.st_ino) continue;
    held = holds_removed_file(pid, mine.st_dev, static_cast<ino_t>(ino), link_text);
  }
  fclose(locks);
  return held;
}

// Opens path and locks it: 0 with *fd, or a code.
int lock_file(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (*fd < 0) return last_error();
  while (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int rc = errno == EWOULDBLOCK ? kInstanceLockHeld : last_error();
    close(*fd);
    *fd = -1;
    return rc;
  }
  return 0;
}

// Whether path still names the file open at fd (the name may have been
// removed or replaced between the open and the lock).
bool names_open_file(const std::string& path, int fd, struct stat* mine) {
  struct stat named;
  return fstat(fd, mine) == 0 && lstat(path.c_str(), &named) == 0 && named.st_dev == mine->st_dev &&
         named.st_ino == mine->st_ino;
}

}  // namespace

int InstanceLock::acquire(const std::string& path) {
  release();
  // A name replaced again and again between the open and the lock counts as
  // held by whoever replaces it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = -1;
    if (int rc = lock_file(path, &fd); rc != 0) return rc;
    struct stat mine;
    if (!names_open_file(path, fd, &mine)) {
      close(fd);
      continue;
    }
    if (removed_lock_file_held(path, mine)) {
      close(fd);
      return kInstanceLockHeld;
    }
    fd_ = fd;
    return 0;
  }
  return kInstanceLockHeld;
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor of the open file drops the lock
  fd_ = -1;
}

}  // namespace plat
