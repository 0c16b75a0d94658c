/*
 * Mixes the input eight bytes at a time into four 64-bit words seeded from the process key, then
 * folds them into one result. The key is made on the first hash and stays fixed, so equal bytes
 * hash alike throughout the run. The mixing state is local to each call.
 */
#include "lib/common/keyedhash.h"

#include <chrono>
#include <cstring>

#include "lib/platform/plat_sysinfo.h"

namespace {

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

const Key& process_key() {
  // A local static is initialised once even when several threads make the first call together.
  static const Key key = [] {
    Key k;
    uint64_t words[2] = {};
    if (plat::random_bytes(words, sizeof words) != 0) {
      // No random source: the clock still keeps the key from being known ahead.
      const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      words[0] = now * 0x9e3779b97f4a7c15ull;
      words[1] = reinterpret_cast<uintptr_t>(&k) ^ (now << 17);
    }
    k.k0 = words[0];
    k.k1 = words[1];
    return k;
  }();
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t keyed_hash(const void* data, size_t n) {
  const Key& key = process_key();
  State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
          key.k1 ^ 0x7465646279746573ull};
  const auto* p = static_cast<const unsigned char*>(data);
  size_t left = n;
  for (; left >= 8; left -= 8, p += 8) {
    uint64_t m = 0;
    std::memcpy(&m, p, 8);  // x86-64: little-endian, as the algorithm reads
    s.absorb(m);
  }
  // The final block holds the 0 to 7 leftover bytes with the low byte of the length on top: "abc"
  // gives 0x0300000000636261. Inputs differing only by trailing zero bytes thus get different
  // blocks.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = 0; i < left; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
