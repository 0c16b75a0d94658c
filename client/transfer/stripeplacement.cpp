/*
 * Picks the storages for a group of striped chunks and encodes where a member is kept. The pick
 * rotates through one process-wide value guarded by a mutex. The storage number then travels in
 * two forms: as three bits of a chunk's flags, which go into the fixed-size placement records, and
 * as a digit tagged onto a deletion name.
 */
#include "client/transfer/stripeplacement.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/common/littleendian.h"

namespace vantorel {

namespace {

std::mutex placement_lock;
uint32_t last_storage = 0;  // the first storage of the group chosen last

}  // namespace

std::vector<uint32_t> cloud5_choose_storages(uint32_t n) {
  std::vector<uint32_t> out;
  if (n == 0 || n > kStripeMaxStorages) return out;
  uint32_t first;
  {
    std::lock_guard<std::mutex> hold(placement_lock);
    // Groups start on the storage after the last group's start, so that
    // parity, the last member, lands on every storage in turn.
    first = last_storage == 0 ? static_cast<uint32_t>(std::rand()) % n + 1 : last_storage % n + 1;
    last_storage = first;
  }
  // With n = 3 and first = 2 this gives 2, 3, 1; subtracting 1 makes the number zero-based for the
  // modulo.
  for (uint32_t i = 0; i < n; ++i) out.push_back((first - 1 + i) % n + 1);
  return out;
}

uint32_t stripe_stored_flags(uint32_t flags, uint32_t storage) {
  // The old storage bits are cleared first, since OR alone would mix two numbers: 5 over 3 would
  // read as 7.
  return (flags & ~(7u << 8)) | ((storage & 7u) << 8) | 0x08u | 0x80u;
}

void stripe_append_record(std::string* text, const uint8_t* id, uint32_t flags) {
  text->append(reinterpret_cast<const char*>(id), 20);
  uint8_t le[4];
  store_le32(le, flags);
  text->append(reinterpret_cast<const char*>(le), 4);
}

bool stripe_parse_records(const std::string& text, std::vector<StripeRecord>* out) {
  out->clear();
  if (text.size() % kStripeRecordSize != 0) return false;
  for (size_t at = 0; at < text.size(); at += kStripeRecordSize) {
    StripeRecord r;
    std::memcpy(r.id, text.data() + at, 20);
    r.flags = load_le32(reinterpret_cast<const uint8_t*>(text.data() + at + 20));
    out->push_back(r);
  }
  return true;
}

std::string stripe_deletion_id(const std::string& hex_id, uint32_t storage) {
  std::string out = hex_id;
  out.push_back('\0');
  out.push_back(static_cast<char>('0' + (storage & 7u)));
  return out;
}

uint32_t stripe_deletion_storage(const std::string& id) {
  const size_t nul = id.find('\0');
  if (nul == std::string::npos || nul + 2 != id.size()) return 0;
  const char c = id[nul + 1];
  // A '0' digit also means no storage, because valid numbers start at 1.
  return c >= '1' && c <= '7' ? static_cast<uint32_t>(c - '0') : 0;
}

}  // namespace vantorel
