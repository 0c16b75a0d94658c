#include "lib/common/aes_ni.h"

#include "lib/common/aes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

#define ZERVA_AESNI __attribute__((target("aes,sse4.1")))

namespace {

// Blocks kept in flight by the bulk loop. ECB blocks are independent, so the
// round instructions of several blocks overlap in the pipeline instead of
// waiting out each instruction's latency. The loops are unrolled so that the
// lanes and round keys stay in registers.
constexpr int kLanes = 4;

ZERVA_AESNI inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZERVA_AESNI inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// w0..w3 of the previous round key each XORed with all words before it.
ZERVA_AESNI inline __m128i prefix_xor(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// Next 128-bit round key: RotWord+SubWord of the last word, with Rcon.
template <int Rcon>
ZERVA_AESNI inline __m128i step_128(__m128i k) {
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff);
  return _mm_xor_si128(prefix_xor(k), t);
}

ZERVA_AESNI void expand_128(const uint8_t* key, __m128i* ks) {
  ks[0] = load(key);
  ks[1] = step_128<0x01>(ks[0]);
  ks[2] = step_128<0x02>(ks[1]);
  ks[3] = step_128<0x04>(ks[2]);
  ks[4] = step_128<0x08>(ks[3]);
  ks[5] = step_128<0x10>(ks[4]);
  ks[6] = step_128<0x20>(ks[5]);
  ks[7] = step_128<0x40>(ks[6]);
  ks[8] = step_128<0x80>(ks[7]);
  ks[9] = step_128<0x1b>(ks[8]);
  ks[10] = step_128<0x36>(ks[9]);
}

// One 192-bit step: a holds words 0-3 of the last six, b words 4-5 (low half).
template <int Rcon>
ZERVA_AESNI inline void step_192(__m128i* a, __m128i* b) {
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*b, Rcon), 0x55);
  *a = _mm_xor_si128(prefix_xor(*a), t);
  t = _mm_shuffle_epi32(*a, 0xff);
  *b = _mm_xor_si128(_mm_xor_si128(*b, _mm_slli_si128(*b, 4)), t);
}

ZERVA_AESNI inline __m128i low_low(__m128i x, __m128i y) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 0));
}
ZERVA_AESNI inline __m128i high_low(__m128i x, __m128i y) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 1));
}

ZERVA_AESNI void expand_192(const uint8_t* key, __m128i* ks) {
  __m128i a = load(key);
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(key + 16));  // 8 bytes, no overread
  ks[0] = a;
  __m128i prev = b;
  step_192<0x01>(&a, &b);
  ks[1] = low_low(prev, a);
  ks[2] = high_low(a, b);
  step_192<0x02>(&a, &b);
  ks[3] = a;
  prev = b;
  step_192<0x04>(&a, &b);
  ks[4] = low_low(prev, a);
  ks[5] = high_low(a, b);
  step_192<0x08>(&a, &b);
  ks[6] = a;
  prev = b;
  step_192<0x10>(&a, &b);
  ks[7] = low_low(prev, a);
  ks[8] = high_low(a, b);
  step_192<0x20>(&a, &b);
  ks[9] = a;
  prev = b;
  step_192<0x40>(&a, &b);
  ks[10] = low_low(prev, a);
  ks[11] = high_low(a, b);
  step_192<0x80>(&a, &b);
  ks[12] = a;
}

// 256-bit steps: odd round keys take RotWord+SubWord+Rcon, even ones SubWord only.
template <int Rcon>
ZERVA_AESNI inline __m128i step_256_a(__m128i a, __m128i b) {
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, Rcon), 0xff);
  return _mm_xor_si128(prefix_xor(a), t);
}
ZERVA_AESNI inline __m128i step_256_b(__m128i a, __m128i b) {
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa);
  return _mm_xor_si128(prefix_xor(b), t);
}

ZERVA_AESNI void expand_256(const uint8_t* key, __m128i* ks) {
  ks[0] = load(key);
  ks[1] = load(key + 16);
  ks[2] = step_256_a<0x01>(ks[0], ks[1]);
  ks[3] = step_256_b(ks[2], ks[1]);
  ks[4] = step_256_a<0x02>(ks[2], ks[3]);
  ks[5] = step_256_b(ks[4], ks[3]);
  ks[6] = step_256_a<0x04>(ks[4], ks[5]);
  ks[7] = step_256_b(ks[6], ks[5]);
  ks[8] = step_256_a<0x08>(ks[6], ks[7]);
  ks[9] = step_256_b(ks[8], ks[7]);
  ks[10] = step_256_a<0x10>(ks[8], ks[9]);
  ks[11] = step_256_b(ks[10], ks[9]);
  ks[12] = step_256_a<0x20>(ks[10], ks[11]);
  ks[13] = step_256_b(ks[12], ks[11]);
  ks[14] = step_256_a<0x40>(ks[12], ks[13]);
}

ZERVA_AESNI void store_schedule(const __m128i* ks, int count, uint8_t* schedule) {
  #pragma GCC unroll 16
  for (int i = 0; i < count; ++i) store(schedule + 16 * i, ks[i]);
}

ZERVA_AESNI void store_dec_schedule(__m128i* ks, int rounds, uint8_t* schedule) {
  #pragma GCC unroll 16
  for (int i = 1; i < rounds; ++i) ks[i] = _mm_aesimc_si128(ks[i]);
  store_schedule(ks, rounds + 1, schedule);
}

template <int Rounds>
ZERVA_AESNI void encrypt_blocks(const AesNiBlocks& run) {
  __m128i k[Rounds + 1];
  #pragma GCC unroll 16
  for (int i = 0; i <= Rounds; ++i) k[i] = load(run.key_schedule + 16 * i);
  const uint8_t* in = run.in;
  uint8_t* out = run.out;
  uint64_t n = run.blocks;
  for (; n >= kLanes; n -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i b[kLanes];
    #pragma GCC unroll 16
    for (int j = 0; j < kLanes; ++j) b[j] = _mm_xor_si128(load(in + 16 * j), k[0]);
    #pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r)
      #pragma GCC unroll 16
      for (int j = 0; j < kLanes; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    #pragma GCC unroll 16
    for (int j = 0; j < kLanes; ++j) store(out + 16 * j, _mm_aesenclast_si128(b[j], k[Rounds]));
  }
  for (; n > 0; --n, in += 16, out += 16) {
    __m128i b = _mm_xor_si128(load(in), k[0]);
    #pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
    store(out, _mm_aesenclast_si128(b, k[Rounds]));
  }
}

template <int Rounds>
ZERVA_AESNI void decrypt_blocks(const AesNiBlocks& run) {
  __m128i k[Rounds + 1];
  #pragma GCC unroll 16
  for (int i = 0; i <= Rounds; ++i) k[i] = load(run.key_schedule + 16 * i);
  const uint8_t* in = run.in;
  uint8_t* out = run.out;
  uint64_t n = run.blocks;
  for (; n >= kLanes; n -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i b[kLanes];
    #pragma GCC unroll 16
    for (int j = 0; j < kLanes; ++j) b[j] = _mm_xor_si128(load(in + 16 * j), k[Rounds]);
    #pragma GCC unroll 16
    for (int r = Rounds - 1; r > 0; --r)
      #pragma GCC unroll 16
      for (int j = 0; j < kLanes; ++j) b[j] = _mm_aesdec_si128(b[j], k[r]);
    #pragma GCC unroll 16
    for (int j = 0; j < kLanes; ++j) store(out + 16 * j, _mm_aesdeclast_si128(b[j], k[0]));
  }
  for (; n > 0; --n, in += 16, out += 16) {
    __m128i b = _mm_xor_si128(load(in), k[Rounds]);
    #pragma GCC unroll 16
    for (int r = Rounds - 1; r > 0; --r) b = _mm_aesdec_si128(b, k[r]);
    store(out, _mm_aesdeclast_si128(b, k[0]));
  }
}

using ExpandFn = void (*)(const uint8_t*, uint8_t*);
using BlocksFn = void (*)(const AesNiBlocks&);

struct KeySize {
  ExpandFn expand;
  ExpandFn expand_dec;
  BlocksFn encrypt;
  BlocksFn decrypt;
};

// key_bits was checked by the caller.
KeySize key_size(uint32_t key_bits) {
  switch (key_bits) {
    case 128:
      return {aesni_expand_key_128, aesni_expand_dec_key_128, aesni_ecb_encrypt_128, aesni_ecb_decrypt_128};
    case 192:
      return {aesni_expand_key_192, aesni_expand_dec_key_192, aesni_ecb_encrypt_192, aesni_ecb_decrypt_192};
    default:
      return {aesni_expand_key_256, aesni_expand_dec_key_256, aesni_ecb_encrypt_256, aesni_ecb_decrypt_256};
  }
}

}  // namespace

ZERVA_AESNI void aesni_expand_key_128(const uint8_t* key, uint8_t* schedule) {
  __m128i ks[11];
  expand_128(key, ks);
  store_schedule(ks, 11, schedule);
}
ZERVA_AESNI void aesni_expand_key_192(const uint8_t* key, uint8_t* schedule) {
  __m128i ks[13];
  expand_192(key, ks);
  store_schedule(ks, 13, schedule);
}
ZERVA_AESNI void aesni_expand_key_256(const uint8_t* key, uint8_t* schedule) {
  __m128i ks[15];
  expand_256(key, ks);
  store_schedule(ks, 15, schedule);
}
ZERVA_AESNI void aesni_expand_dec_key_128(const uint8_t* key, uint8_t* schedule) {
  __m128i ks[11];
  expand_128(key, ks);
  store_dec_schedule(ks, 10, schedule);
}
ZERVA_AESNI void aesni_expand_dec_key_192(const uint8_t* key, uint8_t* schedule) {
  __m128i ks[13];
  expand_192(key, ks);
  store_dec_schedule(ks, 12, schedule);
}
ZERVA_AESNI void aesni_expand_dec_key_256(const uint8_t* key, uint8_t* schedule) {
  __m128i ks[15];
  expand_256(key, ks);
  store_dec_schedule(ks, 14, schedule);
}

void aesni_ecb_encrypt_128(const AesNiBlocks& run) { encrypt_blocks<10>(run); }
void aesni_ecb_encrypt_192(const AesNiBlocks& run) { encrypt_blocks<12>(run); }
void aesni_ecb_encrypt_256(const AesNiBlocks& run) { encrypt_blocks<14>(run); }
void aesni_ecb_decrypt_128(const AesNiBlocks& run) { decrypt_blocks<10>(run); }
void aesni_ecb_decrypt_192(const AesNiBlocks& run) { decrypt_blocks<12>(run); }
void aesni_ecb_decrypt_256(const AesNiBlocks& run) { decrypt_blocks<14>(run); }

void aesni_ecb_encrypt_with_key_128(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n) {
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  aesni_expand_key_128(key, schedule);
  aesni_ecb_encrypt_128({in, out, schedule, n});
}
void aesni_ecb_encrypt_with_key_192(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n) {
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  aesni_expand_key_192(key, schedule);
  aesni_ecb_encrypt_192({in, out, schedule, n});
}
void aesni_ecb_encrypt_with_key_256(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n) {
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  aesni_expand_key_256(key, schedule);
  aesni_ecb_encrypt_256({in, out, schedule, n});
}

int aes_ecb_encrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  uint32_t produce = 0;
  int rc = aes_ecb_encrypt_check(in, in_len, out, out_len, key, key_bits, &produce);
  if (rc != kAesOk) return rc;
  const KeySize ks = key_size(key_bits);
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  ks.expand(key, schedule);
  uint8_t last[16];
  aes_pkcs7_last_block(in, in_len, last);
  ks.encrypt({in, out, schedule, in_len / kAesBlockSize});
  ks.encrypt({last, out + produce - kAesBlockSize, schedule, 1});
  *out_len = produce;
  return kAesOk;
}

int aes_ecb_decrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  int rc = aes_ecb_decrypt_check(in, in_len, out, out_len, key, key_bits);
  if (rc != kAesOk) return rc;
  const KeySize ks = key_size(key_bits);
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  ks.expand_dec(key, schedule);
  ks.decrypt({in, out, schedule, in_len / kAesBlockSize});
  const uint32_t pad = aes_pkcs7_padding(out, in_len);
  if (pad == 0) return kAesBadArgument;
  *out_len = in_len - pad;
  return kAesOk;
}

#else  // no AES instructions on this processor family: the software pair

int aes_ecb_encrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  return aes_ecb_encrypt(in, in_len, out, out_len, key, key_bits);
}
int aes_ecb_decrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  return aes_ecb_decrypt(in, in_len, out, out_len, key, key_bits);
}

#endif
