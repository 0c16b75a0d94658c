// The local block store: keeps chunk data in block files of 13 size classes
// ("bs1k" ... "bs4m", block size 2^(10+c) + 16) under one directory. It picks
// the class and the slot for each chunk, reuses freed slots first, opens
// files on demand and closes a file once it has been idle for a minute. The
// file count of each class and the freed slots live in the local block
// database (`localstore::local_store`); tail indexes come from file sizes.
//
// A stored chunk is found again by (class, file number, block index). The
// block-store thread owns the store of the running service; the local data
// validator builds a short-lived one over the same directory. A store and
// its files are used by one thread at a time: nothing here locks. The
// validator's store is read-only: it only reads records, takes no file
// locks and never touches the process-wide block database, which belongs to
// the block-store thread.
//
// How many slots of each class are free is kept in memory once known, so a
// save asks the block database only when a slot of its class was freed.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/backup/blockfile.h"
#include "lib/asyncpp/timerheap.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

class Chunk;

constexpr int32_t kBlockClassCount = 13;
constexpr uint32_t kBlockMaxDataLen = 0x400010;  // block size of the largest class
// An open file unused for longer than this is closed at its next idle check.
constexpr int64_t kBlockIdleSeconds = 60;
constexpr uint64_t kBlockIdleCheckUs = 60000000;
// The operations of a store that has no directory yet return kNotReady, so
// nothing is ever created relative to the working directory.
// A free whose slot holds another chunk's id (a stale or repeated free) is
// refused with this code, and the slot stays with the chunk in it.
constexpr int32_t kBlockSlotNotThisChunk = plat::err::kInvalidData;

// Block size of class c (0-12).
constexpr uint32_t block_class_size(int32_t c) { return (1u << (10 + c)) + 16; }
// "bs1k" ... "bs4m"; null outside 0-12.
const char* block_class_name(int32_t c);
// The smallest class whose block holds len bytes, or -1 when none does.
int32_t block_class_for(uint32_t len);

class BlockStore2 {
 public:
  BlockStore2() = default;
  explicit BlockStore2(const std::string& dir, BlockFileAccess access = BlockFileAccess::kReadWrite);
  // Closes every open block file; the block database stays open.
  ~BlockStore2() = default;
  BlockStore2(const BlockStore2&) = delete;
  BlockStore2& operator=(const BlockStore2&) = delete;

  // Sets the directory, opens the block database and reads the file counts
  // (a read-only store does neither). An empty directory leaves the store
  // not ready. Returns 0.
  int32_t init(const std::string& dir);

  // Stores the chunk's data (data_len bytes, as compressed and enciphered) in
  // a freed slot of its class or at the tail of the class's last file.
  // 0 with the location; kCrtBadArgument when the data is longer than the largest block;
  // else the block file's code (a Windows error, -1 for a full file, kInvalidBlock).
  int32_t save_block(const Chunk& chunk, int32_t* cls, int32_t* fileno, int32_t* index);
  // Reads one record: id (20 bytes), flags, original size and data into buf,
  // whose size is *len (set to the data length). 0; kFileNotFound for a class
  // outside 0-12; kCrtOverflow when the data is longer than *len; else a Windows error.
  // The id is not compared here: callers compare it with the id they expect.
  int32_t get_block(int32_t cls, int32_t fileno, int32_t index, void* buf, int32_t* len, uint32_t* flags,
                    uint32_t* origin_size, uint8_t* id);
  // Records the slot as free for the next chunk of its class; the slot's
  // bytes stay until they are overwritten. kFileNotFound for a class outside
  // 0-12 or a block file that does not exist; kBlockSlotNotThisChunk when
  // the slot holds another id or is freed already (nothing is freed); a
  // read's error; else the block database's result.
  int32_t free_block(int32_t cls, int32_t fileno, int32_t index, const uint8_t* id);

  // Puts every block file written since the last flush on the disk
  // (fdatasync; the directory too when files were created). 0, or the
  // first failure since the last flush, also of files closed meanwhile.
  int32_t flush();

  // Runs the due idle checks; the owning thread calls it on every pass of
  // its loop. Returns how many were due.
  int32_t process_idle_timers();
  // When the next idle check is due (on now_mono_us); UINT64_MAX when none.
  uint64_t next_idle_due_us() const { return m_idle_timers.empty() ? UINT64_MAX : m_idle_timers.top_due(); }
  // One idle check: closes the file when it has been idle for more than a
  // minute, else checks again a minute later. Closes the block database once
  // no file is open.
  void close_idle_files(int32_t cls, int32_t fileno);
  void arm_idle_timer(int32_t fileno, int32_t cls);

  bool ready() const { return m_ready != 0; }
  const std::string& dir() const { return m_dir; }
  int32_t file_count(int32_t cls) const { return m_classes[cls].count; }
  bool is_loaded(int32_t cls, int32_t fileno) const { return m_classes[cls].files.count(fileno) != 0; }
  // Free slots of the class as far as known; -1 until the database is asked.
  int64_t free_slots(int32_t cls) const { return m_classes[cls].free_slots; }
  bool read_only() const { return m_access == BlockFileAccess::kReadOnly; }

 private:
  struct SizeClass {
    std::map<int32_t, std::unique_ptr<BlockFile>> files;
    int32_t count = 0;
    int64_t free_slots = -1;
  };

  // The block file of a class and number, made (not opened) on first use.
  BlockFile& file_of(int32_t cls, int32_t fileno);
  // file_of for a file that is loaded or exists on disk; null otherwise.
  BlockFile* existing_file(int32_t cls, int32_t fileno);
  // Takes a freed slot of the class; false when there is none to take.
  bool take_free_slot(const Chunk& chunk, int32_t cls, int32_t* fileno, int32_t* index);
  // The file to append to: the class's last file, or the next one when it
  // is full or unusable. 0, or the error recorded by a file that failed.
  int32_t find_append_file(int32_t cls, int32_t* fileno);
  bool any_file_loaded() const;
  void ensure_db();
  // After the database (re)opens, other users may have freed slots.
  void forget_free_slots();
  // Syncs a file before it is closed; a failure is kept for the next flush.
  void sync_before_close(BlockFile& file);

  int32_t m_ready = 0;
  TimerHeap m_idle_timers;
  std::string m_dir;
  SizeClass m_classes[kBlockClassCount];
  BlockFileAccess m_access = BlockFileAccess::kReadWrite;
  int32_t m_flush_error = 0;
  bool m_dir_dirty = false;  // a file was created and closed before a flush
};

}  // namespace vantorel
