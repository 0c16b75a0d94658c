#include "client/catalogue/taskrows.h"

#include <algorithm>

#include "client/catalogue/taskstore.h"

namespace vantorel::taskstore {

namespace {

thread_local const TaskRows* tls_rows = nullptr;

}  // namespace

bool TaskRows::owns(uint64_t second) const {
  auto it = std::lower_bound(ends.begin(), ends.end(), std::make_pair(second, uint64_t{0}));
  // After every finish: the rows of the run in progress, or, with none, of
  // a run that left no end (they were every task's before, and stay so).
  if (it == ends.end()) return running == 0 || running == taskid;
  // Runs that ended in the same second (rows written before the walk floor
  // was kept apart over tasks) each see that second.
  for (const uint64_t finish = it->first; it != ends.end() && it->first == finish; ++it) {
    if (it->second == taskid) return true;
  }
  return false;
}

int read_task_rows(TaskStore* store, uint64_t taskid, TaskRows* out) {
  out->taskid = taskid;
  return store->get_backup_run_ends(&out->ends, &out->running);
}

const TaskRows* thread_task_rows() { return tls_rows; }

ScopedTaskRows::ScopedTaskRows(TaskStore* store, uint64_t taskid) : previous_(tls_rows) {
  rc_ = store == nullptr ? kStoreClosed : read_task_rows(store, taskid, &rows_);
  rows_.failed = rc_;
  tls_rows = &rows_;
}

ScopedTaskRows::~ScopedTaskRows() { tls_rows = previous_; }

}  // namespace vantorel::taskstore
