// TaskStoreValidator: checks the catalogue against itself (check_local_index)
// and against the local block store (check_local_data). A short-lived object
// on the scheduler's stack.
//
// check_local_data reads the block files through a read-only block store of
// its own, which takes no file lock and never creates a file, so a file the
// block-store thread has open is read like any other. A block counts as
// missing only when its record cannot be there (the file is absent, the slot
// holds another id or the record disagrees with the row); a read that fails
// for any other reason is logged and proves nothing either way.
#pragma once
#include <cstdint>
#include <memory>

#include "client/catalogue/indexrecords.h"
#include "client/core/tasklegacyrecord.h"

namespace vantorel {
class BlockStore2;
namespace taskstore {
class TaskStore;
}

class TaskStoreValidator {
 public:
  explicit TaskStoreValidator(taskstore::TaskStore* store);
  ~TaskStoreValidator();
  TaskStoreValidator(const TaskStoreValidator&) = delete;
  TaskStoreValidator& operator=(const TaskStoreValidator&) = delete;

  // 0 when the local block store is not in use or nothing was found
  // missing in this run; otherwise the running count of missing blocks.
  int check_local_data();
  // Walks every successful version from its root down; ends the process at
  // the first missing row (after a FATAL line). A row that cannot be read
  // ends the check with the catalogue's code (after an ERROR line).
  int check_local_index();

  // Result of reading one locally stored block.
  enum class BlockCheck { kFine, kMissing, kUnreadable };
  BlockCheck check_block_local(const taskstore::BlockRecord& b);
  bool check_backuplegacy(const taskstore::TaskLegacyRecord& v);
  bool check_file_local(const taskstore::FileRecord& e);

 private:
  // Clears the local bit of a missing block, counts it; returns the new count.
  int handle_missing(taskstore::BlockRecord b);
  [[noreturn]] static void end_process();
  // Logs the failed read (last_rc_) of a row and ends the walk: false.
  bool read_failed(const char* what, uint64_t hash, uint64_t time, const char* name) const;

  taskstore::TaskStore* store_;
  std::unique_ptr<BlockStore2> block_store;
  int last_rc_ = 0;
};

}  // namespace vantorel
