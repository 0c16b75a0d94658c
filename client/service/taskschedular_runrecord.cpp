// Version rows of the run in progress, the stop request, the cancel protocol
// with its confirmations and time limit, and the status query.
//
// A cancel stops the workers in an order that keeps every lent entry and
// chunk valid until its borrower has let go: the directory processor and
// the file and chunk processors first, the block store and the transmitters
// once the chunk processors are quiet, then the file processors are reset,
// and the directory processor, which owns the entries, is reset last.
// When the time limit ends a cancel, the version ends at once, but the reset
// that frees the entries still waits for every worker they may have been
// lent to: a late worker keeps what it holds, and no run starts before it
// confirmed.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/backup/chunksubscriber.h"
#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/common/vsshandler.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

using runs::is_mysql_realtime;
using runs::kNoUpperTime;
using runs::now_unix;

// The local control interface holds back 10 rounds; more is never asked for.
constexpr uint32_t kMaxHeldRounds = 100;

void log_row_sizes(const TaskLegacyRecord& rec) {
  LOG_DEBUG("scheduletime=%llu, totalsize=%llu, scansize=%llu, changesize=%llu, transize=%llu",
            static_cast<ull>(rec.scheduletime), static_cast<ull>(rec.totalsize), static_cast<ull>(rec.scansize),
            static_cast<ull>(rec.changesize), static_cast<ull>(rec.transize));
}

bool all_set(const std::vector<bool>& bits) {
  for (bool b : bits) {
    if (!b) return false;
  }
  return true;
}

// Sets the first clear bit; true when it was the last one (the whole group
// has confirmed). Confirmations are counted, not matched to threads.
bool confirm_one(std::vector<bool>& bits) {
  for (size_t i = 0; i < bits.size(); ++i) {
    if (!bits[i]) {
      bits[i] = true;
      return i + 1 == bits.size();
    }
  }
  return false;
}

size_t missing(const std::vector<bool>& bits) {
  size_t n = 0;
  for (bool b : bits) n += b ? 0 : 1;
  return n;
}

void log_state_change(int32_t from, int32_t to) {
  if (from != to) LOG_INFO("task state %d -> %d", from, to);
}

// Sizes and counts replace the stored ones only when non-zero.
void take_counts(TaskLegacyRecord& rec, uint64_t scansize, uint64_t changesize, uint64_t transize,
                 uint32_t totalfilenum, uint32_t changefilenum, uint32_t tranfilenum) {
  if (scansize != 0) rec.scansize = scansize;
  if (changesize != 0) rec.changesize = changesize;
  if (transize != 0) rec.transize = transize;
  if (totalfilenum != 0) rec.totalfilenum = totalfilenum;
  if (changefilenum != 0) rec.changefilenum = changefilenum;
  if (tranfilenum != 0) rec.tranfilenum = tranfilenum;
}

// Another program (any SQLite tool, reading or writing) may hold the task
// database past a connection's busy wait. The reads and writes that end a run
// are tried again until they land, within a bound: a row left unended keeps
// the version running, blocks the task's next backup and is ended as failed
// at the next start.
constexpr int kEndRowAttempts = 8;
constexpr uint32_t kEndRowPauseMs = 250;

bool busy_result(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

int while_busy(const char* what, uint64_t taskid, uint64_t scheduletime, const std::function<int()>& op) {
  int rc = op();
  for (int attempt = 2; attempt <= kEndRowAttempts && busy_result(rc); ++attempt) {
    LOG_WARN("%s version %llu of task %llu: catalogue busy (%d), trying again (%d of %d)", what,
             static_cast<ull>(scheduletime), static_cast<ull>(taskid), rc, attempt, kEndRowAttempts);
    plat::sleep_ms(kEndRowPauseMs);
    rc = op();
  }
  return rc;
}

int write_end_row(uint64_t taskid, const TaskLegacyRecord& rec) {
  return while_busy("ended", taskid, rec.scheduletime, [&] { return task_store.add_tasklegacy(taskid, &rec, 1); });
}

// Seconds between two tries of an end row that a long lock kept out.
constexpr uint32_t kUnendedRetrySec = 1;

// What an end changes in the stored row, and the sizes and counts the run
// reported: they go into the end row, so a progress write the lock refused
// loses none of them.
void apply_end(TaskLegacyRecord& rec, const TaskLegacyRecord& end) {
  rec.tstate = end.tstate;
  if (!end.errmsg.empty()) rec.errmsg = end.errmsg;
  if (end.errcode != 0) rec.errcode = end.errcode;
  if (end.starttime != 0) rec.starttime = end.starttime;
  rec.finishtime = end.finishtime;
  if (end.totalsize != 0) rec.totalsize = end.totalsize;
  take_counts(rec, end.scansize, end.changesize, end.transize, end.totalfilenum, end.changefilenum, end.tranfilenum);
  rec.flag |= end.flag;
}

}  // namespace

// ---------------------------------------------------------------- rows

int TaskSchedular::read_run_row(TaskLegacyRecord& rec, bool ending) {
  rec = TaskLegacyRecord();
  rec.taskid = cur_taskid;
  rec.scheduletime = cur_scheduletime;
  // Schedule time 0 would read the task's newest row, which may be another.
  if (cur_scheduletime == 0) return plat::err::kFileNotFound;
  int rc = ending ? while_busy("reading the ending", cur_taskid, cur_scheduletime,
                               [&] { return task_store.get_tasklegacy(rec, taskstore::TLC_ALL); })
                  : task_store.get_tasklegacy(rec, taskstore::TLC_ALL);
  if (rc != 0) {
    LOG_WARN("version %llu of task %llu cannot be read: %d", static_cast<ull>(cur_scheduletime),
             static_cast<ull>(cur_taskid), rc);
  }
  return rc;
}

int TaskSchedular::read_run_row_to(TaskLegacyRecord& rec, int32_t state, const std::string& text, int32_t code) {
  const bool ending = state == taskstore::TLS_BACKUP_ENDED || state == taskstore::TLS_RESTORE_ENDED;
  const int rc = read_run_row(rec, ending);
  if (rc != 0) return rc;
  log_state_change(rec.tstate, state);
  rec.tstate = state;
  if (!text.empty()) rec.errmsg = text;
  if (code != 0) rec.errcode = code;
  rec.scheduletime = cur_scheduletime;
  return 0;
}

int TaskSchedular::init_tasklegacy_into_db_backup(int32_t state) {
  TaskLegacyRecord rec;
  int rc = read_run_row(rec);
  if (rc != 0) return rc;
  if (runs::archive_limit(current_task.backuplimit)) {
    LOG_INFO("archive mode!!!");
    rec.flag |= 8u;
  }
  system_info.set_task_status_snapshot(rec);
  log_state_change(rec.tstate, state);
  rec.tstate = state;
  rec.starttime = now_unix();
  cur_starttime = rec.starttime;
  run_counts = TaskLegacyRecord();
  return task_store.add_tasklegacy(cur_taskid, &rec, 1);
}

int TaskSchedular::update_tasklegacy_into_db_backup(int32_t state, const std::string& text, int32_t code,
                                                    uint64_t totalsize, uint64_t scansize, uint64_t changesize,
                                                    uint64_t transize, uint32_t totalfilenum, uint32_t changefilenum,
                                                    uint32_t tranfilenum, uint32_t mode, uint8_t binlog, bool retried) {
  const bool ends = state == taskstore::TLS_BACKUP_ENDED;
  if (totalsize != 0) run_counts.totalsize = totalsize;
  take_counts(run_counts, scansize, changesize, transize, totalfilenum, changefilenum, tranfilenum);
  TaskLegacyRecord end;
  if (ends) {
    end = run_counts;
    end.tstate = state;
    end.errmsg = text;
    end.errcode = code;
    end.starttime = cur_starttime;
    end.finishtime = std::max(now_unix(), cur_walk_floor);
    if (mode != 0) end.flag |= mode & 3u;
    if (binlog != 0) end.flag |= 4u;
    if (code == 0 && run_left_out) end.flag |= taskstore::kVersionLeftOutFlag;
    last_backup_finish = end.finishtime;
    vss_handler.release();
    if (code == 0 && is_mysql_realtime(current_task)) remember_binlog_chain();
    // The full dump is due whether or not the chain's last run succeeded; a stop asked for ends both.
    if (chain_end_run && code != plat::err::kRunStopped) full_after_run = cur_taskid;
  }
  TaskLegacyRecord rec;
  int rc = ends || !retried ? read_run_row_to(rec, state, text, code) : read_run_row_retried(rec, state, text, code);
  if (rc != 0) {
    if (ends && rc != plat::err::kFileNotFound) keep_unended(cur_taskid, cur_scheduletime, end);
    return rc;
  }
  if (cur_starttime != 0) rec.starttime = cur_starttime;
  if (ends) apply_end(rec, end);
  if (totalsize != 0) rec.totalsize = totalsize;
  take_counts(rec, scansize, changesize, transize, totalfilenum, changefilenum, tranfilenum);
  if (mode != 0) rec.flag = (rec.flag & ~3u) | (mode & 3u);
  if (binlog != 0) rec.flag |= 4u;
  log_row_sizes(rec);
  system_info.set_task_status_snapshot(rec);
  if (!ends) {
    if (!retried) return task_store.add_tasklegacy(cur_taskid, &rec, 1);
    return while_busy("sizes of", cur_taskid, cur_scheduletime,
                      [&] { return task_store.add_tasklegacy(cur_taskid, &rec, 1); });
  }
  rc = write_end_row(cur_taskid, rec);
  if (rc != 0) {
    LOG_ERROR("ended version %llu of task %llu not written: %d; written again once the catalogue lets it",
              static_cast<ull>(cur_scheduletime), static_cast<ull>(cur_taskid), rc);
    keep_unended(cur_taskid, cur_scheduletime, end);
    return rc;
  }
  // A run that failed is never folded, whatever code ended it.
  if (code == 0 && rec.errcode == 0 && !run_wrote_rows(rec)) {
    LOG_INFO("no row of its own written");
    if (fold_into_previous(rec)) return rc;
  }
  finish_task(cur_taskid, cur_scheduletime);
  return rc;
}

int TaskSchedular::read_run_row_retried(TaskLegacyRecord& rec, int32_t state, const std::string& text, int32_t code) {
  const int rc = while_busy("reading the sizes of", cur_taskid, cur_scheduletime,
                            [&] { return read_run_row_to(rec, state, text, code); });
  return rc;
}

bool TaskSchedular::run_wrote_rows(const TaskLegacyRecord& run) const {
  // Every walk that ends writes its root's row (keyed by the task id) last,
  // under its own second: a run without it stored nothing of its own.
  taskstore::TaskStore* store = run_store();
  taskstore::FileRecord root;
  int one = 1;
  const uint64_t upto = std::max(run.finishtime, cur_walk_floor);
  if (cur_walk_floor == 0 || store->get_file(cur_taskid, &root, &one, upto) != 0) return true;
  return one == 1 && root.backuptime >= cur_walk_floor;
}

bool TaskSchedular::fold_into_previous(const TaskLegacyRecord& run) {
  TaskLegacyRecord two[2];
  int count = 2;
  if (task_store.get_tasklegacies(cur_taskid, two, &count, 0, kNoUpperTime, taskstore::TLC_ALL) != 0 || count != 2) {
    return false;
  }
  // Only the run's own row followed by a successful one before it may go.
  if (two[0].scheduletime != run.scheduletime) return false;
  const TaskLegacyRecord& prev = two[1];
  if (prev.tstate != taskstore::TLS_BACKUP_ENDED || prev.errcode != 0) return false;
  // The previous version keeps its finish: a later finish would take in the
  // rows of every run in between, of this task and of others.
  LOG_INFO("version %llu of task %llu stored nothing of its own: dropped, version %llu stands for it",
           static_cast<ull>(cur_scheduletime), static_cast<ull>(cur_taskid), static_cast<ull>(prev.scheduletime));
  const int rc = task_store.del_tasklegacy(cur_taskid, cur_scheduletime);
  if (rc != 0) {
    LOG_ERROR("version %llu of task %llu not dropped: %d, it is kept", static_cast<ull>(cur_scheduletime),
              static_cast<ull>(cur_taskid), rc);
    return false;
  }
  return true;
}

void TaskSchedular::keep_unended(uint64_t taskid, uint64_t scheduletime, const TaskLegacyRecord& end) {
  TaskLegacyRecord kept = end;
  kept.taskid = taskid;
  kept.scheduletime = scheduletime;
  // Until it is written, views of whose rows are whose read it from memory.
  if (end.tstate == taskstore::TLS_BACKUP_ENDED) taskstore::keep_pending_end(taskid, scheduletime, end.finishtime);
  for (TaskLegacyRecord& r : unended_rows) {
    if (r.taskid == taskid && r.scheduletime == scheduletime) {
      r = kept;
      return;
    }
  }
  unended_rows.push_back(kept);
  if (!unended_timer_armed) {
    unended_timer_armed = true;
    add_timer(kUnendedRetrySec, TS_TIMER_UNENDED_ROWS, 0, 0);
  }
}

void TaskSchedular::end_unended_rows() {
  unended_timer_armed = false;
  for (auto it = unended_rows.begin(); it != unended_rows.end();) {
    TaskLegacyRecord rec;
    rec.taskid = it->taskid;
    rec.scheduletime = it->scheduletime;
    int rc = task_store.get_tasklegacy(rec, taskstore::TLC_ALL);
    if (rc == 0) {
      apply_end(rec, *it);
      rec.scheduletime = it->scheduletime;
      rc = task_store.add_tasklegacy(it->taskid, &rec, 1);
    }
    if (rc == plat::err::kFileNotFound) {
      LOG_WARN("version %llu of task %llu is gone: its end is not written", static_cast<ull>(it->scheduletime),
               static_cast<ull>(it->taskid));
      taskstore::drop_pending_end(it->taskid, it->scheduletime);
      it = unended_rows.erase(it);
      continue;
    }
    if (rc != 0) {
      ++it;
      continue;
    }
    LOG_INFO("version %llu of task %llu ended in state %d (%d) now that the catalogue lets it",
             static_cast<ull>(it->scheduletime), static_cast<ull>(it->taskid), rec.tstate, rec.errcode);
    // Kept as a version of its own: whether it stored rows is not asked
    // again here.
    const uint64_t taskid = it->taskid;
    const uint64_t scheduletime = it->scheduletime;
    taskstore::drop_pending_end(taskid, scheduletime);
    it = unended_rows.erase(it);
    finish_task(taskid, scheduletime);
  }
  if (!unended_rows.empty()) {
    unended_timer_armed = true;
    add_timer(kUnendedRetrySec, TS_TIMER_UNENDED_ROWS, 0, 0);
  }
}

int TaskSchedular::update_tasklegacy_state_backup(int32_t state, uint32_t mode, uint8_t binlog) {
  return update_tasklegacy_into_db_backup(state, std::string(), 0, 0, 0, 0, 0, 0, 0, 0, mode, binlog);
}

int TaskSchedular::init_tasklegacy_into_db_restore(int32_t state, uint64_t totalsize) {
  TaskLegacyRecord rec;
  int rc = read_run_row(rec);
  if (rc != 0) return rc;
  if ((restored_legacy.flag & 8u) != 0) rec.flag |= 8u;
  system_info.set_task_status_snapshot(rec);
  log_state_change(rec.tstate, state);
  rec.tstate = state;
  rec.starttime = now_unix();
  restore_starttime = rec.starttime;
  rec.totalsize = totalsize;
  return task_store.add_tasklegacy(cur_taskid, &rec, 1);
}

int TaskSchedular::update_tasklegacy_into_db_restore(int32_t state, const std::string& text, int32_t code,
                                                     uint64_t totalsize, uint64_t scansize, uint64_t changesize,
                                                     uint64_t transize, uint32_t totalfilenum,
                                                     uint32_t changefilenum, uint32_t tranfilenum,
                                                     uint8_t chosen_dir) {
  TaskLegacyRecord rec;
  const bool ends = state == taskstore::TLS_RESTORE_ENDED;
  int rc = read_run_row_to(rec, state, text, code);
  if (rc != 0) {
    if (ends && rc != plat::err::kFileNotFound) {
      TaskLegacyRecord end;
      end.tstate = state;
      end.errmsg = text;
      end.errcode = code;
      end.starttime = restore_starttime;
      end.finishtime = now_unix();
      keep_unended(cur_taskid, cur_scheduletime, end);
    }
    return rc;
  }
  if (restore_starttime != 0) rec.starttime = restore_starttime;
  if (ends) rec.finishtime = now_unix();
  if (totalsize > rec.totalsize) rec.totalsize = totalsize;
  take_counts(rec, scansize, changesize, transize, totalfilenum, changefilenum, tranfilenum);
  if (chosen_dir != 0) rec.flag |= 16u;
  log_row_sizes(rec);
  system_info.set_task_status_snapshot(rec);
  rc = ends ? write_end_row(cur_taskid, rec) : task_store.add_tasklegacy(cur_taskid, &rec, 1);
  if (ends && rc != 0) {
    LOG_ERROR("ended restore %llu of task %llu not written: %d; written again once the catalogue lets it",
              static_cast<ull>(cur_scheduletime), static_cast<ull>(cur_taskid), rc);
    keep_unended(cur_taskid, cur_scheduletime, rec);
    return rc;
  }
  if (ends) finish_task(cur_taskid, cur_scheduletime);
  return rc;
}

// ---------------------------------------------------------------- stop

void TaskSchedular::process_MSG_TYPE_TS_STOP_TASK(ThreadMsg* msg) {
  const uint64_t taskid = msg_get_u64(*msg);
  // The stop is read: from here it is this thread's to cut what it stops.
  restoreguard::stop_read(taskid);
  TaskLegacyRecord rec;
  rec.taskid = taskid;
  // A stop ends a waiting row itself: both its read and its write wait out a
  // busy catalogue, as the end of a run does.
  if (while_busy("stopping the newest", taskid, 0, [&] { return task_store.get_tasklegacy(rec, taskstore::TLC_ALL); }) !=
      0) {
    LOG_ERROR("no task found.");
    rec = TaskLegacyRecord();
  }
  if (rec.tstate == taskstore::TLS_BACKUP_WAITING || rec.tstate == taskstore::TLS_RESTORE_WAITING) {
    rec.tstate = rec.tstate == taskstore::TLS_BACKUP_WAITING ? taskstore::TLS_BACKUP_ENDED : taskstore::TLS_RESTORE_ENDED;
    rec.errcode = plat::err::kRunStopped;
    if (write_end_row(taskid, rec) != 0) LOG_ERROR("Exception, update_tasklegacy() failed.");
    return;
  }
  // A stop names a task: the run of another task goes on.
  if (status != TS_IDLE && cur_taskid != taskid) {
    LOG_WARN("stop of task %llu ignored: the run in progress is task %llu", static_cast<ull>(taskid),
             static_cast<ull>(cur_taskid));
    return;
  }
  // A version already recorded successful (only its catalogue copy is on its
  // way) is not turned into "Interrupted"; the stop ends the wait for the
  // copy's answer, as its deadline would, and the copy, still marked
  // outdated, goes out again later.
  if (life.phase() == RunPhase::kUploading) {
    LOG_INFO("stop of task %llu: its version is saved, its task database copy is sent again later",
             static_cast<ull>(taskid));
    if (working_in_own_catalogue()) arm_copy_retry();
    taskdb_upload_ended(plat::err::kRunStopped);
    return;
  }
  start_cancel_task(plat::err::kRunStopped, runs::kInterruptedText, RunEvent::kStop);
}

// ---------------------------------------------------------------- cancel

void TaskSchedular::send_control(uint32_t type, uint16_t to_group, uint16_t to_thread) {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx_extra = static_cast<int32_t>(cancel_generation);
  msg.from_group = group_id();
  msg.from_thread = index;
  msg.to_group = to_group;
  msg.to_thread = to_thread;
  send_or_queue(msg);
}

void TaskSchedular::cancel_group(uint16_t group_id, std::vector<bool>& bits) {
  bits.clear();
  ThreadGroup* g = frame()->group(group_id);
  if (g == nullptr) return;
  for (uint16_t i = 0; i < g->threads.size(); ++i) {
    send_control(MSG_TYPE_TS_CANCEL_TASK, group_id, i);
    bits.push_back(false);
  }
}

void TaskSchedular::start_cancel_task(int32_t code, const std::string& text, RunEvent event) {
  if (status == TS_IDLE) run_pending = 0;
  const RunStep step = run_event(event);
  if (!step.accepted) {
    if (status != TS_IDLE) {
      LOG_WARN("%s of task %llu (code %d, %s) changes nothing now", event == RunEvent::kStop ? "stop" : "error",
               static_cast<ull>(cur_taskid), code, text.c_str());
    }
    return;
  }
  if (runs::is_backup_status(status)) {
    update_tasklegacy_state_backup(taskstore::TLS_BACKUP_CANCELLING, 0, 0);
    status = TS_BACKUP_CANCELLING;
  } else if (runs::is_restore_status(status)) {
    // An import goes on until it answers: a start after the service was
    // killed meanwhile must still tell that the server may hold a part of
    // the dump.
    const bool importing = (step.actions & kActAwaitDb) != 0;
    update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_CANCELLING,
                                      importing ? std::string(runs::kImportCutText) : std::string(), 0, 0, 0, 0, 0, 0,
                                      0, 0, 0);
    status = TS_RESTORE_CANCELLING;
  }
  if ((step.actions & kActAwaitDb) != 0) {
    // The export's or import's answer ends the version with these, or the
    // time limit does when it never comes.
    cancel_code = code;
    cancel_msg = text;
    // A stop ends an import at once; any other cancel lets it end.
    if (event == RunEvent::kStop) cut_db_restore();
    if (cancel_timer < 0) {
      cancel_timer = static_cast<int32_t>(add_timer(cancel_limit_sec, TS_TIMER_CANCEL_LIMIT, cancel_generation, 0));
    }
    return;
  }
  // kActSendCancel: a cancel under way starts again under a new number.
  LOG_ERROR("cancel code=%d, msg=%s", code, text.c_str());
  // A restore's subscriber must not go on walking the catalogue.
  stop_subscriber_threads();
  cancel_code = code;
  cancel_msg = text;
  // Confirmations of an earlier cancel carry its number and are not counted.
  if (++cancel_generation == 0) cancel_generation = 1;
  cpg_cancelled.clear();
  ntg_cancelled.clear();
  bsp_cancelled.clear();
  fpg_cancelled.clear();
  fpg_stopped.clear();
  fpg_resetting = false;
  dp_stopped = false;
  dp_resetting = false;
  dp_cancelled = 0;
  // Until it takes its cancel the directory processor may hand files of this
  // run to the file processors (from its walk or its retry queue); one that
  // came after their cancel emptied their queues would be freed under them
  // by the directory processor's reset. The file processors are cancelled
  // only once it confirmed.
  send_control(MSG_TYPE_TS_CANCEL_TASK, 0, dirprocessor_thread_id);
  if (cancel_timer >= 0) del_timer(static_cast<uint32_t>(cancel_timer));
  cancel_timer = static_cast<int32_t>(add_timer(cancel_limit_sec, TS_TIMER_CANCEL_LIMIT, cancel_generation, 0));
}

void TaskSchedular::dirprocessor_stopped() {
  dp_stopped = true;
  // After the time limit the workers are reset rather than cancelled.
  if (life.phase() == RunPhase::kResetting) {
    reset_fileprocessorgroup();
    return;
  }
  // A file processor may be in the middle of a file and lend it chunks until
  // it takes its cancel: the chunk processors are cancelled only once every
  // file processor has confirmed, so nothing lent reaches them after they
  // dropped their inboxes.
  cancel_group(fileprocessor_group_id, fpg_stopped);
  // A file processor group without threads has nothing to confirm.
  if (fpg_stopped.empty()) file_processors_cancelled();
}

void TaskSchedular::file_processors_cancelled() {
  cancel_group(chunkprocessor_group_id, cpg_cancelled);
  // A chunk processor group without threads has nothing to confirm.
  if (cpg_cancelled.empty()) chunk_processors_cancelled();
}

void TaskSchedular::chunk_processors_cancelled() {
  if (blockstore_group_id != kNoAddress) cancel_group(blockstore_group_id, bsp_cancelled);
  cancel_group(nettransmitter_group_id, ntg_cancelled);
  if (all_set(ntg_cancelled) && all_set(bsp_cancelled)) storage_cancelled();
}

void TaskSchedular::storage_cancelled() {
  // After the time limit the file processors were reset before the chunk
  // processors were asked again: nothing lent is left outside the tree.
  if (life.phase() == RunPhase::kResetting) {
    reset_dirprocessor();
    return;
  }
  reset_fileprocessorgroup();
}

void TaskSchedular::file_processors_reset() {
  // After the time limit a chunk processor, the block store or a
  // transmitter may not have confirmed, and may still hold chunks and
  // entries of the tree: now that the file processors lend nothing more,
  // they are cancelled again under the new number, in the usual order, and
  // the tree is freed only after their answers.
  if (life.phase() == RunPhase::kResetting) {
    file_processors_cancelled();
    return;
  }
  reset_dirprocessor();
}

void TaskSchedular::reset_dirprocessor() {
  LOG_WARN("going to reset dirprocessor ...");
  // Its confirmation from here on is that of the reset.
  dp_resetting = true;
  dp_cancelled = 0;
  send_control(MSG_TYPE_DP_RESET, 0, dirprocessor_thread_id);
}

void TaskSchedular::reset_fileprocessorgroup() {
  LOG_WARN("going to reset fileprocessorgroup ...");
  // Their confirmations from here on are those of the reset.
  fpg_resetting = true;
  fpg_cancelled.clear();
  ThreadGroup* g = frame()->group(fileprocessor_group_id);
  if (g == nullptr || g->threads.empty()) {
    file_processors_reset();
    return;
  }
  for (uint16_t i = 0; i < g->threads.size(); ++i) {
    send_control(MSG_TYPE_FPG_RESET, fileprocessor_group_id, i);
    fpg_cancelled.push_back(false);
  }
}

void TaskSchedular::process_MSG_TYPE_TS_CANCEL_TASK_COMPLETE(ThreadMsg* msg) {
  const uint16_t g = msg->from_group;
  const bool counting = life.phase() == RunPhase::kCancelling || life.phase() == RunPhase::kResetting;
  if (!counting || msg_extra_word(*msg) != cancel_generation) {
    LOG_DEBUG("confirmation from %hu:%hu of an earlier cancel (%u, now %u) not counted", g, msg->from_thread,
              msg_extra_word(*msg), cancel_generation);
    return;
  }
  if (g == nettransmitter_group_id) {
    if (confirm_one(ntg_cancelled)) {
      LOG_WARN("nettransmittergroup has been canceled!!!");
      if (all_set(bsp_cancelled)) storage_cancelled();
    }
  } else if (g == blockstore_group_id) {
    if (confirm_one(bsp_cancelled)) {
      LOG_WARN("blockstoreprocessorgroup has been canceled!!!");
      if (all_set(ntg_cancelled)) storage_cancelled();
    }
  } else if (g == chunkprocessor_group_id) {
    if (confirm_one(cpg_cancelled)) {
      LOG_WARN("chunkprocessorgroup has been canceled!!!");
      chunk_processors_cancelled();
    }
  } else if (g == fileprocessor_group_id) {
    // A reset is sent only after every stop was confirmed.
    if (!fpg_resetting) {
      if (confirm_one(fpg_stopped)) {
        LOG_WARN("fileprocessorgroup has stopped!!!");
        file_processors_cancelled();
      }
    } else if (confirm_one(fpg_cancelled)) {
      LOG_WARN("fileprocessorgroup has been canceled!!!");
      file_processors_reset();
    }
  } else if (g == 0 && msg->from_thread == dirprocessor_thread_id) {
    // Its reset is sent only after its stop was confirmed.
    if (!dp_resetting) {
      if (!dp_stopped) {
        LOG_WARN("dirprocessor has stopped!!!");
        dirprocessor_stopped();
      }
    } else {
      LOG_WARN("dirprocessor has been canceled!!!");
      dp_cancelled = 1;
    }
  }
  if (dp_resetting && dp_cancelled != 0 && fpg_resetting && all_set(fpg_cancelled) && all_set(cpg_cancelled) &&
      all_set(ntg_cancelled) && all_set(bsp_cancelled)) {
    LOG_WARN("all threads' work have been canceled!!!");
    finish_cancel();
  }
}

void TaskSchedular::finish_cancel() {
  if (cancel_timer >= 0) {
    del_timer(static_cast<uint32_t>(cancel_timer));
    cancel_timer = -1;
  }
  const RunStep step = run_event(life.phase() == RunPhase::kResetting ? RunEvent::kResetDone : RunEvent::kConfirmed);
  if (!step.accepted) return;
  if ((step.actions & kActEndRow) != 0) end_cancelled_row();
  end_run();
  // Whatever still arrives for this cancel is not counted.
  if (++cancel_generation == 0) cancel_generation = 1;
}

void TaskSchedular::end_cancelled_row() {
  if (status == TS_BACKUP_CANCELLING) {
    run_state = taskstore::TLS_BACKUP_ENDED;
    update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, cancel_msg, cancel_code, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  } else if (status == TS_RESTORE_CANCELLING) {
    run_state = taskstore::TLS_RESTORE_ENDED;
    update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_ENDED, cancel_msg, cancel_code, 0, 0, 0, 0, 0, 0, 0, 0);
  }
}

void TaskSchedular::end_cancel_at_limit() {
  const RunStep step = run_event(RunEvent::kCancelLimit);
  if (!step.accepted) return;
  if ((step.actions & kActClear) != 0) {
    LOG_ERROR("the database did not answer within %u s of the stop; the version ends without it", cancel_limit_sec);
    // An import left without its answer is cut, and may have applied a
    // part of its dump.
    if (status == TS_RESTORE_CANCELLING && give_up_db_restore()) {
      cancel_msg = cancel_msg.empty() ? std::string(runs::kImportCutText) : cancel_msg + "; " + runs::kImportCutText;
    }
    end_cancelled_row();
    end_run();
    return;
  }
  std::string who;
  auto name = [&who](const char* group, size_t n) {
    if (n == 0) return;
    if (!who.empty()) who += ", ";
    who += group;
    who += " (" + std::to_string(n) + ")";
  };
  name("dirprocessor", !dp_stopped || (dp_resetting && dp_cancelled == 0) ? 1 : 0);
  name("fileprocessorgroup", missing(fpg_stopped) + missing(fpg_cancelled));
  name("chunkprocessorgroup", missing(cpg_cancelled));
  name("blockstoreprocessorgroup", missing(bsp_cancelled));
  name("nettransmittergroup", missing(ntg_cancelled));
  LOG_ERROR("cancel not confirmed within %u s by: %s; the version ends, the next run waits for them",
            cancel_limit_sec, who.c_str());
  end_cancelled_row();
  // The workers are reset and cancelled again under a new number, in the
  // order that keeps every lent entry and chunk valid (the file processors,
  // then the chunk processors, then the block store and the transmitters,
  // then the directory processor that owns what they were lent), so that
  // the next run's walk is taken; confirmations of the cancel that ran out
  // are not counted any more. A worker that never answered holds up the
  // reset rather than touch freed memory: the scheduler is idle once the
  // directory processor confirmed.
  if (++cancel_generation == 0) cancel_generation = 1;
  cpg_cancelled.clear();
  bsp_cancelled.clear();
  ntg_cancelled.clear();
  fpg_stopped.clear();
  dp_resetting = false;
  dp_cancelled = 0;
  if (dp_stopped) {
    reset_fileprocessorgroup();
    return;
  }
  // A directory processor that has not stopped could hand a file to the
  // file processors after their reset: it is asked again under the new
  // number, and the resets follow its answer.
  send_control(MSG_TYPE_TS_CANCEL_TASK, 0, dirprocessor_thread_id);
}

// ---------------------------------------------------------------- status

void TaskSchedular::process_MSG_TYPE_TS_GET_STATUS(ThreadMsg* msg) {
  uint32_t value = 100;
  if (status == TS_IDLE) {
    uint32_t rounds = word_from_ctx(msg->ctx);
    sk_count = static_cast<int32_t>(rounds > kMaxHeldRounds ? kMaxHeldRounds : rounds);
    value = 0;
  }
  if (msg->from_group == kNoAddress || msg->from_thread == kNoAddress) return;
  frame()->send_resp_msg(MSG_TYPE_TS_GET_STATUS_RESP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, *msg, this,
                         ctx_from_word(value), msg->ctx_extra);
}

}  // namespace vantorel
