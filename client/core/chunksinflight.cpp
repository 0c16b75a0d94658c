/*
 * Keeps two counted tables of binary chunk ids, uploads and deletions, behind one mutex. The begin
 * and settle calls raise and lower an upload's count; a ChunkDeletionHold does the same for its
 * ids from construction to release. An entry exists only while its count is above zero, so the
 * queries need just its presence or the map's size. Their answer holds only for the moment of the
 * lock, so a caller registers its own side before asking about the other.
 */
#include "client/core/chunksinflight.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "lib/common/strconv.h"

namespace vantorel {

namespace {

using Id = std::array<uint8_t, kInFlightIdSize>;

struct Registry {
  std::mutex mu;
  // Runs of several chunk threads may upload the same id at once, and
  // several transmitter threads may delete it at once.
  std::map<Id, uint32_t> uploads;
  std::map<Id, uint32_t> deletions;
};

Registry& registry() {
  static Registry r;
  return r;
}

Id id_of(const uint8_t* bytes) {
  Id id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = bytes[i];
  return id;
}

bool parse_hex_id(const std::string& hex, Id* out) {
  if (hex.size() != 2 * kInFlightIdSize) return false;
  for (char c : hex) {
    if (hex_digit_value(c) < 0) return false;
  }
  return hex_to_bin(hex.data(), hex.size(), out->data()) == kInFlightIdSize;
}

void count_up(std::map<Id, uint32_t>& counts, const Id& id) { ++counts[id]; }

// Two begins and one settle leave a count of 1, so the id stays in flight until the second settle
// erases it. An id without an entry is ignored, which keeps the unsigned count from wrapping below
// zero.
void count_down(std::map<Id, uint32_t>& counts, const Id& id) {
  auto it = counts.find(id);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

void chunk_upload_begins(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  count_up(r.uploads, id_of(id));
}

void chunk_upload_settled(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  count_down(r.uploads, id_of(id));
}

bool chunk_upload_in_flight(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.uploads.count(id_of(id)) != 0;
}

size_t chunk_uploads_in_flight() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.uploads.size();
}

bool chunk_deletion_in_flight(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.deletions.count(id_of(id)) != 0;
}

bool chunk_deletion_in_flight(const std::string& hex_id) {
  Id id;
  if (!parse_hex_id(hex_id, &id)) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.deletions.count(id) != 0;
}

size_t chunk_deletions_in_flight() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.deletions.size();
}

ChunkDeletionHold::ChunkDeletionHold(const std::vector<std::string>& hex_ids) {
  std::vector<Id> ids;
  ids.reserve(hex_ids.size());
  for (const std::string& hex : hex_ids) {
    Id id;
    // Cuts the text at its first NUL, since 40 digits plus a NUL would fail the length check;
    // without one, find gives npos and the whole text is kept.
    if (parse_hex_id(hex.substr(0, hex.find('\0')), &id)) ids.push_back(id);
  }
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lk(r.mu);
    // An id listed twice is counted twice and also stored twice in ids_, so release takes back
    // exactly what was added.
    for (const Id& id : ids) count_up(r.deletions, id);
  }
  ids_.reserve(ids.size() * kInFlightIdSize);
  for (const Id& id : ids) ids_.insert(ids_.end(), id.begin(), id.end());
}

ChunkDeletionHold::~ChunkDeletionHold() { release(); }

ChunkDeletionHold::ChunkDeletionHold(ChunkDeletionHold&& other) noexcept : ids_(std::move(other.ids_)) {
  other.ids_.clear();
}

ChunkDeletionHold& ChunkDeletionHold::operator=(ChunkDeletionHold&& other) noexcept {
  if (this != &other) {
    // Gives back this hold's own counts first; overwriting ids_ would leave them registered for
    // good.
    release();
    ids_ = std::move(other.ids_);
    other.ids_.clear();
  }
  return *this;
}

void ChunkDeletionHold::release() {
  if (ids_.empty()) return;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lk(r.mu);
    for (size_t at = 0; at + kInFlightIdSize <= ids_.size(); at += kInFlightIdSize) {
      count_down(r.deletions, id_of(ids_.data() + at));
    }
  }
  // Makes a second release, such as the destructor's, do nothing.
  ids_.clear();
}

}  // namespace vantorel
