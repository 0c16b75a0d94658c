/*
 * Converts bytes to padded base64 text and back. Both directions rest on one alphabet string, from
 * which the reverse table is built at compile time.
 */
#include "lib/common/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character -> 6-bit value; everything outside the alphabet is 0.
struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    // Stops at 64 so that the string's closing NUL gets no entry of its own.
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// The cast keeps characters above 127 from becoming negative indexes.
inline uint32_t value(char c) { return kDecode.v[static_cast<unsigned char>(c)]; }

}  // namespace

int base64_encode(const void* data, size_t n, char* out) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46, or "TWFu".
    uint32_t w = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    out[o++] = kAlphabet[w >> 18];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = kAlphabet[(w >> 6) & 63];
    out[o++] = kAlphabet[w & 63];
  }
  // A single byte fills two characters, the second with four zero low bits: "M" gives "TQ==".
  if (n - i == 1) {
    uint32_t w = static_cast<uint32_t>(p[i]) << 16;
    out[o++] = kAlphabet[w >> 18];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t w = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8;
    out[o++] = kAlphabet[w >> 18];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = kAlphabet[(w >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

int base64_decode(const char* text, int32_t length, uint8_t* out) {
  int32_t n = length > 0 ? length : 0;
  int o = 0;
  for (int32_t i = 0; n - i > 2; i += 4) {
    char c0 = text[i], c1 = text[i + 1], c2 = text[i + 2];
    // A last group of three reads as if a NUL followed it.
    char c3 = n - i > 3 ? text[i + 3] : '\0';
    // The narrowing cast drops bits that belong to the previous byte.
    out[o++] = static_cast<uint8_t>(value(c0) << 2 | value(c1) >> 4);
    if (c2 == '=') break;
    out[o++] = static_cast<uint8_t>(value(c1) << 4 | value(c2) >> 2);
    if (c3 == '=' || c3 == '\0') break;
    out[o++] = static_cast<uint8_t>(value(c2) << 6 | value(c3));
  }
  return o;
}
