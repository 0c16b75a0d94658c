// The process-wide cipher entry points. Every caller of AES (chunk data,
// enciphered settings, account request parameters, task-database copies)
// calls through cipher_table and never names an implementation. The table
// starts on the software pair; start-up, once and before any worker thread
// exists, switches it to the AES-instruction pair when cpu_has_aesni() says
// so. After that it is only read, without a lock.
#pragma once
#include <cstdint>

#include "lib/platform/plat_cpu.h"

using AesEcbFn = int (*)(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                         const uint8_t* key, uint32_t key_bits);

struct CipherTable {
  AesEcbFn decrypt;
  AesEcbFn encrypt;
};

extern CipherTable cipher_table;

// Any processor whose CPUID reports the AES instructions qualifies, whoever
// made it: both implementations give the same bytes, and the software one is
// two orders of magnitude slower.
bool cpu_qualifies_for_aesni(const plat::CpuIdentity& id);
bool cpu_has_aesni();

// Points cipher_table at the AES-instruction pair. Start-up only.
void cipher_table_use_aesni();

// Start-up's one call: switches the table when the processor qualifies and
// logs the switch with the processor's vendor. Returns whether it switched.
bool cipher_table_choose();
