// Chunk: one slice of a file's data on its way to storage or back. The file
// entry cuts a file into chunks; a chunk processor gives each its id, then
// compresses and enciphers it for a data node or the local block store, and
// a restore runs the same steps backwards on fetched data.
//
// The id, the flags and the sizes are stored formats (block rows, block
// files, file index text, data nodes): they must never change meaning.
//
// A chunk of a file belongs to its file entry; chunks of the synchroniser and
// of the version deleter belong to the thread that made them. Other threads
// borrow a chunk through a thread message and never delete it, but may
// replace or release its data buffer while they hold the request. One thread
// at a time; nothing here locks.
#pragma once
#include <cstdint>
#include <string>

#include "lib/platform/plat_errcodes.h"

namespace vantorel {

class FSEntry;
class ChunkKeys;

// Chunk flags, as the block rows, block files and file index text keep them.
constexpr uint32_t kChunkFlagCompressed = 0x01;
constexpr uint32_t kChunkFlagEncrypted = 0x02;
constexpr uint32_t kChunkFlagLocal = 0x04;    // in the local block store
constexpr uint32_t kChunkFlagCloud = 0x08;    // on a data node
constexpr uint32_t kChunkFlagAlgoMask = 0x70; // compression algorithm, bits 4-6
constexpr uint32_t kChunkFlagStriped = 0x80;  // kept by the striping storage

// Compression methods (the settings' compress_method and the algorithm bits).
constexpr uint8_t kChunkCompressZlib = 0;
constexpr uint8_t kChunkCompressLz4 = 1;

constexpr uint32_t kChunkIdSize = 20;      // MD5 digest + weak checksum (little-endian)
constexpr uint32_t kChunkIdTextSize = 40;  // upper-case hex, no NUL
// No file is cut into chunks larger than this; a stored original size above
// it is damaged data and is refused before anything is allocated.
constexpr uint32_t kChunkMaxOriginSize = 0x400000;

// Results besides 0: kCrtNoMemory, kCrtBadArgument, kCrtNoSpace (an output
// buffer too small), the cipher's kCrtBadArgument and kCrtTooBig, and zlib's
// or LZ4's own codes.

class Chunk {
 public:
  // Leaves the id zeroed: every creator fills it, from the data or a row.
  Chunk();
  ~Chunk();  // releases the data buffer
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // Takes a malloc'd buffer; returns size. An attached buffer is not released
  // here: callers release it first.
  uint32_t attach_data(uint8_t* buffer, uint32_t size);
  // Frees the buffer; data_len keeps its value (it still tells the size the
  // chunk has in storage). A chunk of unheld zeros holds them no longer.
  void release_data();
  // The chunk stands for size zero bytes (a hole of a sparse file) without a
  // buffer: its id is known without reading them, and hold_zeros makes the
  // buffer only where the data itself is needed. An attached buffer is not
  // released here.
  void attach_zeros(uint32_t size);
  // Gives a chunk of unheld zeros its buffer of zeros: 0, or kCrtNoMemory.
  // Nothing to do for any other chunk.
  int hold_zeros();

  // Fills id from the current (plain) data; returns the id text.
  std::string compute_id();
  // Whether the (plain) data gives id again: what was read back is the
  // chunk its id names.
  bool data_matches_id() const;
  std::string hex_id() const;
  // Fills the ids of two chunks at once, as compute_id() would one by one,
  // in about the time of one.
  static void compute_ids(Chunk* first, Chunk* second);
  // Called (when set) with the length of every digest computed over data:
  // data of zeros takes the id once computed for its length instead, which
  // tests count by it. Set while no chunk thread runs.
  static void (*on_digest)(uint32_t length);

  // Replaces the data by its compressed form when that is strictly smaller.
  // ratio (may be null) receives compressed size × 100 / size, or 100 when
  // nothing was compressed. 0 unless the output buffer cannot be had (kCrtNoMemory):
  // data that does not compress is stored as it is.
  int compress_data(uint8_t method, uint8_t* ratio);
  // Decompresses fetched (deciphered) data to origin_size bytes. On failure
  // the fetched data stays and the code is returned.
  int decompress_data();
  // Enciphers with keys' data_key; sets kChunkFlagEncrypted.
  int encrypt_data(const ChunkKeys& keys);
  // Deciphers in place with data_key, or data_key2 for data written by the
  // other device (key_flags bit 1). The flags are left alone.
  int decrypt_data(const ChunkKeys& keys);

  // release_data and delete this chunk.
  void free();

  FSEntry* owner;  // not owning; null for chunks of the synchroniser and the version deleter
  int32_t state;   // 0 new; 1 answered (stored, or written back by a restore)
  uint64_t offset;
  uint32_t origin_size;
  uint8_t id[kChunkIdSize];
  uint32_t data_len;
  uint8_t* data;  // malloc'd, owned by the chunk
  uint32_t changed_bytes;
  uint32_t transferred_bytes;
  uint32_t flags;
  uint64_t storage_id;      // size class << 32 | file number; all ones when not stored locally
  uint64_t storage_offset;  // block index, sign-extended; all ones when not stored locally
  std::string r5blocks;     // striping placement text of the block row
  bool zeros;               // data_len zeros that no buffer holds (attach_zeros)
  // When a chunk processor took the request the chunk serves now (monotonic
  // seconds, 0: none): its storage request's answer deadline counts from
  // there, however long it then waits in the processor's own queues.
  int64_t asked_sec;
};

// Every step allocates its output buffer and frees the input, up to 4 MiB
// a call. Start-up calls this once, before any thread exists, so that freed
// chunk buffers stay with the allocator for the next step instead of going
// back to the system and coming back as fresh, faulting pages.
void chunk_buffers_setup();

// Wrappers of the LZ4 block format. dst_len: capacity of dst on entry, the
// length produced on success. Results: 0; kCrtNoSpace when the output did not
// fit (logged); kCrtBadArgument for lengths beyond what LZ4 takes; a negative LZ4 code.
int _lz4_compress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len);
int _lz4_decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len);

}  // namespace vantorel
