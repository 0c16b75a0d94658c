// sweep_stride: how far a test that makes every write (or every step) fail in
// turn moves from one point to the next. Every point (1) unless
// ZERVA_SWEEP_STRIDE names a larger step: a sanitized build, where each point
// costs several times what it costs in the plain build, takes every n-th
// point, while the plain build still takes them all.
#pragma once
#include <cstdint>
#include <cstdlib>

namespace testsupport {

inline int64_t sweep_stride() {
  const char* env = std::getenv("ZERVA_SWEEP_STRIDE");
  if (env == nullptr) return 1;
  const long long n = std::strtoll(env, nullptr, 10);
  return n >= 1 && n <= 1000 ? n : 1;
}

}  // namespace testsupport
