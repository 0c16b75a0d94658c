// The helpers of taskschedular_runs.h.
#include "client/service/taskschedular_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr int32_t kNoTaskType = -1;

}  // namespace

std::string runs::full_scan_key(uint64_t taskid) { return uint64_to_string(taskid) + "_full_scan_flag"; }

// The word holds the bare address, so dropping it frees nothing: whoever takes the word back has
// to turn it into a pointer and delete the record.
uint64_t runs::timer_word(const ProgressTimerRecord* rec) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rec));
}

bool runs::is_mysql_realtime(const TaskRecord& t) { return t.ttype == 1 && t.stype == 4; }

namespace {

// Whether the closed catalogue was logged since the tasks were last read:
// a rebuild that takes long costs one line, not one a round.
std::atomic<bool> g_closed_logged{false};

}  // namespace

// Asks for the row count, sizes the vector to it, then lets the store fill the array. An empty
// catalogue skips the second call and still returns 0.
int runs::read_all_tasks(std::vector<TaskRecord>* tasks) {
  uint32_t n = 0;
  int rc = task_store.get_tasknum(&n);
  tasks->assign(rc == 0 ? n : 0, TaskRecord());
  int count = static_cast<int>(tasks->size());
  if (rc == 0 && n != 0) rc = task_store.get_tasks(tasks->data(), &count);
  // Keeps as many rows as the fetch reported, with a negative count taken as none. After a failure
  // the vector is emptied, so blank or half-read records never reach the caller.
  tasks->resize(rc == 0 ? static_cast<size_t>(std::max(count, 0)) : 0);
  // A successful read rearms the notice, so the next closure is logged at INFO again.
  if (rc == 0) g_closed_logged.store(false, std::memory_order_relaxed);
  return rc;
}

void runs::log_task_read_failure(const char* what, int rc) {
  if (rc == taskstore::kStoreClosed) {
    // The exchange sets the flag and returns its old value in one step: the first failure sees
    // false and logs INFO, later ones see true and log DEBUG.
    if (g_closed_logged.exchange(true, std::memory_order_relaxed)) {
      LOG_DEBUG("[SCHED]: %s waits: the catalogue is still closed", what);
    } else {
      LOG_INFO("[SCHED]: %s waits for its next turn: the catalogue is closed for a rebuild or a reopen", what);
    }
    return;
  }
  LOG_ERROR("get_task error: %d (%s), %s waits for its next turn", rc, db_error_text("read failed").c_str(), what);
}

uint64_t runs::now_unix() { return static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed)); }

// Only reads the error record and never clears it, which is why the functions below reset it
// before they call the catalogue.
std::string runs::db_error_text(const char* fallback) {
  const char* text = taskstore::last_db_error.text;
  return *text != '\0' ? std::string(text) : std::string(fallback);
}

bool runs::archive_limit(const std::string& limit) {
  size_t fields = 1;
  // Counts separators on top of the initial 1: "0|a|b|c" has three bars and gives 4, while an
  // empty limit gives 1 and is rejected.
  for (char c : limit) fields += c == '|' ? 1 : 0;
  if (fields != 4) return false;
  const std::string first = limit.substr(0, limit.find('|'));
  return strtod(first.c_str(), nullptr) == 0.0;
}

int runs::open_archive_store(std::string* why) {
  if (taskstore::archive_task_store.is_open()) return 0;
  taskstore::last_db_error = {};
  const int rc = taskstore::attach_archive_taskstore(taskstore::archive_task_store, task_store);
  if (rc == 0) return 0;
  LOG_ERROR("archive catalogue %s cannot be opened (%d)", taskstore::archive_task_store.dir().c_str(), rc);
  *why = "archive catalogue cannot be opened: " + db_error_text("open failed");
  return rc;
}

// *paths is written only on success; on failure it keeps what the caller had in it.
int runs::read_root_paths(uint64_t taskid, std::vector<std::string>* paths, std::string* fail_text) {
  taskstore::last_db_error = {};
  uint32_t n = 0;
  int rc = task_store.get_taskfilenum(taskid, 0, &n);
  std::vector<std::string> found(n);
  int count = static_cast<int>(n);
  if (rc == 0) rc = n == 0 ? plat::err::kFileNotFound : task_store.get_taskfile(taskid, found.data(), &count, 0);
  // A fetch that succeeds but yields no rows ends like a zero count, as "no path selected".
  if (rc == 0 && count <= 0) rc = plat::err::kFileNotFound;
  if (rc != 0) {
    LOG_ERROR(n == 0 ? "get_taskfilenum(%llu) error: %d..." : "get_taskfile(%llu) error: %d...",
              static_cast<ull>(taskid), rc);
    *fail_text =
        rc == plat::err::kFileNotFound ? std::string("no path selected") : db_error_text("get taskfile failed");
    return rc;
  }
  found.resize(static_cast<size_t>(count));
  *paths = found;
  for (const std::string& p : *paths) LOG_DEBUG("%s", p.c_str());
  return 0;
}

// A type that no task has tells a missing task from a found one.
int runs::read_run_task(uint64_t taskid, TaskRecord* task) {
  *task = TaskRecord();
  task->taskid = taskid;
  task->ttype = kNoTaskType;
  taskstore::last_db_error = {};
  int rc = task_store.get_task(*task);
  // On this path *task still carries the placeholder type, so the record is usable only when 0 is
  // returned.
  if (rc == 0 && task->ttype == kNoTaskType) rc = plat::err::kFileNotFound;
  return rc;
}

}  // namespace vantorel
