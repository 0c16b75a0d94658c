// The disk an open file takes, beside its length: a file can be given any
// length for free (a sparse file), and what lies beyond its disk is holes.
// Any thread may call it.
#pragma once
#include <cstdint>

#include "lib/platform/plat_fs.h"

namespace plat {

// 0 with *bytes the disk the open file takes, or the system code. A file
// system that keeps no account of it gives the file's length.
int file_allocated_fd(FileHandle fd, uint64_t* bytes);

}  // namespace plat
