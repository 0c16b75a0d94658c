// TextBuffer: a growable NUL-terminated text held by its user, the form in
// which the index-object writers hand over their text. It is a plain record
// with no destructor: whoever holds it calls text_buffer_free. One thread at a
// time uses a buffer.
#pragma once
#include <cstdint>

struct TextBuffer {
  uint32_t length = 0;    // bytes of text, without the terminating NUL
  uint32_t capacity = 0;  // bytes allocated
  char* data = nullptr;   // C heap block owned by the buffer; NUL after the text once appended to
};

// Appends text (a null text changes nothing). The block grows to
// capacity * 2 + 2 until the text and its NUL fit. The callers have no way to
// handle a failed append, so running out of memory ends the process after a
// FATAL line.
TextBuffer& text_buffer_append(TextBuffer& buf, const char* text);

// Frees the block and sets all three fields to zero.
void text_buffer_free(TextBuffer& buf);
