#include "client/catalogue/taskrows.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "client/catalogue/taskstore.h"

namespace vantorel::taskstore {

namespace {

thread_local const TaskRows* tls_rows = nullptr;

struct PendingEnd {
  uint64_t taskid;
  uint64_t scheduletime;
  uint64_t finish;
};

// Few at a time: one per run whose end a long lock kept out.
std::mutex pending_mutex;
std::vector<PendingEnd> pending_ends;

}  // namespace

void keep_pending_end(uint64_t taskid, uint64_t scheduletime, uint64_t finish) {
  const std::lock_guard<std::mutex> lock(pending_mutex);
  for (PendingEnd& e : pending_ends) {
    if (e.taskid == taskid && e.scheduletime == scheduletime) {
      e.finish = finish;
      return;
    }
  }
  pending_ends.push_back({taskid, scheduletime, finish});
}

void drop_pending_end(uint64_t taskid, uint64_t scheduletime) {
  const std::lock_guard<std::mutex> lock(pending_mutex);
  pending_ends.erase(std::remove_if(pending_ends.begin(), pending_ends.end(),
                                    [&](const PendingEnd& e) {
                                      return e.taskid == taskid && e.scheduletime == scheduletime;
                                    }),
                     pending_ends.end());
}

uint64_t pending_end(uint64_t taskid, uint64_t scheduletime) {
  const std::lock_guard<std::mutex> lock(pending_mutex);
  for (const PendingEnd& e : pending_ends) {
    if (e.taskid == taskid && e.scheduletime == scheduletime) return e.finish;
  }
  return 0;
}

uint64_t newest_pending_end() {
  const std::lock_guard<std::mutex> lock(pending_mutex);
  uint64_t newest = 0;
  for (const PendingEnd& e : pending_ends) newest = std::max(newest, e.finish);
  return newest;
}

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
