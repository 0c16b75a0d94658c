#include "client/backup/fileindex.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "client/backup/blockstore.h"
#include "client/backup/chunk.h"
#include "client/backup/filenode.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"

namespace vantorel {
namespace {

constexpr uint64_t kNoPlace = UINT64_MAX;
// The smallest piece a file is ever cut into: no file of n bytes has more
// than n / kSmallestChunk + 1 chunks.
constexpr uint64_t kSmallestChunk = 0x10000;

// ---------------------------------------------------------------- writer

void append_line(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += value;
  out += "\r\n";
}

std::string hex_text(const void* data, size_t n) {
  std::string hex(2 * n + 1, '\0');
  bin_to_hex(data, n, &hex[0]);
  hex.resize(2 * n);
  return hex;
}

void append_chunk_line(std::string& body, const Chunk& c) {
  body += hex_text(c.id, kChunkIdSize);
  for (uint64_t v : {c.offset, uint64_t{c.data_len}, uint64_t{c.origin_size}, uint64_t{c.flags}, c.storage_id,
                     c.storage_offset}) {
    body += ' ';
    body += uint64_to_string(v);
  }
  body += " R5B:";
  body += hex_text(c.r5blocks.data(), c.r5blocks.size());
  body += "\r\n";
}

std::string build_header(FileNode& file, size_t body_length) {
  std::string head = "ZRV 1.3 FILE\r\n";
  append_line(head, "NAME=", url_encode(file.name));
  append_line(head, "FILESIZE=", uint64_to_string(file.get_size()));
  append_line(head, "MODE=", uint64_to_string(file.mode));
  append_line(head, "BACKUPTIME=", int64_to_string(static_cast<int64_t>(file.backuptime)));
  append_line(head, "ATIME=", uint64_to_string(file.atime));
  append_line(head, "MTIME=", uint64_to_string(file.mtime));
  append_line(head, "CTIME=", uint64_to_string(file.ctime));
  append_line(head, "HASH=", uint64_to_string(file.filehash));
  append_line(head, "BODYLEN=", uint64_to_string(body_length));
  head += "\r\n";
  return head;
}

// ---------------------------------------------------------------- reader
//
// The text is read line by line; every field is read inside its line and
// must fill its place exactly. Nothing is taken from the text to move
// through it: BODYLEN is only compared with the body that is there.

// A cursor over one line [pos, end) of the text.
struct Cursor {
  const std::string& text;
  size_t pos;
  size_t end;

  bool at_end() const { return pos == end; }
  bool take(char c) {
    if (pos >= end || text[pos] != c) return false;
    ++pos;
    return true;
  }
  bool take(const char* word) {
    size_t n = std::strlen(word);
    if (end - pos < n || text.compare(pos, n, word) != 0) return false;
    pos += n;
    return true;
  }
  // One or more decimal digits that fit 64 bits.
  bool number(uint64_t* out) {
    size_t i = pos;
    uint64_t v = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
      uint64_t d = static_cast<uint64_t>(text[i] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++i;
    }
    if (i == pos) return false;
    pos = i;
    *out = v;
    return true;
  }
  bool number_at_most(uint64_t limit, uint64_t* out) { return number(out) && *out <= limit; }
  // A signed 64-bit number (as the writer prints the backup time), kept as
  // its two's complement; an unsigned value above 2^63 is taken as it is.
  bool signed_number(uint64_t* out) {
    bool neg = take('-');
    uint64_t v = 0;
    if (!number(&v) || (neg && v > (uint64_t{1} << 63))) return false;
    *out = neg ? 0 - v : v;
    return true;
  }
  // The flag word: unsigned 32 bits, or signed as earlier writers printed it.
  bool flags(uint64_t* out) {
    bool neg = take('-');
    uint64_t v = 0;
    if (!number_at_most(neg ? uint64_t{1} << 31 : UINT32_MAX, &v)) return false;
    *out = static_cast<uint32_t>(neg ? 0 - v : v);
    return true;
  }
  // n hexadecimal digits (either case) as n / 2 bytes.
  bool hex(size_t n, void* out) {
    if (end - pos < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (kDigitValue[static_cast<uint8_t>(text[pos + i])] >= 16) return false;
    }
    hex_to_bin(text.data() + pos, n, out);
    pos += n;
    return true;
  }
};

struct Header {
  int minor = -1;  // 0 to 3
  bool has_name = false, has_size = false, has_mode = false, has_backuptime = false;
  bool has_atime = false, has_mtime = false, has_ctime = false, has_bodylen = false;
  std::string name;
  uint64_t size = 0, mode = 0, backuptime = 0, atime = 0, mtime = 0, ctime = 0, bodylen = 0;
};

// The end of the line at pos (the position of its CR LF), or npos when the
// text ends without one: every line of the object ends with CR LF.
size_t line_end(const std::string& text, size_t pos) { return text.find("\r\n", pos); }

bool read_magic(Cursor c, Header* h) {
  if (!c.take("ZRV ")) {
    LOG_WARN("ZRV HEADER NOT FOUND\xA3\xA1\xA3\xA1\xA3\xA1");
    return false;
  }
  if (!c.take("1.") || c.at_end() || c.text[c.pos] < '0' || c.text[c.pos] > '3') return false;
  h->minor = c.text[c.pos] - '0';
  ++c.pos;
  return c.take(" FILE") && c.at_end();
}

// A numeric header value filling the rest of the line.
bool value(Cursor& c, uint64_t limit, uint64_t* out, bool* seen) {
  *seen = true;
  return c.number_at_most(limit, out) && c.at_end();
}

bool read_header_line(Cursor c, Header* h) {
  if (c.take("NAME=")) {
    h->has_name = true;
    h->name = url_decode(std::string(c.text, c.pos, c.end - c.pos));
    return true;
  }
  if (c.take("FILESIZE=")) return value(c, UINT64_MAX, &h->size, &h->has_size);
  if (c.take("MODE=")) return value(c, 0xFFFF, &h->mode, &h->has_mode);
  if (c.take("BACKUPTIME=")) {
    h->has_backuptime = true;
    return c.signed_number(&h->backuptime) && c.at_end();
  }
  if (c.take("ATIME=")) return value(c, UINT64_MAX, &h->atime, &h->has_atime);
  if (c.take("MTIME=")) return value(c, UINT64_MAX, &h->mtime, &h->has_mtime);
  if (c.take("CTIME=")) return value(c, UINT64_MAX, &h->ctime, &h->has_ctime);
  if (c.take("BODYLEN=")) return value(c, UINT64_MAX, &h->bodylen, &h->has_bodylen);
  bool unused = false;
  uint64_t hash = 0;
  // The entry keeps its own path hash; the stored one only has to be a number.
  if (c.take("HASH=")) return value(c, UINT64_MAX, &hash, &unused);
  return true;  // a line of a key this reader does not know
}

// One body line into chunk; the fields the version has, nothing more.
bool read_chunk_line(Cursor c, int minor, Chunk* chunk) {
  uint64_t v[6] = {};
  if (!c.hex(2 * kChunkIdSize, chunk->id) || !c.take(' ') || !c.number(&chunk->offset)) return false;
  if (minor == 3 && !(c.take(' ') && c.number_at_most(kBlockMaxDataLen, &v[0]))) return false;
  if (!c.take(' ') || !c.number_at_most(kChunkMaxOriginSize, &v[1])) return false;
  if (!c.take(' ') || !c.flags(&v[2])) return false;
  v[3] = v[4] = kNoPlace;
  if (minor >= 2 && !(c.take(' ') && c.number(&v[3]) && c.take(' ') && c.number(&v[4]))) return false;
  if (minor == 3) {
    if (!c.take(" R5B:")) return false;
    size_t n = c.end - c.pos;
    if (n % 2 != 0 || n / 2 > kFileIndexMaxPlacement) return false;
    chunk->r5blocks.assign(n / 2, '\0');
    if (n != 0 && !c.hex(n, &chunk->r5blocks[0])) return false;
  }
  if (!c.at_end()) return false;
  chunk->data_len = static_cast<uint32_t>(v[0]);
  chunk->origin_size = static_cast<uint32_t>(v[1]);
  chunk->flags = static_cast<uint32_t>(v[2]);
  chunk->storage_id = v[3];
  chunk->storage_offset = v[4];
  return true;
}

struct ChunkDeleter {
  void operator()(Chunk* c) const { c->free(); }
};
using ChunkPtr = std::unique_ptr<Chunk, ChunkDeleter>;

int read_index(FileNode& file, const std::string& text) {
  Header h;
  size_t pos = 0;
  size_t end = line_end(text, pos);
  if (end == std::string::npos || !read_magic(Cursor{text, pos, end}, &h)) return plat::err::kInvalidData;
  // Header lines up to the empty line that starts the body.
  for (;;) {
    pos = end + 2;
    end = line_end(text, pos);
    if (end == std::string::npos) return plat::err::kInvalidData;
    if (end == pos) break;
    if (!read_header_line(Cursor{text, pos, end}, &h)) return plat::err::kInvalidData;
  }
  pos = end + 2;
  if (h.has_bodylen && h.bodylen != text.size() - pos) return plat::err::kInvalidData;

  const uint64_t size = h.has_size ? h.size : file.get_size();
  const uint64_t max_chunks = size / kSmallestChunk + 1;
  std::vector<ChunkPtr> read;
  while (pos < text.size()) {
    end = line_end(text, pos);
    if (end == std::string::npos || read.size() >= max_chunks) return plat::err::kInvalidData;
    ChunkPtr chunk(new (std::nothrow) Chunk());
    if (!chunk) return plat::err::kCrtNoMemory;
    if (!read_chunk_line(Cursor{text, pos, end}, h.minor, chunk.get())) return plat::err::kInvalidData;
    read.push_back(std::move(chunk));
    pos = end + 2;
  }

  // Everything was read: only now does the entry change.
  file.chunks.reserve(file.chunks.size() + read.size());
  if (h.has_name) file.name.swap(h.name);
  if (h.has_size && h.size != file.get_size()) file.set_size(h.size);
  if (h.has_mode) file.mode = static_cast<uint16_t>(h.mode);
  if (h.has_backuptime) file.backuptime = h.backuptime;
  if (h.has_atime) file.atime = h.atime;
  if (h.has_mtime) file.mtime = h.mtime;
  if (h.has_ctime) file.ctime = h.ctime;
  for (ChunkPtr& chunk : read) {
    chunk->owner = &file;
    file.chunks.push_back(chunk.release());
  }
  return 0;
}

}  // namespace

TextBuffer& file_index_write(FileNode& file, TextBuffer& out) {
  try {
    std::string body;
    for (const Chunk* chunk : file.chunks) append_chunk_line(body, *chunk);
    text_buffer_append(out, build_header(file, body.size()).c_str());
    return text_buffer_append(out, body.c_str());
  } catch (const std::bad_alloc&) {
    // As for the text buffer itself: the callers cannot go on without the text.
    LOG_FATAL("out of memory writing the file index of %llu", static_cast<unsigned long long>(file.filehash));
    abort();
  }
}

int file_index_read(FileNode& file, const std::string& text) {
  try {
    return read_index(file, text);
  } catch (const std::exception&) {
    // Allocation failures (bad_alloc, or a length the library refuses).
    return plat::err::kCrtNoMemory;
  }
}

}  // namespace vantorel
