// Linked only into the loader built for the update tests
// (zervaloader_testkey): with ZERVA_TEST_UNZIP=<path> in the environment
// the loader runs that program as its unpacking tool, so a test can play a
// tool that is missing or fails as a full disk makes it fail.
#include <cstdlib>

#include "loader/updateinstaller.h"

namespace {

struct UnzipHook {
  UnzipHook() {
    const char* path = getenv("ZERVA_TEST_UNZIP");
    if (path != nullptr && path[0] != '\0') vantorel::unzip_program = path;
  }
} unzip_hook;

}  // namespace
