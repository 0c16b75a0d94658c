// What the task query commands (task list, progress, info, restore list,
// report, migration) share: the catalogue reads they make, the copy of the
// thread's last catalogue error into a reply, and the JSON forms of their
// answers.
// Runs on the local control thread (or a test's thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "lib/common/jsonwriter.h"

namespace vantorel {

// Versions are read this many at a time, so no request holds a task's whole
// history in memory at once.
constexpr int kLegacyPage = 100;

// Forgets this thread's last catalogue error: a reply only ever carries an
// error of its own request.
void clear_catalogue_error();
// Copies this thread's last catalogue error into code and msg; leaves them
// as they are when none was recorded since clear_catalogue_error.
void copy_catalogue_error(int32_t* code, std::string* msg);

// Every task, in the catalogue's row order; 0 or the catalogue's code (the
// list is then empty).
int read_all_tasks(taskstore::TaskStore& store, std::vector<taskstore::TaskRecord>* out);

// Calls each(version) for the task's versions with from <= schedule time <
// to and a state of state_class (TLC_ALL or TLC_BACKUP_ENDED), newest first,
// a page at a time; stops early when each returns false. 0 or the
// catalogue's code (the versions before the failure were handed over).
int for_each_legacy(taskstore::TaskStore& store, uint64_t taskid, uint64_t from, uint64_t to, int state_class,
                    const std::function<bool(const taskstore::TaskLegacyRecord&)>& each);

// The task's successful backup versions (ended without an error) in *n;
// 0 or the catalogue's code (*n is 0 then, which is no count).
int count_backed_up_versions(taskstore::TaskStore& store, uint64_t taskid, uint32_t* n);

// JSON pieces: a 64-bit value as quoted decimal digits, a text, a bool.
void write_key_u64(JsonWriter* w, const char* key, uint64_t value);
void write_key_text(JsonWriter* w, const char* key, const std::string& text);
void write_key_bool(JsonWriter* w, const char* key, bool value);
// "code" and "msg", then "data": opens the data object.
void write_reply_head(JsonWriter* w, int32_t code, const std::string& msg);
// Closes the data object and the answer.
void write_reply_end(JsonWriter* w);
void write_array_end(JsonWriter* w);

// Bytes of JSON the entries of one listing may take. Entry names are bytes
// that another account may choose, and each byte can grow sixfold when
// escaped (with its hexadecimal form beside it), so a count alone does not
// bound an answer.
constexpr uint32_t kListingJsonBudget = 1024 * 1024;
// Writes write_entry(0) .. write_entry(count - 1) into an array opened on w,
// stopping before the first entry that would take the entries past
// kListingJsonBudget; false when some were left out.
bool write_entries_within_budget(JsonWriter* w, size_t count, const std::function<void(size_t)>& write_entry);

// A task's "taskId" (taskid), "serverTid", "taskType" (task_type), "host"
// and "port".
void write_task_ids(JsonWriter* w, uint64_t taskid, int32_t task_type, const taskstore::TaskRecord& t);
// The ids, then "name", "switchState" and "createDate": a task as the
// restore dialogue and the reports show it.
void write_task_summary(JsonWriter* w, uint64_t taskid, int32_t task_type, const taskstore::TaskRecord& t);
// A version's file and byte counters, "transedFiles" to "totalSize".
void write_version_counters(JsonWriter* w, const taskstore::TaskLegacyRecord& v);
// The counters, then "backupDate", "finishDate" and "errCode": a version
// as the restore dialogue and the reports show it.
void write_version_summary(JsonWriter* w, const taskstore::TaskLegacyRecord& v);
// The counters, then "errCode" and "errMsg".
void write_version_outcome(JsonWriter* w, const taskstore::TaskLegacyRecord& v);
// "taskState", "startTime" and "finishTime", then the outcome: a running or
// ended version as the progress answers show it.
void write_version_progress(JsonWriter* w, const taskstore::TaskLegacyRecord& v);

}  // namespace vantorel
