/*
 * Asks the kernel to begin writing a byte range, retrying after signals and returning other
 * failures as codes.
 */
#include "lib/platform/plat_writeback.h"

#include <cerrno>
#include <fcntl.h>

#include "lib/platform/plat_errors.h"

namespace plat {

int file_start_writeback(int fd, uint64_t offset, uint64_t len) {
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != EINTR) return last_error();
  }
  return 0;
}

}  // namespace plat
