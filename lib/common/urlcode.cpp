/*
 * Converts bytes to and from percent-encoded text in one pass per call. The buffer functions do
 * the work and return the length; the string overloads allocate the worst case, call them and
 * trim.
 */
#include "lib/common/urlcode.h"

#include <cstdint>

#include "lib/common/strconv.h"

namespace {

bool kept_as_is(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Folds table values of 16 and up into 0xFF, leaving the decoder a single failure value to test.
inline uint8_t hex_value(char c) {
  uint8_t v = kDigitValue[static_cast<unsigned char>(c)];
  return v < 16 ? v : 0xFF;
}

}  // namespace

size_t url_encode(const void* data, size_t n, char* out) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (kept_as_is(c)) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '%';
      // High nibble first: byte 0x2F gives '2' then 'F'.
      out[o++] = kHexDigits[c >> 4];
      out[o++] = kHexDigits[c & 0x0F];
    }
  }
  out[o] = '\0';
  return o;
}

size_t url_decode(const char* data, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    // Both digits must lie inside n: "%41" (n = 3) passes with 2 < 3, while "%4" fails and is
    // copied unchanged.
    if (c == '%' && i + 2 < n && hex_value(data[i + 1]) != 0xFF && hex_value(data[i + 2]) != 0xFF) {
      out[o++] = static_cast<char>((hex_value(data[i + 1]) << 4) | hex_value(data[i + 2]));
      i += 2;
    } else if (c == '+') {
      out[o++] = ' ';
    } else {
      out[o++] = c;
    }
  }
  out[o] = '\0';
  return o;
}

std::string url_encode(const std::string& in) {
  // The extra byte holds the NUL, so &out[0] is writable even for empty input; resize then drops
  // it.
  std::string out(in.size() * 3 + 1, '\0');
  out.resize(url_encode(in.data(), in.size(), &out[0]));
  return out;
}

std::string url_decode(const std::string& in) {
  std::string out(in.size() + 1, '\0');
  out.resize(url_decode(in.data(), in.size(), &out[0]));
  return out;
}
