#include "client/console/localctrltasklist.h"

#include <algorithm>
#include <functional>

#include "client/catalogue/rebuildmark.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskadvice.h"
#include "client/console/localctrltaskreads.h"
#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

namespace {

int host_rank(const std::string& host) {
  if (host == "127.0.0.1") return 0;
  if (host == "localhost") return 1;
  return 2;
}

// Fills rows.task_rows with the one task asked for (kept with its id alone
// when it cannot be read) or with every task; false after a failure, with
// code and msg set from the catalogue's error.
bool read_task_rows(taskstore::TaskStore& store, int32_t task_id, TaskTableRows* rows, int32_t* code,
                    std::string* msg, const char* log_tag) {
  rows->task_rows.clear();
  rows->version_rows.clear();
  int rc = 0;
  if (task_id != 0) {
    TaskRecord rec;
    rec.taskid = static_cast<uint32_t>(task_id);
    rc = store.get_task(rec);
    if (rc != 0) {
      rec = TaskRecord();
      rec.taskid = static_cast<uint32_t>(task_id);
    }
    rows->task_rows.push_back(rec);
  } else {
    rc = read_all_tasks(store, &rows->task_rows);
  }
  if (rc == 0) return true;
  copy_catalogue_error(code, msg);
  LOG_ERROR("[%s]: get_task() calling failed!", log_tag);
  return false;
}

// The newest version of the class, or an empty record when the task has
// none; *failed is set when the versions could not be read.
TaskLegacyRecord read_newest(taskstore::TaskStore& store, uint64_t taskid, int state_class, const char* log_tag,
                             bool* failed) {
  TaskLegacyRecord v;
  v.taskid = taskid;
  int rc = store.get_tasklegacy(v, state_class);
  if (rc == 0) return v;
  if (rc != plat::err::kFileNotFound) {
    LOG_ERROR("[%s]: get_tasklegacy() calling failed!", log_tag);
    *failed = true;
  }
  TaskLegacyRecord empty;
  empty.scheduletime = v.scheduletime;
  return empty;
}

// A read after the task rows that failed: the answer carries its error, so
// a version or a count that could not be read never shows as none.
void note_read_failure(bool failed, int32_t* code, std::string* msg) {
  if (!failed || *code != 0) return;
  copy_catalogue_error(code, msg);
  if (*code == 0) *code = 1;
}

// The keys both answers share up to "switchState"; a task without a backup
// limit shows as type 6.
void write_task_head(JsonWriter* w, const TaskRecord& t) {
  write_task_ids(w, t.taskid, limit_text_is_zero(t.backuplimit) ? 6 : t.ttype, t);
  json_write_key_uint(w, "switchState", static_cast<uint32_t>(t.tistate));
}

// "errDetail" when the stored task type has an advice builder that knows the error.
void write_advice(JsonWriter* w, const TaskRecord& t, const TaskLegacyRecord& v) {
  if (v.errcode == 0) return;
  ErrorAdvice advice;
  int32_t rc = -1;
  if (t.ttype == 0) {
    rc = make_error_advice(v.errcode, v.errmsg, &advice);
  } else if (t.ttype == 1) {
    rc = make_db_error_advice(v.errmsg, v.errcode, &advice);
  }
  if (rc != 0) return;
  json_write_key(w, "errDetail", 9);
  json_begin_object(w);
  write_key_text(w, "prob", advice.prob);
  write_key_text(w, "solsummary", advice.solsummary);
  write_key_text(w, "soladdr", advice.soladdr);
  write_key_text(w, "solname", advice.solname);
  json_end_object(w);
}

// The answer of both commands: code, msg and a "list" with, for each task
// row, the head keys, what middle writes of the row's version, and the advice.
// rebuild_pending: 1 or 0 as "rebuildPending" beside the list, -1 for none.
void write_task_table(JsonWriter* w, int32_t code, const std::string& msg, const TaskTableRows& rows,
                      const std::function<void(size_t, const TaskLegacyRecord&)>& middle, int rebuild_pending = -1) {
  write_reply_head(w, code, msg);
  if (rebuild_pending >= 0) json_write_key_uint(w, "rebuildPending", static_cast<uint32_t>(rebuild_pending));
  json_write_key(w, "list", 4);
  json_begin_array(w);
  for (size_t i = 0; i < rows.task_rows.size(); ++i) {
    const TaskRecord& t = rows.task_rows[i];
    const TaskLegacyRecord& v = rows.version_rows[i];
    json_begin_object(w);
    write_task_head(w, t);
    middle(i, v);
    write_advice(w, t, v);
    json_end_object(w);
  }
  write_array_end(w);
  write_reply_end(w);
}

}  // namespace

bool compare_task_entries(const TaskRecord& a, const TaskRecord& b) {
  int ra = host_rank(a.host);
  int rb = host_rank(b.host);
  if (ra != rb) return ra < rb;
  if (ra < 2) return false;
  return a.host < b.host;
}

// ---------------------------------------------------------------- task/get_list

void LocalCtrlTaskGetListCmd::run(taskstore::TaskStore& store, int32_t device_mode) {
  if (!start_run(device_mode, "当前模式不支持获取任务列表.")) return;
  // Tasks listed while the catalogue waits for its rebuild may not be all there are.
  bool pending = true;
  taskstore::rebuild_mark_pending(system_info.data_dir, &pending);
  rebuild_pending = pending ? 1 : 0;
  read_task_rows(store, taskId, &rows, &code, &msg, "GET_TASKS_LIST");
  if (taskId == 0) std::stable_sort(rows.task_rows.begin(), rows.task_rows.end(), compare_task_entries);
  bool failed = false;
  for (const TaskRecord& t : rows.task_rows) {
    // Tasks that are off or incomplete show no version.
    rows.version_rows.push_back(t.tistate == 0
                                    ? read_newest(store, t.taskid, taskstore::TLC_BACKUP, "GET_TASKS_LIST", &failed)
                                    : TaskLegacyRecord());
    uint32_t n = 0;
    failed = count_backed_up_versions(store, t.taskid, &n) != 0 || failed;
    backuped_num.push_back(n);
  }
  note_read_failure(failed, &code, &msg);
}

void LocalCtrlTaskGetListCmd::to_json(JsonWriter* w) {
  write_task_table(w, code, msg, rows, [this, w](size_t i, const TaskLegacyRecord& v) {
    json_write_key_uint(w, "backupedNum", i < backuped_num.size() ? backuped_num[i] : 0);
    json_write_key_int(w, "taskState", v.tstate);
    json_write_key_uint(w, "startTime", static_cast<uint32_t>(v.scheduletime));
    write_version_outcome(w, v);
    json_write_key_int(w, "progress", 0);
  }, rebuild_pending);
}

// ---------------------------------------------------------------- task/get_progress

int32_t LocalCtrlTaskGetProgressCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlTaskQueryCmd::parse_url(params);
  taskFilter = params.get_param_int("taskFilter");
  return 0;
}

void LocalCtrlTaskGetProgressCmd::run(taskstore::TaskStore& store, int32_t device_mode) {
  if (!start_run(device_mode, "当前模式不支持获取任务进度信息.")) return;
  read_task_rows(store, taskId, &rows, &code, &msg, "GET_PROGRESS");
  int state_class = -1;
  if (taskFilter == 0) state_class = taskstore::TLC_ALL;
  if (taskFilter == 1) state_class = taskstore::TLC_BACKUP;
  if (taskFilter == 2) state_class = taskstore::TLC_RESTORE;
  bool failed = false;
  for (const TaskRecord& t : rows.task_rows) {
    bool read = t.tistate != 2 && state_class >= 0;
    rows.version_rows.push_back(read ? read_newest(store, t.taskid, state_class, "GET_PROGRESS", &failed)
                                     : TaskLegacyRecord());
  }
  note_read_failure(failed, &code, &msg);
}

void LocalCtrlTaskGetProgressCmd::to_json(JsonWriter* w) {
  write_task_table(w, code, msg, rows, [w](size_t, const TaskLegacyRecord& v) { write_version_progress(w, v); });
}

}  // namespace vantorel
