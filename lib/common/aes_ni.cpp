/*
 * Enciphers and deciphers buffers with the processor's AES instructions, or hands both entries to
 * the software cipher where the processor family has none. An entry runs the shared argument
 * check, expands the key into a schedule on its own stack, then passes runs of whole blocks to
 * loops specialised by round count. A schedule serves one direction only: the decrypt loops need
 * the transformed middle round keys that expansion for kDecrypt makes. Nothing outlives a call, so
 * concurrent calls share no state.
 */
#include "lib/common/aes_ni.h"

#include "lib/common/aes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>
#include <utility>

// Enables the instructions per function, so the rest of the program can be built for processors
// without them. Helpers carry it too, because the intrinsics can only be inlined into functions
// with a matching target.
#define ZERVA_AESNI __attribute__((target("aes,sse4.1")))

namespace {

// Blocks kept in flight by the bulk loop. ECB blocks are independent, so the
// round instructions of several blocks overlap in the pipeline instead of
// waiting out each instruction's latency. The loops are unrolled so that the
// lanes and round keys stay in registers.
constexpr int kLanes = 4;

// The unaligned forms of load and store are needed because callers' buffers and schedules may
// start at any address.
ZERVA_AESNI inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZERVA_AESNI inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// w0..w3 of the previous round key each XORed with all words before it.
ZERVA_AESNI inline __m128i prefix_xor(__m128i k) {
  // Each pass works on the result of the one before, and only the third gives the running XOR.
  // From w0, w1, w2, w3 the second pass yields w0, w1, w0^w2, w1^w3; the third yields w0, w0^w1,
  // w0^w1^w2, w0^w1^w2^w3.
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// Round constants of the key expansion, in the order the steps use them.
constexpr int kRcon[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Next 128-bit round key: RotWord+SubWord of the last word, with Rcon.
template <int Rcon>
ZERVA_AESNI inline __m128i step_128(__m128i k) {
  // The assist instruction leaves the rotated, substituted last word with Rcon in its top word.
  // 0xff copies that to all four words, since each new word includes it through the word before.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff);
  return _mm_xor_si128(prefix_xor(k), t);
}

// The round constant is an immediate of the instruction, so the steps are
// unfolded at compile time rather than looped over.
template <size_t... I>
ZERVA_AESNI inline void expand_128(const uint8_t* key, __m128i* ks, std::index_sequence<I...>) {
  // The comma fold below runs left to right, which matters because each step reads the round key
  // just written.
  ks[0] = load(key);
  ((ks[I + 1] = step_128<kRcon[I]>(ks[I])), ...);
}

// One 192-bit step: a holds words 0-3 of the last six, b words 4-5 (low half).
template <int Rcon>
ZERVA_AESNI inline void step_192(__m128i* a, __m128i* b) {
  // 0x55 selects word 1 of the assist result, which derives from word 1 of b, the last of the six
  // current words.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*b, Rcon), 0x55);
  *a = _mm_xor_si128(prefix_xor(*a), t);
  // The chain goes on from the new word 3 into words 4 and 5. The upper half of b collects
  // leftover bits that no later step reads.
  t = _mm_shuffle_epi32(*a, 0xff);
  *b = _mm_xor_si128(_mm_xor_si128(*b, _mm_slli_si128(*b, 4)), t);
}

// These two join 64-bit halves: low_low takes the low halves of x and y, high_low the high half of
// x and the low half of y. The casts to double only relabel the bits.
ZERVA_AESNI inline __m128i low_low(__m128i x, __m128i y) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 0));
}
ZERVA_AESNI inline __m128i high_low(__m128i x, __m128i y) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 1));
}

// Two 192-bit steps make twelve words: round keys 3i+1 .. 3i+3.
template <size_t I>
ZERVA_AESNI inline void cycle_192(__m128i* a, __m128i* b, __m128i* ks) {
  // Saved first because the step overwrites b, while these two words still open the next round
  // key. For I = 0, ks[1] is words 4-7, ks[2] words 8-11 and ks[3] words 12-15.
  const __m128i prev = *b;
  step_192<kRcon[2 * I]>(a, b);
  ks[3 * I + 1] = low_low(prev, *a);
  ks[3 * I + 2] = high_low(*a, *b);
  step_192<kRcon[2 * I + 1]>(a, b);
  // Words 4 and 5 of this step stay in b for the next cycle. The last cycle, I = 3, writes ks[12]
  // and leaves them unused.
  ks[3 * I + 3] = *a;
}

template <size_t... I>
ZERVA_AESNI inline void expand_192(const uint8_t* key, __m128i* ks, std::index_sequence<I...>) {
  __m128i a = load(key);
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(key + 16));  // 8 bytes, no overread
  // Stored before the cycles, which change a in place.
  ks[0] = a;
  (cycle_192<I>(&a, &b, ks), ...);
}

// 256-bit steps: odd round keys take RotWord+SubWord+Rcon, even ones SubWord only.
template <int Rcon>
ZERVA_AESNI inline __m128i step_256_a(__m128i a, __m128i b) {
  // Here a is the round key two back, which is extended, and b the newest one, which feeds the
  // substitution.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, Rcon), 0xff);
  return _mm_xor_si128(prefix_xor(a), t);
}
ZERVA_AESNI inline __m128i step_256_b(__m128i a, __m128i b) {
  // The roles are reversed from step_256_a: a is the newest key and b the one extended. 0xaa
  // selects the substituted last word without rotation, so the zero constant has no effect.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa);
  return _mm_xor_si128(prefix_xor(b), t);
}

// Round keys 2i+2 and 2i+3; the last pair has only its first key.
template <size_t I, size_t Last>
ZERVA_AESNI inline void pair_256(__m128i* ks) {
  ks[2 * I + 2] = step_256_a<kRcon[I]>(ks[2 * I], ks[2 * I + 1]);
  // Seven pairs on top of the two loaded keys would make 16, but the array holds 15, so I = 6
  // stops after ks[14].
  if constexpr (I != Last) ks[2 * I + 3] = step_256_b(ks[2 * I + 2], ks[2 * I + 1]);
}

template <size_t... I>
ZERVA_AESNI inline void expand_256(const uint8_t* key, __m128i* ks, std::index_sequence<I...>) {
  ks[0] = load(key);
  ks[1] = load(key + 16);
  (pair_256<I, sizeof...(I) - 1>(ks), ...);
}

ZERVA_AESNI void store_schedule(const __m128i* ks, int count, uint8_t* schedule) {
  #pragma GCC unroll 16
  for (int i = 0; i < count; ++i) store(schedule + 16 * i, ks[i]);
}

ZERVA_AESNI void store_dec_schedule(__m128i* ks, int rounds, uint8_t* schedule) {
  #pragma GCC unroll 16
  // aesdec applies InvMixColumns to the state before it XORs the round key, so the middle keys
  // need the same transform. The first and last keys meet a plain XOR or aesdeclast and stay as
  // they are. The order remains that of encryption; decrypt_blocks walks it backwards.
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
  // All four blocks are loaded before one is stored, which keeps in == out correct. Ten blocks
  // take two turns here and leave two for the single-block loop.
  for (; n >= kLanes; n -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i b[kLanes];
    #pragma GCC unroll 16
    for (int j = 0; j < kLanes; ++j) b[j] = _mm_xor_si128(load(in + 16 * j), k[0]);
    #pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r)
      #pragma GCC unroll 16
      for (int j = 0; j < kLanes; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    #pragma GCC unroll 16
    // The final round has its own instruction because it omits MixColumns.
    for (int j = 0; j < kLanes; ++j) store(out + 16 * j, _mm_aesenclast_si128(b[j], k[Rounds]));
  }
  // Takes the zero to three blocks left over; a run of 0 blocks passes both loops and writes
  // nothing.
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
    // Decryption starts from the last round key and ends with k[0], the reverse of encrypt_blocks.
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

using ExpandFn = void (*)(const uint8_t*, uint8_t*, AesNiKeyUse);
using BlocksFn = void (*)(const AesNiBlocks&);

// Keeps the expansion and the block loops of one key size together, so a schedule cannot meet a
// loop with another round count.
struct KeySize {
  ExpandFn expand;
  BlocksFn encrypt;
  BlocksFn decrypt;
};

// key_bits was checked by the caller.
KeySize key_size(uint32_t key_bits) {
  switch (key_bits) {
    case 128:
      return {aesni_expand_key<128>, aesni_ecb_encrypt_128, aesni_ecb_decrypt_128};
    case 192:
      return {aesni_expand_key<192>, aesni_ecb_encrypt_192, aesni_ecb_decrypt_192};
    // Every value other than 128 and 192 lands here, so an unchecked key_bits would be treated as
    // 256 and 32 key bytes read.
    default:
      return {aesni_expand_key<256>, aesni_ecb_encrypt_256, aesni_ecb_decrypt_256};
  }
}

}  // namespace

template <uint32_t KeyBits>
ZERVA_AESNI void aesni_expand_key(const uint8_t* key, uint8_t* schedule, AesNiKeyUse use) {
  static_assert(KeyBits == 128 || KeyBits == 192 || KeyBits == 256, "AES takes 128, 192 or 256-bit keys");
  constexpr int kRounds = KeyBits == 128 ? 10 : KeyBits == 192 ? 12 : 14;
  __m128i ks[kRounds + 1];
  // The sequence lengths fill ks exactly: 1 + 10 keys, 1 + 4 * 3 = 13 keys, and 2 + 7 * 2 - 1 = 15
  // keys.
  if constexpr (KeyBits == 128)
    expand_128(key, ks, std::make_index_sequence<10>());
  else if constexpr (KeyBits == 192)
    expand_192(key, ks, std::make_index_sequence<4>());
  else
    expand_256(key, ks, std::make_index_sequence<7>());
  if (use == AesNiKeyUse::kDecrypt)
    store_dec_schedule(ks, kRounds, schedule);
  else
    store_schedule(ks, kRounds + 1, schedule);
}

// The template body is visible only here, so other sources that call it link against these three
// instantiations.
template void aesni_expand_key<128>(const uint8_t* key, uint8_t* schedule, AesNiKeyUse use);
template void aesni_expand_key<192>(const uint8_t* key, uint8_t* schedule, AesNiKeyUse use);
template void aesni_expand_key<256>(const uint8_t* key, uint8_t* schedule, AesNiKeyUse use);

void aesni_ecb_encrypt_128(const AesNiBlocks& run) { encrypt_blocks<10>(run); }
void aesni_ecb_encrypt_192(const AesNiBlocks& run) { encrypt_blocks<12>(run); }
void aesni_ecb_encrypt_256(const AesNiBlocks& run) { encrypt_blocks<14>(run); }
void aesni_ecb_decrypt_128(const AesNiBlocks& run) { decrypt_blocks<10>(run); }
void aesni_ecb_decrypt_192(const AesNiBlocks& run) { decrypt_blocks<12>(run); }
void aesni_ecb_decrypt_256(const AesNiBlocks& run) { decrypt_blocks<14>(run); }

void aesni_ecb_encrypt_with_key_128(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n) {
  // Sized for the largest key; a 128-bit schedule fills only 11 * 16 = 176 bytes of it.
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  aesni_expand_key<128>(key, schedule, AesNiKeyUse::kEncrypt);
  aesni_ecb_encrypt_128({in, out, schedule, n});
}
void aesni_ecb_encrypt_with_key_192(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n) {
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  aesni_expand_key<192>(key, schedule, AesNiKeyUse::kEncrypt);
  aesni_ecb_encrypt_192({in, out, schedule, n});
}
void aesni_ecb_encrypt_with_key_256(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n) {
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  aesni_expand_key<256>(key, schedule, AesNiKeyUse::kEncrypt);
  aesni_ecb_encrypt_256({in, out, schedule, n});
}

int aes_ecb_encrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  uint32_t produce = 0;
  int rc = aes_ecb_encrypt_check(in, in_len, out, out_len, key, key_bits, &produce);
  if (rc != kAesOk) return rc;
  const KeySize ks = key_size(key_bits);
  alignas(16) uint8_t schedule[kAesMaxRoundKeyBytes];
  ks.expand(key, schedule, AesNiKeyUse::kEncrypt);
  uint8_t last[16];
  // The tail is copied to its own buffer, so padding never writes to in and the in-place case
  // reads the tail before it is overwritten. With in_len 20, one block comes from in, then 4 tail
  // bytes and 12 padding bytes make the second, and produce is 32. With in_len 32 the third block
  // is all padding.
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
  ks.expand(key, schedule, AesNiKeyUse::kDecrypt);
  ks.decrypt({in, out, schedule, in_len / kAesBlockSize});
  // Padding can be judged only after everything is deciphered, so on this error out has already
  // been overwritten while *out_len keeps its value. For 32 bytes with padding 12, the length
  // becomes 20.
  const uint32_t pad = aes_pkcs7_padding(out, in_len);
  if (pad == 0) return kAesBadArgument;
  *out_len = in_len - pad;
  return kAesOk;
}

#else  // no AES instructions on this processor family: the software pair

// Same names and signatures as above, so callers such as the cipher table build unchanged on every
// processor family.
int aes_ecb_encrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  return aes_ecb_encrypt(in, in_len, out, out_len, key, key_bits);
}
int aes_ecb_decrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits) {
  return aes_ecb_decrypt(in, in_len, out, out_len, key, key_bits);
}

#endif
