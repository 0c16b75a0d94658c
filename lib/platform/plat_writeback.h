// Early disk writes of a file's changed pages: a writer that syncs a large
// file at the end can let the disk start on the bytes written so far while
// it goes on writing, so the final sync has little left to wait for.
#pragma once
#include <cstdint>

namespace plat {

// Starts writing the file's changed pages in [offset, offset + len) to the
// disk and returns without waiting for them; only a sync promises that they
// are there. 0 or a Windows-convention code (plat_errors.h).
int file_start_writeback(int fd, uint64_t offset, uint64_t len);

}  // namespace plat
