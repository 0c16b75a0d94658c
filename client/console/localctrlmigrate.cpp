#include "client/console/localctrlmigrate.h"

#include <algorithm>

#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltasklist.h"
#include "client/console/localctrltaskreads.h"
#include "client/console/localctrltaskrestore.h"
#include "client/console/localctrlthread.h"
#include "client/core/msgtypes.h"
#include "client/core/keyflags.h"
#include "client/core/replayguard.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;
using taskstore::task_store;

const char* const kLcMsgNotRecoveryMode = "非法访问，当前不是容灾模式.";
const char* const kLcMsgNoProgressYet = "当前状态下暂无法获取进度.";
const char* const kLcMsgNoValidBackup = "未找到有效备份记录.";
const char* const kLcMsgWrongKey = "密钥错误，请输入正确的密钥重试.";
const char* const kLcMsgDownloading = "正在下载中。。。.";

namespace {

constexpr int32_t kOwnDeviceMode = 1;
constexpr int32_t kMigrationsQueued = 2;

// The scheduler migrates only while another device's catalogue is open; a
// load that failed (or has not finished) leaves the own one, and the
// console's own record of the request says nothing about that.
bool other_catalogue_open(const LocalCtrlThread& thread) {
  return thread.device_mode != kOwnDeviceMode &&
         (system_info.key_flags.load(std::memory_order_acquire) & kKeyFlagOtherCatalogue) != 0;
}

}  // namespace

bool other_load_failed(const LocalCtrlThread& thread) {
  const uint32_t flags = system_info.key_flags.load(std::memory_order_acquire);
  return thread.device_mode != kOwnDeviceMode && !works_for_other_device(flags) &&
         (flags & (kKeyFlagDownloadFailed | kKeyFlagWrongKey)) != 0;
}

void leave_failed_load(LocalCtrlThread& thread) {
  if (!other_load_failed(thread)) return;
  LOG_INFO("the other device's task database was not loaded: the console works on the own tasks again");
  thread.device_mode = kOwnDeviceMode;
  thread.migrate_state = 0;
}

void forget_failed_load() { system_info.key_flags.fetch_and(~(kKeyFlagDownloadFailed | kKeyFlagWrongKey), std::memory_order_acq_rel); }

namespace {

void write_migrate_task_head(JsonWriter* w, const TaskRecord& t) {
  write_key_u64(w, "taskId", t.taskid);
  json_write_key_int(w, "taskType", t.ttype);
  write_key_text(w, "host", t.host);
  json_write_key_uint(w, "port", t.port);
}

}  // namespace

std::vector<int64_t> parse_migrate_task_list(const std::string& text) {
  std::vector<int64_t> ids;
  for (const std::string& part : split_fields(text, '|')) ids.push_back(static_cast<int64_t>(dec_to_int(part.c_str())));
  return ids;
}

// ---------------------------------------------------------------- task/migrate

int32_t LocalCtrlTaskMigrateCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  destPath = params.get_param_string("destPath");
  taskList = params.get_param_string("taskList");
  // Counted before the split, so a flood of bars never becomes a flood of parts.
  if (static_cast<size_t>(std::count(taskList.begin(), taskList.end(), '|')) > kMigrateTaskCap) return kLcParamError;
  task_ids = parse_migrate_task_list(taskList);
  // Restores run as the service: its own files are no destination.
  if (destPath.empty() || !restore_target_ok(destPath, system_info.install_dir)) return kLcParamError;
  if (task_ids.size() > kMigrateTaskCap) return kLcParamError;
  return 0;
}

int32_t LocalCtrlTaskMigrateCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  // The scheduler migrates only from another device's loaded catalogue and
  // drops the request otherwise: the answer says so, and nothing is queued.
  if (!other_catalogue_open(thread)) {
    code = kLcWrongMode;
    msg = kLcMsgNotRecoveryMode;
    return 0;
  }
  thread.migrate_tasks.clear();
  for (int64_t id : task_ids) thread.migrate_tasks.push_back(static_cast<uint64_t>(id));
  thread.migrate_state = kMigrationsQueued;
  thread.restore_path = destPath;
  auto* ctx = new TaskSchedularMigrateMsgCtx;
  ctx->taskids = task_ids;
  ctx->dest_path = destPath;
  // A refused message releases its context.
  if (!thread.send_to_thread(MSG_TYPE_TS_START_MIGRATE, taskschedular_thread_id,
                             static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL, 0)) {
    code = 1;
    msg = kLcMsgSchedSendFail;
  }
  return 0;
}

// ---------------------------------------------------------------- task/migrate/stop

int32_t LocalCtrlTaskMigrateStopCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  // As a task's stop: a migration's restore opened before the scheduler
  // reads this stop starts cut, and one being applied by the scheduler's
  // own thread is cut short from here.
  const uint64_t mark = restoreguard::migration_stop_coming();
  if (!thread.send_to_thread(MSG_TYPE_TS_STOP_MIGRATE, taskschedular_thread_id, nullptr, MSG_OWN_NONE, 0)) {
    restoreguard::stop_not_sent(mark);
    code = 1;
    msg = kLcMsgSchedSendFail;
    return 0;
  }
  restoreguard::cut_for_stop(mark);
  return 0;
}

// ---------------------------------------------------------------- task/migrate/get_progress

int32_t LocalCtrlTaskGetMigrateProcessCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  // On the own catalogue the queued ids would show the own tasks' restores.
  if (thread.migrate_state != kMigrationsQueued || !other_catalogue_open(thread)) {
    code = kLcUnavailable;
    msg = kLcMsgNoProgressYet;
    return 0;
  }
  clear_catalogue_error();
  for (uint64_t id : thread.migrate_tasks) {
    TaskRecord rec;
    rec.taskid = id;
    if (task_store.get_task(rec) != 0) {
      copy_catalogue_error(&code, &msg);
      LOG_ERROR("[GET_PROGRESS]: get_task() calling failed!");
      rec = TaskRecord();
      rec.taskid = id;
    }
    task_rows.push_back(rec);
  }
  for (const TaskRecord& t : task_rows) {
    TaskLegacyRecord v;
    if (t.tistate == 0) {
      v.taskid = t.taskid;
      const int rc = task_store.get_tasklegacy(v, taskstore::TLC_RESTORE);
      if (rc != 0) {
        if (rc != plat::err::kFileNotFound) LOG_ERROR("[GET_PROGRESS]: get_tasklegacy() calling failed!");
        v = TaskLegacyRecord();
      }
    }
    versions.emplace(t.taskid, v);
  }
  return 0;
}

void LocalCtrlTaskGetMigrateProcessCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key(w, "list", 4);
  json_begin_array(w);
  for (const TaskRecord& t : task_rows) {
    auto it = versions.find(t.taskid);
    const TaskLegacyRecord v = it != versions.end() ? it->second : TaskLegacyRecord();
    json_begin_object(w);
    write_migrate_task_head(w, t);
    json_write_key_uint(w, "switchState", static_cast<uint32_t>(t.tistate));
    write_version_progress(w, v);
    json_end_object(w);
  }
  write_array_end(w);
  write_reply_end(w);
}

// ---------------------------------------------------------------- task/get_migrate_list

int32_t LocalCtrlTaskGetMigrateListCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  if (thread.device_mode == kOwnDeviceMode) {
    code = kLcWrongMode;
    msg = kLcMsgNotRecoveryMode;
    return 0;
  }
  const uint32_t flags = system_info.key_flags.load(std::memory_order_acquire);
  // A failed load is answered once here; the console then works on the own
  // tasks again instead of refusing them until system/reflesh.
  leave_failed_load(thread);
  if ((flags & kKeyFlagDownloadFailed) != 0) {
    code = kLcNotReady;
    msg = kLcMsgNoValidBackup;
  } else if ((flags & kKeyFlagWrongKey) != 0) {
    code = kLcUnavailable;
    msg = kLcMsgWrongKey;
  } else if ((flags & kKeyFlagOtherDevice) != 0 && (flags & kKeyFlagOtherCatalogue) != 0) {
    clear_catalogue_error();
    if (read_all_tasks(task_store, &task_rows) != 0) {
      copy_catalogue_error(&code, &msg);
      LOG_ERROR("[GET_TASKS_LIST]: get_task() calling failed!");
    }
    std::stable_sort(task_rows.begin(), task_rows.end(), compare_task_entries);
    for (const TaskRecord& t : task_rows) {
      uint32_t n = 0;
      if (count_backed_up_versions(task_store, t.taskid, &n) != 0 && code == 0) copy_catalogue_error(&code, &msg);
      backuped_num.push_back(n);
    }
  } else if ((flags & kKeyFlagOtherDevice) != 0) {
    code = 1;
    msg = kLcMsgDownloading;
  }
  return 0;
}

void LocalCtrlTaskGetMigrateListCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key(w, "list", 4);
  json_begin_array(w);
  for (size_t i = 0; i < task_rows.size(); ++i) {
    const uint32_t backed_up = i < backuped_num.size() ? backuped_num[i] : 0;
    // Only a task with a successful backup has anything to migrate.
    if (backed_up == 0) continue;
    json_begin_object(w);
    write_migrate_task_head(w, task_rows[i]);
    json_write_key_uint(w, "backupedNum", backed_up);
    json_end_object(w);
  }
  write_array_end(w);
  write_reply_end(w);
}

// ---------------------------------------------------------------- task/get_migrate_info

int32_t LocalCtrlTaskGetMigrateInfoCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  if (thread.device_mode == kOwnDeviceMode) {
    code = kLcWrongMode;
    msg = kLcMsgNotRecoveryMode;
    return 0;
  }
  req_dev_id = thread.req_dev_id;
  req_psw = thread.req_psw;
  restore_path = thread.restore_path;
  return 0;
}

void LocalCtrlTaskGetMigrateInfoCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  write_key_text(w, "reqDevId", req_dev_id);
  write_key_text(w, "reqPsw", req_psw);
  write_key_text(w, "restorePath", restore_path);
  write_reply_end(w);
}

}  // namespace vantorel
