/*
 * Appends C strings to a growing heap buffer that stays NUL-terminated, its length leaving the NUL
 * out, and ends the process when it cannot grow, so callers have no failed append to handle.
 */
#include "lib/common/textbuffer.h"

#include <cstdlib>
#include <cstring>

#include "lib/common/logger.h"

namespace {

[[noreturn]] void out_of_memory(uint64_t want) {
  LOG_FATAL("text buffer cannot grow to %llu bytes", static_cast<unsigned long long>(want));
  abort();
}

}  // namespace

TextBuffer& text_buffer_append(TextBuffer& buf, const char* text) {
  if (text == nullptr) return buf;
  size_t len = strlen(text);
  uint64_t need = static_cast<uint64_t>(buf.length) + len + 1;
  if (need > buf.capacity) {
    // The extra 2 gets an empty buffer started: for "hello" need is 6 and cap goes 0, 2, 6.
    uint64_t cap = buf.capacity;
    while (cap < need) cap = cap * 2 + 2;
    // Doubling may overshoot what the 32-bit capacity can hold although need still fits; the cap
    // is then cut to the maximum.
    if (cap > UINT32_MAX) {
      if (need > UINT32_MAX) out_of_memory(need);
      cap = UINT32_MAX;
    }
    char* p = static_cast<char*>(realloc(buf.data, cap));
    if (p == nullptr) out_of_memory(cap);
    buf.data = p;
    buf.capacity = static_cast<uint32_t>(cap);
  }
  memcpy(buf.data + buf.length, text, len);
  buf.length += static_cast<uint32_t>(len);
  buf.data[buf.length] = '\0';
  return buf;
}

// Leaves an empty buffer that can be appended to again; freeing it twice is harmless.
void text_buffer_free(TextBuffer& buf) {
  free(buf.data);
  buf.data = nullptr;
  buf.length = 0;
  buf.capacity = 0;
}
