// Parity of a striping group: the byte-wise XOR of its members, each taken
// as zero-extended to the longest. A group's N members XOR to zero, so any
// one of them is the XOR of the other N - 1.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

namespace vantorel {

class Chunk;

// out[i] = a[i] ^ b[i] for i < n, where a[i] is 0 from a_len on and b[i] is
// 0 from b_len on. out may be a.
void cloud5_xor_bytes(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len, uint8_t* out, uint32_t n);

// A new chunk (its id computed from its bytes, no owner) holding the XOR
// of members' data and, when padding is given, of every chunk in it too;
// its length is the longest of them. Null without memory.
Chunk* cloud5_make_xor_chunk(const std::vector<const Chunk*>& members, const std::deque<Chunk*>* padding);

}  // namespace vantorel
