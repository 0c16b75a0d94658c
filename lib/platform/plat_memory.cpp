#include "lib/platform/plat_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>

namespace plat {

void keep_freed_memory(size_t largest_buffer) {
#if defined(__GLIBC__)
  // Setting the thresholds also turns off glibc's own adjustment of them,
  // which follows the sizes freed and still gives back the top of the heap
  // whenever a freed buffer joins it.
  const size_t mmap_threshold = largest_buffer * 2;
  const size_t trim_threshold = largest_buffer * 4;
  if (mmap_threshold > INT_MAX || trim_threshold > INT_MAX) return;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold));
#else
  (void)largest_buffer;
#endif
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace plat
