// Scheduling rounds: the upload limit, due plans turned into waiting
// version rows, the start of the first waiting run, the adaptation of the
// round period, the weekly full backups of MySQL real-time tasks and the
// full-or-incremental choice of database tasks.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

constexpr uint64_t kAllTasks = ~0ull;
constexpr int32_t kSchedPriority = 10;
// An ended version younger than this holds the plan back, so a plan does
// not fire twice within its two-minute window.
constexpr uint64_t kRefireGapSec = 120;

// A start in the future (the clock was set ahead, then back) counts as
// elapsed: waiting for the clock to pass it would stop the plan for as long.
bool refire_gap_passed(uint64_t starttime, uint64_t now) {
  return starttime > now || starttime + kRefireGapSec < now;
}
constexpr uint64_t kAdjustWindowSec = 180;
constexpr int kAdjustPerTaskCap = 60;
constexpr int32_t kMinInterval = 3;
constexpr int32_t kMaxInterval = 60;
constexpr const char* kFullBackupCtrlSuffix = "_MySQLRealTimeFullBackupCtrlStat";
// The schedule time of the waiting run a user asked a full dump of.
constexpr const char* kFullAskedSuffix = "_MySQLRealTimeFullBackupAsked";

using runs::is_mysql_realtime;
using runs::kNoUpperTime;

bool ended(int32_t state) { return state == taskstore::TLS_BACKUP_ENDED || state == taskstore::TLS_RESTORE_ENDED; }

}  // namespace

bool TaskSchedular::is_plan_due(const TaskRecord& task) {
  plat::LocalTime lt;
  plat::local_time(now_sec.load(std::memory_order_relaxed), &lt);
  PlanDue d = plan_due_at(task.stype, task.strategy, lt.weekday, lt.hour, lt.minute);
  if (d != PlanDue::kMalformed) return d == PlanDue::kYes;
  if (std::find(malformed_plans.begin(), malformed_plans.end(), task.taskid) == malformed_plans.end()) {
    malformed_plans.push_back(task.taskid);
    // The text comes from outside: no control character reaches the log.
    std::string shown = task.strategy.substr(0, 64);
    for (char& c : shown) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    LOG_WARN("[SCHED]: task %llu has a plan that cannot be read (type %d, \"%s\"), not scheduled",
             static_cast<ull>(task.taskid), task.stype, shown.c_str());
  }
  return false;
}

// ---------------------------------------------------------------- round

void TaskSchedular::task_sched(bool one_off, uint64_t taskid) {
  apply_upload_limit();
  if (switched_device == 1) {
    if (migrate_state == 2 && migrate_queue.empty() && status == TS_IDLE) migrate_state = 0;
    if (!migrate_queue.empty() && status == TS_IDLE && run_pending == 0 && migrate_state == 2) {
      // A refused send leaves the migration at the queue's front for the
      // next round: it ends with a code either way, never waits for ever.
      ThreadMsg run;
      run.type = MSG_TYPE_TS_RUN_MIGRATE;
      run.ctx = static_cast<asyncpp::MsgContext*>(migrate_queue.front().get());
      run.ctx_kind = MSG_OWN_VIRTUAL;
      run.ctx_extra = static_cast<int32_t>(migrate_generation);
      run.to_group = 0;
      run.to_thread = taskschedular_thread_id;
      run.from_group = group_id();
      run.from_thread = index;
      if (frame()->send_thread_msg(run, true)) {
        static_cast<void>(migrate_queue.front().release());
        migrate_queue.pop_front();
        run_pending = 1;
        run_event(RunEvent::kPost);
      } else {
        run.ctx = nullptr;  // still the queue's
        LOG_ERROR("[SCHED-TASK-RUN]: sent msg failed, the migration stays queued.");
      }
    }
  } else {
    LOG_DEBUG("task_sched() sk_count = %d, status = %d", sk_count, static_cast<int>(status));
    run_task_sched_plan(one_off, taskid);
    if (sk_count != 0) {
      --sk_count;
    } else if (status == TS_IDLE && run_pending == 0) {
      run_wait_task();
    }
  }
  if (!one_off) add_timer(sched_period(), TS_TIMER_SCHED, 0, 0);
}

void TaskSchedular::apply_upload_limit() {
  uint64_t kbps = system_info.in_speed_ctrl_window() ? system_info.get_speed_window().window_speed
                                                     : system_info.upload_speed.load(std::memory_order_relaxed);
  uint64_t limit64 = kbps * 1024;
  const uint32_t limit = limit64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(limit64);
  for (uint16_t id : {nettransmitter_group_id, nettransmitter_group2_id}) {
    ThreadGroup* g = frame()->group(id);
    if (g == nullptr || g->threads.empty()) continue;
    auto* t = dynamic_cast<asyncpp::NetBaseThread*>(g->threads[0]);
    if (t == nullptr) continue;
    if (t->send_budget.load(std::memory_order_relaxed) != limit ||
        t->recv_budget.load(std::memory_order_relaxed) != asyncpp::kUnlimitedBudget) {
      t->send_budget.store(limit, std::memory_order_relaxed);
      t->recv_budget.store(asyncpp::kUnlimitedBudget, std::memory_order_relaxed);
    }
  }
}

void TaskSchedular::run_task_sched_plan(bool one_off, uint64_t taskid) {
  malformed_plans.clear();
  std::vector<TaskRecord> tasks;
  const int rc = runs::read_all_tasks(&tasks);
  if (rc != 0) {
    runs::log_task_read_failure("the plan's round", rc);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
  for (const TaskRecord& t : tasks) {
    if (t.tistate != 0) continue;
    if (t.ttype != 4 && task_store.get_taskfilenum(t.taskid, 0) == 0) continue;
    bool due = false;
    uint32_t versions = 0;
    // Versions that cannot be read are not "none": the plan waits for a catalogue that answers.
    if (!is_mysql_realtime(t) && task_store.get_tasklegacy_num(t.taskid, taskstore::TLC_ALL, &versions) != 0) {
      LOG_WARN("[SCHED]: get_tasklegacy_num() calling failed!");
      continue;
    }
    if (is_mysql_realtime(t)) {
      if (taskid != kAllTasks && taskid != t.taskid) continue;
      due = realtime_due(t, one_off);
    } else if (versions == 0) {
      due = is_plan_due(t);
    } else {
      TaskLegacyRecord last;
      last.taskid = t.taskid;
      if (task_store.get_tasklegacy(last, taskstore::TLC_ALL) != 0) {
        LOG_WARN("[SCHED]: get_tasklegacy() calling failed!");
        continue;
      }
      due = ended(last.tstate) && refire_gap_passed(last.starttime, now) && is_plan_due(t);
    }
    if (due) add_waiting_version(t.taskid, now);
  }
}

void TaskSchedular::add_waiting_version(uint64_t taskid, uint64_t now) {
  TaskLegacyRecord rec;
  rec.taskid = taskid;
  rec.tstate = taskstore::TLS_BACKUP_WAITING;
  // The waiting row must be the task's newest, or it would not hold the plan
  // back: a version stamped ahead of the clock (set ahead, then back) would
  // stay the newest and the plan would add a row every round of its window.
  rec.scheduletime = std::max(now, task_store.get_last_tasklegacy_time(taskid, taskstore::TLC_ALL) + 1);
  rec.priority = kSchedPriority;
  LOG_INFO("[SCHED-TASK]:id %llu, scd-time:%llu, priority:%d", static_cast<ull>(taskid),
           static_cast<ull>(rec.scheduletime), rec.priority);
  if (task_store.add_tasklegacy(taskid, &rec, 1) != 0) LOG_WARN("[SCHED]: add_tasklegacy() calling failed!");
}

bool TaskSchedular::realtime_due(const TaskRecord& t, bool one_off) {
  uint32_t versions = 0;
  if (task_store.get_tasklegacy_num(t.taskid, taskstore::TLC_ALL, &versions) != 0) {
    LOG_WARN("[SCHED]: get_tasklegacy_num() calling failed!");
    return false;
  }
  if (versions == 0) {
    return one_off || get_backup_plan_4_db_mysql_realtime(t.taskid) == 0;
  }
  TaskLegacyRecord last;
  last.taskid = t.taskid;
  if (task_store.get_tasklegacy(last, taskstore::TLC_ALL) != 0) {
    LOG_WARN("[SCHED]: get_tasklegacy() calling failed!");
    return false;
  }
  if (last.tstate == taskstore::TLS_RESTORE_ENDED) {
    // A restore in place ended the chain (the next run dumps anew); one
    // into a chosen directory left it: either way protection goes on,
    // after the back-off of a backup that had failed before it.
    TaskLegacyRecord backup;
    backup.taskid = t.taskid;
    if (task_store.get_tasklegacy(backup, taskstore::TLC_BACKUP_ENDED) != 0 || backup.errcode == 0) return true;
    last = backup;
  }
  if (last.tstate != taskstore::TLS_BACKUP_ENDED) {
    LOG_DEBUG("realtime schedule - last legacy state: %d, do not schedule !", last.tstate);
    return false;
  }
  if (last.errcode == 0 || one_off) return true;
  return realtime_retry_due(last);
}

bool TaskSchedular::realtime_retry_due(const TaskLegacyRecord& failed) {
  // Consecutive failures double the wait, up to an hour: a server that is
  // down is not asked every round, and one that is back is protected soon.
  constexpr int kLookBack = 8;
  constexpr uint64_t kFirstRetrySec = 60;
  constexpr uint64_t kLongestRetrySec = 3600;
  TaskLegacyRecord recs[kLookBack];
  int count = kLookBack;
  if (task_store.get_tasklegacies(failed.taskid, recs, &count, 0, kNoUpperTime, taskstore::TLC_ALL) != 0) count = 0;
  int failures = 0;
  for (int k = 0; k < count; ++k) {
    if (recs[k].tstate == taskstore::TLS_RESTORE_ENDED) continue;
    if (recs[k].tstate != taskstore::TLS_BACKUP_ENDED || recs[k].errcode == 0) break;
    ++failures;
  }
  uint64_t wait = kFirstRetrySec << std::min(std::max(failures - 1, 0), 6);
  wait = std::min(wait, kLongestRetrySec);
  const uint64_t now = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
  const uint64_t ended = std::max(failed.finishtime, failed.starttime);
  if (now < ended + wait) {
    LOG_DEBUG("realtime schedule - last legacy error: %d, retry in %llu s", failed.errcode,
              static_cast<ull>(ended + wait - now));
    return false;
  }
  LOG_WARN("realtime schedule - last legacy error: %d (%d in a row), retrying", failed.errcode, failures);
  return true;
}

void TaskSchedular::ask_full_backup(uint64_t taskid, uint64_t scheduletime) {
  TaskRecord task;
  if (runs::read_run_task(taskid, &task) != 0 || !is_mysql_realtime(task)) return;
  const int rc = task_store.set_int_value(uint64_to_string(taskid) + kFullAskedSuffix, static_cast<int64_t>(scheduletime));
  if (rc != 0) LOG_WARN("full backup asked for task %llu not stored: %d", static_cast<ull>(taskid), rc);
}

bool TaskSchedular::take_full_backup_request(uint64_t taskid, uint64_t scheduletime) {
  const std::string key = uint64_to_string(taskid) + kFullAskedSuffix;
  if (scheduletime == 0 || task_store.get_int64_value(key) != static_cast<int64_t>(scheduletime)) return false;
  const int rc = task_store.set_int_value(key, 0);
  if (rc != 0) LOG_WARN("full backup asked for task %llu not cleared: %d", static_cast<ull>(taskid), rc);
  return true;
}

// ---------------------------------------------------------------- first waiting run

bool TaskSchedular::runs_may_start() {
  if (ctrl_state == CTRL_READY) {
    runs_wait_said = -1;
    return true;
  }
  // The scheduler asks every few seconds: a line each time would fill the
  // log while the device stays logged out.
  const bool logged_in = !system_info.get_session_token().empty();
  const int32_t cause = logged_in ? ctrl_state : CTRL_READY + 1;
  if (cause != runs_wait_said) {
    runs_wait_said = cause;
    if (logged_in) {
      LOG_WARN("[SCHED-TASK-RUN]: ctrl conn not ready: waiting runs start once the control node session is up.");
    } else {
      LOG_WARN("[SCHED-TASK-RUN]: ctrl conn not ready: the device is not logged in; waiting runs start after a login.");
    }
  }
  return false;
}

void TaskSchedular::run_wait_task() {
  if (!runs_may_start()) return;
  TaskLegacyRecord rec;
  int rc = task_store.get_first_waitting_task(rec);
  // A waiting restore row cannot be run from the row alone (its paths and
  // target are not in it); one left over from an interrupted start ends here.
  while (rc == 0 && rec.tstate == taskstore::TLS_RESTORE_WAITING) {
    // A row that cannot be ended would be found again at once; the next round retries.
    if (!end_left_restore(rec)) return;
    rec = TaskLegacyRecord();
    rc = task_store.get_first_waitting_task(rec);
  }
  if (rc == plat::err::kFileNotFound) {
    LOG_DEBUG("[SCHED-TASK-RUN]: get_first_waitting_task() calling, no pending task found.");
    return;
  }
  if (rc != 0) {
    LOG_WARN("[SCHED-TASK-RUN]: get_first_waitting_task() calling failed, ret_code = %d.", rc);
    return;
  }
  LOG_INFO("[SCHED-TASK-RUN]:id %llu, scd-time:%llu, priority:%d", static_cast<ull>(rec.taskid),
           static_cast<ull>(rec.scheduletime), rec.priority);
  auto* ctx = new TaskSchedularBackupMsgCtx;
  ctx->taskid = rec.taskid;
  ctx->scheduletime = rec.scheduletime;
  if (frame()->send_msg(MSG_TYPE_TS_RUN_BACKUP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0, taskschedular_thread_id,
                        this, true, static_cast<asyncpp::MsgContext*>(ctx), 0)) {
    run_pending = 1;
    run_event(RunEvent::kPost);
  } else {
    LOG_ERROR("[SCHED-TASK-RUN]: sent msg failed.");
  }
}

bool TaskSchedular::end_left_restore(const TaskLegacyRecord& waiting) {
  TaskLegacyRecord rec;
  rec.taskid = waiting.taskid;
  rec.scheduletime = waiting.scheduletime;
  int rc = task_store.get_tasklegacy(rec, taskstore::TLC_ALL);
  if (rc == 0) {
    rec.tstate = taskstore::TLS_RESTORE_ENDED;
    rec.errcode = plat::err::kRunStopped;
    rec.finishtime = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
    rc = task_store.add_tasklegacy(rec.taskid, &rec, 1);
  }
  LOG_WARN("[SCHED-TASK-RUN]: waiting restore of task %llu (scd-time:%llu) cannot start from its row, ended: %d",
           static_cast<ull>(waiting.taskid), static_cast<ull>(waiting.scheduletime), rc);
  return rc == 0;
}

// ---------------------------------------------------------------- period

void TaskSchedular::adjust_backup_schedule_interval() {
  int32_t i = static_cast<int32_t>(sched_period());
  std::vector<TaskRecord> tasks;
  runs::read_all_tasks(&tasks);
  const uint64_t now = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
  const uint64_t from = now > kAdjustWindowSec ? now - kAdjustWindowSec : 0;
  std::vector<TaskLegacyRecord> recs(kAdjustPerTaskCap);
  int n = 0;
  for (const TaskRecord& t : tasks) {
    int count = kAdjustPerTaskCap;
    if (task_store.get_tasklegacies(t.taskid, recs.data(), &count, from, now, taskstore::TLC_ALL) == 0) n += count;
  }
  const int e = static_cast<int>(kAdjustWindowSec) / i;
  int32_t next = i;
  if (n > e * 3 / 4) {
    next = std::min(2 * i, kMaxInterval);
  } else if (n <= e / 3) {
    next = std::max(i / 2, kMinInterval);
  }
  LOG_TRACE("interval=%d, tlnum=%d, max_tlnum_expected=%d", i, n, e);
  if (next != system_info.sched_interval.load(std::memory_order_relaxed)) {
    LOG_INFO("schedule interval changed %d -> %d", system_info.sched_interval.load(std::memory_order_relaxed),
             next);
    system_info.sched_interval.store(next, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- MySQL real-time full backups

int64_t TaskSchedular::get_mysql_fullbackup_ctrl_stat(uint64_t taskid) {
  return task_store.get_int64_value(uint64_to_string(taskid) + kFullBackupCtrlSuffix);
}

void TaskSchedular::set_mysql_fullbackup_ctrl_stat(uint64_t taskid, int32_t state) {
  int rc = task_store.set_int_value(uint64_to_string(taskid) + kFullBackupCtrlSuffix, state);
  if (rc != 0) LOG_WARN("full backup state of task %llu not stored: %d", static_cast<ull>(taskid), rc);
}

int TaskSchedular::get_backup_plan_4_db_mysql_realtime(uint64_t taskid) {
  if (get_mysql_fullbackup_ctrl_stat(taskid) == 1) {
    LOG_INFO("task=%llu full backup mode!", static_cast<ull>(taskid));
    return 0;
  }
  return 2;
}

void TaskSchedular::mysql_realtime_fullbackup_ctrl(int64_t now) {
  std::vector<TaskRecord> tasks;
  runs::read_all_tasks(&tasks);
  plat::LocalTime lt;
  plat::local_time(now, &lt);
  const int64_t window = std::max<int64_t>(120, 5 * static_cast<int64_t>(sched_period()));
  for (const TaskRecord& t : tasks) {
    if (t.stype != 4) continue;
    const int64_t cs = get_mysql_fullbackup_ctrl_stat(t.taskid);
    if (cs == 1) return;
    const size_t bar = t.strategy.find('|');
    const std::string mask = t.strategy.substr(0, bar);
    const int32_t hhmm =
        bar == std::string::npos ? 0 : dec_to_int_end(t.strategy.c_str() + bar + 1, nullptr);
    const int h = hhmm / 100;
    const int m = hhmm % 100;
    // A mask too short for today's weekday never opens the window.
    const bool today = lt.weekday >= 0 && static_cast<size_t>(lt.weekday) < mask.size() &&
                       mask[static_cast<size_t>(lt.weekday)] == '1';
    const bool in_window = bar != std::string::npos && today && lt.hour >= h && lt.minute >= m &&
                           ((lt.hour - h) * 60 + lt.minute - m) * 60 <= window;
    if (in_window) {
      if (cs == 0) set_mysql_fullbackup_ctrl_stat(t.taskid, 1);
      return;
    }
    if (cs == 2) set_mysql_fullbackup_ctrl_stat(t.taskid, 0);
  }
}

// ---------------------------------------------------------------- database backup mode

int TaskSchedular::get_backup_plan_4_db_general(uint64_t taskid) {
  int mode = 0;
  uint32_t n = task_store.get_tasklegacy_num(taskid, taskstore::TLC_ALL);
  std::vector<TaskLegacyRecord> recs(n);
  int count = static_cast<int>(n);
  int rc = n == 0 ? 0 : task_store.get_tasklegacies(taskid, recs.data(), &count, 0, kNoUpperTime, taskstore::TLC_ALL);
  if (rc != 0) {
    LOG_ERROR("[GET_STATUS]: get_tasklegacy(%llu) calling failed", static_cast<ull>(taskid));
    count = 0;
  }
  for (int k = 0; k < count; ++k) {
    const TaskLegacyRecord& v = recs[static_cast<size_t>(k)];
    if (v.errcode != 0) continue;
    if (v.tstate == taskstore::TLS_RESTORE_ENDED) break;
    if (v.tstate != taskstore::TLS_BACKUP_ENDED) continue;
    if ((v.flag & 3u) == 0) {
      mode = 1;
      break;
    }
    taskstore::IncrBackupStat st;
    const uint64_t now = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
    if (task_store.get_incr_backup_stat(taskid, st) == 0 &&
        st.incr_count < static_cast<uint32_t>(std::max(system_info.max_incr_backup_cnt, 0)) &&
        2 * st.full_totalsize > st.max_totalsize &&
        now - st.full_scheduletime < static_cast<uint64_t>(std::max(system_info.full_backup_interval, 0))) {
      mode = 1;
    }
    break;
  }
  LOG_INFO("get_backup_plan_4_db, mode = %d", mode);
  return mode;
}

}  // namespace vantorel
