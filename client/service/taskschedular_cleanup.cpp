// The scheduler's housekeeping: the history clean-up of the first round
// (versions a previous process left running are ended, their reports sent
// again, the local block store checked once per installation) and the
// version-deletion rounds that apply each task's retention rule, plus the
// deletion of single versions that the local control interface asks for
// and the answer (147) telling it whether they are gone.
// Everything runs on the scheduler thread; the version deleter runs
// synchronously here while the chunk synchroniser is paused.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/backup/chunksyncprocess.h"
#include "client/catalogue/taskstore.h"
#include "client/maintenance/taskstorevalidator.h"
#include "client/maintenance/versiondeleter.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/transfer/deletionguard.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr const char* kBlockCheckKey = "localblockstorechecked";
constexpr uint64_t kDeleteRetryLimit = 300;
constexpr uint64_t kDeleteRetryStep = 2;
using runs::full_scan_key;
using runs::kNoUpperTime;
using runs::read_all_tasks;
using runs::timer_word;

// A version that was running when the process ended is over now: the
// backup or restore failed with 4, and ended now. A start ahead of now (the
// clock was set back since) is its end as well, so no row ends before it began.
// A backup's walk wrote its rows at or after backup_floor (the clock may
// have been behind the newest end when it began): it ends no earlier, so
// its rows stay within its own span and the next run's second comes after.
bool end_left_running(TaskLegacyRecord* v, uint64_t now, uint64_t backup_floor) {
  const bool importing = v->tstate == taskstore::TLS_RESTORE_DB_IMPORT;
  switch (v->tstate) {
    case taskstore::TLS_BACKUP_DB_EXPORT:
    case taskstore::TLS_BACKUP_FILES:
    case taskstore::TLS_BACKUP_CANCELLING: v->tstate = taskstore::TLS_BACKUP_ENDED; break;
    case taskstore::TLS_RESTORE_RUNNING:
    case taskstore::TLS_RESTORE_DB_IMPORT:
    case taskstore::TLS_RESTORE_CANCELLING: v->tstate = taskstore::TLS_RESTORE_ENDED; break;
    default: return false;
  }
  // A restore ended while a database took its dump back leaves the
  // database half restored: the row says so, not just that it stopped. Any
  // other run says what a stopped one says.
  if (v->tstate == taskstore::TLS_RESTORE_ENDED && v->errmsg.empty() && importing) v->errmsg = runs::kImportCutText;
  if (v->errmsg.empty()) v->errmsg = runs::kInterruptedText;
  v->errcode = plat::err::kRunStopped;
  v->finishtime = std::max(now, v->starttime);
  if (v->tstate == taskstore::TLS_BACKUP_ENDED) v->finishtime = std::max(v->finishtime, backup_floor);
  return true;
}

// The archive store shares the live task database; it is detached and
// closed while versions are deleted and linked and reopened on every way
// out. A store that was not open (no archive, or a damaged live catalogue)
// stays as it was. Detaching goes by the link, not by is_open(): a linked
// store that did not open still holds data/t, and the round's swap would
// find it open. A reopen that fails unlinks the store again, and the next
// round tries the reopen once more.
// An archive store that was open before a round whose reopen failed.
std::atomic<bool>& reopen_owed() {
  static std::atomic<bool> owed{false};
  return owed;
}

class ArchiveDetach {
 public:
  ArchiveDetach()
      : attached_(taskstore::archive_task_store.is_open() || taskstore::archive_task_store.linked() ||
                  reopen_owed().load(std::memory_order_relaxed)) {
    if (attached_) taskstore::detach_archive_taskstore(taskstore::archive_task_store);
  }
  ~ArchiveDetach() {
    if (!attached_) return;
    const int rc = taskstore::attach_archive_taskstore(taskstore::archive_task_store, taskstore::task_store);
    reopen_owed().store(rc != 0, std::memory_order_relaxed);
    if (rc != 0) {
      LOG_ERROR("archive catalogue not reopened after the version deletion: %d; tried again after the next round",
                rc);
    }
  }
  ArchiveDetach(const ArchiveDetach&) = delete;
  ArchiveDetach& operator=(const ArchiveDetach&) = delete;

 private:
  // Made before the store is detached, gone after it is attached again:
  // the deletions the round sends meanwhile wait for its end.
  DeletionRoundMark round_;
  bool attached_;
};

// A store whose reopen failed keeps the deletion gate closed: the gate
// would hold back every round before the round could reopen it, so the
// reopen is tried first. 0 when the store is open or was never owed.
int reopen_owed_archive() {
  if (!reopen_owed().load(std::memory_order_relaxed)) return 0;
  const int rc = taskstore::attach_archive_taskstore(taskstore::archive_task_store, taskstore::task_store);
  if (rc != 0) return rc;
  reopen_owed().store(false, std::memory_order_relaxed);
  LOG_INFO("archive catalogue reopened");
  return 0;
}

}  // namespace

bool parse_retention(const std::string& rule, uint32_t* keep, uint32_t* extra) {
  const size_t bar = rule.find('|');
  if (bar == std::string::npos) return false;
  *keep = dec_to_uint(rule.c_str());
  *extra = dec_to_uint(rule.c_str() + bar + 1);
  return *keep != 0;
}

// ---------------------------------------------------------------- clean-up

void TaskSchedular::clean_history() {
  std::vector<TaskRecord> tasks;
  const int rc = read_all_tasks(&tasks);
  if (rc != 0) {
    runs::log_task_read_failure("the history clean-up", rc);
    return;
  }
  // Whatever the task's state: a paused task's row left running would
  // block the task (its plan, backup-now, restores) once it is re-enabled.
  // Read before any row is ended: the one backup left running was not
  // among the ends its walk floor came after.
  const uint64_t floor = task_store.backup_walk_floor(runs::now_unix(), 0);
  for (const TaskRecord& t : tasks) end_left_version(t.taskid, floor);
  handle_delete_processing(0, 0);
  if (task_store.get_int64_value(kBlockCheckKey) == 0) check_local_blocks(tasks);
}

void TaskSchedular::end_left_version(uint64_t taskid, uint64_t backup_floor) {
  // A run this process started before the clean-up came round is its own.
  if (status != TS_IDLE && taskid == cur_taskid) return;
  TaskLegacyRecord v;
  v.taskid = taskid;
  v.scheduletime = 0;
  const int rc = task_store.get_tasklegacy(v, taskstore::TLC_ALL);
  if (rc == plat::err::kFileNotFound) return;  // a task that never ran
  if (rc != 0) {
    LOG_WARN("[SCHED]: get_tasklegacy() calling failed!");
    return;
  }
  if (end_left_running(&v, runs::now_unix(), backup_floor)) {
    LOG_INFO("version %llu of task %llu was left running, ended with 4", static_cast<ull>(v.scheduletime),
             static_cast<ull>(taskid));
  }
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  add_timer_at(now, TS_TIMER_PROGRESS, timer_word(new ProgressTimerRecord{taskid, v.scheduletime}), 0);
  add_timer_at(now, TS_TIMER_MAIL, timer_word(new ProgressTimerRecord{taskid, v.scheduletime}), 0);
  if (task_store.add_tasklegacy(taskid, &v, 1) != 0) LOG_ERROR("[CLEAN_HISTORY]: update_tasklegacy() calling failed.");
}

void TaskSchedular::check_local_blocks(const std::vector<TaskRecord>& tasks) {
  LOG_INFO("try to check local block...");
  chunk_sync_force_stop();
  const int missing = local_data_check ? local_data_check() : TaskStoreValidator(&task_store).check_local_data();
  if (missing > 0 && !tasks.empty()) {
    LOG_WARN("%d local block(s) missing, every task backs up with a full scan", missing);
    for (const TaskRecord& t : tasks) {
      task_store.set_int_value(full_scan_key(t.taskid), 1);
      ThreadMsg msg;
      msg.type = MSG_TYPE_TS_START_BACKUP;
      auto* ctx = new TaskSchedularBackupMsgCtx;
      ctx->taskid = t.taskid;
      msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
      msg.ctx_kind = MSG_OWN_VIRTUAL;
      process_MSG_TYPE_TS_START_BACKUP(&msg);
    }
  }
  chunk_sync_stop.store(0);
  task_store.set_value(kBlockCheckKey, "1");
}

// ---------------------------------------------------------------- deletion rounds

void TaskSchedular::handle_delete_processing(uint64_t counter, uint32_t) {
  // Another device's catalogue is never pruned from here.
  if (system_info.enable_cloud5 != 0 || switched_device != 0) return;
  const char* why = "";
  bool gate_closed = false;
  if (const int rc = status == TS_IDLE ? reopen_owed_archive() : 0; rc != 0) {
    LOG_WARN("version deletion waits: the archive catalogue does not reopen yet (%d)", rc);
    gate_closed = true;
  } else if (catalogue_deletion_guard().gate(&why) != 0) {
    LOG_WARN("version deletion waits: %s", why);
    gate_closed = true;
  }
  if (status != TS_IDLE || gate_closed) {
    if (counter < kDeleteRetryLimit) {
      add_timer(static_cast<uint32_t>(counter + kDeleteRetryStep), TS_TIMER_DELETE, counter + kDeleteRetryStep, 0);
    }
    // A run in progress is the ordinary reason; the round is tried again.
    LOG_INFO("handle_delete_processing() is skip due to busy");
    return;
  }
  ArchiveDetach detached;
  std::vector<TaskRecord> tasks;
  if (read_all_tasks(&tasks) != 0) return;
  std::vector<VersionDeleteRange> ranges;
  for (const TaskRecord& t : tasks) collect_deletion(t, &ranges);
  // Single versions the console asked to delete while the scheduler was busy.
  std::vector<LegacyDeleteRequest> asked_for;
  take_waiting_requests(&asked_for, &ranges);
  if (ranges.empty()) return;
  int round_rc = 0;
  if (!delete_or_report(ranges, &round_rc)) {
    legacy_delete_waiting.insert(legacy_delete_waiting.begin(), asked_for.begin(), asked_for.end());
    if (!legacy_delete_waiting.empty()) add_timer(kDeleteRetryStep, TS_TIMER_DELETE, kDeleteRetryStep, 0);
    return;
  }
  answer_round(asked_for, round_rc);
}

void TaskSchedular::collect_deletion(const TaskRecord& t, std::vector<VersionDeleteRange>* ranges) {
  uint32_t keep = 0;
  uint32_t extra = 0;
  if (!parse_retention(t.backuplimit, &keep, &extra)) return;
  const uint32_t n = task_store.get_tasklegacy_num(t.taskid, taskstore::TLC_BACKUP_ENDED);
  if (static_cast<uint64_t>(n) < static_cast<uint64_t>(keep) + extra) return;
  std::vector<TaskLegacyRecord> ended(n);
  int count = static_cast<int>(n);
  if (task_store.get_tasklegacies(t.taskid, ended.data(), &count, 0, kNoUpperTime, taskstore::TLC_BACKUP_ENDED) != 0) {
    LOG_ERROR("[handle_delete_processing]: get_tasklegacy(%llu) calling failed", static_cast<ull>(t.taskid));
    return;
  }
  // With no extra versions ("3|0") exactly keep ended versions give up nothing.
  if (count <= static_cast<int>(keep)) return;
  bool kept_success = false;
  for (uint32_t i = 0; i < keep; ++i) kept_success = kept_success || ended[i].errcode == 0;
  // A task whose kept versions all failed would be left with nothing to
  // restore; only that task is spared, the others' entries stand.
  if (!kept_success) {
    LOG_WARN("no success legacy left, abort version deleting !!!");
    return;
  }
  // ended[first_gone] is the newest version given up. An incremental
  // database backup cannot be restored without the successful full one it
  // builds on, nor without the incrementals between: the oldest kept
  // version keeps the newest successful full at or below it (a failed full
  // is no base) and everything above that.
  size_t first_gone = keep;
  if (t.ttype >= 1) {
    size_t base = keep - 1;
    while (base < static_cast<size_t>(count) && !((ended[base].flag & 3u) == 0 && ended[base].errcode == 0)) ++base;
    if (base >= static_cast<size_t>(count)) {
      LOG_WARN("DB task %llu: no successful full backup below the kept versions, nothing deleted",
               static_cast<ull>(t.taskid));
      return;
    }
    first_gone = base + 1;
    if (first_gone >= static_cast<size_t>(count)) return;
  }
  VersionDeleteRange r;
  r.end = ended[first_gone].scheduletime;
  r.begin = 0;
  r.taskid = t.taskid;
  ranges->push_back(r);
}

bool TaskSchedular::delete_or_report(const std::vector<VersionDeleteRange>& ranges, int* round_rc) {
  taskstore::VersionDeleteInfo last;
  int count = 1;
  const int rc = task_store.get_version_delete_infos(&last, &count);
  if (rc == 0 && count > 0 && (last.flag & 1u) == 0) {
    // One deletion at a time is outstanding toward the control node.
    LOG_WARN("previous delete info not reported, skip this time, try agian...");
    send_deletion_info_to_ctrl_srv();
    return false;
  }
  chunk_sync_force_stop();
  // A round that ended swapped a new task database in.
  int drc = 0;
  if (version_deleter) {
    drc = version_deleter(ranges);
  } else {
    VersionDeleter deleter(this);
    drc = deleter.delete_versions(ranges);
  }
  const bool swapped = drc == 0;
  if (drc != 0) {
    for (const VersionDeleteRange& r : ranges) {
      LOG_ERROR("versions [%llu, %llu] of task %llu not deleted: the round ended with %d", static_cast<ull>(r.begin),
                static_cast<ull>(r.end), static_cast<ull>(r.taskid), drc);
    }
  }
  if (round_rc != nullptr) *round_rc = drc;
  finish_deletion();
  // The nodes' task-database copy must not list versions whose objects are gone.
  if (swapped) upload_taskdb_after_round();
  return true;
}

void TaskSchedular::finish_deletion() {
  if (system_info.validate_on_delete != 0) TaskStoreValidator(&task_store).check_local_index();
  chunk_sync_stop.store(0);
  send_deletion_info_to_ctrl_srv();
}

// ---------------------------------------------------------------- 146

namespace {

std::vector<VersionDeleteRange> ranges_of(const LegacyDeleteRequest& r) {
  std::vector<VersionDeleteRange> out;
  for (uint64_t t : r.versions) out.push_back(VersionDeleteRange{t, t, r.taskid});
  return out;
}

int read_version(uint64_t taskid, uint64_t scheduletime, TaskLegacyRecord* v) {
  v->taskid = taskid;
  v->scheduletime = scheduletime;
  return task_store.get_tasklegacy(*v, taskstore::TLC_ALL);
}

// Whether every version the request names is an ended backup of its task:
// kLegacyDeleted when so, kLegacyNotFound when one is not, failed when the
// catalogue cannot tell. Time 0 would read as "the newest": it names none.
int32_t check_asked_versions(const LegacyDeleteRequest& r) {
  if (r.versions.empty()) return kLegacyNotFound;
  for (uint64_t t : r.versions) {
    if (t == 0) return kLegacyNotFound;
    TaskLegacyRecord v;
    const int rc = read_version(r.taskid, t, &v);
    if (rc == plat::err::kFileNotFound || (rc == 0 && v.tstate != taskstore::TLS_BACKUP_ENDED)) return kLegacyNotFound;
    if (rc != 0) {
      LOG_ERROR("version %llu of task %llu not read before its deletion: %d", static_cast<ull>(t),
                static_cast<ull>(r.taskid), rc);
      return kLegacyDeleteFailed;
    }
  }
  return kLegacyDeleted;
}

// After a round: deleted only when the round ended and the catalogue now
// lacks every version named.
int32_t outcome_of(const LegacyDeleteRequest& r, int round_rc) {
  if (round_rc != 0) return kLegacyDeleteFailed;
  for (uint64_t t : r.versions) {
    TaskLegacyRecord v;
    const int rc = read_version(r.taskid, t, &v);
    if (rc == plat::err::kFileNotFound) continue;
    LOG_ERROR("version %llu of task %llu is still there after the deletion round (%d)", static_cast<ull>(t),
              static_cast<ull>(r.taskid), rc);
    return kLegacyDeleteFailed;
  }
  return kLegacyDeleted;
}

}  // namespace

void TaskSchedular::answer_legacy_delete(const LegacyDeleteRequest& r, int32_t code) {
  if (code != kLegacyDeleted) {
    LOG_WARN("deletion of %zu version(s) of task %llu answered %d", r.versions.size(), static_cast<ull>(r.taskid),
             static_cast<int>(code));
  }
  if (r.request_id == 0 || r.from_group == kNoAddress || r.from_thread == kNoAddress) return;
  if (!frame()->send_msg(MSG_TYPE_TS_DELETE_LEGACY_RESP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, r.from_group,
                         r.from_thread, this, true, ctx_from_word(static_cast<uint32_t>(code)),
                         static_cast<int32_t>(r.request_id))) {
    // The parked request's time-out answers it instead, never as a success.
    LOG_WARN("answer %d of deletion request %u not sent", static_cast<int>(code), r.request_id);
  }
}

// The waiting requests that name existing versions join the round; the
// others are answered now.
void TaskSchedular::take_waiting_requests(std::vector<LegacyDeleteRequest>* taken,
                                          std::vector<VersionDeleteRange>* ranges) {
  std::vector<LegacyDeleteRequest> waiting;
  waiting.swap(legacy_delete_waiting);
  for (LegacyDeleteRequest& r : waiting) {
    const int32_t code = check_asked_versions(r);
    if (code != kLegacyDeleted) {
      answer_legacy_delete(r, code);
      continue;
    }
    const std::vector<VersionDeleteRange> own = ranges_of(r);
    ranges->insert(ranges->end(), own.begin(), own.end());
    taken->push_back(std::move(r));
  }
}

void TaskSchedular::answer_round(const std::vector<LegacyDeleteRequest>& taken, int round_rc) {
  for (const LegacyDeleteRequest& r : taken) answer_legacy_delete(r, outcome_of(r, round_rc));
}

void TaskSchedular::process_MSG_TYPE_TS_DELETE_LEGACY(ThreadMsg* msg) {
  const auto* ctx = static_cast<TaskSchedularDeleteLegacyMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr) return;
  LegacyDeleteRequest req;
  req.taskid = ctx->taskid;
  req.versions = ctx->versions;
  req.request_id = msg_extra_word(*msg);
  req.from_group = msg->from_group;
  req.from_thread = msg->from_thread;
  // The versions of another device's catalogue are not this device's to delete.
  if (!working_in_own_catalogue()) {
    LOG_WARN("version deletion refused while working for device %s", system_info.get_other_device_id().c_str());
    answer_legacy_delete(req, kLegacyDeleteRefused);
    return;
  }
  if (status != TS_IDLE) {
    // Deleted by the next round that finds the scheduler idle, not dropped;
    // the answer waits for that round.
    LOG_INFO("TaskSchedular busy on status %d, the deletion waits for the end of the run", static_cast<int>(status));
    legacy_delete_waiting.push_back(std::move(req));
    add_timer(kDeleteRetryStep, TS_TIMER_DELETE, kDeleteRetryStep, 0);
    return;
  }
  const int32_t checked = check_asked_versions(req);
  if (checked != kLegacyDeleted) {
    answer_legacy_delete(req, checked);
    return;
  }
  // The same detach as the timer's round: the swap needs data/t closed.
  ArchiveDetach detached;
  int round_rc = 0;
  if (!delete_or_report(ranges_of(req), &round_rc)) {
    legacy_delete_waiting.push_back(std::move(req));
    add_timer(kDeleteRetryStep, TS_TIMER_DELETE, kDeleteRetryStep, 0);
    return;
  }
  answer_round({req}, round_rc);
}

}  // namespace vantorel
