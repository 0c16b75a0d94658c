// ZipIndex: the central directory of a zip archive, read from its bytes: the
// name, uncompressed size, CRC-32 and kind of every entry. The loader checks
// an archive's names before it is unpacked and the unpacked files against it
// afterwards, so what lands in the installation directory is exactly what
// was signed. Plain zip only (no ZIP64, one disk). Free functions; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

struct ZipEntry {
  std::string name;  // as stored, '/' separated; a directory ends in '/'
  uint32_t crc32 = 0;
  uint32_t size = 0;  // uncompressed
  bool is_dir = false;
  bool is_symlink = false;  // a symbolic link entry (by its Unix file type, whatever host made it)
};

// Largest number of entries an update archive may hold.
constexpr size_t kMaxZipEntries = 10000;

// 0 with the entries in archive order; 13 with a reason when the bytes are
// not a readable plain zip archive.
int read_zip_index(const void* data, size_t n, std::vector<ZipEntry>* entries, std::string* reason);

// True when the name stays below the directory it is unpacked into: not
// empty, not absolute, no "." or ".." component, no backslash, no NUL or
// other control byte (a line end could forge a line of the install journal).
bool zip_name_is_safe(const std::string& name);

}  // namespace vantorel
