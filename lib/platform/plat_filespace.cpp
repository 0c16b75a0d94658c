/*
 * Gets an open file's disk use from one statx call on its descriptor.
 */
#include "lib/platform/plat_filespace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/platform/plat_errors.h"

namespace plat {

int file_allocated_fd(FileHandle fd, uint64_t* bytes) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_SIZE | STATX_BLOCKS, &sx) != 0) {
    return last_error();
  }
  // Blocks count 512 bytes each, so 8 give 4096; the bound keeps the product from wrapping.
  const bool counted = (sx.stx_mask & STATX_BLOCKS) != 0 && sx.stx_blocks <= UINT64_MAX / 512;
  *bytes = counted ? sx.stx_blocks * 512 : sx.stx_size;
  return 0;
}

}  // namespace plat
