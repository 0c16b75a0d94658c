// Where striped chunks live: the storages of a group, the placement text
// of a block row, and the storage tag that a deletion of a striped chunk
// carries to the transmitters.
//
// Storage s (1..N) is node index s of the node table. A stored member keeps
// its storage in bits 8 to 10 of its flags.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

class Chunk;

// At most this many storages: the flags keep the number in 3 bits.
constexpr uint32_t kStripeMaxStorages = 7;
// Bytes per other member in a placement text: id and flags (u32 LE).
constexpr uint32_t kStripeRecordSize = 24;

// The storages of one whole group, chosen at once under one lock shared by
// every transmitter thread: n distinct storages r, r + 1, ... wrapping from
// n to 1. n must be 1..kStripeMaxStorages.
std::vector<uint32_t> cloud5_choose_storages(uint32_t n);

// Bits 8 to 10 of a chunk's flags.
inline uint32_t stripe_storage_of(uint32_t flags) { return (flags >> 8) & 7u; }
// The flags of a member stored on storage s.
uint32_t stripe_stored_flags(uint32_t flags, uint32_t storage);

// One record (id, flags) of a placement text.
struct StripeRecord {
  uint8_t id[20] = {};
  uint32_t flags = 0;
};
void stripe_append_record(std::string* text, const uint8_t* id, uint32_t flags);
// False when text is not a whole number of records.
bool stripe_parse_records(const std::string& text, std::vector<StripeRecord>* out);

// A deletion names the chunk by its 40 hex digits; a striped chunk's name
// carries its storage after a NUL, which the node never sees.
std::string stripe_deletion_id(const std::string& hex_id, uint32_t storage);
// The storage a deletion name carries, 0 for none (or a bad tag).
uint32_t stripe_deletion_storage(const std::string& id);

}  // namespace vantorel
