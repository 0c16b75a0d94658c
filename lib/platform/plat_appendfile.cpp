/*
 * Opens append-only descriptors and pushes whole buffers through them, retrying until everything
 * is written or a write fails.
 */
#include "lib/platform/plat_appendfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/platform/plat_errors.h"

namespace plat {

int append_open(const char* path, bool create, int* fd, uint64_t* size) {
  // O_APPEND moves each write to the current end of file, whatever the descriptor's offset.
  int flags = O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  int f = open(path, flags, 0600);
  if (f < 0) return map_errno(errno);
  struct stat st;
  *size = fstat(f, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  *fd = f;
  return 0;
}

long fd_write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t left = n;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop might never end; earlier bytes may already be
    // written.
    if (w <= 0) return -1;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<long>(n);
}

void fd_close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace plat
