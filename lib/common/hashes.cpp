#include "lib/common/hashes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The checksum is the plain per-byte rolling sum (s1 += b; s2 += s1): the
// four-byte steps of its definition give the same sums. Over a block of N
// bytes that means s2 += N * s1 + sum((N - j) * b[j]) and s1 += sum(b[j]),
// all wrapping in 32 bits, which lets whole blocks be summed at once.
void weak_sums_bytes(const unsigned char* b, size_t n, uint32_t* s1, uint32_t* s2) {
  uint32_t a = *s1, c = *s2;
  for (size_t i = 0; i < n; ++i) {
    a += signed_byte(b[i]);
    c += a;
  }
  *s1 = a;
  *s2 = c;
}

#if defined(__SSE2__)
constexpr size_t kWeakBlock = 32;

inline uint32_t sum_lanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Whole 32-byte blocks with SSE2 (every x86-64 has it). Bytes are widened
// to signed 16-bit lanes; pmaddwd gives 32-bit sums of byte × weight pairs.
size_t weak_sums_blocks(const unsigned char* b, size_t n, uint32_t* s1, uint32_t* s2) {
  const size_t blocks = n / kWeakBlock;
  const __m128i ones = _mm_set1_epi16(1);
  // Weights N - j of the bytes j = 0 .. 31, eight to a register.
  const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i v_s1 = _mm_setzero_si128();     // bytes summed so far, in four lanes
  __m128i v_prior = _mm_setzero_si128();  // v_s1 as it stood before each block
  __m128i v_s2 = _mm_setzero_si128();     // weighted sums within the blocks
  for (size_t k = 0; k < blocks; ++k, b += kWeakBlock) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
    // unpack(x, x) puts each byte in both halves of a 16-bit lane; the
    // arithmetic shift leaves it sign-extended.
    const __m128i x0 = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    const __m128i x1 = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
    const __m128i y0 = _mm_srai_epi16(_mm_unpacklo_epi8(y, y), 8);
    const __m128i y1 = _mm_srai_epi16(_mm_unpackhi_epi8(y, y), 8);
    v_prior = _mm_add_epi32(v_prior, v_s1);
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x0, ones), _mm_madd_epi16(x1, ones)),
                                      _mm_add_epi32(_mm_madd_epi16(y0, ones), _mm_madd_epi16(y1, ones)));
    const __m128i weighted = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x0, w0), _mm_madd_epi16(x1, w1)),
                                           _mm_add_epi32(_mm_madd_epi16(y0, w2), _mm_madd_epi16(y1, w3)));
    v_s1 = _mm_add_epi32(v_s1, sum);
    v_s2 = _mm_add_epi32(v_s2, weighted);
  }
  const uint32_t start_s1 = *s1;
  *s2 += static_cast<uint32_t>(blocks * kWeakBlock) * start_s1 + static_cast<uint32_t>(kWeakBlock) * sum_lanes(v_prior) +
         sum_lanes(v_s2);
  *s1 = start_s1 + sum_lanes(v_s1);
  return blocks * kWeakBlock;
}
#else
size_t weak_sums_blocks(const unsigned char*, size_t, uint32_t*, uint32_t*) { return 0; }
#endif

}  // namespace

uint32_t weak_checksum(const void* data, int32_t n) {
  if (n <= 0) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(data);
  uint32_t s1 = 0, s2 = 0;
  const size_t done = weak_sums_blocks(b, static_cast<size_t>(n), &s1, &s2);
  weak_sums_bytes(b + done, static_cast<size_t>(n) - done, &s1, &s2);
  return (s2 << 16) + (s1 & 0xFFFFu);
}
