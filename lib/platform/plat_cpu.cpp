/*
 * Reads CPUID leaves 0 and 1 into a zero-initialised CpuIdentity, so whatever cannot be read stays
 * zero and the AES test answers false.
 */
#include "lib/platform/plat_cpu.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace plat {

CpuIdentity cpu_identity() {
  CpuIdentity id;
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return id;
  id.max_leaf = eax;
  std::memcpy(id.vendor, &ebx, 4);
  // The vendor text runs EBX, EDX, ECX, not in register order.
  std::memcpy(id.vendor + 4, &edx, 4);
  std::memcpy(id.vendor + 8, &ecx, 4);
  if (id.max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) id.leaf1_ecx = ecx;
#endif
  return id;
}

bool cpu_reports_aesni() { return (cpu_identity().leaf1_ecx & kCpuIdEcxAesNi) != 0; }

}  // namespace plat
