// One block file of the local block store: a 25-byte header ("ZRV-BLOCK",
// version, block size, two reserved words) followed by fixed-size slots, each
// a 32-byte record header (chunk id, flags, original size, data length) and
// the chunk's stored data. All integers are little-endian.
//
// The block store owns one BlockFile per open file and decides which slot a
// chunk goes to; this class only opens, creates, loads, reads and writes the
// file. It does no locking: only the thread that owns the block store that
// made it may call it. The file is opened on the first read, write or
// is_full and closed when the object goes away.
//
// Two writers never append to one file: a writable BlockFile holds an
// exclusive lock on its file while it is open, and a second writer's open
// fails with 32 (sharing violation), in this process or another. A
// read-only BlockFile (the local data validator's check) takes no lock, is
// never refused for a writer's lock, never creates a file and never writes.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "lib/common/fsutil.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

constexpr uint32_t BLOCK_HEADER_SIZE = 25;
constexpr uint32_t BLOCK_RECORD_HEADER_SIZE = 32;
// No record may end past byte 2^31 of a file: BLOCK_FILE_LIMIT + 25 = 2^31.
constexpr uint64_t BLOCK_FILE_LIMIT = 0x7FFFFFE7;
constexpr uint32_t BLOCK_FILE_VERSION = 2;
constexpr uint32_t BLOCK_ID_SIZE = 20;
// Set in a record's stored flags once its slot is freed; cleared by the next
// record written there. No chunk flag uses the bit, and a record written
// before it existed has it clear.
constexpr uint32_t BLOCK_RECORD_FREED = 0x80000000u;

enum class BlockFileAccess { kReadWrite, kReadOnly };

class BlockFile {
 public:
  // Opens nothing; blocksize is the block size of the file's size class.
  BlockFile(const std::string& path, uint32_t blocksize, BlockFileAccess access = BlockFileAccess::kReadWrite);
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // 0 once the file is open with its header loaded (or written, for a new,
  // empty or half-begun file); kInvalidBlock for a file without the whole
  // header;
  // kSharingViolation when another
  // writer holds the file; else a Windows error code. A file that failed
  // stays closed, so every later use fails the same way.
  int32_t open();
  // Steps of open. A header that cannot be written fails with the system's
  // code (112 on a full disk) and leaves the file empty, to be begun again
  // by its next open.
  int32_t load();
  int32_t create();
  int32_t save_header();
  int32_t save_dynamic_header();

  // True when the file cannot be opened or one more record would not fit.
  bool is_full();

  // Reads slot index: the 20-byte id into id, the stored flags into *flags
  // and the data into buf, whose size is *len (set to the data length).
  // Returns {code, original size}: 0, kCrtOverflow when the data is longer
  // than *len, kHandleEof when the record is cut short or longer than a block, or a Windows
  // error code. A buffer smaller than a block is left as it was on kCrtOverflow; a
  // buffer of a whole block takes the slot in the same read as the head, so
  // on any failure its bytes are undefined.
  std::pair<int32_t, uint32_t> read(int32_t index, uint8_t* id, uint32_t* flags, void* buf, int32_t* len);
  // Reads only the 20-byte id of slot index into id, and its stored flags
  // into *flags when given: 0, kFileNotFound for a file that does not exist
  // (none is created), or a Windows error code. A slot past the end of the
  // file reads as an id of zeros.
  int32_t read_id(int32_t index, uint8_t* id, uint32_t* flags = nullptr);
  // Replaces the stored flags of slot index: 0 or a Windows error code.
  int32_t write_flags(int32_t index, uint32_t flags);
  // Writes a record (its header and data in one call) at index, or appends
  // it at the tail when index is -1. Returns {code, slot written}: 0, -1
  // when appending to a full file, kCrtBadArgument when the data is longer
  // than a block, kAccessDenied for a read-only file, or a Windows error code.
  std::pair<int32_t, int32_t> write(const uint8_t* id, uint32_t flags, const void* data, uint32_t len,
                                    uint32_t origin_size, int32_t index);

  // Flushes what was written since the last sync to the disk (fdatasync):
  // 0 at once when nothing was written, else 0 or a Windows error code.
  int32_t sync();
  // Written to since the last successful sync.
  bool is_dirty() const { return m_dirty; }
  // Created by this object and not yet synced: its directory entry still
  // has to reach the disk.
  bool is_new() const { return m_new; }
  void clear_new() { m_new = false; }

  const std::string& path() const { return m_path; }
  int32_t last_error() const { return m_lasterror; }
  int32_t version() const { return m_version; }
  uint32_t blocksize() const { return m_blocksize; }
  int32_t tail_index() const { return m_tailindex; }
  int64_t last_access() const { return m_lastaccess; }
  bool is_open() const { return m_handle != kInvalidFileHandle; }

 private:
  uint64_t slot_size() const { return static_cast<uint64_t>(m_blocksize) + BLOCK_RECORD_HEADER_SIZE; }
  uint64_t slot_offset(int32_t index) const;
  void close_handle();
  // Locks a file opened for writing; on failure the handle is closed.
  int32_t lock();
  // Closes the handle and records err as the open's failure.
  int32_t fail_open(int32_t err);
  // Writes the header into a file that is still empty or holds only the
  // start of a header, else loads it.
  int32_t begin_or_load();
  // The file (size bytes, fewer than a header) holds the start of the
  // header this class writes.
  bool is_begun_header(uint64_t size) const;
  // Logs the failed header write of field and records err (112 when the
  // system gave none): err.
  int32_t header_error(const char* field, int32_t err);
  // Starts the disk writes of the appended records that end before end.
  void start_writeback(uint64_t end);

  int32_t m_lasterror = 0;
  std::string m_path;
  FileHandle m_handle = kInvalidFileHandle;
  int32_t m_version = 0;
  uint32_t m_blocksize;
  int32_t m_freeindex = -1;
  int32_t m_tailindex = -1;
  int64_t m_lastaccess = 0;
  // Appended bytes before this offset are on their way to the disk already.
  uint64_t m_writeback_from = 0;
  BlockFileAccess m_access;
  bool m_dirty = false;
  bool m_new = false;
};

}  // namespace vantorel
