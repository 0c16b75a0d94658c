// TaskStoreSpliter: the split of a version-deletion round. It decides which
// versions survive the ranges, deletes the version rows of the others from
// the target store's task database (a copy of the live one), and copies the
// index rows (file versions, directory contents, block lists, blocks) that
// each surviving version needs from the live store into the target, each
// row once, walking every surviving version from its root directory down.
//
// The live store is only read: whatever the target lacks afterwards belongs
// to deleted versions alone, and the version deleter, not the split, decides
// what to delete. One splitter per round, on the deleter's thread.
#pragma once
#include <cstdint>
#include <vector>

#include "client/catalogue/indexrecords.h"
#include "client/core/tasklegacyrecord.h"
#include "client/catalogue/taskrecord.h"
#include "client/maintenance/versiondeleter.h"

namespace vantorel {
namespace taskstore {
class TaskStore;
}

class TaskStoreSpliter {
 public:
  TaskStoreSpliter(taskstore::TaskStore* source, taskstore::TaskStore* target, std::vector<VersionDeleteRange> ranges);

  // The whole split. 0, or the first catalogue error met: the target then
  // lacks rows a surviving version needs and must not replace the live store.
  int process();
  // True when some range of the task holds the schedule time.
  bool in_delete_range(uint64_t taskid, uint64_t scheduletime) const;

  // What the split copied (for the log and tests).
  uint64_t files_copied() const { return files_; }
  uint64_t blocks_copied() const { return blocks_; }

 private:
  int split_task(const taskstore::TaskRecord& task);
  void move_tasklegacy(const taskstore::TaskLegacyRecord& v);
  // Records a failed run taken off the list among the removed runs.
  void keep_end_of_dropped(const taskstore::TaskLegacyRecord& v);
  void move_dir(const taskstore::FileRecord& d, bool top);
  void move_file(const taskstore::FileRecord& f);
  // Copies the listed blocks the target does not have yet.
  void move_blocks(const uint8_t* hashes, int n);
  // Copies the rows of the blocks the target lacks; with members, the ids
  // named in their striping placement are added to it.
  void copy_block_rows(const uint8_t* hashes, int n, std::vector<uint8_t>* members);
  // True when the target has the row of exactly this version.
  bool target_has(const taskstore::FileRecord& e);
  // Keeps the first error; true when rc is one.
  bool failed(int rc);

  taskstore::TaskStore* source;
  taskstore::TaskStore* target;
  std::vector<VersionDeleteRange> ranges;
  int error_ = 0;
  uint64_t files_ = 0;
  uint64_t blocks_ = 0;
};

}  // namespace vantorel
