#include "lib/common/hashes.h"

namespace {

constexpr uint32_t kGolden = 0x9e3779b9u;

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

inline uint32_t le32(const unsigned char* k) {
  return static_cast<uint32_t>(k[0]) | static_cast<uint32_t>(k[1]) << 8 | static_cast<uint32_t>(k[2]) << 16 |
         static_cast<uint32_t>(k[3]) << 24;
}

inline uint32_t signed_byte(unsigned char b) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))); }

}  // namespace

uint32_t str_hash33(const char* text) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) h = h * 33u + signed_byte(*p);
  return h;
}

uint32_t str_hash33_n(const char* text, size_t len) {
  uint32_t h = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len; ++i) h = h * 33u + signed_byte(p[i]);
  return h;
}

uint32_t lookup2_hash(const void* data, size_t n) {
  const unsigned char* k = static_cast<const unsigned char*>(data);
  uint32_t a = kGolden, b = kGolden, c = kGolden;
  size_t len = n;
  while (len >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  c += static_cast<uint32_t>(n);
  // The lowest byte of c is taken by the length, so the tail's c bytes start at bit 8.
  switch (len) {
    case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  mix(a, b, c);
  return c;
}

uint64_t hash64(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t low = 0;
  for (size_t i = 0; i < n; ++i) low = low * 31u + p[i];
  return static_cast<uint64_t>(lookup2_hash(data, n)) << 32 | low;
}

uint32_t weak_checksum(const void* data, int32_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  uint32_t s1 = 0, s2 = 0;
  if (n <= 0) return 0;  // also keeps n - 4 from overflowing
  int32_t i = 0;
  for (; i < n - 4; i += 4) {
    uint32_t b0 = signed_byte(b[i]), b1 = signed_byte(b[i + 1]), b2 = signed_byte(b[i + 2]),
             b3 = signed_byte(b[i + 3]);
    s2 += 4u * (s1 + b0) + 3u * b1 + 2u * b2 + b3;
    s1 += b0 + b1 + b2 + b3;
  }
  for (; i < n; ++i) {
    s1 += signed_byte(b[i]);
    s2 += s1;
  }
  return (s2 << 16) + (s1 & 0xFFFFu);
}
