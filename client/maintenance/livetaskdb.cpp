/*
 * Copies the live file into a scratch directory, opens that copy as a store and gathers the tasks
 * with their ended backups. Control runs look-up, snapshot, open, integrity check, row reading,
 * and stops at the first step that fails. Rows are read only after the check has passed. A failing
 * step leaves its code in *rc and its name or finding in *why.
 */
#include "client/maintenance/livetaskdb.h"

#include <sqlite3.h>

#include "client/catalogue/dberror.h"
#include "client/catalogue/sqlitedb.h"
#include "lib/common/fsutil.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;
using taskstore::TaskStore;

// The largest signed 64-bit value, so it still fits an SQLite integer.
constexpr uint64_t kNoUpperTime = 0x7FFFFFFFFFFFFFFFull;
constexpr uint32_t kTaskDbFile = 1u;  // t, first in TaskStore's file order

std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The scratch directory goes with the reader, whatever way it leaves.
class ScratchDir {
 public:
  // Leftovers of a run that was cut short go first, so the snapshot does not meet an old file.
  explicit ScratchDir(std::string path) : path_(std::move(path)) { clear(); }
  ~ScratchDir() { clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  int make() { return mkdir_recursive(path_, 0700); }

 private:
  void clear() {
    if (plat::path_lookup(path_.c_str()) == 0) plat::remove_tree(path_.c_str());
  }
  std::string path_;
};

LiveTaskDbState failed_with(int code, const char* step, int* rc, std::string* why) {
  *rc = code;
  *why = step;
  // A corruption code counts as damage at whichever step it turns up; other codes say nothing
  // about the file's content.
  return taskstore::is_corrupt_result(code) ? LiveTaskDbState::kDamaged : LiveTaskDbState::kUnreadable;
}

// A consistent copy of the file while another connection may write it: the
// read-only connection waits out a writer's lock like every other one.
int snapshot(const std::string& path, const std::string& target) {
  taskstore::Database src;
  int rc = src.open(path, SQLITE_OPEN_READONLY);
  if (rc != SQLITE_OK) return rc;
  sqlite3_busy_timeout(src.get(), taskstore::kBusyTimeoutMs);
  return taskstore::exportdb(src.get(), target);
}

int read_runs(TaskStore& store, std::vector<LiveTaskRuns>* out) {
  uint32_t ntasks = 0;
  int rc = store.get_tasknum(&ntasks);
  std::vector<TaskRecord> tasks(ntasks);
  // Passed in as the room in the array and read back as the number of rows filled, which the
  // resize below trims to.
  int count = static_cast<int>(ntasks);
  if (rc == 0 && ntasks != 0) rc = store.get_tasks(tasks.data(), &count);
  if (rc != 0) return rc;
  tasks.resize(static_cast<size_t>(count > 0 ? count : 0));
  for (const TaskRecord& task : tasks) {
    LiveTaskRuns runs;
    runs.task = task;
    uint32_t n = 0;
    rc = store.get_tasklegacy_num(task.taskid, taskstore::TLC_BACKUP_ENDED, &n);
    runs.ended.resize(n);
    int got = static_cast<int>(n);
    if (rc == 0 && n != 0) {
      rc = store.get_tasklegacies(task.taskid, runs.ended.data(), &got, 0, kNoUpperTime,
                                  taskstore::TLC_BACKUP_ENDED);
    }
    if (rc != 0) return rc;
    runs.ended.resize(static_cast<size_t>(got > 0 ? got : 0));
    // The caller keys runs by task id and schedule time, so each row must carry its task's id.
    for (TaskLegacyRecord& r : runs.ended) r.taskid = task.taskid;
    out->push_back(std::move(runs));
  }
  return 0;
}

}  // namespace

LiveTaskDbState read_live_taskdb(const std::string& live_dir, const std::string& scratch_dir,
                                 std::vector<LiveTaskRuns>* out, int* rc, std::string* why) {
  out->clear();
  *rc = 0;
  why->clear();
  const std::string path = with_slash(live_dir) + "t";
  const int lrc = plat::path_lookup(path.c_str());
  // No file is a valid finding, not a failure: *rc stays 0 and *why empty.
  if (lrc == plat::err::kFileNotFound) return LiveTaskDbState::kMissing;
  if (lrc != 0) return failed_with(lrc, "look-up", rc, why);
  const std::string scratch = with_slash(scratch_dir);
  // Declared before the store, so on an early return the store is destroyed first and the files
  // under it are removed afterwards.
  ScratchDir dir(scratch);
  if (int mrc = dir.make(); mrc != 0) return failed_with(mrc, "scratch directory", rc, why);
  if (int src = snapshot(path, scratch + "t"); src != SQLITE_OK) return failed_with(src, "snapshot", rc, why);
  TaskStore store;
  store.set_dir(scratch);
  if (int orc = store.open(); orc != 0) return failed_with(orc, taskstore::last_db_error.text, rc, why);
  // *why keeps what follows the first ": " of this text: "t: bad page" would give "bad page".
  std::string damage;
  if (int crc = store.integrity_check(&damage, kTaskDbFile); crc != 0) {
    // The snapshot's pages are the file's: what it finds is the live file's.
    const size_t colon = damage.find(": ");
    *why = colon == std::string::npos ? std::string("integrity check") : damage.substr(colon + 2);
    *rc = crc;
    return crc == SQLITE_CORRUPT ? LiveTaskDbState::kDamaged : LiveTaskDbState::kUnreadable;
  }
  if (int rrc = read_runs(store, out); rrc != 0) {
    // Tasks read before the failure are dropped, so the caller never takes a partial list for the
    // whole.
    out->clear();
    return failed_with(rrc, "run rows", rc, why);
  }
  store.close();
  return LiveTaskDbState::kRead;
}

}  // namespace vantorel
