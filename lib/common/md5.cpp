#include "lib/common/md5.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);  // x86-64 is little-endian, as MD5's words are
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// The round functions in the forms with the fewest operations: F as a bit
// select, I with the operand order that lets the compiler use andn/or.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_STEP_F(a, b, c, d, x, t, s) MD5_STEP(MD5_F, a, b, c, d, x, t, s)
#define MD5_STEP_H(a, b, c, d, x, t, s) MD5_STEP(MD5_H, a, b, c, d, x, t, s)
#define MD5_STEP_I(a, b, c, d, x, t, s) MD5_STEP(MD5_I, a, b, c, d, x, t, s)

#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                   \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = rotl((a), (s)) + (b);          \
  } while (0)

// G's two terms never share a bit, so they may be added separately; the one
// without b (the newest word) is ready early, which shortens the dependency chain.
#define MD5_STEP_G(a, b, c, d, x, t, s)              \
  do {                                               \
    (a) += ((c) & ~(d)) + (x) + (t) + ((b) & (d));   \
    (a) = rotl((a), (s)) + (b);                      \
  } while (0)

// The 64 steps of one block: R(round, a, b, c, d, word index, constant, shift).
#define MD5_ROUNDS(R) \
  R(F, a, b, c, d, 0, 0xd76aa478, 7) \
  R(F, d, a, b, c, 1, 0xe8c7b756, 12) \
  R(F, c, d, a, b, 2, 0x242070db, 17) \
  R(F, b, c, d, a, 3, 0xc1bdceee, 22) \
  R(F, a, b, c, d, 4, 0xf57c0faf, 7) \
  R(F, d, a, b, c, 5, 0x4787c62a, 12) \
  R(F, c, d, a, b, 6, 0xa8304613, 17) \
  R(F, b, c, d, a, 7, 0xfd469501, 22) \
  R(F, a, b, c, d, 8, 0x698098d8, 7) \
  R(F, d, a, b, c, 9, 0x8b44f7af, 12) \
  R(F, c, d, a, b, 10, 0xffff5bb1, 17) \
  R(F, b, c, d, a, 11, 0x895cd7be, 22) \
  R(F, a, b, c, d, 12, 0x6b901122, 7) \
  R(F, d, a, b, c, 13, 0xfd987193, 12) \
  R(F, c, d, a, b, 14, 0xa679438e, 17) \
  R(F, b, c, d, a, 15, 0x49b40821, 22) \
  R(G, a, b, c, d, 1, 0xf61e2562, 5) \
  R(G, d, a, b, c, 6, 0xc040b340, 9) \
  R(G, c, d, a, b, 11, 0x265e5a51, 14) \
  R(G, b, c, d, a, 0, 0xe9b6c7aa, 20) \
  R(G, a, b, c, d, 5, 0xd62f105d, 5) \
  R(G, d, a, b, c, 10, 0x02441453, 9) \
  R(G, c, d, a, b, 15, 0xd8a1e681, 14) \
  R(G, b, c, d, a, 4, 0xe7d3fbc8, 20) \
  R(G, a, b, c, d, 9, 0x21e1cde6, 5) \
  R(G, d, a, b, c, 14, 0xc33707d6, 9) \
  R(G, c, d, a, b, 3, 0xf4d50d87, 14) \
  R(G, b, c, d, a, 8, 0x455a14ed, 20) \
  R(G, a, b, c, d, 13, 0xa9e3e905, 5) \
  R(G, d, a, b, c, 2, 0xfcefa3f8, 9) \
  R(G, c, d, a, b, 7, 0x676f02d9, 14) \
  R(G, b, c, d, a, 12, 0x8d2a4c8a, 20) \
  R(H, a, b, c, d, 5, 0xfffa3942, 4) \
  R(H, d, a, b, c, 8, 0x8771f681, 11) \
  R(H, c, d, a, b, 11, 0x6d9d6122, 16) \
  R(H, b, c, d, a, 14, 0xfde5380c, 23) \
  R(H, a, b, c, d, 1, 0xa4beea44, 4) \
  R(H, d, a, b, c, 4, 0x4bdecfa9, 11) \
  R(H, c, d, a, b, 7, 0xf6bb4b60, 16) \
  R(H, b, c, d, a, 10, 0xbebfbc70, 23) \
  R(H, a, b, c, d, 13, 0x289b7ec6, 4) \
  R(H, d, a, b, c, 0, 0xeaa127fa, 11) \
  R(H, c, d, a, b, 3, 0xd4ef3085, 16) \
  R(H, b, c, d, a, 6, 0x04881d05, 23) \
  R(H, a, b, c, d, 9, 0xd9d4d039, 4) \
  R(H, d, a, b, c, 12, 0xe6db99e5, 11) \
  R(H, c, d, a, b, 15, 0x1fa27cf8, 16) \
  R(H, b, c, d, a, 2, 0xc4ac5665, 23) \
  R(I, a, b, c, d, 0, 0xf4292244, 6) \
  R(I, d, a, b, c, 7, 0x432aff97, 10) \
  R(I, c, d, a, b, 14, 0xab9423a7, 15) \
  R(I, b, c, d, a, 5, 0xfc93a039, 21) \
  R(I, a, b, c, d, 12, 0x655b59c3, 6) \
  R(I, d, a, b, c, 3, 0x8f0ccc92, 10) \
  R(I, c, d, a, b, 10, 0xffeff47d, 15) \
  R(I, b, c, d, a, 1, 0x85845dd1, 21) \
  R(I, a, b, c, d, 8, 0x6fa87e4f, 6) \
  R(I, d, a, b, c, 15, 0xfe2ce6e0, 10) \
  R(I, c, d, a, b, 6, 0xa3014314, 15) \
  R(I, b, c, d, a, 13, 0x4e0811a1, 21) \
  R(I, a, b, c, d, 4, 0xf7537e82, 6) \
  R(I, d, a, b, c, 11, 0xbd3af235, 10) \
  R(I, c, d, a, b, 2, 0x2ad7d2bb, 15) \
  R(I, b, c, d, a, 9, 0xeb86d391, 21)

// The four state words of one message, kept in registers while its blocks run.
struct Words {
  uint32_t a, b, c, d;
};

inline Words load_words(const uint32_t state[4]) { return {state[0], state[1], state[2], state[3]}; }

inline void store_words(uint32_t state[4], const Words& w) {
  state[0] = w.a;
  state[1] = w.b;
  state[2] = w.c;
  state[3] = w.d;
}

// The feed-forward that ends every block.
inline void add_words(Words* w, const Words& before) {
  w->a += before.a;
  w->b += before.b;
  w->c += before.c;
  w->d += before.d;
}

inline void load_block(uint32_t x[16], const uint8_t* p) {
  for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
}

void transform_blocks(uint32_t state[4], const uint8_t* p, size_t blocks) {
  Words v = load_words(state);
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t x[16];
    load_block(x, p);
    const Words before = v;
#define MD5_ONE(f, a, b, c, d, k, t, s) MD5_STEP_##f(v.a, v.b, v.c, v.d, x[k], t, s);
    MD5_ROUNDS(MD5_ONE)
#undef MD5_ONE
    add_words(&v, before);
  }
  store_words(state, v);
}

// Two independent messages, step by step side by side. One message's steps
// form a single dependency chain that leaves most of the processor's adders
// idle; the other message's steps fill them, so two digests cost little more
// than one.
void transform_blocks2(uint32_t state0[4], const uint8_t* p0, uint32_t state1[4], const uint8_t* p1,
                       size_t blocks) {
  Words v0 = load_words(state0), v1 = load_words(state1);
  for (; blocks > 0; --blocks, p0 += 64, p1 += 64) {
    uint32_t x0[16], x1[16];
    load_block(x0, p0);
    load_block(x1, p1);
    const Words before0 = v0, before1 = v1;
#define MD5_TWO(f, a, b, c, d, k, t, s)                 \
  MD5_STEP_##f(v0.a, v0.b, v0.c, v0.d, x0[k], t, s); \
  MD5_STEP_##f(v1.a, v1.b, v1.c, v1.d, x1[k], t, s);
    MD5_ROUNDS(MD5_TWO)
#undef MD5_TWO
    add_words(&v0, before0);
    add_words(&v1, before1);
  }
  store_words(state0, v0);
  store_words(state1, v1);
}

constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

size_t length_of(int32_t length) { return length > 0 ? static_cast<size_t>(length) : 0; }

// Digests the whole blocks of n bytes at p from the first one not yet done
// (done), then the padding, and writes the digest.
void finish(uint32_t state[4], const uint8_t* p, size_t n, size_t done, uint8_t out[16]) {
  const size_t whole = n / 64;
  transform_blocks(state, p + done * 64, whole - done);

  // Padding: 0x80, zeros up to 56 mod 64, the bit length little-endian; one
  // final block when the tail leaves 8 bytes for the length, two otherwise.
  uint8_t tail[128] = {0};
  const size_t rest = n - whole * 64;
  if (rest) memcpy(tail, p + whole * 64, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(n) * 8u;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  transform_blocks(state, tail, tail_len / 64);

  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, state[i]);
}

}  // namespace

void md5_transform(uint32_t state[4], const uint8_t block[64]) { transform_blocks(state, block, 1); }

void md5(const void* data, int32_t length, uint8_t out[16]) {
  uint32_t state[4] = {kInit[0], kInit[1], kInit[2], kInit[3]};
  finish(state, static_cast<const uint8_t*>(data), length_of(length), 0, out);
}

void md5_pair(const void* data0, int32_t length0, uint8_t out0[16], const void* data1, int32_t length1,
              uint8_t out1[16]) {
  uint32_t state0[4] = {kInit[0], kInit[1], kInit[2], kInit[3]};
  uint32_t state1[4] = {kInit[0], kInit[1], kInit[2], kInit[3]};
  const auto* p0 = static_cast<const uint8_t*>(data0);
  const auto* p1 = static_cast<const uint8_t*>(data1);
  const size_t n0 = length_of(length0), n1 = length_of(length1);
  const size_t both = n0 < n1 ? n0 / 64 : n1 / 64;
  transform_blocks2(state0, p0, state1, p1, both);
  finish(state0, p0, n0, both, out0);
  finish(state1, p1, n1, both, out1);
}
