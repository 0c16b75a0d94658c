/*
 * Reads tasks and versions from a TaskStore and writes the JSON pieces the query answers are built
 * from. A command clears the catalogue error first, then reads, and copies the error into its
 * reply when a read fails. The writers nest: the ids open the task summary, and the counters open
 * both the version summary and the outcome, so a key added to an inner writer appears in each
 * answer that uses it. write_reply_head leaves two objects open for write_reply_end to close.
 */
#include "client/console/localctrltaskreads.h"

#include <cstring>

#include "client/catalogue/dberror.h"
#include "lib/common/logger.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

void clear_catalogue_error() { taskstore::last_db_error = {}; }

void copy_catalogue_error(int32_t* code, std::string* msg) {
  // The text may fill its array without a terminator, so its length is bounded by the array size.
  const taskstore::DbError& e = taskstore::last_db_error;
  if (e.code == 0) return;
  *code = e.code;
  *msg = std::string(e.text, strnlen(e.text, sizeof e.text));
}

int read_all_tasks(taskstore::TaskStore& store, std::vector<TaskRecord>* out) {
  out->clear();
  uint32_t n = 0;
  if (int rc = store.get_tasknum(&n); rc != 0) return rc;
  if (n == 0) return 0;
  out->resize(n);
  // count goes in as the room in out and comes back as the rows filled, so the list is cut to it
  // below; otherwise empty records would trail when fewer tasks are read than were counted.
  int count = static_cast<int>(n);
  int rc = store.get_tasks(out->data(), &count);
  if (rc != 0) {
    out->clear();
    return rc;
  }
  out->resize(static_cast<size_t>(count));
  return 0;
}

// Pages by schedule time, not by offset: a version added or removed while
// the pages are read neither repeats nor hides another one.
int for_each_legacy(taskstore::TaskStore& store, uint64_t taskid, uint64_t from, uint64_t to, int state_class,
                    const std::function<bool(const TaskLegacyRecord&)>& each) {
  std::vector<TaskLegacyRecord> page(kLegacyPage);
  for (;;) {
    int count = kLegacyPage;
    int rc = store.get_tasklegacies(taskid, page.data(), &count, from, to, state_class);
    for (int i = 0; i < count; ++i) {
      if (!each(page[static_cast<size_t>(i)])) return 0;
    }
    // A short page is the last one: 250 versions come as 100, 100 and 50. Rows delivered along
    // with a failure have already gone to each by now.
    if (rc != 0 || count < kLegacyPage) return rc;
    // to is exclusive, so after a page whose oldest version has schedule time 5000 the next read
    // ends at 4999.
    to = page[static_cast<size_t>(count - 1)].scheduletime;
    if (to <= from) return 0;
  }
}

int count_backed_up_versions(taskstore::TaskStore& store, uint64_t taskid, uint32_t* n) {
  const uint64_t id = static_cast<uint32_t>(taskid);
  uint32_t found = 0;
  int rc = for_each_legacy(store, id, 0, 4294967295u, taskstore::TLC_BACKUP_ENDED, [&found](const TaskLegacyRecord& v) {
    // The state class does not rule out backups that ended with an error, hence the test of
    // errcode.
    if (v.tstate == taskstore::TLS_BACKUP_ENDED && v.errcode == 0) ++found;
    return true;
  });
  *n = rc == 0 ? found : 0;
  if (rc != 0) LOG_ERROR("[GET_STATUS]: get_tasklegacy(%d) calling failed", static_cast<int>(id));
  return rc;
}

// Quoted because a JSON reader that keeps numbers as doubles would round values above 2^53.
void write_key_u64(JsonWriter* w, const char* key, uint64_t value) {
  json_write_key(w, key, static_cast<uint32_t>(strlen(key)));
  json_write_uint64_quoted(w, value);
}

void write_key_text(JsonWriter* w, const char* key, const std::string& text) {
  json_write_key_string(w, key, text.data(), static_cast<uint32_t>(text.size()));
}

void write_key_bool(JsonWriter* w, const char* key, bool value) {
  json_write_key(w, key, static_cast<uint32_t>(strlen(key)));
  json_write_bool(w, value);
}

void write_reply_head(JsonWriter* w, int32_t code, const std::string& msg) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  write_key_text(w, "msg", msg);
  json_write_key(w, "data", 4);
  json_begin_object(w);
}

void write_reply_end(JsonWriter* w) {
  json_end_object(w);
  json_end_object(w);
}

void write_array_end(JsonWriter* w) { json_append_char(w, ']'); }

bool write_entries_within_budget(JsonWriter* w, size_t count, const std::function<void(size_t)>& write_entry) {
  const uint32_t start = w->length;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t before = w->length;
    write_entry(i);
    // Lengths are measured from the first entry, not from the start of the answer. With entries of
    // 300000 bytes, three stay (900000) and the fourth, reaching 1200000, passes 1048576 and is
    // dropped. An entry that lands exactly on the budget stays.
    if (w->length - start > kListingJsonBudget) {
      // The entry that passed the budget is taken back whole.
      w->length = before;
      return false;
    }
  }
  return true;
}

// The type is passed apart from t because the shown one can differ from the stored one: the task
// list shows 6 for a task without a backup limit.
void write_task_ids(JsonWriter* w, uint64_t taskid, int32_t task_type, const TaskRecord& t) {
  write_key_u64(w, "taskId", taskid);
  write_key_u64(w, "serverTid", t.servertaskid);
  json_write_key_int(w, "taskType", task_type);
  write_key_text(w, "host", t.host);
  json_write_key_uint(w, "port", t.port);
}

void write_task_summary(JsonWriter* w, uint64_t taskid, int32_t task_type, const TaskRecord& t) {
  write_task_ids(w, taskid, task_type, t);
  write_key_text(w, "name", t.taskname);
  json_write_key_uint(w, "switchState", static_cast<uint32_t>(t.tistate));
  json_write_key_uint(w, "createDate", static_cast<uint32_t>(t.createtime));
}

void write_version_counters(JsonWriter* w, const TaskLegacyRecord& v) {
  json_write_key_uint(w, "transedFiles", v.tranfilenum);
  json_write_key_uint(w, "changedFiles", v.changefilenum);
  json_write_key_uint(w, "totalFiles", v.totalfilenum);
  write_key_u64(w, "tranSize", v.transize);
  write_key_u64(w, "changedSize", v.changesize);
  write_key_u64(w, "scanSize", v.scansize);
  write_key_u64(w, "totalSize", v.totalsize);
}

void write_version_summary(JsonWriter* w, const TaskLegacyRecord& v) {
  write_version_counters(w, v);
  json_write_key_uint(w, "backupDate", static_cast<uint32_t>(v.scheduletime));
  json_write_key_uint(w, "finishDate", static_cast<uint32_t>(v.finishtime));
  json_write_key_int(w, "errCode", taskstore::shown_errcode(v));
}

void write_version_outcome(JsonWriter* w, const TaskLegacyRecord& v) {
  write_version_counters(w, v);
  json_write_key_int(w, "errCode", taskstore::shown_errcode(v));
  write_key_text(w, "errMsg", v.errmsg);
}

void write_version_progress(JsonWriter* w, const TaskLegacyRecord& v) {
  json_write_key_int(w, "taskState", v.tstate);
  json_write_key_uint(w, "startTime", static_cast<uint32_t>(v.scheduletime));
  json_write_key_uint(w, "finishTime", static_cast<uint32_t>(v.finishtime));
  write_version_outcome(w, v);
}

}  // namespace vantorel
