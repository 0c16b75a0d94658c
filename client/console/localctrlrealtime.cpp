/*
 * Answers three local control commands about real-time database tasks. The binary-log check is
 * split in two: its process parks the request under a new id and sends the database thread a
 * context tagged with that id, and lc_process_check_realtime_cond later uses the id to find the
 * parked request and answer it. The other two finish within process, which leaves its findings in
 * members for to_json to write. In all three, parse_url has to run before process, because it sets
 * the task id the lookups use.
 */
#include "client/console/localctrlrealtime.h"

#include <cstdint>
#include <string>
#include <vector>

#include "client/catalogue/rtchainversions.h"
#include "client/catalogue/taskstore.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskreads.h"
#include "client/console/localctrlthread.h"
#include "client/database/dbpcontext.h"
#include "client/console/localctrldbtask.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskRecord;
using taskstore::task_store;

// ---------------------------------------------------------------- 49

int32_t LocalCtrlCheckRealTimeCond::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  // An absent and an empty taskId both read as 0, so the one test below refuses both.
  task_id = params.get_param_int("taskId");
  return task_id == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlCheckRealTimeCond::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  LOG_DEBUG("********LocalCtrlCheckRealTimeCond::process begin********");
  TaskRecord task;
  task.taskid = task_id_u64(task_id);
  if (task_store.get_task(task) != 0) {
    LOG_ERROR("[FILE_TASK_UPDATE_SETTING]: get_task() calling failed");
    return 0;
  }
  // Until the send below, this context belongs to this method, so the path without a request id
  // has to delete it.
  auto* ctx = new DbPContext;
  fill_task_connection(task, ctx);
  const uint64_t id = thread.make_request_id();
  if (id == 0) {
    delete ctx;
    return 0;
  }
  auto* parked = new LocalCtrlTaskMsgCtx(conn);
  parked->task_id = task.taskid;
  // Parking hands over the parked record and starts its time-out. From here a failed send is
  // undone with remove_pending_request, which stops the timer, lowers the connection's parked
  // count and deletes the record; deleting it here as well would free it twice.
  thread.park_request(id, parked, kDbAnswerTimeout);
  // The id travels in the message's extra word. Narrowing it to 32 bits loses nothing, as
  // make_request_id draws from 10000 to 99999. The context is cast to MsgContext before it becomes
  // a void pointer because the receiver casts it back through that same type.
  if (!thread.send_to_thread(MSG_TYPE_DBP_CHECK_BINLOG, dbprocessor_thread_id, static_cast<asyncpp::MsgContext*>(ctx),
                             MSG_OWN_VIRTUAL, static_cast<uint32_t>(id))) {
    thread.remove_pending_request(id);
    return 0;
  }
  LOG_DEBUG("********LocalCtrlCheckRealTimeCond::process end********");
  return plat::err::kCrtInProgress;
}

void lc_process_check_realtime_cond(LocalCtrlThread& thread, ThreadMsg* msg) {
  LOG_DEBUG("********lc_process_check_realtime_cond::process begin********");
  const auto* ctx = static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  const uint64_t id = msg_extra_word(*msg);
  // The lookup gives null when the request has timed out or was removed before the answer came,
  // and the cast also gives null for a record of another type. Either way the late answer is
  // dropped.
  auto* parked = dynamic_cast<LocalCtrlTaskMsgCtx*>(thread.find_pending_request(id));
  if (ctx == nullptr || parked == nullptr) return;
  std::vector<std::string> chosen;
  // A failed read may have left part of the list behind, so it is emptied; the database names are
  // still answered, with nothing chosen.
  if (!read_chosen_paths(parked->task_id, &chosen)) chosen.clear();
  // The callback runs inside answer_parked, so capturing locals by reference is fine. The parked
  // record is deleted before that call returns and must not be touched afterwards.
  thread.answer_parked(id, [&](JsonWriter* w) {
    write_reply_head(w, ctx->result, ctx->message);
    write_database_names(w, ctx->databases, &chosen);
    write_reply_end(w);
  });
  LOG_DEBUG("********lc_process_check_realtime_cond::process end********");
}

// ---------------------------------------------------------------- 50

int32_t LocalCtrlGetRTDateScopeCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  return task_id == 0 ? kLcParamError : 0;
}

// A catalogue error is kept in code for the reply, while the return value stays 0.
int32_t LocalCtrlGetRTDateScopeCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  // A real-time task's moments are those its chains cover, as the restore
  // takes them; a task without binary-log versions has its versions' range.
  std::vector<taskstore::TaskLegacyRecord> chains;
  ranges.clear();
  code = rtchain::read_chain_versions(task_id_u64(task_id), &chains);
  // Chains that cover no moment at all give kFileNotFound. The fallback to the versions' overall
  // range is taken only when the read succeeded and found no chains.
  if (code == 0 && !chains.empty()) {
    ranges = rtchain::covered_ranges(chains);
    if (ranges.empty()) code = plat::err::kFileNotFound;
  } else if (code == 0) {
    rtchain::CoveredRange all;
    code = task_store.get_success_time_range(task_id_u64(task_id), &all.first, &all.last);
    if (code == 0) ranges.push_back(all);
  }
  if (code != 0) ranges.clear();
  // Taking the first start and the last end relies on the ranges being in time order. With 100 to
  // 200 and 300 to 400, begin is 100 and end is 400, although 250 lies in neither range.
  begin = ranges.empty() ? 0 : ranges.front().first;
  end = ranges.empty() ? 0 : ranges.back().last;
  return 0;
}

void LocalCtrlGetRTDateScopeCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, kLcMsgSuccess);
  json_write_key_uint(w, "beginTime", static_cast<uint32_t>(begin));
  json_write_key_uint(w, "endTime", static_cast<uint32_t>(end));
  // beginTime and endTime span every range; moments between two ranges
  // (binary logs purged before they were copied, a full backup cut off)
  // no version gives back.
  json_write_key(w, "ranges", 6);
  json_begin_array(w);
  for (const rtchain::CoveredRange& r : ranges) {
    json_begin_object(w);
    json_write_key_uint(w, "beginTime", static_cast<uint32_t>(r.first));
    json_write_key_uint(w, "endTime", static_cast<uint32_t>(r.last));
    json_end_object(w);
  }
  write_array_end(w);
  write_reply_end(w);
}

// ---------------------------------------------------------------- 51

int32_t LocalCtrlGetDbTaskInfoByTimeCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  // A time that does not fit would wrap and name another version.
  uint64_t t = 0;
  // The upper limit is INT64_MAX so that the cast to a signed value below keeps the number. An
  // absent time passes here as 0 and is refused by the last test.
  if (params.get_param_uint("time", static_cast<uint64_t>(INT64_MAX), &t) != 0) return kLcParamError;
  time = static_cast<int64_t>(t);
  return task_id == 0 || time == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlGetDbTaskInfoByTimeCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  // The version a restore to this moment would take, or why none would.
  std::string why;
  const int rc = rtchain::version_for_time(task_id_u64(task_id), static_cast<uint64_t>(time),
                                           rtchain::TimeIs::kMoment, &version, &why);
  LOG_DEBUG("ret: %d", rc);
  // The reply's code and message are replaced only when the lookup gives something to put there;
  // otherwise they keep the values they had before.
  if (rc != 0) code = rc;
  if (!why.empty()) msg = why;
  return 0;
}

void LocalCtrlGetDbTaskInfoByTimeCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  // The version's fields are written only on success; a failed lookup answers with the head alone,
  // which carries the code and the reason.
  if (code == 0) {
    write_key_u64(w, "taskId", version.taskid);
    write_version_summary(w, version);
    // Tests the bit of value 4 alone: a flag of 5 gives true, a flag of 3 gives false.
    write_key_bool(w, "isRealtime", (version.flag & 4u) != 0);
  }
  write_reply_end(w);
}

}  // namespace vantorel
