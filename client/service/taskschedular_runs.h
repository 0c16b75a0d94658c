// Helpers that the scheduler's files share, each in one place
// (taskschedular_runs.cpp): the runs (taskschedular_backup.cpp,
// taskschedular_restore.cpp), the rounds (taskschedular_plan.cpp), the
// version rows and the housekeeping. Scheduler thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/catalogue/taskrecord.h"
#include "client/catalogue/taskstore.h"
#include "client/service/taskschedular.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;
using taskstore::task_store;
using ull = unsigned long long;

}  // namespace vantorel

namespace vantorel::runs {

// The upper bound of a version-time range that has none (the column is a
// signed integer).
constexpr uint64_t kNoUpperTime = 0x7FFFFFFFFFFFFFFFull;

// The settings key that makes a task's next backup walk a full scan.
std::string full_scan_key(uint64_t taskid);

// The data word of a report timer (7, 8) that owns rec.
uint64_t timer_word(const ProgressTimerRecord* rec);

// The text of a run ended by a stop, or by the end of the process.
constexpr char kInterruptedText[] = "Interrupted";

// The text of a restore ended (by a stop, a cancel or the end of the
// process) while the database server took the dump back, or the binary
// logs replayed after it.
constexpr char kImportCutText[] =
    "the restore ended while the database server took the dump back: the server may hold a part of the dump, or "
    "the whole dump and a part of the binary logs replayed after it";

// A MySQL task in the real-time mode (binary logs gathered by the scheduler).
bool is_mysql_realtime(const taskstore::TaskRecord& t);

// Every task row of the live store into *tasks (empty on an error); 0 or
// the catalogue's code.
int read_all_tasks(std::vector<taskstore::TaskRecord>* tasks);
// Logs a failed read_all_tasks of `what` (a round, the clean-up), which then
// waits for its next turn. The catalogue is closed only for a moment, while a
// rebuild swaps it in or a deletion round reopens it: that is no ERROR.
void log_task_read_failure(const char* what, int rc);

// 1-5: a backup in progress (not being cancelled); 6-10: a restore.
inline bool is_backup_status(uint32_t status) { return status >= TS_FILE_BACKUP && status <= 5; }
inline bool is_restore_status(uint32_t status) { return status >= TS_FILE_RESTORE && status <= 10; }

uint64_t now_unix();

// The task of a run: 0, kFileNotFound when the task no longer exists (the
// catalogue then reports success and leaves the record as it was), or the
// catalogue's code.
int read_run_task(uint64_t taskid, taskstore::TaskRecord* task);

// The text of this thread's last catalogue error, or fallback when it has none.
std::string db_error_text(const char* fallback);

// An archive-mode task: its limit text has exactly four '|' fields and the
// first reads as the number 0 (an empty or non-numeric field reads as 0).
bool archive_limit(const std::string& limit);

// The archive catalogue, made now when start-up could not make it (a full
// disk): 0, or the open's code with *why the text a run is refused with.
int open_archive_store(std::string* why);

// Records a restore's waiting version row with that priority; its time
// (ctx.restore_time) is now, or just after the task's newest row when that
// one is not older: a row is keyed by task and time, and a new one must not
// overwrite one recorded in the same second. The catalogue's code.
int add_waiting_restore_row(TaskSchedularRestoreMsgCtx& ctx, int32_t priority);

// The version a restore asked for at time t turns into. A t that names a
// backup of the task is that backup: one that did not succeed gives
// kCrtBadArgument, one a deletion round took kFileNotFound, each with *why
// naming it; neither is stood in for by another version. Any other t, the
// name of a successful one, and every t asked for as a moment (a real-time
// point in time) go to rtchain::version_for_time.
int choose_restore_version(uint64_t taskid, uint64_t t, bool moment, TaskLegacyRecord* chosen, std::string* why);

// Records a restore's detail row and its file list (failures are logged
// under tag and do not stop the restore).
void record_restore_detail(const TaskSchedularRestoreMsgCtx& ctx, const char* tag);

// The root paths selected for a task: 0, kFileNotFound when none is
// selected, or the catalogue's code; *fail_text then holds the text the run ends with.
int read_root_paths(uint64_t taskid, std::vector<std::string>* paths, std::string* fail_text);

}  // namespace vantorel::runs
