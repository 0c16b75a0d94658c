// The scheduler's reports to the control node: the progress and result of
// each version, the mail notice of each ended version and the result of
// each version-deletion run, each retried every 5 s until the session takes
// it; and finish_task, which ends a version's bookkeeping and arms them.
#include <google/protobuf/message_lite.h>

#include <memory>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/service/ctrlsessioncheck.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/wireframe.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "protobuf/ctrlnode.pb.h"

namespace vantorel {

using taskstore::task_store;

namespace {

constexpr uint32_t kReportRetrySec = 5;
// A task whose newest versions failed this often in a row is paused.
constexpr int kMaxRecentFailures = 50;
// Versions one deletion report lists at most (a report stays far below the
// frame limit).
constexpr uint32_t kMaxReportedVersions = 100000;

using runs::timer_word;

int32_t report_tasktype(const taskstore::TaskRecord& t) { return t.ttype != 0 ? 1 : 0; }

// The version and task a report is about; false when either cannot be
// read. A version that is no longer there (one that stored nothing and was
// dropped, or one deleted since) has nothing to report and is no failure.
bool read_report_rows(const ProgressTimerRecord& rec, const char* tag, taskstore::TaskLegacyRecord* v,
                      taskstore::TaskRecord* t) {
  v->taskid = rec.taskid;
  v->scheduletime = rec.scheduletime;
  const int rc = task_store.get_tasklegacy(*v, taskstore::TLC_ALL);
  if (rc == plat::err::kFileNotFound) {
    LOG_INFO("[%s]: version %llu of task %llu is no longer there, nothing to report", tag,
             static_cast<unsigned long long>(rec.scheduletime), static_cast<unsigned long long>(rec.taskid));
    return false;
  }
  if (rc != 0) {
    LOG_WARN("[%s]: get_tasklegacy() calling failed! (%d)", tag, rc);
    return false;
  }
  t->taskid = rec.taskid;
  if (task_store.get_task(*t) != 0) {
    LOG_WARN("[%s]: get_task() calling failed!", tag);
    return false;
  }
  return true;
}

// The transmitters leave the archive storage's data nodes: every
// transmitter thread closes its data-node connections.
void close_node_connections(TaskSchedular& ts) {
  ThreadGroup* g = ts.frame()->group(nettransmitter_group_id);
  const size_t n = g != nullptr ? g->threads.size() : 0;
  for (size_t i = 0; i < n; ++i) {
    if (!ts.frame()->send_msg(MSG_TYPE_NTG_ABORT_CONN, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE,
                              nettransmitter_group_id, static_cast<uint16_t>(i), &ts, true, nullptr, 0)) {
      LOG_WARN("abort connections request to transmitter %zu refused", i);
    }
  }
}

}  // namespace

int TaskSchedular::send_report_frame(WireBuffer* buf, const char* what) {
  if (ctrl_state != CTRL_READY) {
    // Reports made at start (a deletion round's) wait for the first session
    // as a matter of course; a session lost later is worth a look.
    if (ctrl_was_ready) {
      LOG_ERROR("connection is closed.");
    } else {
      LOG_INFO("%s waits for the first control session", what);
    }
    return plat::err::kCrtBusy;
  }
  const int rc = send_ctrl_frame(buf);
  if (rc != 0) LOG_ERROR("%s error: %d", what, rc);
  return rc;
}

// ---------------------------------------------------------------- progress

void TaskSchedular::update_progress_to_ctrl_srv(ProgressTimerRecord* rec) {
  std::unique_ptr<ProgressTimerRecord> own(rec);
  if (rec == nullptr || migrate_state != 0) return;
  taskstore::TaskLegacyRecord v;
  taskstore::TaskRecord t;
  if (!read_report_rows(*rec, "UPDATE_PROGRESS", &v, &t)) return;

  UpdateTaskProgress p;
  p.set_taskid(t.servertaskid);
  p.set_tasktype(report_tasktype(t));
  p.set_taskstatus(v.tstate);
  p.set_version(v.scheduletime);
  p.set_complete_time(v.finishtime);
  p.set_errorcode(v.errcode);
  p.set_errormsg(v.errmsg);
  p.set_transnum(v.tranfilenum);
  p.set_transsize(v.transize);
  p.set_changenum(v.changefilenum);
  p.set_changesize(v.changesize);
  p.set_totalnum(v.totalfilenum);
  p.set_totalsize(v.totalsize);
  if (v.tstate >= taskstore::TLS_RESTORE_ENDED) {
    taskstore::RestoreRecord r;
    r.taskid = rec->taskid;
    r.restoretime = v.scheduletime;
    if (task_store.get_restore_detail(r) == 0) p.set_historyid(r.backuptime);
  }
  const auto& usage = system_info.cloud5_usage;
  if (system_info.enable_cloud5 && usage.size() > 1 && usage[1].load(std::memory_order_relaxed) != 0) {
    // Fewer than three storages report 0 for the ones that do not exist.
    auto figure = [&](size_t i) { return i < usage.size() ? usage[i].load(std::memory_order_relaxed) : 0; };
    p.set_c1_size(figure(1));
    p.set_c2_size(figure(2));
    p.set_c3_size(figure(3));
  }

  WireBuffer buf;
  int rc = build_ctrl_frame(CN_CMD_UPDATE_TASK_PROGRESS, p, &buf);
  if (rc != 0) LOG_ERROR("out of memory");
  if (rc != 0 || send_report_frame(&buf, "updateprogress") != 0) {
    add_timer(kReportRetrySec, TS_TIMER_PROGRESS, timer_word(own.release()), 0);
    return;
  }
  LOG_DEBUG("updateprogress sent, taskid = %llu, status = %d, errcode = %d",
            static_cast<unsigned long long>(t.servertaskid), v.tstate, v.errcode);
}

void TaskSchedular::process_UpdateTaskProgressResp(const UpdateTaskProgressResp& resp) {
  if (resp.ret() != 0) {
    LOG_ERROR("updateprogress error: [%d]-%s", resp.ret(), peer_text(resp.errmsg()).c_str());
  }
  if (resp.taskstatus() == taskstore::TLS_BACKUP_ENDED || resp.taskstatus() == taskstore::TLS_RESTORE_ENDED) return;
  taskstore::TaskRecord t;
  t.servertaskid = resp.taskid();
  t.ttype = resp.tasktype();
  t.taskid = 0;
  if (task_store.get_task_by_servertaskid(t) != 0 || t.taskid == 0) return;
  bool clamped = false;
  const uint32_t next = clamp_keepalive_expiry(resp.expiretime(), &clamped);
  if (clamped) LOG_WARN("updateprogress expiretime=%d out of 1..3600, %us is used", resp.expiretime(), next);
  auto* rec = new ProgressTimerRecord;
  rec->taskid = t.taskid;
  rec->scheduletime = resp.version();
  add_timer(next, TS_TIMER_PROGRESS, timer_word(rec), 0);
}

// ---------------------------------------------------------------- mail

void TaskSchedular::update_mailinfo_to_ctrl_srv(ProgressTimerRecord* rec) {
  std::unique_ptr<ProgressTimerRecord> own(rec);
  if (rec == nullptr || system_info.email_notify.load(std::memory_order_relaxed) == 0) return;
  taskstore::TaskLegacyRecord v;
  taskstore::TaskRecord t;
  if (!read_report_rows(*rec, "MAIL_SEND", &v, &t)) return;

  TaskSendEmail m;
  m.set_taskid(t.servertaskid);
  m.set_tasktype(report_tasktype(t));
  m.set_taskstatus(v.tstate);
  m.set_taskname(t.taskname);
  m.set_userid(system_info.user_id.load(std::memory_order_relaxed));
  m.set_username(system_info.get_register_id());
  m.set_email(system_info.get_notify_mailbox());
  m.set_errorcode(v.errcode);
  m.set_errormsg(v.errmsg);
  m.set_begintime(v.starttime);

  WireBuffer buf;
  int rc = build_ctrl_frame(CN_CMD_TASK_SEND_EMAIL, m, &buf);
  if (rc != 0) LOG_ERROR("out of memory");
  if (rc != 0 || send_report_frame(&buf, "taskmailsendcmd") != 0) {
    add_timer(kReportRetrySec, TS_TIMER_MAIL, timer_word(own.release()), 0);
    return;
  }
  LOG_DEBUG("taskmailsendcmd sent, taskid = %llu, status = %d, errcode = %d",
            static_cast<unsigned long long>(t.servertaskid), v.tstate, v.errcode);
}

void TaskSchedular::process_TaskSendEmailResp(const TaskSendEmailResp& resp) {
  if (resp.ret() != 0) {
    LOG_ERROR("tasksendmailcmd error: %d", resp.ret());
    return;
  }
  LOG_INFO("tasksendmail success, server_task_id = %llu", static_cast<unsigned long long>(resp.taskid()));
}

// ---------------------------------------------------------------- deletion report

void TaskSchedular::send_deletion_info_to_ctrl_srv() {
  taskstore::VersionDeleteInfo d;
  int count = 1;
  if (task_store.get_version_delete_infos(&d, &count) != 0 || count == 0) return;
  if (d.flag & 1u) {
    LOG_WARN("legacy deletion info already reported!!!");
    return;
  }
  UserDelResult u;
  u.set_begintime(d.begintime);
  u.set_finishtime(d.finishtime);
  u.set_deleted_legacy_num(d.legacynum);
  u.set_deleted_block_num(d.blocknum);
  u.set_deleted_dir_num(d.dirnum);
  u.set_deleted_file_num(d.filenum);
  u.set_deleted_size_origin(d.sizeorigin);
  u.set_deleted_size_real(d.sizereal);

  int n = static_cast<int>(std::min(d.legacynum, kMaxReportedVersions));
  std::vector<taskstore::TaskLegacyRecord> rows(static_cast<size_t>(n));
  if (n > 0 && task_store.get_deleted_tasklegacies(d.begintime, rows.data(), &n) != 0) n = 0;
  for (int i = 0; i < n; ++i) {
    taskstore::TaskRecord t;
    t.taskid = rows[static_cast<size_t>(i)].taskid;
    // A task that no longer exists is reported with server task id 0.
    if (task_store.get_task(t) != 0) t = taskstore::TaskRecord();
    UserDelResult::TaskVer* ver = u.add_version();
    ver->set_taskid(t.servertaskid);
    ver->set_tasktype(report_tasktype(t));
    ver->set_version(rows[static_cast<size_t>(i)].scheduletime);
    LOG_INFO("server_taskid=%llu, tasktype=%d, version=%llu", static_cast<unsigned long long>(t.servertaskid),
             report_tasktype(t), static_cast<unsigned long long>(ver->version()));
  }

  WireBuffer buf;
  int rc = build_ctrl_frame(CN_CMD_USER_DEL_RESULT, u, &buf);
  if (rc != 0) LOG_ERROR("out of memory");
  if (rc != 0 || send_report_frame(&buf, "updateprogress") != 0) {
    add_timer(kReportRetrySec, TS_TIMER_DELETION_REPORT, 0, 0);
  }
}

void TaskSchedular::process_UserDelResultResp(const UserDelResultResp& resp) {
  if (resp.ret() != 0) {
    LOG_ERROR("version deletion notify error: %d : %s", resp.ret(), peer_text(resp.errmsg()).c_str());
    return;
  }
  taskstore::VersionDeleteInfo d;
  d.begintime = resp.begintime();
  // The lookup answers 0 also when no row matches; a finish time no stored
  // run can have tells the two apart.
  d.finishtime = ~0ull;
  if (task_store.get_version_delete_info(d) != 0 || d.finishtime == ~0ull) return;
  d.flag |= 1u;
  if (task_store.add_version_delete_info(d) != 0) LOG_WARN("version deletion info not marked reported");
}

// ---------------------------------------------------------------- end of a version

void TaskSchedular::finish_task(uint64_t taskid, uint64_t scheduletime) {
  taskstore::TaskRecord t;
  t.taskid = taskid;
  if (task_store.get_task(t) != 0) {
    LOG_ERROR("[finish_task]: get_task() calling failed");
    return;
  }
  if (task_store.get_recent_fail_num(taskid) >= kMaxRecentFailures) {
    t.tistate = 1;
    if (task_store.update_task(t) != 0) LOG_WARN("[finish_task]: update_task() calling failed");
  }
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  add_timer_at(now, TS_TIMER_PROGRESS, timer_word(new ProgressTimerRecord{taskid, scheduletime}), 0);
  add_timer_at(now + 10, TS_TIMER_MAIL, timer_word(new ProgressTimerRecord{taskid, scheduletime}), 0);
  add_timer_at(now + 20, TS_TIMER_DELETE, 0, 0);
  if (switched_device == 1 && migrate_state == 2 && migrate_queue.empty()) migrate_state = 0;
  if (t.stype == 4 && get_mysql_fullbackup_ctrl_stat(taskid) == 1) {
    LOG_INFO("taskid=%llu fullbackup done!", static_cast<unsigned long long>(taskid));
    set_mysql_fullbackup_ctrl_stat(taskid, 2);
  }
  if (system_info.get_current_run().flag & 8u) {
    system_info.clear_nodeaddrs();
    close_node_connections(*this);
    get_data_node_srv_addr(0, 0);
  }
}

}  // namespace vantorel
