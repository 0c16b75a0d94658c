// AES (FIPS-197) in ECB mode with PKCS#7 padding: the one cipher of the
// system, for chunk data, enciphered settings, account request parameters and
// task-database copies. This is the portable software implementation and the
// reference for correctness; aes_ni.h holds the one built on the processor's
// AES instructions. Callers do not pick an implementation: they go through
// cipher_table (ciphertable.h).
//
// Both ECB entries share one signature and contract:
//   in, in_len        the input; in may equal out (in-place operation)
//   out, out_len      out_len in: capacity of out; on success: bytes produced
//   key, key_bits     key_bits / 8 key bytes; key_bits 128, 192 or 256
// Results: 0, 22 (bad argument or bad data, wrong padding included),
// 7 (out too small). On every error *out_len keeps its entry value. The key
// schedule lives on the stack for one call; the functions share no state, so
// any number of threads may use them at once.
#pragma once
#include <cstdint>

constexpr int kAesOk = 0;
constexpr int kAesBadArgument = 22;
constexpr int kAesOutputTooSmall = 7;
constexpr uint32_t kAesBlockSize = 16;
constexpr uint32_t kAesMaxRoundKeyBytes = 240;  // 15 round keys of 16 bytes (256-bit key)

int aes_ecb_encrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                    const uint8_t* key, uint32_t key_bits);
int aes_ecb_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                    const uint8_t* key, uint32_t key_bits);

// Software cipher, one block at a time. The context is the expanded key.
struct AesContext {
  uint8_t round_keys[kAesMaxRoundKeyBytes];
  uint32_t rounds;  // 10, 12 or 14
};

// key_len 16, 24 or 32; returns false for any other length.
bool aes_key_expansion(AesContext* ctx, const uint8_t* key, uint32_t key_len);
void aes_encrypt_block(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);

// The round steps on the 4x4 state (column-major: state[4 * c + r]).
void aes_sub_bytes(uint8_t state[16]);
void aes_shift_rows(uint8_t state[16]);
void aes_mix_columns(uint8_t state[16]);
void aes_inv_sub_bytes(uint8_t state[16]);
void aes_inv_shift_rows(uint8_t state[16]);
void aes_inv_mix_columns(uint8_t state[16]);

// The argument checks and the padding, shared by both implementations so
// that they cannot drift apart. The *_check functions return 0 and the
// length to produce, or the error code; nothing is written on error.
int aes_ecb_encrypt_check(const uint8_t* in, uint32_t in_len, const uint8_t* out,
                          const uint32_t* out_len, const uint8_t* key, uint32_t key_bits,
                          uint32_t* produce);
int aes_ecb_decrypt_check(const uint8_t* in, uint32_t in_len, const uint8_t* out,
                          const uint32_t* out_len, const uint8_t* key, uint32_t key_bits);
// The last plaintext block: the in_len % 16 tail bytes followed by padding.
void aes_pkcs7_last_block(const uint8_t* in, uint32_t in_len, uint8_t block[16]);
// Checks the padding of deciphered text of len bytes; gives the padding size or 0 when it is bad.
uint32_t aes_pkcs7_padding(const uint8_t* text, uint32_t len);
