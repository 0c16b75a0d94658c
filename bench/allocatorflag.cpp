/*
 * Closes the gap in argv in place, keeping the program name, and applies the settings after the
 * scan, so the flag may stand anywhere.
 */
#include "bench/allocatorflag.h"

#include <cstring>

#include "client/backup/chunk.h"

namespace benchsupport {

void apply_allocator_flag(int* argc, char** argv) {
  bool default_allocator = false;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--default_allocator") == 0)
      default_allocator = true;
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  if (!default_allocator) vantorel::chunk_buffers_setup();
}

}  // namespace benchsupport
