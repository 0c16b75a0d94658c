// Index objects come from the data nodes, so their texts are whatever a node
// (or someone between) sends. Arbitrary bytes go to both readers, as they
// come and behind a magic line the first byte picks: nothing may read
// outside the text, a refused file index leaves its entry as it was, and a
// file index that was taken writes out a text that reads back to the same
// entry and writes out unchanged (the writer is exact to the byte).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/backup/chunk.h"
#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "lib/common/logger.h"
#include "lib/common/textbuffer.h"

namespace {

using vantorel::Chunk;
using vantorel::DirNode;
using vantorel::FileNode;

// Values no text is likely to carry, so a change of any field shows.
constexpr uint64_t kMark = 0x5A5A5A5A5A5A5A5Aull;
const char kMarkName[] = "__untouched__";

void mark(FileNode& f) {
  f.set_size(kMark);
  f.mode = 0x5A5A;
  f.backuptime = kMark;
  f.atime = kMark;
  f.mtime = kMark;
  f.ctime = kMark;
}

bool untouched(FileNode& f) {
  return f.name == kMarkName && f.get_size() == kMark && f.mode == 0x5A5A && f.backuptime == kMark &&
         f.atime == kMark && f.mtime == kMark && f.ctime == kMark && f.chunks.empty();
}

std::string written(FileNode& f) {
  TextBuffer buf;
  f.serialize(buf);
  std::string text(buf.data != nullptr ? buf.data : "", buf.length);
  text_buffer_free(buf);
  return text;
}

bool same_chunk(const Chunk& a, const Chunk& b) {
  return std::memcmp(a.id, b.id, vantorel::kChunkIdSize) == 0 && a.offset == b.offset && a.data_len == b.data_len &&
         a.origin_size == b.origin_size && a.flags == b.flags && a.storage_id == b.storage_id &&
         a.storage_offset == b.storage_offset && a.r5blocks == b.r5blocks;
}

bool same_entry(FileNode& a, FileNode& b) {
  if (a.name != b.name || a.get_size() != b.get_size() || a.mode != b.mode || a.backuptime != b.backuptime ||
      a.atime != b.atime || a.mtime != b.mtime || a.ctime != b.ctime || a.chunks.size() != b.chunks.size()) {
    return false;
  }
  for (size_t i = 0; i < a.chunks.size(); ++i) {
    if (!same_chunk(*a.chunks[i], *b.chunks[i]) || b.chunks[i]->owner != &b) return false;
  }
  return true;
}

void file_index(const std::string& text) {
  FileNode file("", kMarkName, std::string());
  mark(file);
  if (file.parse_from_string(text) != 0) {
    if (!untouched(file)) std::abort();
    return;
  }
  const std::string out = written(file);
  FileNode back("", kMarkName, std::string());
  if (back.parse_from_string(out) != 0 || !same_entry(file, back) || written(back) != out) std::abort();
}

void dir_index(const std::string& text) {
  DirNode dir("");
  // The children read before a refusal stay with the directory, which owns them.
  dir.parse_from_string(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger.level = LOG_LEVEL_NONE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  file_index(text);
  dir_index(text);
  // Most texts end at the magic line: the first byte also picks a magic line
  // for the rest, so that the header and body readers get their share.
  static const char* const kMagic[] = {"ZRV 1.0 FILE\r\n", "ZRV 1.1 FILE\r\n", "ZRV 1.2 FILE\r\n",
                                       "ZRV 1.3 FILE\r\n", "ZRV 1.1 DIR\r\n"};
  if (size > 0) {
    const std::string framed = kMagic[data[0] % (sizeof kMagic / sizeof kMagic[0])] + text.substr(1);
    file_index(framed);
    dir_index(framed);
  }
  return 0;
}
