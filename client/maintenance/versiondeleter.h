// VersionDeleter: removes old versions of tasks from the catalogue and the
// data only they use. The scheduler builds one on its own thread, calls
// delete_versions once and destroys it.
//
// A round never changes the live catalogue directory D in place. The
// constructor exports the live task and queue databases into the reserved
// directory R beside D and opens a catalogue there; the split copies every
// row a surviving version needs into it; what the reserved store lacks
// afterwards belongs to deleted versions alone. The reserved files are made
// durable, every catalogue handle on both directories is closed, and R takes
// D's place (D's old contents stay beside it until the next round). Only
// then do the deletions go out: index objects (203) and chunks (202) to the
// transmitter group, freed local slots (180) to the block-store thread.
// Any failure before the swap abandons the round with the live catalogue
// untouched.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/catalogue/taskstore.h"

namespace asyncpp {
class BaseThread;
class AsyncFrame;
}

namespace vantorel {

// The versions of a task whose schedule time lies in [begin, end].
struct VersionDeleteRange {
  uint64_t end = 0;
  uint64_t begin = 0;
  uint64_t taskid = 0;
};

class VersionDeleter {
 public:
  // live: the catalogue to work on (its directory at this call is the own
  // one); null means task_store in system_info.data_dir.
  explicit VersionDeleter(asyncpp::BaseThread* owner, taskstore::TaskStore* live = nullptr);
  ~VersionDeleter();
  VersionDeleter(const VersionDeleter&) = delete;
  VersionDeleter& operator=(const VersionDeleter&) = delete;

  // The whole run; 0 when it ended (also when there was nothing to do),
  // else the reason the round was abandoned (kCrtTryAgain when it was refused).
  int delete_versions(const std::vector<VersionDeleteRange>& ranges);

  int legacy_num() const { return legacy_num_; }
  int block_num() const { return block_num_; }
  int dir_num() const { return dir_num_; }
  int file_num() const { return file_num_; }
  // Pushes a full inbox refused so far in this round (safe to read from
  // any thread while the round runs).
  uint64_t refused_sends() const { return refused_sends_.load(std::memory_order_relaxed); }

 private:
  // A deletion waiting for the swap: 203, 202 or 180.
  struct Pending {
    uint32_t type = 0;
    uint64_t servertaskid = 0;
    int32_t tasktype = 0;
    uint64_t backuptime = 0;
    std::vector<uint64_t> filehashes;
    std::vector<std::string> chunk_ids;
    uint8_t chunk_id[taskstore::kBlockHashLen] = {};
    int32_t cls = 0;
    int32_t fileno = 0;
    int32_t blockindex = 0;
  };

  int prepare_reserved();
  // Lets task edits through again.
  void end_round();
  int abandon(const char* why, int rc);
  // 0, or the first failed read: then nothing may be deleted.
  int del_leftovers();
  void del_task_leftovers(const taskstore::TaskRecord& task);
  // Whether a kept version reaches the index object of e (its row or, for a
  // directory, its list at exactly e's version is in the reserved store).
  // A failed read counts as reached and is kept as the round's error.
  bool reached(const taskstore::FileRecord& e);
  // Keeps the first error; true when rc is one.
  bool failed(int rc);
  void record_deleted(const std::vector<taskstore::TaskLegacyRecord>& versions, size_t* j, uint64_t root_time);
  void del_index(const taskstore::FileRecord& e);
  // The object of the list an unchanged directory e was read from.
  void del_listed_index(const taskstore::FileRecord& e);
  void append_deleting_index(const taskstore::FileRecord& e);
  void send_deleting_index();
  void del_block(const taskstore::BlockRecord& b);
  void append_deleting_block(const std::string& id);
  void send_deleting_block();
  int close_reserved();
  int swap_stores();
  // 0, or the code of the write that failed: then the round is abandoned.
  int write_round_record();
  // Sends every pending deletion, each until its inbox takes it.
  void send_pending();
  bool send_blocking(asyncpp::AsyncFrame& frame, uint16_t group, uint32_t type, void* ctx);

  asyncpp::BaseThread* owner_;
  taskstore::TaskStore* live_;
  uint64_t servertaskid_ = 0;
  uint64_t index_batch_time_ = 0;
  int32_t tasktype_ = 0;
  bool index_batch_open_ = false;
  std::vector<uint64_t> index_batch_;
  std::vector<std::string> block_batch_;
  std::string own_dir_;
  std::string live_dir_;
  std::string reserved_dir_;
  taskstore::TaskStore reserved_;
  int setup_rc_ = 0;
  int error_ = 0;
  bool round_flagged_ = false;
  int legacy_num_ = 0;
  int block_num_ = 0;
  int dir_num_ = 0;
  int file_num_ = 0;
  uint64_t size_origin_ = 0;
  uint64_t size_real_ = 0;
  uint64_t begin_time_ = 0;
  uint64_t split_time_ = 0;
  uint64_t finish_time_ = 0;
  std::vector<Pending> pending_;
  // Index rows already sent for deletion in this round.
  std::set<std::pair<uint64_t, uint64_t>> deleted_rows_;
  std::atomic<uint64_t> refused_sends_{0};
};

}  // namespace vantorel
