// The scheduler's backup runs: the request to back a task up now, the start
// of a run and its file branch, the choice of the store and the hand-over of
// the walk to the directory processor, the walk's reports, and the end of a
// run. A version is reported successful only once the block files and the
// catalogue it points to are on disk; the task-database copy is uploaded
// after it, and the scheduler is idle again only when that upload is
// answered. The walk requests that both kinds of run send are sent again
// each round while the directory processor refuses them, a bounded number
// of times.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/backup/rootpaths.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/service/client.h"
#include "client/service/smallfileupload.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/common/vsshandler.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"

namespace vantorel {

namespace {

using runs::is_backup_status;
using runs::is_restore_status;
using runs::full_scan_key;
using runs::now_unix;

constexpr int32_t kRequestPriority = 20;
constexpr const char* kTaskDbName = "TASKDB.BAK";
constexpr const char* kMasterDbName = "MASTERDB.BAK";
// A minute past the transmitters' answer deadline: their own answer comes first.
constexpr uint32_t kCopyAnswerLimitSec = static_cast<uint32_t>(kNtgAnswerTimeoutSec) + 60;

TaskSchedularBackupMsgCtx* backup_ctx(const ThreadMsg* msg) {
  return static_cast<TaskSchedularBackupMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
}

// An all-zero key is what a configuration without EncryptionKey gives.
bool data_key_set() {
  uint8_t key[16];
  system_info.get_data_key(key);
  uint8_t any = 0;
  for (uint8_t b : key) any |= b;
  memset(key, 0, sizeof key);
  return any != 0;
}

}  // namespace

// ---------------------------------------------------------------- 123

void TaskSchedular::process_MSG_TYPE_TS_START_BACKUP(ThreadMsg* msg) {
  const TaskSchedularBackupMsgCtx* ctx = backup_ctx(msg);
  if (ctx == nullptr) return;
  std::string refusal;
  const int32_t rc = queue_backup(ctx->taskid, &refusal);
  if (rc != 0) {
    LOG_WARN("[SCHED]: backup of task %llu not queued: %s (%d)", static_cast<ull>(ctx->taskid), refusal.c_str(), rc);
  }
  answer_backup(*msg, rc, refusal);
}

int32_t TaskSchedular::queue_backup(uint64_t taskid, std::string* refusal) {
  // A version made in the stand-in would vanish with it at the rebuild.
  bool pending = true;
  taskstore::rebuild_mark_pending(system_info.data_dir, &pending);
  if (pending) {
    *refusal = taskstore::kRebuildPendingText;
    return taskstore::kRebuildPending;
  }
  if (task_store.get_tasklegacy_num(taskid, taskstore::TLC_ALL) > 0) {
    TaskLegacyRecord newest;
    newest.taskid = taskid;
    taskstore::last_db_error = {};
    const int rc = task_store.get_tasklegacy(newest, taskstore::TLC_ALL);
    if (rc != 0) {
      *refusal = "the newest version cannot be read: " + runs::db_error_text("read failed");
      return rc;
    }
    if (newest.tstate != taskstore::TLS_BACKUP_ENDED && newest.tstate != taskstore::TLS_RESTORE_ENDED) {
      // A backup of the task waiting or in progress is the backup asked
      // for; any other unended row (a restore, or a run whose end was not
      // written) queues nothing.
      const bool queued = newest.tstate == taskstore::TLS_BACKUP_WAITING ||
                          (status != TS_IDLE && cur_taskid == taskid && newest.tstate < taskstore::TLS_RESTORE_ENDED);
      if (!queued) {
        *refusal = "version " + std::to_string(newest.scheduletime) + " of the task has not ended (state " +
                   std::to_string(newest.tstate) + ")";
        return plat::err::kCrtBusy;
      }
      if (newest.tstate == taskstore::TLS_BACKUP_WAITING) ask_full_backup(taskid, newest.scheduletime);
      return 0;
    }
  }
  // An archive task's run would be refused without its catalogue: the
  // request is, at once.
  TaskRecord task;
  if (runs::read_run_task(taskid, &task) == 0 && runs::archive_limit(task.backuplimit) && switched_device == 0) {
    if (const int arc = runs::open_archive_store(refusal); arc != 0) return arc;
  }
  TaskLegacyRecord rec;
  rec.taskid = taskid;
  rec.tstate = taskstore::TLS_BACKUP_WAITING;
  // The schedule time is the row's key: a request in the same second as the
  // task's newest version (one that a restart has just ended) must not
  // replace that row.
  const uint64_t newest_time = task_store.get_last_tasklegacy_time(taskid, taskstore::TLC_ALL);
  rec.scheduletime = std::max(now_unix(), newest_time + 1);
  rec.priority = kRequestPriority;
  LOG_INFO("[SCHED-TASK]:id %llu, scd-time:%u, priority:%d", static_cast<ull>(taskid),
           static_cast<unsigned>(rec.scheduletime), rec.priority);
  taskstore::last_db_error = {};
  const int rc = task_store.add_tasklegacy(taskid, &rec, 1);
  if (rc != 0) {
    *refusal = "the waiting version cannot be written: " + runs::db_error_text("write failed");
    return rc;
  }
  // Asked with the row it belongs to: the round below sees that row waiting.
  ask_full_backup(taskid, rec.scheduletime);
  task_sched(true, taskid);
  return 0;
}

void TaskSchedular::answer_backup(const ThreadMsg& request, int32_t code, const std::string& text) {
  if (request.from_group == kNoAddress || request.from_thread == kNoAddress) return;
  const TaskSchedularBackupMsgCtx* ctx = backup_ctx(&request);
  asyncpp::MsgContext* answer = nullptr;
  uint8_t kind = MSG_OWN_NONE;
  int32_t request_id = 0;
  if (request.type == MSG_TYPE_TS_START_BACKUP && ctx != nullptr) {
    auto* a = new TaskSchedularBackupAnswerCtx;
    a->text = text;
    answer = a;
    kind = MSG_OWN_VIRTUAL;
    request_id = static_cast<int32_t>(ctx->request_id);
  }
  frame()->send_resp_msg(MSG_TYPE_TS_RUN_BACKUP_RESP, data_from_code(code), 0, MSG_OWN_NONE, kind, request, this,
                         answer, request_id);
}

// ---------------------------------------------------------------- 124

void TaskSchedular::process_MSG_TYPE_TS_RUN_BACKUP(ThreadMsg* msg) {
  run_pending = 0;
  const TaskSchedularBackupMsgCtx* ctx = backup_ctx(msg);
  if (ctx == nullptr) return;
  if (status != TS_IDLE) {
    LOG_WARN("TaskSchedular busy on status %d...", static_cast<int>(status));
    answer_backup(*msg, plat::err::kCrtBusy);
    return;
  }
  // Without its schedule time no row of the run could be written.
  if (ctx->scheduletime == 0) {
    answer_backup(*msg, plat::err::kCrtBadArgument);
    return;
  }
  if (!run_event(RunEvent::kRun).accepted) {
    answer_backup(*msg, plat::err::kCrtBusy);
    return;
  }
  begin_run();
  cur_taskid = ctx->taskid;
  cur_scheduletime = ctx->scheduletime;
  // A stop that overtook this message has ended the row: the run is over
  // before it began.
  TaskLegacyRecord row;
  if (read_run_row(row) != 0 || row.tstate != taskstore::TLS_BACKUP_WAITING) {
    LOG_WARN("run of task %llu (scd-time:%llu) not started: its row is no longer waiting (state %d)",
             static_cast<ull>(cur_taskid), static_cast<ull>(cur_scheduletime), row.tstate);
    run_event(RunEvent::kRowGone);
    end_run();
    answer_backup(*msg, plat::err::kFileNotFound);
    return;
  }
  run_state = taskstore::TLS_BACKUP_WAITING;
  arm_progress_timer(cur_taskid, cur_scheduletime);
  LOG_INFO("start task, id=%llu", static_cast<ull>(cur_taskid));
  answer_backup(*msg, start_backup_run());
}

int TaskSchedular::start_backup_run() {
  TaskRecord task;
  int rc = runs::read_run_task(cur_taskid, &task);
  if (rc != 0) {
    LOG_ERROR("get task(%llu) error: %d...", static_cast<ull>(cur_taskid), rc);
    end_backup_before_walk(
        rc == plat::err::kFileNotFound ? std::string("task not found") : runs::db_error_text("get task failed"), rc);
    return rc;
  }
  current_task = task;
  cur_servertaskid = task.servertaskid;
  init_tasklegacy_into_db_backup(run_state);
  // Chunks stored under an all-zero key could be read by anyone.
  if (!data_key_set()) {
    LOG_ERROR("no data key set, the backup of task %llu stores nothing", static_cast<ull>(cur_taskid));
    end_backup_before_walk("no data key: set EncryptionKey before backing up", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  // A version made in the stand-in would vanish with it at the rebuild.
  bool pending = true;
  taskstore::rebuild_mark_pending(system_info.data_dir, &pending);
  if (pending) {
    LOG_ERROR("backup of task %llu refused: %s", static_cast<ull>(cur_taskid), taskstore::kRebuildPendingText);
    end_backup_before_walk(taskstore::kRebuildPendingText, taskstore::kRebuildPending);
    return taskstore::kRebuildPending;
  }
  std::string why;
  if (const int arc = open_run_store(&why); arc != 0) {
    end_backup_before_walk(why, arc);
    return arc;
  }
  switch (task.ttype) {
    case 0: return start_file_backup();
    case 1: return start_mysql_backup();
    case 2: return start_sqlserver_backup();
    case 4: return start_oracle_backup();
    default: LOG_FATAL("unsupported task type: %d", task.ttype); break;
  }
  end_backup_before_walk("unsupported task type", plat::err::kCrtBadArgument);
  return plat::err::kCrtBadArgument;
}

int TaskSchedular::start_file_backup() {
  std::string fail_text;
  const int rc = runs::read_root_paths(cur_taskid, &root_paths, &fail_text);
  if (rc != 0) {
    end_backup_before_walk(fail_text, rc);
    return rc;
  }
  root_paths = normalise_backup_roots(root_paths);
  status = TS_FILE_BACKUP;
  cur_is_db = 0;
  run_state = taskstore::TLS_BACKUP_FILES;
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_FILES, 0, 0);
  return run_task(0, 0, true);
}

void TaskSchedular::end_backup_before_walk(const std::string& text, int32_t code) {
  if (!run_event(RunEvent::kFail).accepted) return;
  end_backup_row(text, code);
}

void TaskSchedular::end_backup_row(const std::string& text, int32_t code) {
  run_state = taskstore::TLS_BACKUP_ENDED;
  update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, text, code, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  end_run();
}

void TaskSchedular::end_run() {
  // Every way a run ends goes through the state machine first; one that
  // did not (a test's shortcut) still leaves the machine at rest.
  if (!life.at_rest()) {
    LOG_WARN("run %u ended outside its state machine in phase %s", life.generation(), run_phase_name(life.phase()));
    life.force(RunPhase::kIdle);
  }
  status = TS_IDLE;
  cur_taskid = 0;
  cur_starttime = 0;
  root_paths.clear();
  // A cancel's time limit belongs to the run that armed it.
  if (cancel_timer >= 0) {
    del_timer(static_cast<uint32_t>(cancel_timer));
    cancel_timer = -1;
  }
  const uint64_t full_after = full_after_run;
  begin_run();
  if (full_after != 0) queue_full_after_chain_end(full_after);
}

// Nothing of an earlier run's steps may reach the next.
void TaskSchedular::begin_run() {
  cur_starttime = 0;
  run_note.clear();
  run_left_out = false;
  chain_end_run = false;
  full_after_run = 0;
  walk_retry = false;
  walk_refusals = 0;
  restore_replayed = false;
}

void TaskSchedular::arm_progress_timer(uint64_t taskid, uint64_t scheduletime) {
  auto* rec = new ProgressTimerRecord;
  rec->taskid = taskid;
  rec->scheduletime = scheduletime;
  add_timer(0, TS_TIMER_PROGRESS, runs::timer_word(rec), 0);
}

// ---------------------------------------------------------------- hand-over

void TaskSchedular::choose_run_store() {
  const bool archive = (system_info.get_current_run().flag & 8u) != 0 && switched_device == 0;
  // The transmitters' open connections lead to the ordinary nodes: they are
  // closed (205) before the walk sends the first chunk, or the archive run's
  // first chunks would go there.
  if (archive) reload_node_addrs(1);
  taskstore::current_task_store.store(run_store(), std::memory_order_release);
}

taskstore::TaskStore* TaskSchedular::run_store() const {
  const bool archive = (system_info.get_current_run().flag & 8u) != 0 && switched_device == 0;
  return archive ? &taskstore::archive_task_store : &task_store;
}

int TaskSchedular::open_run_store(std::string* why) const {
  return run_store() == &taskstore::archive_task_store ? runs::open_archive_store(why) : 0;
}

int TaskSchedular::run_task(uint8_t opt1, uint8_t opt2, bool snapshot) {
  // After an export the run walks already; a run that is not starting or
  // walking (stopped meanwhile) sends nothing.
  if (life.phase() != RunPhase::kWalking && !run_event(RunEvent::kWalk).accepted) return 0;
  if (!is_backup_status(status) && !is_restore_status(status)) {
    LOG_FATAL("run of task %llu walks with status %d", static_cast<ull>(cur_taskid), static_cast<int>(status));
    return 0;
  }
  choose_run_store();
  if (is_restore_status(status)) {
    hand_over_restore();
    return 0;
  }
  if (snapshot) vss_handler.create();
  walk_opts = static_cast<uint8_t>((opt1 != 0 ? 1 : 0) | (opt2 != 0 ? 2 : 0));
  walk_refusals = 0;
  send_walk_request();
  return 0;
}

ThreadMsg TaskSchedular::backup_walk_request() {
  auto* ctx = new DirProcessorRunTaskBackupMsgCtx;
  ctx->taskid = cur_taskid;
  ctx->servertaskid = cur_servertaskid;
  ctx->is_db = cur_is_db;
  ctx->full_scan = task_store.get_int64_value(full_scan_key(cur_taskid)) == 1 ? 1 : 0;
  cur_walk_floor = task_store.backup_walk_floor(now_unix(), last_backup_finish);
  ctx->min_backuptime = cur_walk_floor;
  ctx->walk_opt1 = walk_opts & 1;
  ctx->walk_opt2 = (walk_opts >> 1) & 1;
  for (const std::string& path : root_paths) {
    DirProcessorRunTaskBackupMsgCtx::Root root;
    root.path = path;
    auto it = real_paths.find(hash64(path.data(), path.size()));
    if (it != real_paths.end()) root.real_path = it->second;
    for (uint64_t& w : root.words) w = ~0ull;
    ctx->roots.push_back(root);
  }
  ThreadMsg msg;
  msg.type = MSG_TYPE_DP_RUN_TASK_BACKUP;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  return msg;
}

bool TaskSchedular::walk_wanted() const {
  if (life.phase() != RunPhase::kWalking) return false;
  if (is_backup_status(status)) return run_state == taskstore::TLS_BACKUP_FILES;
  if (is_restore_status(status)) return run_state == taskstore::TLS_RESTORE_RUNNING;
  return false;
}

bool TaskSchedular::send_walk_request() {
  ThreadMsg msg = is_restore_status(status) ? restore_walk_request() : backup_walk_request();
  msg.from_group = group_id();
  msg.from_thread = index;
  msg.to_group = 0;
  msg.to_thread = dirprocessor_thread_id;
  if (frame()->send_thread_msg(msg, true)) {
    walk_retry = false;
    return true;
  }
  // The refused request is built again from the run's members next round.
  walk_refused();
  return false;
}

void TaskSchedular::walk_refused() {
  walk_retry = true;
  if (++walk_refusals < kWalkRefusalLimit) return;
  LOG_ERROR("directory processor refused the walk of task %llu %u times, the run ends", static_cast<ull>(cur_taskid),
            walk_refusals);
  end_walk_refused(plat::err::kCrtTryAgain, "directory processor busy, the walk did not start");
}

void TaskSchedular::end_walk_refused(int32_t code, const std::string& text) {
  if (!run_event(RunEvent::kFail).accepted) return;
  if (is_restore_status(status)) {
    run_state = taskstore::TLS_RESTORE_ENDED;
    update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_ENDED, text, code, 0, 0, 0, 0, 0, 0, 0,
                                      restore_prefix.empty() ? 0 : 1);
  } else {
    run_state = taskstore::TLS_BACKUP_ENDED;
    update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, text, code, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  end_run();
}

uint32_t TaskSchedular::resend_run_messages() {
  uint32_t sent = 0;
  if (walk_retry) {
    if (!walk_wanted()) {
      walk_retry = false;
    } else if (send_walk_request()) {
      ++sent;
    }
  }
  if (smallfile_pending && frame()->send_thread_msg(smallfile_retry, false)) {
    smallfile_pending = false;
    ++sent;
  }
  return sent;
}

// ---------------------------------------------------------------- 161

void TaskSchedular::process_MSG_TYPE_DP_RUN_TASK_BACKUP_RESP(ThreadMsg* msg) {
  const int32_t code = msg_result(*msg);
  // An answer for a walk that is over (the run ended or stopped meanwhile).
  if (code == 0 || !is_backup_status(status) || !walk_wanted()) return;
  if (code == plat::err::kCrtBusy) {
    // Busy with another walk: asked again next round, as a refusal is.
    walk_refused();
    return;
  }
  end_walk_refused(code, plat::error_text(code));
}

// ---------------------------------------------------------------- 164

void TaskSchedular::process_MSG_TYPE_DP_REPORT_TASK_STAT(ThreadMsg* msg) {
  const auto* r = static_cast<DirProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (r == nullptr) return;
  LOG_TRACE("report stat[%d]: %llu/%llu", r->running, static_cast<ull>(r->scanned_size),
            static_cast<ull>(r->total_size));
  // Progress of a walk that is no longer the run's step (a late report of
  // an ended run, or of one stopping or already finishing): not a run
  // event, so dropped here without a word per report.
  if (!walk_wanted()) {
    if (life.phase() == RunPhase::kCancelling) LOG_DEBUG("stop task inprogress, ignore task stat report!!!");
    return;
  }
  if (r->errcode != 0) {
    LOG_ERROR("task will be cancelled by error: %d, msg: %s", r->errcode, r->errmsg.c_str());
    start_cancel_task(r->errcode, r->errmsg, RunEvent::kError);
    return;
  }
  const uint64_t total = r->scanned_size > r->total_size ? r->scanned_size : r->total_size;
  if (run_state == taskstore::TLS_BACKUP_FILES) {
    backup_report(*r, total);
  } else {
    restore_report(*r, total);
  }
}

void TaskSchedular::backup_report(const DirProcessorGroupReportStatCtx& r, uint64_t total) {
  // The last report's sizes are retried as the end row is.
  update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_FILES, r.errmsg, 0, total, r.scanned_size, r.changed_size,
                                   r.transferred_size, r.totalfilenum, r.changefilenum, r.tranfilenum, 0, 0,
                                   r.running == 0);
  if (r.running != 0) return;
  run_left_out = r.clashes_left_out != 0;
  // The walk is over; the version ends once what it stored is on disk.
  if (!run_event(RunEvent::kWalkDone).accepted) return;
  if (blockstore_group_id == kNoAddress) {
    blocks_flushed(0);
    return;
  }
  ThreadMsg flush;
  flush.type = MSG_TYPE_BSP_FLUSH;
  flush.from_group = group_id();
  flush.from_thread = index;
  flush.to_group = blockstore_group_id;
  flush.to_thread = 0;
  flush.ctx_extra = static_cast<int32_t>(life.generation());
  send_or_queue(flush);
}

void TaskSchedular::process_MSG_TYPE_BSP_FLUSH_RESP(ThreadMsg* msg) {
  // The flush of a run stopped while it flushed must not end the next one's.
  if (static_cast<uint32_t>(msg->ctx_extra) != life.generation()) {
    LOG_WARN("flush answer of run %u dropped: the run now is %u", static_cast<uint32_t>(msg->ctx_extra),
             life.generation());
    return;
  }
  blocks_flushed(msg_result(*msg));
}

int TaskSchedular::sync_catalogue() {
  taskstore::TaskStore* store = taskstore::current_task_store.load(std::memory_order_acquire);
  int rc = store != nullptr && store != &task_store ? store->sync_files() : 0;
  const int live = task_store.sync_files();
  if (rc == 0) rc = live;
  // Rows that did not reach the disk may leave a file damaged although every
  // statement succeeded: the catalogue is checked as after any failed write.
  if (rc != 0) taskstore_error_handler(SQLITE_IOERR_FSYNC);
  return rc;
}

void TaskSchedular::blocks_flushed(int32_t code) {
  // The catalogue is synced only for a flush that the run waits for.
  if (code == 0 && life.phase() == RunPhase::kFlushing) code = sync_catalogue();
  if (!run_event(code == 0 ? RunEvent::kFlushed : RunEvent::kFlushFailed).accepted) return;
  run_state = taskstore::TLS_BACKUP_ENDED;
  if (code != 0) {
    LOG_ERROR("data of version %llu of task %llu not on disk: %d", static_cast<ull>(cur_scheduletime),
              static_cast<ull>(cur_taskid), code);
    update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, "data not saved to disk: " + plat::error_text(code),
                                     code, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    end_run();
    return;
  }
  task_store.set_int_value(full_scan_key(cur_taskid), 0);
  update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, run_note, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // The version's blocks and rows are on the disk; only its end row is in
  // doubt, and one that is lost ends the version as failed at the next start.
  if (const int rc = sync_catalogue(); rc != 0) {
    LOG_ERROR("end of version %llu of task %llu not on disk: %d", static_cast<ull>(cur_scheduletime),
              static_cast<ull>(cur_taskid), rc);
  }
  upload_taskdb_copy();
}

// ---------------------------------------------------------------- task-database copy

void TaskSchedular::upload_taskdb_copy() {
  // While the catalogue waits for its rebuild, the nodes' copy is the only
  // one that lists the older versions: the run ends without replacing it,
  // and the copy is owed until the rebuild has decided which catalogue stays.
  if (taskstore::taskdb_copy_held(system_info.data_dir)) {
    upload_taskdb_after_round();
    arm_copy_retry();
    taskdb_upload_ended(0);
    return;
  }
  // Marked first: a kill or a refusal before the nodes took the copy leaves
  // the mark, and the copy goes out again later.
  if (working_in_own_catalogue()) mark_taskdb_copy_outdated();
  int rc = taskstore::backup_taskdb_local();
  if (rc == 0) rc = send_smallfile_to_nettransmittergroup(taskstore::get_taskdb_backup_path(), &run_copy_no);
  if (rc == 0) {
    // Its answer (190) ends the run. The transmitters answer a request they
    // sent within their deadline; one that never left their inbox has none.
    add_timer(kCopyAnswerLimitSec, TS_TIMER_COPY_ANSWER, run_copy_no, 0);
    return;
  }
  LOG_ERROR("task database copy of task %llu not sent: %d", static_cast<ull>(cur_taskid), rc);
  if (working_in_own_catalogue()) arm_copy_retry();
  taskdb_upload_ended(rc);
}

void TaskSchedular::run_copy_overdue(uint32_t no) {
  if (no == 0 || no != run_copy_no) return;  // answered meanwhile
  LOG_WARN("task database copy %u of task %llu unanswered after %u s", no, static_cast<ull>(cur_taskid),
           kCopyAnswerLimitSec);
  if (working_in_own_catalogue()) arm_copy_retry();
  taskdb_upload_ended(kNtgTimedOut);
}

void TaskSchedular::taskdb_upload_ended(int32_t code) {
  run_copy_no = 0;
  if (!run_event(code == 0 ? RunEvent::kUploaded : RunEvent::kUploadFailed).accepted) return;
  // The version is saved: a copy the nodes did not take is sent again
  // later, and the version stays a success.
  if (code != 0) {
    LOG_WARN("version %llu of task %llu saved; its task database copy is pending (%d) and is sent again",
             static_cast<ull>(cur_scheduletime), static_cast<ull>(cur_taskid), static_cast<int>(code));
  }
  end_run();
}

int TaskSchedular::send_smallfile_to_nettransmittergroup(const std::string& path, uint32_t* no) {
  *no = 0;
  if (taskstore::taskdb_copy_held(system_info.data_dir)) return plat::err::kSharingViolation;
  LOG_INFO("sending db %s ...", kTaskDbName);
  uint8_t key[16];
  system_info.get_data_key(key);
  uint8_t* sealed = nullptr;
  uint32_t len = 0;
  const int rc = read_enciphered_file(path, key, &sealed, &len);
  memset(key, 0, sizeof key);
  if (rc != 0) return rc;
  auto* ctx = new NetTransmitterGroupPutSmallFileMsgCtx;
  ctx->servertaskid = cur_servertaskid;
  ctx->word = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(cur_is_db)));
  ctx->filename = kTaskDbName;
  ThreadMsg msg;
  msg.type = MSG_TYPE_NTG_PUT_SMALL_FILE;
  msg.data = sealed;
  msg.data_len = static_cast<int32_t>(len);
  msg.data_kind = MSG_OWN_FREE;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.from_group = group_id();
  msg.from_thread = index;
  msg.to_group = nettransmitter_group_id;
  msg.to_thread = kNoAddress;
  if (++copy_counter == 0) copy_counter = 1;
  *no = copy_counter;
  msg.ctx_extra = static_cast<int32_t>(copy_counter);
  // A full group inbox takes it on a later round. A copy still waiting for
  // room is replaced by this newer one and never answered: nobody waits for it.
  if (smallfile_pending) {
    const uint32_t replaced = static_cast<uint32_t>(smallfile_retry.ctx_extra);
    if (replaced == round_copy_no) round_copy_no = 0;
    if (replaced == run_copy_no) run_copy_no = 0;
    smallfile_retry.release();
  }
  if (!frame()->send_thread_msg(msg, false)) {
    smallfile_retry = std::move(msg);
    smallfile_pending = true;
  } else {
    smallfile_pending = false;
  }
  return 0;
}

// ---------------------------------------------------------------- 190

void TaskSchedular::process_MSG_TYPE_NTG_PUT_SMALL_FILE_RESP(ThreadMsg* msg) {
  const auto* r =
      static_cast<NetTransmitterGroupPutSmallFileRespMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (r == nullptr) return;
  if (r->filename == kMasterDbName) {
    LOG_INFO("m backed up");
    upload_taskdb_after_round();
    return;
  }
  if (r->filename != kTaskDbName) return;
  const uint32_t no = static_cast<uint32_t>(msg->ctx_extra);
  const bool runs_copy = no != 0 && no == run_copy_no;
  if (!taskdb_copy_answered(no, r->result) || !runs_copy) return;
  LOG_INFO("task finished, errcode=%d", r->result);
  taskdb_upload_ended(r->result);
}

}  // namespace vantorel
