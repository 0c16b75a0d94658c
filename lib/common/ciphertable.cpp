/*
 * Holds the process-wide pair of cipher functions and replaces it when the processor reports AES
 * instructions.
 */
#include "lib/common/ciphertable.h"

#include "lib/common/aes.h"
#include "lib/common/aes_ni.h"
#include "lib/common/logger.h"

// Decrypt comes first, as in the struct; both members share a type, so a swapped pair would still
// compile.
CipherTable cipher_table = {aes_ecb_decrypt, aes_ecb_encrypt};

bool cpu_qualifies_for_aesni(const plat::CpuIdentity& id) {
  // With max_leaf 0 there is no leaf 1, so its bits are not consulted.
  return id.max_leaf != 0 && (id.leaf1_ecx & plat::kCpuIdEcxAesNi) != 0;
}

bool cpu_has_aesni() { return cpu_qualifies_for_aesni(plat::cpu_identity()); }

void cipher_table_use_aesni() { cipher_table = {aes_ecb_decrypt_ni, aes_ecb_encrypt_ni}; }

bool cipher_table_choose() {
  const plat::CpuIdentity id = plat::cpu_identity();
  if (!cpu_qualifies_for_aesni(id)) return false;
  cipher_table_use_aesni();
  LOG_INFO("intel aes-ni enable. cpu vendor: %s", id.vendor);
  return true;
}
