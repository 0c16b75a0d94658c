// AES in ECB mode with PKCS#7 padding on the processor's AES instructions.
// Same contract and byte-for-byte the same output as the software entries in
// aes.h. Call these only when plat::cpu_reports_aesni() is true; normal
// callers go through cipher_table, which start-up points here when the
// processor qualifies. On a build for a processor without these
// instructions the entries fall back to the software implementation.
#pragma once
#include <cstdint>

int aes_ecb_encrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits);
int aes_ecb_decrypt_ni(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* key, uint32_t key_bits);

#if defined(__x86_64__) || defined(__i386__)
// One run of whole blocks. The schedule needs no particular alignment.
struct AesNiBlocks {
  const uint8_t* in;
  uint8_t* out;                // may equal in
  const uint8_t* key_schedule; // 11, 13 or 15 round keys of 16 bytes
  uint64_t blocks;
};

enum class AesNiKeyUse { kEncrypt, kDecrypt };

// The schedule of a KeyBits (128, 192 or 256) key: for kEncrypt the FIPS-197
// key expansion (Nr + 1 round keys), for kDecrypt that of the equivalent
// inverse cipher, InvMixColumns applied to every round key but the first
// and the last. Instantiated for the three key sizes.
template <uint32_t KeyBits>
void aesni_expand_key(const uint8_t* key, uint8_t* schedule, AesNiKeyUse use);

void aesni_ecb_encrypt_128(const AesNiBlocks& run);
void aesni_ecb_encrypt_192(const AesNiBlocks& run);
void aesni_ecb_encrypt_256(const AesNiBlocks& run);
void aesni_ecb_decrypt_128(const AesNiBlocks& run);
void aesni_ecb_decrypt_192(const AesNiBlocks& run);
void aesni_ecb_decrypt_256(const AesNiBlocks& run);

// Expand the key, then encrypt n whole blocks.
void aesni_ecb_encrypt_with_key_128(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n);
void aesni_ecb_encrypt_with_key_192(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n);
void aesni_ecb_encrypt_with_key_256(const uint8_t* in, uint8_t* out, const uint8_t* key, uint64_t n);
#endif
