#include "client/core/version.h"

#ifndef ZERVA_VERSION_TEXT
#error "ZERVA_VERSION_TEXT comes from the build option ZERVA_VERSION"
#endif

namespace vantorel {

// Defined here alone and read through its address by every caller.
extern const char kVersionText[] = ZERVA_VERSION_TEXT;

int version_number() {
  int n = 0;
  int digits = 0;
  for (const char* p = kVersionText; *p != '\0' && digits < 9; ++p) {
    if (*p < '0' || *p > '9') continue;
    n = n * 10 + (*p - '0');
    ++digits;
  }
  return n;
}

}  // namespace vantorel
