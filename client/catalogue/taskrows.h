// TaskRows: whose backup run wrote the file, directory and block-list rows
// of a second. Those rows are keyed by the path's hash and a second, and the
// tables are shared by every task, so two tasks over the same paths write
// rows under the same keys. Every backup run writes its rows under one
// second, its walk floor, and the scheduler puts each walk floor after the
// start and finish of every earlier backup of any task: a row's second then
// lies in exactly one run's span (after the finish of the backup before it,
// at or before its own finish), and that run names the task.
//
// A ScopedTaskRows on a thread makes the catalogue's reads of "the newest
// row, list or block list at or before a time" on that thread see only the
// rows of its task: the tree of a version, the row a change test compares
// with, the list a version keeps. Reads of an exact second are not touched.
// The backup walk, the restore walk, listings of a version and the deletion
// round's split hold one for the task they read.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace vantorel::taskstore {

class TaskStore;

struct TaskRows {
  uint64_t taskid = 0;
  // (finish, task) of every ended backup run, kept or deleted, by finish.
  std::vector<std::pair<uint64_t, uint64_t>> ends;
  // The task of the backup run that has not ended (its rows come after
  // every finish), 0 when none runs: rows after every finish are then seen
  // by every task.
  uint64_t running = 0;
  // Non-zero: the runs could not be read (the catalogue's code). Every read
  // under the view then fails with it: no read takes every task's rows in
  // place of its own task's.
  int failed = 0;

  // Whether the rows of this second are the task's.
  bool owns(uint64_t second) const;
};

// Reads the runs of every task from store (its task database: runs and
// deleted runs), with the ends kept in memory below. 0 or the catalogue's code.
int read_task_rows(TaskStore* store, uint64_t taskid, TaskRows* out);

// The end of a backup run (its task, its schedule time and its finish) that
// the catalogue did not take yet and that is written again later: until
// then it counts as the run's end for every view read, so no later run of
// another task takes the run's rows for its own. Dropped once it is
// written, or once the run's row is gone. Any thread.
void keep_pending_end(uint64_t taskid, uint64_t scheduletime, uint64_t finish);
void drop_pending_end(uint64_t taskid, uint64_t scheduletime);
// The finish kept for that run, 0 when none.
uint64_t pending_end(uint64_t taskid, uint64_t scheduletime);
// The newest finish kept, 0 when none.
uint64_t newest_pending_end();

// The view of the calling thread, or null: every row is seen.
const TaskRows* thread_task_rows();

class ScopedTaskRows {
 public:
  // Reads the view of taskid from store and sets it on this thread; when
  // the runs cannot be read, rc() says so and the view set fails every
  // read of rows under it with that code.
  ScopedTaskRows(TaskStore* store, uint64_t taskid);
  ~ScopedTaskRows();
  ScopedTaskRows(const ScopedTaskRows&) = delete;
  ScopedTaskRows& operator=(const ScopedTaskRows&) = delete;
  int rc() const { return rc_; }

 private:
  TaskRows rows_;
  const TaskRows* previous_ = nullptr;
  int rc_ = 0;
};

}  // namespace vantorel::taskstore
