#include "loader/zipindex.h"

#include <cstring>

#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kMaxComment = 65535;

uint16_t u16_at(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32_at(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int fail(std::string* reason, const char* why) {
  *reason = why;
  return plat::err::kInvalidData;
}

// The end record: the last signature whose comment length reaches exactly
// to the end of the archive.
const unsigned char* find_end_record(const unsigned char* b, size_t n) {
  if (n < kEndSize) return nullptr;
  size_t lowest = n - kEndSize > kMaxComment ? n - kEndSize - kMaxComment : 0;
  for (size_t at = n - kEndSize + 1; at-- > lowest;) {
    if (u32_at(b + at) == kEndSignature && at + kEndSize + u16_at(b + at + 20) == n) return b + at;
  }
  return nullptr;
}

}  // namespace

int read_zip_index(const void* data, size_t n, std::vector<ZipEntry>* entries, std::string* reason) {
  entries->clear();
  const unsigned char* b = static_cast<const unsigned char*>(data);
  const unsigned char* end = find_end_record(b, n);
  if (end == nullptr) return fail(reason, "no end of central directory");
  uint16_t disk = u16_at(end + 4);
  uint16_t dir_disk = u16_at(end + 6);
  uint16_t here = u16_at(end + 8);
  uint16_t count = u16_at(end + 10);
  uint32_t dir_size = u32_at(end + 12);
  uint32_t dir_offset = u32_at(end + 16);
  if (disk != 0 || dir_disk != 0 || here != count) return fail(reason, "archive spans several disks");
  if (count == 0xFFFF || dir_offset == 0xFFFFFFFF || dir_size == 0xFFFFFFFF) return fail(reason, "ZIP64 archive");
  if (count > kMaxZipEntries) return fail(reason, "too many entries");
  size_t end_at = static_cast<size_t>(end - b);
  if (dir_offset > end_at || dir_size > end_at - dir_offset) return fail(reason, "central directory out of range");
  size_t at = dir_offset;
  const size_t dir_end = static_cast<size_t>(dir_offset) + dir_size;
  for (uint16_t i = 0; i < count; ++i) {
    if (dir_end - at < kCentralSize || u32_at(b + at) != kCentralSignature) return fail(reason, "damaged entry");
    const unsigned char* h = b + at;
    uint32_t crc = u32_at(h + 16);
    uint32_t csize = u32_at(h + 20);
    uint32_t usize = u32_at(h + 24);
    size_t name_len = u16_at(h + 28);
    size_t extra_len = u16_at(h + 30);
    size_t comment_len = u16_at(h + 32);
    uint32_t attrs = u32_at(h + 38);
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || u32_at(h + 42) == 0xFFFFFFFF) return fail(reason, "ZIP64 entry");
    size_t record = kCentralSize + name_len + extra_len + comment_len;
    if (dir_end - at < record) return fail(reason, "damaged entry");
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_len);
    e.crc32 = crc;
    e.size = usize;
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    // The Unix file type in the high half of the external attributes, as
    // the unpacking tool reads it whichever system made the entry (it takes
    // those bits from archives made on FAT or NTFS too).
    e.is_symlink = ((attrs >> 16) & 0170000) == 0120000;
    entries->push_back(std::move(e));
    at += record;
  }
  return 0;
}

bool zip_name_is_safe(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  for (char c : name) {
    // NUL, line ends and other control bytes: never part of a file name here.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    bool last = slash == name.size();
    // An empty last part is a directory's trailing '/'.
    if (part == "." || part == ".." || (part.empty() && !last)) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace vantorel
