#include "client/console/localctrltaskcmd.h"

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskcommon.h"
#include "client/console/localctrlthread.h"
#include "client/core/msgtypes.h"
#include "client/core/replayguard.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;
using taskstore::task_store;

const char* const kLcMsgTaskNotReady = "任务信息不全或者未开启，请检查后重试.";
const char* const kLcMsgSchedSendFail = "内部错误，发送线程消息失败.";
const char* const kLcMsgDeleteNotYet = "备份版本尚未删除，删除将稍后进行，请稍后查看备份记录.";
const char* const kLcMsgBackupNotAnswered = "备份请求尚未得到答复，备份可能稍后开始，请稍后查看备份记录.";

namespace {

constexpr int32_t kCloseSendFailCode = 3;
const char* const kCloseSendFailMsg = "send thread message failed.";
constexpr uint64_t kAllScheduleTimes = 4294967295ULL;
// A deletion round copies the whole catalogue: it may take a while.
constexpr uint32_t kDeleteAnswerTimeout = 30;
// The scheduler answers between the steps of a run; a deletion round is
// the longest of them.
constexpr uint32_t kBackupAnswerTimeout = kDeleteAnswerTimeout;

void take_catalogue_error(int32_t* code, std::string* msg) {
  *code = taskstore::last_db_error.code;
  *msg = taskstore::last_db_error.text;
}

bool run_has_ended(int32_t tstate) {
  return tstate == taskstore::TLS_BACKUP_ENDED || tstate == taskstore::TLS_RESTORE_ENDED;
}

// A switch the catalogue did not take is no success: busy (worth a retry)
// or the catalogue's error.
void write_switch_state(const TaskRecord& rec, int32_t* code, std::string* msg) {
  taskstore::set_last_db_error(0, "");
  const int rc = task_store.update_task(rec);
  if (rc != 0) write_catalogue_failure(rc, code, msg);
}

bool restore_state(int32_t tstate) {
  return tstate >= taskstore::TLS_RESTORE_WAITING && tstate <= taskstore::TLS_RESTORE_CANCELLING;
}

// True (code 11) when the task's newest run is a restore not yet ended;
// false, with the catalogue's error in code when the runs cannot be read.
bool restore_in_progress(uint64_t taskid, int32_t* code, std::string* msg) {
  TaskLegacyRecord newest;
  int count = 1;
  taskstore::set_last_db_error(0, "");
  if (task_store.get_tasklegacies(taskid, &newest, &count, 0, kAllScheduleTimes, taskstore::TLC_ALL) != 0) {
    write_catalogue_error(code, msg);
    if (*code == 0) *code = 1;
    LOG_ERROR("[TASK_BACKUP]: get_tasklegacy() calling failed");
    return false;
  }
  if (count == 0 || !restore_state(newest.tstate)) return false;
  *code = plat::err::kCrtTryAgain;
  *msg = kLcMsgBusy;
  return true;
}

bool send_context(LocalCtrlThread& thread, uint32_t type, asyncpp::MsgContext* ctx) {
  return thread.send_to_thread(type, taskschedular_thread_id, ctx, MSG_OWN_VIRTUAL, 0);
}

}  // namespace

bool send_stop_task(LocalCtrlThread& thread, uint64_t taskid) {
  // A restore of the task that the scheduler opens before it reads this
  // stop (a report ahead of it in its inbox) starts cut.
  const uint64_t mark = restoreguard::stop_coming(taskid);
  if (!thread.send_to_thread(MSG_TYPE_TS_STOP_TASK, taskschedular_thread_id,
                             ctx_from_word(static_cast<uint32_t>(taskid)), MSG_OWN_NONE,
                             static_cast<uint32_t>(taskid >> 32))) {
    restoreguard::stop_not_sent(mark);
    return false;
  }
  // The scheduler's own thread may be the one applying the task's restore
  // to its server, its inbox waiting: the restore is cut short from here,
  // after the stop is queued, so the restore's answer comes behind it. Once
  // the scheduler read the stop, this cut reaches nothing (a later restore
  // of the task is not this stop's).
  restoreguard::cut_for_stop(mark);
  return true;
}

int32_t LocalCtrlTaskIdCmd::parse_url(LocalCtrlParams& params) {
  taskId = params.get_param_int("taskId");
  return taskId == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlTaskEnableCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord rec;
  if (!read_existing_task(task_id_u64(taskId), &rec, &code, &msg, "[FILE_TASK_UPDATE_SETTING]")) return 0;
  const uint32_t chosen = task_store.get_taskfilenum(rec.taskid, 0);
  rec.tistate = chosen != 0 || rec.ttype == kTaskTypeOracle ? kTaskOn : kTaskIncomplete;
  write_switch_state(rec, &code, &msg);
  return 0;
}

int32_t LocalCtrlTaskDisableCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  TaskRecord rec;
  if (!read_existing_task(task_id_u64(taskId), &rec, &code, &msg, "[FILE_TASK_DISABLE]")) return 0;
  if (rec.tistate == kTaskOff) return 0;
  TaskLegacyRecord newest;
  int count = 1;
  if (task_store.get_tasklegacies(rec.taskid, &newest, &count, 0, kAllScheduleTimes, taskstore::TLC_ALL) != 0) {
    take_catalogue_error(&code, &msg);
    LOG_ERROR("[FILE_TASK_DISABLE]: get_tasklegacy() calling failed");
    return 0;
  }
  if (count == 0) newest = TaskLegacyRecord();
  // A run waiting or in progress is stopped first; without the stop the
  // task stays on, so its run is never left behind a task that reads off.
  if (!run_has_ended(newest.tstate) && !send_stop_task(thread, rec.taskid)) {
    code = kCloseSendFailCode;
    msg = kCloseSendFailMsg;
    LOG_ERROR("[FILE_TASK_DISABLE]: send_thread_msg() calling failed");
    return 0;
  }
  rec.tistate = kTaskOff;
  write_switch_state(rec, &code, &msg);
  return 0;
}

int32_t LocalCtrlTaskBackupCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // Refused from the moment the mark is set, whatever the stand-in holds.
  bool pending = true;
  taskstore::rebuild_mark_pending(system_info.data_dir, &pending);
  if (pending) {
    code = taskstore::kRebuildPending;
    msg = taskstore::kRebuildPendingText;
    return 0;
  }
  TaskRecord rec;
  if (!read_existing_task(task_id_u64(taskId), &rec, &code, &msg, "[TASK_BACKUP]")) return 0;
  if (rec.tistate != kTaskOn) {
    code = kLcNotReady;
    msg = kLcMsgTaskNotReady;
    return 0;
  }
  // The scheduler takes a waiting or running backup for the one asked and
  // drops the request; while a restore of the task runs that would be a
  // backup nobody gets, so the answer says busy.
  if (restore_in_progress(rec.taskid, &code, &msg)) return 0;
  if (code != 0) return 0;
  // Parked until the scheduler says whether a backup is queued: it refuses
  // one while the task's newest run has not ended, for instance.
  const uint64_t id = thread.make_request_id();
  if (id == 0) {
    code = 1;
    msg = kLcMsgSchedSendFail;
    return 0;
  }
  auto* parked = new LocalCtrlMsgCtx(conn);
  parked->timeout_msg = kLcMsgBackupNotAnswered;
  thread.park_request(id, parked, kBackupAnswerTimeout);
  auto* ctx = new TaskSchedularBackupMsgCtx;
  ctx->taskid = rec.taskid;
  ctx->request_id = id;
  if (send_context(thread, MSG_TYPE_TS_START_BACKUP, ctx)) return plat::err::kCrtInProgress;
  code = 1;
  msg = kLcMsgSchedSendFail;
  thread.remove_pending_request(id);
  return 0;
}

void lc_process_backup_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const auto* answer = msg->ctx_kind == MSG_OWN_VIRTUAL
                           ? dynamic_cast<const TaskSchedularBackupAnswerCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx))
                           : nullptr;
  if (answer == nullptr) {
    LOG_WARN("backup answer without its text, from %hu:%hu, dropped", msg->from_group, msg->from_thread);
    return;
  }
  const int32_t result = msg_result(*msg);
  const std::string text = result == 0 ? std::string(kLcMsgSuccess) : answer->text;
  thread.answer_parked(msg_extra_word(*msg), [&](JsonWriter* w) { write_common_reply(w, result, text); });
}

int32_t LocalCtrlTaskStopCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  if (!send_stop_task(thread, task_id_u64(taskId))) {
    code = 1;
    msg = kLcMsgSchedSendFail;
  }
  return 0;
}

// A version is named by its 32-bit schedule time; a larger number would be
// cut to name another one.
int32_t LocalCtrlTaskDeleteCmd::parse_url(LocalCtrlParams& params) {
  uint64_t time = 0;
  if (params.get_param_uint("backupTime", 0xFFFFFFFFull, &time) != 0) return kLcParamError;
  backupTime = static_cast<uint32_t>(time);
  return LocalCtrlTaskIdCmd::parse_url(params);
}

const char* delete_result_text(int32_t code) {
  switch (code) {
    case kLegacyDeleted: return kLcMsgSuccess;
    case kLegacyNotFound: return "备份版本不存在或尚未结束，未删除.";
    case kLegacyDeleteRefused: return "正在使用其他设备的数据，不能删除备份版本.";
    default: return "备份版本删除失败，请查看日志.";
  }
}

// Parked until the scheduler tells whether the version is gone: an answer
// given before that could call a deletion that never happened a success.
int32_t LocalCtrlTaskDeleteCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  const uint64_t id = thread.make_request_id();
  if (id == 0) {
    code = 1;
    msg = kLcMsgSchedSendFail;
    return 0;
  }
  auto* parked = new LocalCtrlMsgCtx(conn);
  parked->timeout_msg = kLcMsgDeleteNotYet;
  thread.park_request(id, parked, kDeleteAnswerTimeout);
  auto* ctx = new TaskSchedularDeleteLegacyMsgCtx;
  ctx->taskid = task_id_u64(taskId);
  ctx->versions.push_back(static_cast<uint64_t>(backupTime));
  if (thread.send_to_thread(MSG_TYPE_TS_DELETE_LEGACY, taskschedular_thread_id, ctx, MSG_OWN_VIRTUAL,
                            static_cast<uint32_t>(id))) {
    return plat::err::kCrtInProgress;
  }
  code = 1;
  msg = kLcMsgSchedSendFail;
  thread.remove_pending_request(id);
  return 0;
}

void lc_process_delete_legacy_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  if (msg->ctx_kind != MSG_OWN_NONE) {
    LOG_WARN("deletion answer with a context, from %hu:%hu, dropped", msg->from_group, msg->from_thread);
    return;
  }
  const int32_t result = static_cast<int32_t>(word_from_ctx(msg->ctx));
  msg->ctx = nullptr;  // a number, not a context
  const char* text = delete_result_text(result);
  // Any code but 0 is a deletion that did not happen; the scheduler's own
  // codes are all non-zero for that.
  thread.answer_parked(msg_extra_word(*msg), [&](JsonWriter* w) { write_common_reply(w, result, text); });
}

}  // namespace vantorel
