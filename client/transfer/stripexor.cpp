#include "client/transfer/stripexor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/backup/chunk.h"
#include "lib/common/logger.h"

namespace vantorel {

void cloud5_xor_bytes(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t x = i < a_len ? a[i] : 0;
    const uint8_t y = i < b_len ? b[i] : 0;
    out[i] = static_cast<uint8_t>(x ^ y);
  }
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
