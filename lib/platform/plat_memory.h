// Allocator settings for a process that allocates and frees buffers of a few
// megabytes many times a second (chunk data). Start-up calls it once, before
// any thread exists.
#pragma once
#include <cstddef>

namespace plat {

// Buffers up to largest_buffer bytes come from the heap rather than from
// fresh mappings, and freed memory is kept (up to a few such buffers per
// heap) for the next allocation rather than handed back to the system at
// once. Without this every such buffer faults in its pages anew. No-op on a
// C library without these settings.
void keep_freed_memory(size_t largest_buffer);

// Hands the freed memory the heaps keep back to the system (after a burst of
// buffers that will not come again soon). No-op where the C library cannot.
void return_freed_memory();

}  // namespace plat
