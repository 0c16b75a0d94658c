// File operations of installing an update, used
// only by the loader and the update service: a file's mode set and its data
// flushed before it is renamed into place, a directory's mode, the removal
// of an empty directory, and the free space for an install.
//
// Every function returns 0 or a Windows-convention code (plat_errors.h).
#pragma once
#include "lib/platform/plat_fs.h"

namespace plat {

// Sets the regular file's permission bits to mode (whatever the umask) and
// flushes its data and attributes to the disk. A symbolic link is refused
// (1921), anything but a regular file too (5).
int set_mode_and_sync(const char* path, unsigned mode);
// Sets the permission bits of the directory at path (not followed when a
// link: 1921).
int set_dir_mode(const char* path, unsigned mode);
// Removes the directory at path when it is empty (145 when it is not).
int remove_empty_dir(const char* path);
// The free bytes of the file system that holds path, without the blocks
// reserved for root (those stay for the services after an install).
int available_bytes(const char* path, uint64_t* bytes);

}  // namespace plat
