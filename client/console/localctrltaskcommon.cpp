/*
 * Holds the steps task commands go through: look the task up, change its plan, or register it with
 * the account service. A lookup either fills the record or leaves a ready code and text for the
 * reply. For a registration the request is parked first, and the id this yields goes out with the
 * form body, so that the answer can be matched to it; the answer's bytes are then parsed into a
 * plain struct. Catalogue failures travel through the thread's last error, which has to be read
 * before another catalogue call replaces it.
 */
#include "client/console/localctrltaskcommon.h"

#include <algorithm>

#include "client/catalogue/dberror.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskrecord.h"
#include "client/catalogue/taskstore.h"
#include "client/console/localctrlaccount.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrlthread.h"
#include "client/core/systeminfo.h"
#include "client/core/taskplan.h"
#include "lib/common/jsonreader.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

void write_code_reply(JsonWriter* w, int32_t code) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  json_write_key(w, "data", 4);
  json_begin_object(w);
  json_end_object(w);
  json_end_object(w);
}

void write_catalogue_error(int32_t* code, std::string* msg) {
  *code = taskstore::last_db_error.code;
  *msg = taskstore::last_db_error.text;
}

void write_catalogue_failure(int rc, int32_t* code, std::string* msg) {
  // Tested before the recorded error, so a busy catalogue is answered as worth a retry even when
  // an error text was recorded too.
  if (catalogue_busy(rc)) {
    *code = plat::err::kCrtTryAgain;
    *msg = kLcMsgBusy;
    return;
  }
  *code = taskstore::last_db_error.code != 0 ? taskstore::last_db_error.code : (rc != 0 ? rc : 1);
  *msg = taskstore::last_db_error.code != 0 ? std::string(taskstore::last_db_error.text) : std::string("内部错误");
}

const char* const kLcMsgTaskNotFound = "任务不存在，请检查后重试.";

bool read_existing_task(uint64_t task_id, taskstore::TaskRecord* rec, int32_t* code, std::string* msg,
                        const char* tag) {
  // The catalogue leaves the record as it was when no row has the id: a
  // type no row holds tells that apart from any stored task.
  constexpr int32_t kNoRowType = -1;
  *rec = taskstore::TaskRecord();
  rec->taskid = task_id;
  rec->ttype = kNoRowType;
  // Cleared first, so that an error copied after a failed read is not one left by an earlier call.
  taskstore::set_last_db_error(0, "");
  if (taskstore::task_store.get_task(*rec) != 0) {
    write_catalogue_error(code, msg);
    LOG_ERROR("%s: get_task() calling failed", tag);
    return false;
  }
  if (rec->ttype == kNoRowType) {
    write_missing_task(code, msg);
    return false;
  }
  return true;
}

void write_missing_task(int32_t* code, std::string* msg) {
  // The catalogue in place may be the stand-in of a lost one.
  bool pending = true;
  // pending starts out true: unless this call sets it to false, the answer is the rebuild refusal
  // and not a claim that the task does not exist.
  taskstore::rebuild_mark_pending(system_info.data_dir, &pending);
  *code = pending ? taskstore::kRebuildPending : plat::err::kFileNotFound;
  *msg = pending ? taskstore::kRebuildPendingText : kLcMsgTaskNotFound;
}

// Takes over ctx in both outcomes: it is deleted here when no id is free, so a caller that gets 0
// must not touch or delete it again.
uint64_t park_task_request(LocalCtrlThread& thread, LocalCtrlMsgCtx* ctx) {
  const uint64_t id = thread.make_request_id();
  if (id == 0) {
    delete ctx;
    return 0;
  }
  thread.park_request(id, ctx, kFileTaskAnswerTimeout);
  return id;
}

void send_task_account_request(LocalCtrlThread& thread, const std::string& body, uint32_t reply_id,
                               uint64_t request_id) {
  if (!send_web_request(thread, body, reply_id, request_id)) {
    LOG_WARN("account request %u not sent: the login manager's inbox is full", reply_id);
  }
}

TaskAccountAnswer read_task_account_answer(const ThreadMsg& msg, const char* tag) {
  TaskAccountAnswer out;
  std::string text;
  if (msg.data != nullptr && msg.data_len > 0) {
    text.assign(reinterpret_cast<const char*>(msg.data), static_cast<size_t>(msg.data_len));
  }
  JsonValue root;
  // Valid for an empty text too, where it points at the terminator; the parser is not reached
  // then, as emptiness is tested first.
  char* cursor = &text[0];
  if (text.empty() || !json_parse(&root, &cursor, static_cast<int32_t>(text.size())) || root.type != JSON_OBJECT) {
    LOG_ERROR("[%s]:json parse fail at: %.*s", tag, static_cast<int>(std::min<size_t>(text.size(), 512)),
              text.c_str());
    return out;
  }
  // Says only that the body was a JSON object; the service may still have refused the request,
  // which the code tells.
  out.ok = true;
  out.code = static_cast<int32_t>(account_answer_number(root["code"]));
  const JsonValue& msg_value = root["msg"];
  if (msg_value.type == JSON_STRING) out.msg.assign(msg_value.text(), msg_value.len);
  const int64_t tid = account_answer_number(root["data"]["task_id"]);
  // A negative id would turn into a huge unsigned one: -1 becomes 0 here, not
  // 18446744073709551615.
  out.server_task_id = tid > 0 ? static_cast<uint64_t>(tid) : 0;
  return out;
}

int32_t LocalCtrlTaskGetScheduleCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  return task_id == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlTaskSetScheduleCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  // Kept apart from the number because 0 is itself a plan type: "schedType=0" chooses it, while a
  // missing one must keep the stored type.
  sched_type_given = !params.get_param_string("schedType").empty();
  uint64_t type = 0;
  if (params.get_param_uint("schedType", kLastPlanType, &type) != 0) return kLcParamError;
  sched_type = static_cast<int32_t>(type);
  sched_data = params.get_param_string("schedData");
  return task_id == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlTaskSetScheduleCmd::apply(taskstore::TaskRecord* task) const {
  // The plan is checked as it would be stored, given and stored values mixed: with only
  // schedType=3 sent, type 3 is tested against the old text, and the change is refused if the two
  // do not fit.
  const int32_t type = sched_type_given ? sched_type : task->stype;
  const std::string& text = sched_data.empty() ? task->strategy : sched_data;
  // A plan the scheduler cannot read would never run, while the console
  // showed it as set.
  if (plan_due_at(type, text, 0, 0, 0) == PlanDue::kMalformed) return kLcParamError;
  // Written only after the check, so a refusal leaves both fields alone; text may refer to
  // task->strategy itself, and assigning that to itself changes nothing.
  task->stype = type;
  task->strategy = text;
  return 0;
}

}  // namespace vantorel
