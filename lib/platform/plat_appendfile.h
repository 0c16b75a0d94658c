// Files that are only ever appended to, one whole record per write: the log
// file. A descriptor here is a plain int so that the logger can also hold the
// standard output (1) in the same field. Any thread may call these; the caller
// serialises writes to one descriptor when their order matters.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

// Opens path for appending (read-write, close-on-exec). When the file is
// missing and create is set it is made with mode 0600. Returns 0 with the
// descriptor and the file's current size, or a Windows code (2 when missing).
int append_open(const char* path, bool create, int* fd, uint64_t* size);

// Writes all n bytes, going on after short writes and interruptions.
// Returns n, or -1 when the descriptor refuses the data.
long fd_write_all(int fd, const void* data, size_t n);

// Closes a descriptor opened by append_open.
void fd_close(int fd);

}  // namespace plat
