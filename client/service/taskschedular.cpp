// The scheduler thread object: construction, timers, message dispatch, the
// retry queue and the loop. The handlers live in the files named in the
// header.
#include "client/service/taskschedular.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "client/backup/fsentry.h"
#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

taskstore::TaskRecord current_task;

namespace {

// Applies from the second adjustment on; the first comes after kFirstRoundSec.
constexpr uint32_t kAdjustPeriodSec = 60;
constexpr uint32_t kFirstRoundSec = 10;

// An exception that escapes a handler leaves the scheduler's state unknown;
// the process ends rather than run on with it.
[[noreturn]] void handler_escaped(const char* what) {
  LOG_FATAL("exception escaped a scheduler handler: %s", what);
  abort();
}

}  // namespace

uint32_t sched_period() {
  // The period is adapted between 3 and 60 s; a value outside (a settings
  // object that was never loaded) must not make the round fire in a loop.
  int32_t v = system_info.sched_interval.load(std::memory_order_relaxed);
  // Settings of 0 or below give 3, 45 stays 45, and 300 gives 60.
  return v < 3 ? 3u : v > 60 ? 60u : static_cast<uint32_t>(v);
}

// Only arms timers; the work itself is done when on_timer receives them. Of these five, on_timer
// itself re-arms just the full-backup and the adjust timer.
TaskSchedular::TaskSchedular() {
  add_timer(0, TS_TIMER_CLEAN_HISTORY, 0, 0);
  add_timer(0, TS_TIMER_CONNECT, 0, 0);
  add_timer(kFirstRoundSec, TS_TIMER_SCHED, 0, 0);
  add_timer(sched_period(), TS_TIMER_MYSQL_FULLBACKUP, 0, 0);
  add_timer(kFirstRoundSec, TS_TIMER_ADJUST_INTERVAL, 0, 0);
}

// Frees what is still held through raw pointers: the values of rebuild_seen and the records of
// report timers that have not fired. The heap is emptied one by one because the record's address
// sits inside each timer entry.
TaskSchedular::~TaskSchedular() {
  // Index requests still out: the transmitters are stopped by now.
  for (auto& kv : rebuild_seen) delete kv.second;
  rebuild_seen.clear();
  // Pending report timers own their records.
  while (!timers.empty()) {
    const uint32_t id = timers.top();
    // Copied before pop_top, since the entry is still needed after its timer has left the heap.
    const TimerEntry e = timers.entry(id);
    timers.pop_top();
    if (e.type == TS_TIMER_PROGRESS || e.type == TS_TIMER_MAIL) {
      delete reinterpret_cast<ProgressTimerRecord*>(static_cast<uintptr_t>(e.data));
    }
  }
}

// ---------------------------------------------------------------- loop

uint32_t TaskSchedular::run_once() {
  try {
    uint32_t p = static_cast<uint32_t>(poll());
    uint32_t r = flush_retry_queue() + resend_run_messages();
    uint32_t m = poll_once();
    uint32_t q = static_cast<uint32_t>(process_rebuild_fse_queue());
    uint32_t s = switch_when_idle();
    warn_limiter.flush();
    return p + r + m + q + s;
  } catch (const std::exception& e) {
    handler_escaped(e.what());
  } catch (...) {
    handler_escaped("unknown exception");
  }
}

void TaskSchedular::run() {
  while (!stopping()) {
    // The stop flag is read again because it may have been set during the pass; without that the
    // thread could go to sleep after being told to stop.
    if (run_once() == 0 && !stopping()) idle();
  }
}

// ---------------------------------------------------------------- retry queue

void TaskSchedular::send_or_queue(ThreadMsg& msg) {
  // The direct send is tried only when nothing is queued, otherwise a new message would overtake
  // older ones that still wait. A refused message is moved into the queue on the next line, so
  // this relies on a failed send leaving msg intact.
  if (retry_queue.empty() && frame()->send_thread_msg(msg, true)) return;
  retry_queue.push_back(std::move(msg));
}

// Sends from the front and stops at the first refusal, which keeps the order. A message is removed
// only once it was accepted: with three queued and the second refused, one is sent, two remain,
// and 1 is returned.
uint32_t TaskSchedular::flush_retry_queue() {
  uint32_t sent = 0;
  while (!retry_queue.empty()) {
    if (!frame()->send_thread_msg(retry_queue.front(), true)) break;
    retry_queue.pop_front();
    ++sent;
  }
  return sent;
}

// ---------------------------------------------------------------- messages

void TaskSchedular::process_msg(ThreadMsg* msg) {
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg->type), msg->from_group, msg->from_thread,
            msg->to_group, msg->to_thread);
  dispatch(msg);
}

// Routes each message type to its handler. A type not listed here goes to MultiplexNetThread, so a
// new scheduler message needs its own case or it ends up there.
void TaskSchedular::dispatch(ThreadMsg* msg) {
  switch (msg->type) {
    case asyncpp::NET_CONNECT_HOST_RESP:
      // Both layers see the connect answer: the scheduler's handler first, then the base class.
      // The handler must therefore leave msg usable for the second call.
      process_NET_CONNECT_HOST_RESP(msg);
      MultiplexNetThread::process_msg(msg);
      break;
    case MSG_TYPE_TS_CONNECT_CTRL_SRV: connect_ctrl_srv(); break;
    // Our own answers to requests we sent ourselves.
    case 121:
    case 131:
    case MSG_TYPE_TS_RUN_BACKUP_RESP:
    case MSG_TYPE_TS_RUN_RESTORE_RESP: break;
    case MSG_TYPE_TS_START_BACKUP: process_MSG_TYPE_TS_START_BACKUP(msg); break;
    case MSG_TYPE_TS_RUN_BACKUP: process_MSG_TYPE_TS_RUN_BACKUP(msg); break;
    case MSG_TYPE_TS_START_RESTORE: process_MSG_TYPE_TS_START_RESTORE(msg); break;
    case MSG_TYPE_TS_RUN_RESTORE: process_MSG_TYPE_TS_RUN_RESTORE(msg); break;
    case MSG_TYPE_TS_STOP_TASK: process_MSG_TYPE_TS_STOP_TASK(msg); break;
    case MSG_TYPE_TS_GET_STATUS: process_MSG_TYPE_TS_GET_STATUS(msg); break;
    case MSG_TYPE_TS_CANCEL_TASK_COMPLETE: process_MSG_TYPE_TS_CANCEL_TASK_COMPLETE(msg); break;
    case MSG_TYPE_DBP_DB_BACKUP_RESP: process_MSG_TYPE_DBP_DB_BACKUP_RESP(msg); break;
    case MSG_TYPE_DBP_DB_RESTORE_RESP: process_MSG_TYPE_DBP_DB_RESTORE_RESP(msg); break;
    case MSG_TYPE_DP_RUN_TASK_BACKUP_RESP: process_MSG_TYPE_DP_RUN_TASK_BACKUP_RESP(msg); break;
    case MSG_TYPE_DP_RUN_TASK_RESTORE_RESP: process_MSG_TYPE_DP_RUN_TASK_RESTORE_RESP(msg); break;
    case MSG_TYPE_DP_REPORT_TASK_STAT: process_MSG_TYPE_DP_REPORT_TASK_STAT(msg); break;
    case MSG_TYPE_NTG_PUT_SMALL_FILE_RESP: process_MSG_TYPE_NTG_PUT_SMALL_FILE_RESP(msg); break;
    case MSG_TYPE_BSP_FLUSH_RESP: process_MSG_TYPE_BSP_FLUSH_RESP(msg); break;
    case MSG_TYPE_TS_DOWNLOAD_TASKDB: process_MSG_TYPE_TS_DOWNLOAD_TASKDB(msg); break;
    case MSG_TYPE_NTG_GET_SMALL_FILE_RESP: process_MSG_TYPE_NTG_GET_SMALL_FILE_RESP(msg); break;
    case MSG_TYPE_TS_SWITCH_DEVICE_BACK: process_MSG_TYPE_TS_SWITCH_DEVICE_BACK(msg); break;
    case MSG_TYPE_TS_DELETE_LEGACY: process_MSG_TYPE_TS_DELETE_LEGACY(msg); break;
    case MSG_TYPE_TS_RUN_TASK: process_MSG_TYPE_TS_RUN_TASK(msg); break;
    case MSG_TYPE_TS_START_MIGRATE: process_MSG_TYPE_TS_START_MIGRATE(msg); break;
    case MSG_TYPE_TS_RUN_MIGRATE: process_MSG_TYPE_TS_RUN_MIGRATE(msg); break;
    case MSG_TYPE_TS_STOP_MIGRATE: process_MSG_TYPE_TS_STOP_MIGRATE(msg); break;
    case MSG_TYPE_TS_REBULID_INDEX: process_MSG_TYPE_TS_REBULID_INDEX(msg); break;
    case MSG_TYPE_NTG_GET_FILE_INDEX_RESP: process_MSG_TYPE_NTG_GET_FILE_INDEX_RESP(msg); break;
    case MSG_TYPE_NTG_GET_DIR_INDEX_RESP: process_MSG_TYPE_NTG_GET_DIR_INDEX_RESP(msg); break;
    default: MultiplexNetThread::process_msg(msg); break;
  }
}

// ---------------------------------------------------------------- timers

void TaskSchedular::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  // Runs the work of an expired timer. Where a member keeps the timer's id or an armed flag, it is
  // reset before the handler is called: the handler may arm a new timer, and a reset afterwards
  // would wipe out the new id. Types not listed go to the base class.
  switch (type) {
    case TS_TIMER_CONNECT: connect_ctrl_srv(); break;
    case TS_TIMER_SCHED: task_sched(false, ~0ull); break;
    case TS_TIMER_KEEPALIVE:
      keepalive_timer = -1;
      keepalive();
      break;
    case TS_TIMER_CLEAN_HISTORY: clean_history(); break;
    case TS_TIMER_PROGRESS:
      // data carries the record's address as a 64-bit number, and the cast through uintptr_t turns
      // it back into a pointer. The destructor does the same for records whose timer is still
      // pending, so a new timer type that carries a record must be added there too.
      update_progress_to_ctrl_srv(reinterpret_cast<ProgressTimerRecord*>(static_cast<uintptr_t>(data)));
      break;
    case TS_TIMER_MAIL:
      update_mailinfo_to_ctrl_srv(reinterpret_cast<ProgressTimerRecord*>(static_cast<uintptr_t>(data)));
      break;
    case TS_TIMER_KEEPALIVE_TIMEOUT:
      keepalive_timeout_timer = -1;
      keepalive_timeout();
      break;
    case TS_TIMER_DELETE: handle_delete_processing(data, value); break;
    case TS_TIMER_DELETION_REPORT: send_deletion_info_to_ctrl_srv(); break;
    case TS_TIMER_MYSQL_FULLBACKUP:
      mysql_realtime_fullbackup_ctrl(now_sec.load(std::memory_order_relaxed));
      // Armed again only after the work is done, so two runs cannot pile up, and with the period
      // read afresh, so a changed sched_interval takes effect from the next round.
      add_timer(sched_period(), TS_TIMER_MYSQL_FULLBACKUP, 0, 0);
      break;
    case TS_TIMER_ADJUST_INTERVAL:
      adjust_backup_schedule_interval();
      // Unlike the timer above, this one repeats at a fixed 60 s, whatever the scheduling period
      // currently is.
      add_timer(kAdjustPeriodSec, TS_TIMER_ADJUST_INTERVAL, 0, 0);
      break;
    case TS_TIMER_CANCEL_LIMIT:
      // The limit timer has fired, so its id is dropped before the cancel is ended; otherwise the
      // member would still name a timer that no longer exists.
      cancel_timer = -1;
      end_cancel_at_limit();
      break;
    case TS_TIMER_TASKDB_COPY:
      // Cleared first, so that a copy that fails again inside the call can arm the next retry.
      round_copy_retry_armed = false;
      send_outdated_taskdb_copy();
      break;
    case TS_TIMER_COPY_ANSWER: run_copy_overdue(static_cast<uint32_t>(data)); break;
    case TS_TIMER_UNENDED_ROWS: end_unended_rows(); break;
    default: MultiplexNetThread::on_timer(timerid, type, data, value); break;
  }
}

}  // namespace vantorel
