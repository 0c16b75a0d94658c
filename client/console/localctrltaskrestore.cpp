#include "client/console/localctrltaskrestore.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlhexname.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrlthread.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltaskcommon.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/restoretarget.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;
using taskstore::task_store;

const char* const kLcMsgNoConsecutiveRestore = "目前数据库不支持连续恢复操作，请先备份您的记录.";

namespace {

constexpr uint32_t kRestoreAnswerTimeout = 10;
constexpr int32_t kConsecutiveRestoreCode = 4;
constexpr uint64_t kAllScheduleTimes = 4294967295ULL;

// The '/'-separated parts of a path without empty parts; false for "." and "..".
bool path_parts(const std::string& path, std::vector<std::string>* parts) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts->push_back(part);
    pos = slash + 1;
  }
  return true;
}

// Names that are no UTF-8, by the bytes the listings gave: the target in
// place of "restorePath", the paths after those of "restoreFiles". 0 or 100.
int32_t read_restore_bytes(LocalCtrlParams& params, std::string* target, std::string* files) {
  const std::string target_hex = params.get_param_string("restorePathHex");
  if (!target_hex.empty() && (!target->empty() || decode_hex_path(target_hex, target) != 0)) return kLcParamError;
  return append_hex_path_list(params.get_param_string("restoreFilesHex"), files);
}

// The newest successful run of an Oracle task restored it: a second restore
// in a row would need the database as the backup left it.
bool last_success_is_restore(uint64_t taskid) {
  const uint32_t n = task_store.get_tasklegacy_num(taskid, taskstore::TLC_ALL);
  if (n == 0) return false;
  std::vector<TaskLegacyRecord> runs(n);
  int count = static_cast<int>(n);
  if (task_store.get_tasklegacies(taskid, runs.data(), &count, 0, kAllScheduleTimes, taskstore::TLC_ALL) != 0) {
    LOG_ERROR("[GET_STATUS]: get_tasklegacy(%d) calling failed", static_cast<int>(taskid));
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const TaskLegacyRecord& r = runs[static_cast<size_t>(i)];
    if (r.errcode != 0) continue;
    if (r.tstate == taskstore::TLS_RESTORE_ENDED) return true;
    if (r.tstate == taskstore::TLS_BACKUP_ENDED) return false;
  }
  return false;
}

// True when path lies at or below dir, both as '/'-separated parts.
bool at_or_below(const std::string& path, const std::string& dir) {
  std::vector<std::string> parts;
  std::vector<std::string> top;
  if (!path_parts(path, &parts) || !path_parts(dir, &top)) return true;
  // An installation at "/" would hold everything; nothing is refused then.
  if (top.empty() || parts.size() < top.size()) return false;
  for (size_t i = 0; i < top.size(); ++i) {
    if (parts[i] != top[i]) return false;
  }
  return true;
}

}  // namespace

bool restore_target_ok(const std::string& target, const std::string& install_dir) {
  if (target.empty()) return true;
  if (target[0] != '/') return false;
  std::vector<std::string> parts;
  if (!path_parts(target, &parts)) return false;
  // As written too: an installation directory that is not there (yet) has
  // no identity to compare.
  if (!install_dir.empty() && install_dir[0] == '/' && at_or_below(target, install_dir)) return false;
  std::string why;
  if (!restore_destination_allowed(target, install_dir, &why)) {
    LOG_WARN("restore target %s refused: %s", target.c_str(), why.c_str());
    return false;
  }
  return true;
}

const char* restore_result_text(int32_t result) {
  switch (result) {
    case 0: return "操作成功";
    case plat::err::kCrtTryAgain: return "服务器链接失败，请稍后重试";
    case plat::err::kCrtBusy: return "系统忙，请稍后重试";
    default: return "内部错误";
  }
}

std::string restore_answer_text(int32_t result, const std::string& reason) {
  // The codes with a text of their own keep it; any other refusal says why
  // when the scheduler told, rather than "internal error".
  const bool own_text = result == 0 || result == plat::err::kCrtTryAgain || result == plat::err::kCrtBusy;
  return own_text || reason.empty() ? std::string(restore_result_text(result)) : reason;
}

bool whole_restore_allowed(int32_t task_type) { return task_type == kTaskTypeMysql || task_type == kTaskTypeOracle; }

int32_t LocalCtrlTaskRestoreCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  taskId = params.get_param_int("taskId");
  taskType = params.get_param_int("taskType");
  // 0 would pick the task's oldest version: the caller names the version,
  // always, and a number that does not fit is refused rather than cut to one
  // that names an older version.
  uint64_t time = 0;
  if (params.get_param_uint("backupTime", static_cast<uint64_t>(INT64_MAX), &time) != 0) return kLcParamError;
  backupTime = static_cast<int64_t>(time);
  restorePath = params.get_param_string("restorePath");
  restoreFiles = params.get_param_string("restoreFiles");
  isRTBackup = params.get_param_int("isRTBackup");
  if (read_restore_bytes(params, &restorePath, &restoreFiles) != 0) return kLcParamError;
  if (taskId == 0 || backupTime <= 0) return kLcParamError;
  // The service's own files (pages, settings, catalogue) are no restore target.
  if (!restore_target_ok(restorePath, system_info.install_dir)) return kLcParamError;
  return 0;
}

int32_t LocalCtrlTaskRestoreCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // A task no row holds is said so here: the scheduler would answer it as
  // busy while another run goes on, or as having no version.
  TaskRecord rec;
  if (!read_existing_task(task_id_u64(taskId), &rec, &code, &msg, "[TASK_BACKUP]")) return 0;
  if (rec.tistate != kTaskOn) {
    code = kLcNotReady;
    msg = kLcMsgTaskNotReady;
    return 0;
  }
  // What the task is decides, not what the request says it is: a file task
  // restored without a file list would put every chosen path back in place.
  const std::vector<std::string> files = split_fields(restoreFiles, '|');
  const bool names_a_file = std::any_of(files.begin(), files.end(), [](const std::string& f) { return !f.empty(); });
  if (!names_a_file && !whole_restore_allowed(rec.ttype)) {
    code = kLcParamError;
    msg = kLcMsgParamError;
    return 0;
  }
  if (restorePath.empty() && rec.ttype == kTaskTypeOracle && last_success_is_restore(rec.taskid)) {
    code = kConsecutiveRestoreCode;
    msg = kLcMsgNoConsecutiveRestore;
    return 0;
  }
  const uint64_t id = thread.make_request_id();
  if (id == 0) {
    code = 1;
    msg = kLcMsgSchedSendFail;
    return 0;
  }
  thread.park_request(id, new LocalCtrlTaskMsgCtx(conn), kRestoreAnswerTimeout);
  auto* ctx = new TaskSchedularRestoreMsgCtx;
  ctx->taskid = rec.taskid;
  ctx->request_id = id;
  ctx->backup_time = static_cast<uint64_t>(backupTime);
  ctx->moment = isRTBackup == 1;
  ctx->restore_path = restorePath;
  ctx->files = files;
  if (thread.send_to_thread(MSG_TYPE_TS_START_RESTORE, taskschedular_thread_id, ctx, MSG_OWN_VIRTUAL, 0)) {
    return plat::err::kCrtInProgress;
  }
  code = 1;
  msg = kLcMsgSchedSendFail;
  thread.remove_pending_request(id);
  return 0;
}

void lc_process_restore_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  if (msg->ctx_kind != MSG_OWN_NONE) {
    LOG_WARN("restore answer with a context, from %hu:%hu, dropped", msg->from_group, msg->from_thread);
    return;
  }
  const int32_t result = static_cast<int32_t>(word_from_ctx(msg->ctx));
  msg->ctx = nullptr;  // a number, not a context
  std::string reason;
  if (msg->data != nullptr && msg->data_kind == MSG_OWN_FREE && msg->data_len > 0) {
    reason.assign(reinterpret_cast<const char*>(msg->data), static_cast<size_t>(msg->data_len));
  }
  const std::string text = restore_answer_text(result, reason);
  thread.answer_parked(msg_extra_word(*msg), [&](JsonWriter* w) { write_common_reply(w, result, text); });
}

}  // namespace vantorel
