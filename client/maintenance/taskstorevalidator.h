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
  // the first missing or unreadable row (after a FATAL line).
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

  taskstore::TaskStore* store_;
  std::unique_ptr<BlockStore2> block_store;
  int last_rc_ = 0;
};

}  // namespace vantorel
