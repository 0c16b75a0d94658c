// Reads a small text file (a configuration file of a few dozen lines) whole
// into memory, for the INI reader and the log-configuration reader. The
// file's encoding is checked in one place: ASCII, or UTF-8 that starts with
// its byte-order mark (which is removed). Any thread may call it.
#pragma once
#include <cstddef>
#include <string>

#include "lib/platform/plat_errcodes.h"

namespace plat {

// The largest file read_small_text_file accepts by default.
constexpr size_t kSmallTextLimit = 1024 * 1024;

// Returned when the first byte is 0x80 or above and the file does not start
// with the UTF-8 byte-order mark EF BB BF (the Windows code "no mapping for
// the Unicode character").
constexpr int kNotPlainText = err::kNoUnicodeTranslation;

// Returned when path names a directory (the Windows code "the directory
// name is invalid"), which Windows itself would report as access denied.
constexpr int kIsDirectory = err::kDirectory;

// Reads the file at path into *text, without a byte-order mark. Returns 0
// (an empty file gives an empty text); 2 when the file does not exist;
// kNotPlainText; 223 (file too large) when it holds more than limit bytes;
// kIsDirectory; 1 for a FIFO, device or socket (never waited on); or the code
// of the failed open or read. On failure *text is empty.
int read_small_text_file(const char* path, std::string* text, size_t limit = kSmallTextLimit);

}  // namespace plat
