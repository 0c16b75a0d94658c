// Processor identification through CPUID. Start-up asks it once whether the
// cipher table may switch to the AES instructions; tests and benchmarks ask
// whether the AES instructions can run at all. Any thread may call these.
// On a processor without CPUID every field reads as zero.
#pragma once
#include <cstdint>

namespace plat {

// CPUID leaf 1, ECX: the AES instruction set.
constexpr uint32_t kCpuIdEcxAesNi = 1u << 25;

struct CpuIdentity {
  uint32_t max_leaf = 0;     // highest standard leaf (leaf 0, EAX)
  char vendor[13] = {};      // leaf 0 EBX, EDX, ECX as text, NUL-terminated
  uint32_t leaf1_ecx = 0;    // feature bits of leaf 1, ECX (0 when max_leaf is 0)
};

CpuIdentity cpu_identity();

// Whether the processor executes the AES instructions, whoever made it.
bool cpu_reports_aesni();

}  // namespace plat
