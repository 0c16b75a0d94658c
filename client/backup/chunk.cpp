#include "client/backup/chunk.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The limited-output entry is the one the stored LZ4 chunks were written
// with; it is deprecated only in name.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>

#include "client/backup/chunkkeys.h"
#include "lib/common/ciphertable.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/md5.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_memory.h"

namespace vantorel {

namespace {

constexpr uint32_t kDecompressSlack = 1024;

uint8_t* alloc_buffer(uint64_t size) {
  // malloc(0) may give null; a zero-length buffer is still a buffer.
  return static_cast<uint8_t*>(std::malloc(size ? size : 1));
}

// Without data there is nothing to read; the id is then that of no bytes.
int32_t id_length(const Chunk& chunk) { return chunk.data ? static_cast<int32_t>(chunk.data_len) : 0; }

void put_weak_checksum(const uint8_t* data, int32_t length, uint8_t* id) {
  const uint32_t weak = weak_checksum(data, length);
  for (int i = 0; i < 4; ++i) id[16 + i] = static_cast<uint8_t>(weak >> (8 * i));
}

// Zeros to compare data with and to take the id of zeros from; never written.
// The bytes are a zero-filled static area: pages only read share the
// system's zero page and take no memory.
uint8_t g_zeros[kChunkMaxOriginSize];

void digest(const uint8_t* data, int32_t length, uint8_t* id) {
  if (Chunk::on_digest != nullptr) Chunk::on_digest(static_cast<uint32_t>(length));
  md5(data, length, id);
  put_weak_checksum(data, length, id);
}

bool all_zeros(const uint8_t* data, int32_t length) {
  constexpr int32_t kStep = 0x10000;  // compared a slice at a time, which stays in the cache
  for (int32_t at = 0; at < length; at += kStep) {
    if (std::memcmp(data + at, g_zeros, static_cast<size_t>(std::min(kStep, length - at))) != 0) return false;
  }
  return true;
}

// The id of length zeros. The holes of sparse files (and files of zeros)
// give such chunks by the thousand, so the id of each chunk size is computed
// once; another length (a file's last chunk) is computed each time, so that
// what is kept does not grow with what files hold.
void zeros_id(int32_t length, uint8_t* id) {
  constexpr int kSizes = 7;  // 64 KiB .. 4 MiB, the chunk sizes
  static std::once_flag once[kSizes];
  static uint8_t ids[kSizes][kChunkIdSize];
  int slot = 0;
  while (slot < kSizes && (int32_t{0x10000} << slot) != length) ++slot;
  if (slot == kSizes) {
    digest(g_zeros, length, id);
    return;
  }
  std::call_once(once[slot], [slot, length] { digest(g_zeros, length, ids[slot]); });
  std::memcpy(id, ids[slot], kChunkIdSize);
}

// The id of data, from the kept ids when it is all zeros (a look costs a
// small part of the digest, and data that is not ends it at its first byte
// that is not zero).
void data_id(const uint8_t* data, int32_t length, uint8_t* id) {
  if (length > 0 && all_zeros(data, length))
    zeros_id(length, id);
  else
    digest(data, length, id);
}

}  // namespace

void (*Chunk::on_digest)(uint32_t length) = nullptr;

Chunk::Chunk()
    : owner(nullptr),
      state(0),
      offset(0),
      origin_size(0),
      id{},
      data_len(0),
      data(nullptr),
      changed_bytes(0),
      transferred_bytes(0),
      flags(0),
      storage_id(UINT64_MAX),
      storage_offset(UINT64_MAX),
      zeros(false),
      asked_sec(0) {}

Chunk::~Chunk() { release_data(); }

uint32_t Chunk::attach_data(uint8_t* buffer, uint32_t size) {
  LOG_TRACE("%p, size=%u", static_cast<void*>(buffer), size);
  data = buffer;
  data_len = size;
  return size;
}

void Chunk::release_data() {
  zeros = false;
  if (!data) return;
  LOG_TRACE("chunk(%s), data=%p, size=%u", hex_id().c_str(), static_cast<void*>(data), data_len);
  std::free(data);
  data = nullptr;
}

void Chunk::attach_zeros(uint32_t size) {
  data = nullptr;
  data_len = size;
  zeros = true;
}

int Chunk::hold_zeros() {
  if (!zeros || data != nullptr) return 0;
  auto* buffer = static_cast<uint8_t*>(std::calloc(data_len ? data_len : 1, 1));
  if (buffer == nullptr) return plat::err::kCrtNoMemory;
  attach_data(buffer, data_len);
  zeros = false;
  return 0;
}

void Chunk::free() {
  release_data();
  delete this;
}

std::string Chunk::compute_id() {
  if (zeros && data == nullptr)
    zeros_id(static_cast<int32_t>(data_len), id);
  else
    data_id(data, id_length(*this), id);
  return hex_id();
}

bool Chunk::data_matches_id() const {
  uint8_t again[kChunkIdSize];
  data_id(data, id_length(*this), again);
  return std::memcmp(again, id, kChunkIdSize) == 0;
}

void Chunk::compute_ids(Chunk* first, Chunk* second) {
  const int32_t n0 = id_length(*first);
  const int32_t n1 = id_length(*second);
  if (first->zeros || second->zeros || n0 == 0 || n1 == 0 || all_zeros(first->data, n0) ||
      all_zeros(second->data, n1)) {
    first->compute_id();
    second->compute_id();
    return;
  }
  if (on_digest != nullptr) {
    on_digest(static_cast<uint32_t>(n0));
    on_digest(static_cast<uint32_t>(n1));
  }
  md5_pair(first->data, n0, first->id, second->data, n1, second->id);
  put_weak_checksum(first->data, n0, first->id);
  put_weak_checksum(second->data, n1, second->id);
}

std::string Chunk::hex_id() const {
  char text[kChunkIdTextSize + 1];
  bin_to_hex(id, kChunkIdSize, text);
  return std::string(text, kChunkIdTextSize);
}

int Chunk::compress_data(uint8_t method, uint8_t* ratio) {
  // An empty chunk has no ratio to compute and nothing to gain.
  if (!data || data_len == 0) {
    if (ratio) *ratio = 100;
    return 0;
  }
  uint8_t* out = alloc_buffer(data_len);
  if (!out) return plat::err::kCrtNoMemory;

  uint32_t out_len = data_len;
  bool done = false;
  if (method == kChunkCompressZlib) {
    uLongf len = data_len;
    done = compress(out, &len, data, data_len) == Z_OK;
    if (done) out_len = static_cast<uint32_t>(len);
  } else if (method == kChunkCompressLz4) {
    uint32_t len = data_len;
    done = _lz4_compress(data, data_len, out, &len) == 0;
    if (done) out_len = len;
  }
  if (ratio) *ratio = static_cast<uint8_t>(out_len * 100u / data_len);

  if (!done || out_len >= data_len) {
    std::free(out);
    return 0;
  }
  release_data();
  attach_data(out, out_len);
  if (method == kChunkCompressZlib)
    flags |= kChunkFlagCompressed;
  else
    flags = (flags & ~0x60u) | 0x11u;
  return 0;
}

int Chunk::decompress_data() {
  const bool compressed = (flags & kChunkFlagCompressed) != 0;
  if (data_len == origin_size) {
    if (compressed) LOG_WARN("%s skip decompress", hex_id().c_str());
    return 0;
  }
  if (!compressed) LOG_WARN("incorrect chunk(%s) flag=%d", hex_id().c_str(), static_cast<int>(flags));
  // origin_size comes from a stored row or index text: check it before it
  // sizes an allocation.
  if (!data || origin_size > kChunkMaxOriginSize) return plat::err::kCrtBadArgument;

  const uint32_t capacity = origin_size + kDecompressSlack;
  uint8_t* out = alloc_buffer(capacity);
  if (!out) return plat::err::kCrtNoMemory;

  int rc;
  uint32_t produced = 0;
  switch ((flags >> 4) & 7) {
    case kChunkCompressZlib: {
      uLongf len = capacity;
      rc = uncompress(out, &len, data, data_len);
      produced = static_cast<uint32_t>(len);
      break;
    }
    case kChunkCompressLz4:
      produced = capacity;
      rc = _lz4_decompress(data, data_len, out, &produced);
      break;
    default:
      rc = static_cast<int>(capacity);
      break;
  }
  if (rc != 0) {
    std::free(out);
    return rc;
  }
  release_data();
  attach_data(out, produced);
  return 0;
}

int Chunk::encrypt_data(const ChunkKeys& keys) {
  const uint64_t capacity = uint64_t{data_len} + 16;
  if (capacity > UINT32_MAX) return plat::err::kCrtBadArgument;
  uint8_t* out = alloc_buffer(capacity);
  if (!out) return plat::err::kCrtNoMemory;

  uint8_t key[16];
  keys.data_key(key);
  uint32_t out_len = static_cast<uint32_t>(capacity);
  const int rc = cipher_table.encrypt(data, data_len, out, &out_len, key, 128);
  std::memset(key, 0, sizeof(key));
  if (rc != 0) {
    std::free(out);
    return rc;
  }
  flags |= kChunkFlagEncrypted;
  release_data();
  attach_data(out, out_len);
  return 0;
}

int Chunk::decrypt_data(const ChunkKeys& keys) {
  uint8_t key[16];
  if (keys.key_flags() & kKeyFlagOtherDevice)
    keys.data_key2(key);
  else
    keys.data_key(key);
  const int rc = cipher_table.decrypt(data, data_len, data, &data_len, key, 128);
  std::memset(key, 0, sizeof(key));
  return rc;
}

void chunk_buffers_setup() {
  // The largest buffer a step asks for: a 4 MiB chunk decompressed with its
  // slack, or enciphered with its padding block.
  plat::keep_freed_memory(kChunkMaxOriginSize + kDecompressSlack + 16);
}

int _lz4_compress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len) {
  if (src_len > LZ4_MAX_INPUT_SIZE) return plat::err::kCrtBadArgument;
  const int capacity = *dst_len > INT_MAX ? INT_MAX : static_cast<int>(*dst_len);
  const int n = LZ4_compress_limitedOutput(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                           static_cast<int>(src_len), capacity);
  if (n <= 0) {
    // Data that does not shrink (already compressed or enciphered) is
    // common: the caller stores it as it is.
    LOG_TRACE("out buffer not enough");
    return plat::err::kCrtNoSpace;
  }
  *dst_len = static_cast<uint32_t>(n);
  return 0;
}

int _lz4_decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len) {
  if (src_len > INT_MAX) return plat::err::kCrtBadArgument;
  const int capacity = *dst_len > INT_MAX ? INT_MAX : static_cast<int>(*dst_len);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                    static_cast<int>(src_len), capacity);
  if (n == 0) {
    LOG_ERROR("out buffer not enough");
    return plat::err::kCrtNoSpace;
  }
  if (n < 0) return n;
  *dst_len = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace vantorel
