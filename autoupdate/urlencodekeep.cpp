/*
 * Each byte is either copied or escaped by one test; the string overload reserves the worst case
 * and shrinks to the length written.
 */
#include "autoupdate/urlencodekeep.h"

#include <cstring>

namespace {

bool kept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL, so zero is ruled out first.
  return c != 0 && strchr("!#$&'()*+,-./:;=?@_~", c) != nullptr;
}

}  // namespace

size_t url_encode_keep_reserved(const char* text, size_t n, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kept(c)) {
      out[o++] = static_cast<char>(c);
    } else {
      // '%' is not kept either, so "%20" becomes "%2520".
      out[o++] = '%';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 15];
    }
  }
  out[o] = '\0';
  return o;
}

std::string url_encode_keep_reserved(const std::string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  out.resize(url_encode_keep_reserved(text.data(), text.size(), &out[0]));
  return out;
}
