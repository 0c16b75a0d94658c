#include "client/core/chunksinflight.h"

#include <array>
#include <map>
#include <mutex>

namespace vantorel {

namespace {

using Id = std::array<uint8_t, kInFlightIdSize>;

struct Registry {
  std::mutex mu;
  // Runs of several chunk threads may upload the same id at once.
  std::map<Id, uint32_t> count;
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

}  // namespace

void chunk_upload_begins(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  ++r.count[id_of(id)];
}

void chunk_upload_settled(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.count.find(id_of(id));
  if (it == r.count.end()) return;
  if (--it->second == 0) r.count.erase(it);
}

bool chunk_upload_in_flight(const uint8_t* id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.count.count(id_of(id)) != 0;
}

size_t chunk_uploads_in_flight() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.count.size();
}

}  // namespace vantorel
