// ChunkSyncProcess: in mixed mode (work_mode 1) the chunk processors keep
// chunks in the local block store and queue their ids in the upload queue;
// this thread copies those blocks to the cloud. Every 5 s its check timer
// looks at the queue; when rows wait, a round reads each block from the
// block-store thread (178/179), checks the stored bytes against the chunk id,
// uploads them through the second transmitter group (182/184), marks the
// block row as stored in the cloud and deletes the queue row. The round's
// state and byte counts live in the catalogue's key/value table, so a round
// cut short by a stop goes on after the next start.
//
// One thread in group 0 (chunksync_thread_id). The scheduler pauses it with
// chunk_sync_force_stop while it checks or deletes local blocks. A block
// whose read or upload keeps failing is given up after kSyncMaxTries rounds
// and left in the queue; a damaged local block is never uploaded.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

#include "client/catalogue/indexrecords.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/asyncpp/basethread.h"

namespace vantorel {

namespace taskstore {
class TaskStore;
}

class Chunk;
class ChunkKeys;

// The pause request: set by chunk_sync_force_stop, cleared by the scheduler
// when its work is done.
extern std::atomic<uint8_t> chunk_sync_stop;

void chunk_sync_force_stop();

// Keys of the catalogue's key/value table written by the synchroniser.
extern const char* const kSyncStatKey;         // round state
extern const char* const kSyncStartTimeKey;    // read at start only
extern const char* const kSyncTotalSizeKey;    // bytes uploaded by every round so far
extern const char* const kSyncCurrentSizeKey;  // bytes uploaded by the round under way
extern const char* const kSyncLastErrnoKey;    // code of the last failure (-1 a read)
extern const char* const kSyncGivenUpKey;      // blocks given up so far

// Rounds in which a block may fail before it is given up.
constexpr int32_t kSyncMaxTries = 5;
constexpr uint32_t kSyncCheckSec = 5;
// Catalogue pages, and the limits of reads and uploads outstanding.
constexpr int kSyncPage = 10;
constexpr size_t kSyncMaxOutstanding = 10;
constexpr uint32_t kSyncMaxTransmitterInbox = 5;
// A read or upload unanswered this long is counted as failed: a cancelled
// run's block-store queue is emptied without answers.
constexpr int64_t kSyncReadLimitSec = 120;
constexpr int64_t kSyncUploadLimitSec = 900;
// The code stored for a failed read (a damaged local block stores
// kInvalidData, an upload unanswered in time kCrtTimedOut).
constexpr int32_t kSyncReadFailed = -1;

class ChunkSyncProcess : public asyncpp::BaseThread {
 public:
  enum class SyncStat : int32_t { kIdle = 0, kFullScan = 1, kQueue = 2, kFailed = 3 };

  // One block on its way: the queue row (all ones for the full scan), an
  // owned copy of its block row and, once its read is sent, its chunk.
  struct SyncItem {
    SyncItem() = default;
    ~SyncItem();
    SyncItem(const SyncItem&) = delete;
    SyncItem& operator=(const SyncItem&) = delete;
    uint64_t rowid = ~0ull;
    taskstore::BlockRecord block;
    Chunk* chunk = nullptr;
    int64_t sent_sec = 0;
  };

  // Reads the stored round state of store (the live catalogue, open) and,
  // when no round was under way, arms the check timer.
  ChunkSyncProcess(taskstore::TaskStore* store, const ChunkKeys& keys);
  ~ChunkSyncProcess() override;

  void run() override;
  void process_msg(ThreadMsg* msg) override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  // One round of the loop without its sleep; returns messages and timers handled.
  uint32_t run_once();

  // --- inspection (tests, logs) ---
  SyncStat stat() const { return static_cast<SyncStat>(sync_stat); }
  uint32_t check_timer() const { return timer_id; }
  size_t outstanding() const { return to_read.size() + to_upload.size() + reading.size() + uploading.size(); }

 private:
  void process_MSG_TYPE_BSP_GET_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_PUT_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_CSP_STOP_SYNC(ThreadMsg* msg);

  int swap_table_scan();
  int full_tables_scan();
  void send_reads();
  void send_uploads();
  void process_sync_finish();
  void arm_check_timer();
  // Items of both outstanding lists unanswered too long are failed.
  void expire_outstanding();

  // A block's read, check or upload failed with code (-1 a read): the item
  // goes, the round is marked failed, the block's tries are counted.
  void item_failed(SyncItem* item, int32_t code);
  bool given_up(const uint8_t* blockhash) const;
  // Takes the item of `list` whose chunk is chunk out of it; null when none
  // (then an abandoned chunk of that address is freed).
  SyncItem* take_item(std::list<SyncItem*>& list, const Chunk* chunk);
  void clear_items();

  taskstore::TaskStore* store_;
  const ChunkKeys& keys_;

  uint64_t scan_rowid = 0;
  int32_t scan_table = 0;
  int32_t scan_file = 0;
  int32_t sync_stat = 0;
  int32_t last_errno = 0;
  uint64_t start_time = 0;
  uint64_t current_size = 0;
  uint8_t full_scan_done = 0;
  std::deque<SyncItem*> to_read;
  std::deque<SyncItem*> to_upload;
  std::list<SyncItem*> reading;
  std::list<SyncItem*> uploading;
  uint32_t timer_id = 0xFFFFFFFFu;

  // Failed rounds per block id text; a block at kSyncMaxTries is left alone.
  std::map<std::string, int32_t> tries_;
  // Chunks of items failed for want of an answer: freed when it comes.
  std::list<Chunk*> abandoned_;
};

}  // namespace vantorel
