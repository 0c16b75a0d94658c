#include "client/backup/blockfile.h"

#include <cstring>

#include "lib/common/littleendian.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_writeback.h"

namespace vantorel {
namespace {

constexpr char kMagic[] = "ZRV-BLOCK";
constexpr size_t kMagicSize = 9;
constexpr uint64_t kVersionOffset = 9;
constexpr uint64_t kBlockSizeOffset = 13;
constexpr uint64_t kFreeIndexOffset = 17;
constexpr uint64_t kTailIndexOffset = 21;
// Appended records go to the disk in steps of this many bytes while the
// store goes on writing (see start_writeback).
constexpr uint64_t kWritebackStep = 8u << 20;
constexpr uint64_t kPageSize = 4096;

bool write_all_at(FileHandle fd, const void* data, size_t n, uint64_t offset) {
  return file_write_at(fd, data, n, offset) == static_cast<int64_t>(n);
}

bool save_u32_at(FileHandle fd, uint32_t v, uint64_t offset) {
  uint8_t b[4];
  store_le32(b, v);
  return write_all_at(fd, b, sizeof b, offset);
}

}  // namespace

BlockFile::BlockFile(const std::string& path, uint32_t blocksize, BlockFileAccess access)
    : m_path(path), m_blocksize(blocksize), m_access(access) {
  LOG_DEBUG("block file: %s", m_path.c_str());
}

BlockFile::~BlockFile() { close_handle(); }

void BlockFile::close_handle() {
  if (m_handle != kInvalidFileHandle) {
    file_close(m_handle);
    m_handle = kInvalidFileHandle;
  }
}

uint64_t BlockFile::slot_offset(int32_t index) const {
  // A negative index wraps to an offset no file can reach, so the transfer fails.
  return BLOCK_HEADER_SIZE + static_cast<uint64_t>(static_cast<int64_t>(index)) * slot_size();
}

int32_t BlockFile::fail_open(int32_t err) {
  m_lasterror = err;
  close_handle();
  return err;
}

int32_t BlockFile::lock() {
  int32_t rc = file_lock_exclusive(m_handle);
  if (rc == 0) return 0;
  LOG_ERROR("lock %s error=%d", m_path.c_str(), rc);
  return fail_open(rc);
}

int32_t BlockFile::open() {
  if (m_handle != kInvalidFileHandle) return 0;
  if (m_access == BlockFileAccess::kReadOnly) {
    m_handle = open_file_w(m_path, FILE_MODE_READ, false);
  } else {
    if (!path_exists(m_path)) return create();
    m_handle = open_file_w(m_path, FILE_MODE_READ_WRITE, false);
  }
  if (m_handle == kInvalidFileHandle) {
    int32_t err = plat::last_error();
    LOG_ERROR("open %s error=%d", m_path.c_str(), err);
    return fail_open(err);
  }
  if (m_access == BlockFileAccess::kReadOnly) return load();
  int32_t rc = lock();
  return rc != 0 ? rc : begin_or_load();
}

// An empty file is one whose creation ended before its header was written;
// a file shorter than the header that holds only the start of the header this
// class writes was begun and cut off (by a full disk or a crash). Neither can
// hold a record, so both are begun again. A file with anything else in it is
// never emptied, so a file another writer made between the existence check
// and the open is loaded, not cut.
int32_t BlockFile::begin_or_load() {
  uint64_t size = 0;
  if (file_get_size(m_handle, &size) != 0) return load();
  if (size > 0 && !is_begun_header(size)) return load();
  if (size > 0) {
    LOG_INFO("block file: %s, header cut off at %d bytes, begun again", m_path.c_str(), static_cast<int>(size));
  }
  m_version = static_cast<int32_t>(BLOCK_FILE_VERSION);
  m_tailindex = 0;
  m_freeindex = 0;
  m_new = true;
  m_dirty = true;
  int32_t rc = save_header();
  if (rc == 0) return 0;
  // Emptied again, the file is begun anew by its next use, once there is room.
  if (file_truncate(m_handle) != 0) LOG_ERROR("truncate %s error=%d", m_path.c_str(), plat::last_error());
  return fail_open(rc);
}

bool BlockFile::is_begun_header(uint64_t size) const {
  if (size >= BLOCK_HEADER_SIZE) return false;
  uint8_t want[BLOCK_HEADER_SIZE] = {};
  std::memcpy(want, kMagic, kMagicSize);
  store_le32(want + kVersionOffset, BLOCK_FILE_VERSION);
  store_le32(want + kBlockSizeOffset, m_blocksize);
  uint8_t got[BLOCK_HEADER_SIZE] = {};
  return file_read_at(m_handle, got, size, 0) == static_cast<int64_t>(size) && std::memcmp(got, want, size) == 0;
}

int32_t BlockFile::header_error(const char* field, int32_t err) {
  // A failure the system gave no code for is still a failure.
  if (err == 0) err = plat::err::kDiskFull;
  LOG_ERROR("save %s error: %d", field, err);
  m_lasterror = err;
  return err;
}

int32_t BlockFile::load() {
  uint8_t magic[kMagicSize] = {};
  uint8_t fields[8] = {};
  if (file_read_at(m_handle, magic, kMagicSize, 0) != static_cast<int64_t>(kMagicSize) ||
      std::memcmp(magic, kMagic, kMagicSize) != 0) {
    LOG_FATAL("bad block file: %s", m_path.c_str());
    // Closed again so every later use fails the same way: an open handle
    // would let a write land in a file that is not ours.
    close_handle();
    return plat::err::kInvalidBlock;
  }
  int64_t got = file_read_at(m_handle, fields, sizeof fields, kVersionOffset);
  if (got < 0) {
    int32_t err = plat::last_error();
    LOG_ERROR("read %s error=%d", m_path.c_str(), err);
    return fail_open(err);
  }
  if (got != static_cast<int64_t>(sizeof fields)) {
    LOG_FATAL("bad block file: %s", m_path.c_str());
    close_handle();
    return plat::err::kInvalidBlock;
  }
  m_version = static_cast<int32_t>(load_le32(fields));
  LOG_INFO("block file: %s, version=%d", m_path.c_str(), m_version);
  // The stored block size is informative; the size class decides.
  LOG_INFO("block file: %s, blocksize=%d", m_path.c_str(), static_cast<int>(m_blocksize));

  // Without the size there is no tail: guessing one could put the next
  // record over slot 0, so the file stays unusable instead.
  uint64_t size = 0;
  if (file_get_size(m_handle, &size) != 0) {
    int32_t err = plat::last_error();
    LOG_ERROR("size of %s error=%d", m_path.c_str(), err);
    return fail_open(err != 0 ? err : plat::err::kAccessDenied);
  }
  // A slot that was begun counts as a slot.
  uint64_t tail = size <= BLOCK_HEADER_SIZE ? 0 : (size - BLOCK_HEADER_SIZE + slot_size() - 1) / slot_size();
  m_tailindex = tail > INT32_MAX ? INT32_MAX : static_cast<int32_t>(tail);
  return 0;
}

int32_t BlockFile::create() {
  m_handle = open_file_w(m_path, FILE_MODE_OPEN_ALWAYS, false);
  if (m_handle == kInvalidFileHandle) {
    int32_t err = plat::last_error();
    LOG_ERROR("error %d on %s", err, m_path.c_str());
    return fail_open(err);
  }
  int32_t rc = lock();
  return rc != 0 ? rc : begin_or_load();
}

// A header that cannot be written (a full disk, an I/O error) fails the
// open with the system's code; the caller ends its run with it and the
// file is begun again at its next use (begin_or_load).
int32_t BlockFile::save_header() {
  if (!write_all_at(m_handle, kMagic, kMagicSize, 0)) return header_error("ZRV-BLOCK", plat::last_error());
  if (!save_u32_at(m_handle, static_cast<uint32_t>(m_version), kVersionOffset)) {
    return header_error("version", plat::last_error());
  }
  if (!save_u32_at(m_handle, m_blocksize, kBlockSizeOffset)) return header_error("blocksize", plat::last_error());
  return save_dynamic_header();
}

int32_t BlockFile::save_dynamic_header() {
  if (!save_u32_at(m_handle, static_cast<uint32_t>(m_freeindex), kFreeIndexOffset)) {
    return header_error("freeindex", plat::last_error());
  }
  if (!save_u32_at(m_handle, static_cast<uint32_t>(m_tailindex), kTailIndexOffset)) {
    return header_error("m_tailindex", plat::last_error());
  }
  return 0;
}

bool BlockFile::is_full() {
  if (open() != 0) return true;
  uint64_t end = (static_cast<uint64_t>(static_cast<int64_t>(m_tailindex)) + 1) * slot_size();
  return end > BLOCK_FILE_LIMIT;
}

std::pair<int32_t, int32_t> BlockFile::write(const uint8_t* id, uint32_t flags, const void* data, uint32_t len,
                                             uint32_t origin_size, int32_t index) {
  if (m_access == BlockFileAccess::kReadOnly) {
    LOG_ERROR("write %s error=%d: opened read-only", m_path.c_str(), plat::err::kAccessDenied);
    return {plat::err::kAccessDenied, 0};
  }
  int32_t rc = open();
  if (rc != 0) return {rc, 0};
  if (index == -1 && is_full()) {
    LOG_ERROR("block file: %s full!!!", m_path.c_str());
    return {-1, 0};
  }
  // Longer data would run into the next slot and destroy its record.
  if (len > m_blocksize) {
    LOG_ERROR("write %s: data length %u over block size %u", m_path.c_str(), len, m_blocksize);
    return {plat::err::kCrtBadArgument, 0};
  }
  m_lastaccess = now_sec.load(std::memory_order_relaxed);
  int32_t k = index == -1 ? m_tailindex : index;
  uint64_t pos = slot_offset(k);

  uint8_t head[BLOCK_RECORD_HEADER_SIZE];
  std::memcpy(head, id, BLOCK_ID_SIZE);
  store_le32(head + 20, flags);
  store_le32(head + 24, origin_size);
  store_le32(head + 28, len);
  // Header and data in one call: one system call per record, and no record
  // whose header went out without its data.
  m_dirty = true;
  if (file_write2_at(m_handle, head, sizeof head, data, len, pos) != static_cast<int64_t>(sizeof head + len)) {
    int32_t err = plat::last_error();
    LOG_ERROR("write %s error=%d", m_path.c_str(), err);
    m_lasterror = err;
    return {err, 0};
  }
  if (index == -1) {
    ++m_tailindex;
    start_writeback(pos + sizeof head + len);
  }
  return {0, k};
}

// A run writes its records into the page cache and syncs them when it ends;
// left to that sync, the disk writes of all of them would start only then,
// and the run would wait for them. Started in steps while the records are
// appended, they run beside the store's work, and the sync finds only the
// last step left. The page the next record begins in stays out: a page
// being written to the disk can make a write into it wait.
void BlockFile::start_writeback(uint64_t end) {
  const uint64_t page_end = end & ~(kPageSize - 1);
  if (page_end < m_writeback_from + kWritebackStep) return;
  // A refusal only leaves the writes to the sync.
  (void)plat::file_start_writeback(m_handle, m_writeback_from, page_end - m_writeback_from);
  m_writeback_from = page_end;
}

int32_t BlockFile::sync() {
  if (!m_dirty || m_handle == kInvalidFileHandle) return 0;
  if (file_datasync(m_handle) != 0) {
    int32_t err = plat::last_error();
    LOG_ERROR("sync %s error=%d", m_path.c_str(), err);
    return err;
  }
  m_dirty = false;
  return 0;
}

int32_t BlockFile::read_id(int32_t index, uint8_t* id, uint32_t* flags) {
  // A question about a slot never makes the file it names.
  if (m_handle == kInvalidFileHandle && !path_exists(m_path)) return plat::err::kFileNotFound;
  int32_t rc = open();
  if (rc != 0) return rc;
  m_lastaccess = now_sec.load(std::memory_order_relaxed);
  uint8_t head[BLOCK_ID_SIZE + 4] = {};
  if (file_read_at(m_handle, head, sizeof head, slot_offset(index)) < 0) {
    int32_t err = plat::last_error();
    LOG_ERROR("read %s error=%d", m_path.c_str(), err);
    return err;
  }
  std::memcpy(id, head, BLOCK_ID_SIZE);
  if (flags != nullptr) *flags = load_le32(head + BLOCK_ID_SIZE);
  return 0;
}

int32_t BlockFile::write_flags(int32_t index, uint32_t flags) {
  if (m_access == BlockFileAccess::kReadOnly) return plat::err::kAccessDenied;
  int32_t rc = open();
  if (rc != 0) return rc;
  m_lastaccess = now_sec.load(std::memory_order_relaxed);
  m_dirty = true;
  if (!save_u32_at(m_handle, flags, slot_offset(index) + BLOCK_ID_SIZE)) {
    int32_t err = plat::last_error();
    LOG_ERROR("write %s error=%d", m_path.c_str(), err);
    return err;
  }
  return 0;
}

std::pair<int32_t, uint32_t> BlockFile::read(int32_t index, uint8_t* id, uint32_t* flags, void* buf, int32_t* len) {
  int32_t rc = open();
  if (rc != 0) return {rc, 0};
  m_lastaccess = now_sec.load(std::memory_order_relaxed);
  uint64_t pos = slot_offset(index);

  // Bytes past the end of the file read as zero: an id of zeros never
  // matches the id the caller looks for.
  uint8_t head[BLOCK_RECORD_HEADER_SIZE] = {};
  // A buffer that holds a whole block holds every sound record of the slot:
  // the head and the rest of the slot come in with one call. A smaller
  // buffer is filled only once the head says the data fits.
  const bool whole_slot = static_cast<int64_t>(*len) >= static_cast<int64_t>(m_blocksize);
  int64_t got = whole_slot ? file_read2_at(m_handle, head, sizeof head, buf, m_blocksize, pos)
                           : file_read_at(m_handle, head, sizeof head, pos);
  if (got < 0) {
    int32_t err = plat::last_error();
    LOG_ERROR("read %s error=%d", m_path.c_str(), err);
    return {err, 0};
  }
  std::memcpy(id, head, BLOCK_ID_SIZE);
  *flags = load_le32(head + 20) & ~BLOCK_RECORD_FREED;
  uint32_t origin_size = load_le32(head + 24);
  uint32_t datalen = load_le32(head + 28);
  // Compared in 64 bits: a stored length of 2^31 or more must not pass as negative.
  if (static_cast<int64_t>(datalen) > static_cast<int64_t>(*len)) {
    char hex[BLOCK_ID_SIZE * 2 + 1];
    bin_to_hex(id, BLOCK_ID_SIZE, hex);
    LOG_ERROR("overflow!!! record hash=%s, datalen=%u, offered buflen=%u", hex, datalen,
              static_cast<uint32_t>(*len));
    return {plat::err::kCrtOverflow, origin_size};
  }
  if (whole_slot) {
    got = got > static_cast<int64_t>(sizeof head) ? got - static_cast<int64_t>(sizeof head) : 0;
  } else {
    got = file_read_at(m_handle, buf, datalen, pos + BLOCK_RECORD_HEADER_SIZE);
    if (got < 0) {
      int32_t err = plat::last_error();
      LOG_ERROR("read %s error=%d", m_path.c_str(), err);
      return {err, 0};
    }
  }
  // A record cut short (a write torn by a crash), or one longer than its
  // block, must not pass as whole data.
  if (got < static_cast<int64_t>(datalen)) {
    LOG_ERROR("read %s error=%d", m_path.c_str(), plat::err::kHandleEof);
    return {plat::err::kHandleEof, 0};
  }
  *len = static_cast<int32_t>(datalen);
  return {0, origin_size};
}

}  // namespace vantorel
