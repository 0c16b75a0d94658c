#include "client/backup/chunkkeys.h"

#include "client/core/systeminfo.h"

namespace vantorel {
namespace {

class ServiceChunkKeys final : public ChunkKeys {
 public:
  void data_key(uint8_t out[16]) const override { system_info.get_data_key(out); }
  void data_key2(uint8_t out[16]) const override { system_info.get_data_key2(out); }
  // Acquire pairs with the release that publishes data_key2 before the bit.
  uint32_t key_flags() const override { return system_info.key_flags.load(std::memory_order_acquire); }
};

}  // namespace

const ChunkKeys& service_chunk_keys() {
  static const ServiceChunkKeys keys;
  return keys;
}

}  // namespace vantorel
