#include "client/transfer/stripexor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/backup/chunk.h"
#include "lib/common/logger.h"

namespace vantorel {

void cloud5_xor_bytes(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len, uint8_t* out, uint32_t n) {
  const uint32_t an = std::min(a_len, n);
  const uint32_t bn = std::min(b_len, n);
  const uint32_t both = std::min(an, bn);
  // Eight bytes at a time: the parity of every group passes through here on
  // the transmitter's own thread. Each word is loaded before it is stored,
  // so out may be a (or b).
  uint32_t i = 0;
  for (; i + 8 <= both; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < both; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  // Past the shorter one, the longer one's bytes as they are; then zeros.
  if (an > both) {
    std::memmove(out + both, a + both, an - both);
  } else if (bn > both) {
    std::memmove(out + both, b + both, bn - both);
  }
  const uint32_t filled = std::max(an, bn);
  if (n > filled) std::memset(out + filled, 0, n - filled);
}

namespace {

uint32_t data_len_of(const Chunk* c) { return c->data != nullptr ? c->data_len : 0; }

}  // namespace

Chunk* cloud5_make_xor_chunk(const std::vector<const Chunk*>& members, const std::deque<Chunk*>* padding) {
  std::vector<const Chunk*> all(members);
  if (padding != nullptr) all.insert(all.end(), padding->begin(), padding->end());
  uint32_t longest = 0;
  for (const Chunk* c : all) longest = std::max(longest, data_len_of(c));
  auto* buf = static_cast<uint8_t*>(std::calloc(longest == 0 ? 1 : longest, 1));
  if (buf == nullptr) {
    LOG_ERROR("out of memory %u", longest);
    return nullptr;
  }
  for (const Chunk* c : all) cloud5_xor_bytes(buf, longest, c->data, data_len_of(c), buf, longest);
  auto* chunk = new Chunk;
  chunk->attach_data(buf, longest);
  chunk->origin_size = longest;
  chunk->compute_id();
  return chunk;
}

}  // namespace vantorel
