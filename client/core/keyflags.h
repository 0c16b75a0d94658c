// The bits of SystemInfo::key_flags: what the service does about another
// device. The scheduler sets them while it fetches another device's task
// database and works in it; the chunk cipher, the console, the deletion
// gate, the rebuild and the deletion rounds read them. Every reader names
// the bits from here.
#pragma once
#include <cstdint>

namespace vantorel {

// The primary store works on another device's catalogue.
constexpr uint32_t kKeyFlagOtherCatalogue = 0x01;
// Another device's data is being fetched and read: its chunks and its
// task-database copy decipher with data_key2.
constexpr uint32_t kKeyFlagOtherDevice = 0x02;
// The other device's copy could not be fetched (no valid backup record).
constexpr uint32_t kKeyFlagDownloadFailed = 0x04;
// The other device's copy does not open under the key given.
constexpr uint32_t kKeyFlagWrongKey = 0x08;

// Whether the service works for another device now: its catalogue loaded,
// or being fetched to be loaded.
inline bool works_for_other_device(uint32_t flags) {
  return (flags & (kKeyFlagOtherCatalogue | kKeyFlagOtherDevice)) != 0;
}

}  // namespace vantorel
