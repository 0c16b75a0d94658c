// A zip archive written in memory with stored (uncompressed) entries, as a
// release would pack the programs: Unix modes, directories and symbolic
// links, so tests shape exactly the archive a case needs. Header-only; the
// test program links zlib.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ZipItem {
  std::string name;
  std::string data;        // a link's target for a symbolic link
  uint32_t mode = 0100755;  // Unix type and permission bits
  uint32_t host = 3;        // the system that made the entry: 3 Unix, 0 FAT, 10 NTFS
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out;
  std::string central;
  for (const ZipItem& it : items) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t size = static_cast<uint32_t>(it.data.size());
    // Local header.
    put32(out, 0x04034b50);
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);  // stored
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(it.name.size()));
    put16(out, 0);
    out += it.name;
    out += it.data;
    // Central directory record.
    put32(central, 0x02014b50);
    put16(central, (it.host << 8) | 30);
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(it.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, it.mode << 16);
    put32(central, offset);
    central += it.name;
  }
  uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(items.size()));
  put16(out, static_cast<uint32_t>(items.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

}  // namespace testsupport
