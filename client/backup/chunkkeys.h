// ChunkKeys: the keys that a chunk's cipher steps need, asked for at the
// moment of use because start-up and the device exchange fill them at run
// time. Encryption always takes data_key; decryption takes data_key2 when
// bit 1 of key_flags says the data was written by the other device.
//
// The service passes service_chunk_keys() (the settings' keys); tests and
// benchmarks pass keys of their own, so chunks need no global settings.
// Implementations are read from any thread without a lock.
#pragma once
#include <cstdint>

#include "client/core/keyflags.h"

namespace vantorel {

class ChunkKeys {
 public:
  virtual ~ChunkKeys() = default;
  virtual void data_key(uint8_t out[16]) const = 0;
  virtual void data_key2(uint8_t out[16]) const = 0;
  virtual uint32_t key_flags() const = 0;
};

// The keys of the service's settings (data_key, data_key2, key_flags).
const ChunkKeys& service_chunk_keys();

}  // namespace vantorel
