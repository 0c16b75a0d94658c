// The task database a catalogue rebuild would replace, read beside it: the
// nodes' copy can be older than it (the upload after the newest run never
// arrived), so the rebuild compares the runs it lists with the copy's
// before anything is swapped. The file is read through a snapshot (SQLite's
// backup of a read-only connection) in a scratch directory, so a store that
// still works on it is neither locked out nor changed, and the snapshot is
// checked whole before any of its rows count.
//
// A free function without state; the rebuild thread calls it.
#pragma once
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"

namespace vantorel {

struct LiveTaskRuns {
  taskstore::TaskRecord task;
  std::vector<taskstore::TaskLegacyRecord> ended;  // every ended backup of the task
};

enum class LiveTaskDbState : int32_t {
  kRead = 0,       // *out holds what the file lists
  kMissing = 1,    // there is no task database: nothing is held locally
  kDamaged = 2,    // it fails its check: its rows cannot be trusted
  kUnreadable = 3  // it could not be read now (locked, an I/O error): *rc says why
};

// Reads the tasks and ended backups of live_dir + "t" through a snapshot in
// scratch_dir (created 0700, removed again before the return). *why names
// the finding of a damaged file or the step that failed.
LiveTaskDbState read_live_taskdb(const std::string& live_dir, const std::string& scratch_dir,
                                 std::vector<LiveTaskRuns>* out, int* rc, std::string* why);

}  // namespace vantorel
