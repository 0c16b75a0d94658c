/*
 * Mode changes open the path once and then work on that descriptor, so the object checked is the
 * one changed even if the name is replaced meanwhile. Removal and the space query are single calls
 * on the path.
 */
#include "lib/platform/plat_installfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "lib/platform/plat_errors.h"

namespace plat {

namespace {

constexpr int kCantResolve = 1921;  // ERROR_CANT_RESOLVE_FILENAME: a link where none may be
constexpr int kAccessDenied = 5;

// The code of errno after an open with O_NOFOLLOW: a link gives ELOOP.
int open_failure() { return errno == ELOOP ? kCantResolve : last_error(); }

// The argument rc is computed before the close, and errno is put back after it, so a later
// last_error() still sees the first failure.
int close_keeping(int fd, int rc) {
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

}  // namespace

int set_mode_and_sync(const char* path, unsigned mode) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before the type check.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return open_failure();
  struct stat st;
  if (::fstat(fd, &st) != 0) return close_keeping(fd, last_error());
  if (!S_ISREG(st.st_mode)) return close_keeping(fd, kAccessDenied);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return close_keeping(fd, last_error());
  // Flushed after fchmod, so the new mode reaches the disk with the data.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return close_keeping(fd, last_error());
  }
  ::close(fd);
  return 0;
}

int set_dir_mode(const char* path, unsigned mode) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return open_failure();
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return close_keeping(fd, last_error());
  ::close(fd);
  return 0;
}

int remove_empty_dir(const char* path) { return ::rmdir(path) == 0 ? 0 : last_error(); }

// f_bavail counts units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
int available_bytes(const char* path, uint64_t* bytes) {
  struct statvfs vfs;
  if (::statvfs(path, &vfs) != 0) return last_error();
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return 0;
}

}  // namespace plat
