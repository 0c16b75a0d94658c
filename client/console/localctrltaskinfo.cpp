#include "client/catalogue/pathrow.h"
#include "client/catalogue/taskrows.h"
#include "client/console/localctrltaskinfo.h"

#include <algorithm>

#include "client/console/localctrlhexname.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskreads.h"
#include "client/console/localctrlthread.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::FileRecord;
using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

namespace {

uint64_t path_hash(const std::string& path) { return hash64(path.data(), path.size()); }

// The catalogue keys a directory by its path without a trailing '/'.
std::string strip_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const char* const kLcMsgNotInVersion = "该版本中没有此目录.";

// ---------------------------------------------------------------- task/get_info

int32_t LocalCtrlTaskGetInfoCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlTaskQueryCmd::parse_url(params);
  taskType = params.get_param_int("taskType");
  from = params.get_param_int64("from");
  to = params.get_param_int64("to");
  return 0;
}

void LocalCtrlTaskGetInfoCmd::run(taskstore::TaskStore& store, int32_t device_mode) {
  if (!start_run(device_mode, "当前模式不支持获取任务信息.")) return;
  if (taskId == 0) {
    code = 1;
    msg = "内部错误，请求任务id不存在";
    LOG_ERROR("[GET_INFO]: Invaild task id = %d", taskId);
    return;
  }
  TaskRecord rec;
  rec.taskid = static_cast<uint32_t>(taskId);
  int rc = store.get_task(rec);
  if (rc != 0) {
    copy_catalogue_error(&code, &msg);
    LOG_ERROR("[GET_INFO]: get_task() calling failed!");
    return;
  }
  task = rec;
  const uint64_t upper = to == 0 ? 4294967295u : static_cast<uint64_t>(to);
  rc = for_each_legacy(store, rec.taskid, static_cast<uint64_t>(from), upper, taskstore::TLC_ALL,
                       [this](const TaskLegacyRecord& version) {
                         versions.push_back(version);
                         return true;
                       });
  if (rc != 0) {
    copy_catalogue_error(&code, &msg);
    LOG_ERROR("[GET_INFO]: get_tasklegacy(%d) calling failed", taskId);
  }
}

void LocalCtrlTaskGetInfoCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  write_task_summary(w, static_cast<uint32_t>(taskId), taskType, task);
  json_write_key(w, "backupList", 10);
  json_begin_array(w);
  for (const TaskLegacyRecord& v : versions) {
    if (v.tstate != taskstore::TLS_BACKUP_ENDED) continue;
    json_begin_object(w);
    write_version_summary(w, v);
    write_key_bool(w, "isRealtime", (v.flag & 4u) != 0);
    write_key_u64(w, "startTime", v.starttime);
    json_end_object(w);
  }
  write_array_end(w);
  write_reply_end(w);
}

// ---------------------------------------------------------------- task/get_restore_list

int32_t LocalCtrlTaskGetRestoreCmd::parse_url(LocalCtrlParams& params) {
  v = params.get_param_int("v");
  path = params.get_param_string("path");
  // A directory whose path is no UTF-8 comes back as the bytes the list gave.
  const std::string hex = params.get_param_string("pathHex");
  if (!hex.empty() && (!path.empty() || decode_hex_path(hex, &path) != 0)) return kLcParamError;
  taskType = params.get_param_int("taskType");
  if (taskType == 6) taskType = 0;
  taskId = params.get_param_int("taskId");
  // A schedule time is 32 bits; a larger number would be cut to name another version.
  uint64_t time = 0;
  if (params.get_param_uint("date", 0xFFFFFFFFull, &time) != 0) return kLcParamError;
  date = static_cast<int32_t>(static_cast<uint32_t>(time));
  return taskId == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlTaskGetRestoreCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  run(taskstore::task_store);
  return 0;
}

void LocalCtrlTaskGetRestoreCmd::run(taskstore::TaskStore& store) {
  clear_catalogue_error();
  max_entries = kRestoreListMax;
  LOG_DEBUG("******** LocalCtrlTaskGetRestoreCmd begin ********");
  LOG_DEBUG("m_tasktype: %d", taskType);
  LOG_DEBUG("m_backupstart: %d", date);
  const uint64_t taskid = static_cast<uint32_t>(taskId);
  const bool file_task = taskType == 0;
  TaskLegacyRecord version;
  version.taskid = taskid;
  version.scheduletime = static_cast<uint32_t>(date);
  int rc = store.get_tasklegacy(version, taskstore::TLC_ALL);
  LOG_DEBUG("ret: %d taskLegacy.taskid: %d", rc, static_cast<int>(version.taskid));
  if (rc != 0) {
    if (file_task) {
      copy_catalogue_error(&code, &msg);
      LOG_ERROR("[GET_RESTORE_LIST]: failed to calling get_tasklegacy()");
      LOG_DEBUG("******** LocalCtrlTaskGetRestoreCmd end ********");
      return;
    }
    version = TaskLegacyRecord();
    version.taskid = taskid;
    if (store.get_success_tasklegacy_from(taskid, static_cast<uint32_t>(date), version) == 0) {
      list_selection(store, version, false);
      LOG_DEBUG("******** LocalCtrlTaskGetRestoreCmd end ********");
      return;
    }
    version = TaskLegacyRecord();
  }
  if (file_task && version.tstate != taskstore::TLS_BACKUP_ENDED) {
    code = 0;
    msg = "任务备份未完成，不能恢复.";
    LOG_ERROR("[GET_RESTORE_LIST]: no backup record, can not restore task.");
  } else if (file_task && version.errcode != 0) {
    // What a failed run left is no version: a restore of it is refused,
    // so nothing is offered for one.
    code = 0;
    msg = "任务备份失败，不能恢复.";
    LOG_ERROR("[GET_RESTORE_LIST]: version %llu failed (%d), can not restore it",
              static_cast<unsigned long long>(version.scheduletime), version.errcode);
  } else if (!file_task || path.empty()) {
    list_selection(store, version, file_task);
  } else {
    list_directory(store, version);
  }
  LOG_DEBUG("******** LocalCtrlTaskGetRestoreCmd end ********");
}

// The selection in force when the version started; for a file task each
// selected path with its kind at the version, left out when the version
// does not hold it.
void LocalCtrlTaskGetRestoreCmd::list_selection(taskstore::TaskStore& store, const TaskLegacyRecord& version,
                                                bool look_up) {
  const uint64_t taskid = static_cast<uint32_t>(taskId);
  LOG_DEBUG("taskLegacy.starttime: %d", static_cast<int>(version.starttime));
  uint64_t added = 0;
  uint32_t n = 0;
  int rc = store.get_latest_taskfile_time(taskid, version.starttime, &added);
  if (rc == 0) rc = store.get_taskfilenum(taskid, added, &n);
  LOG_DEBUG("task_version: %d file_num: %d", static_cast<int>(added), static_cast<int>(n));
  selection.assign(n, std::string());
  int count = static_cast<int>(n);
  if (rc == 0 && n != 0) rc = store.get_taskfile(taskid, selection.data(), &count, added);
  if (rc != 0 || n == 0) count = 0;
  selection.resize(static_cast<size_t>(count));
  if (rc != 0) {
    // A selection that cannot be read is no empty one.
    copy_catalogue_error(&code, &msg);
    if (code == 0) code = rc;
    LOG_ERROR("[GET_RESTORE_LIST]: the task's selection cannot be read: %d", rc);
    return;
  }
  LOG_DEBUG("m_taskfile_list: %d", count);
  if (!look_up) return;
  const uint64_t at = version.finishtime != 0 ? version.finishtime : taskstore::kLatestBackupTime;
  const taskstore::ScopedTaskRows own(&store, taskid);
  // The version's own roots, as a whole restore of it takes them: the set
  // in force at its start may be gone or newer than the run's.
  std::vector<std::string> named = selection;
  uint32_t now_n = 0;
  if (store.get_taskfilenum(taskid, 0, &now_n) == 0 && now_n != 0) {
    std::vector<std::string> now(now_n);
    int got = static_cast<int>(now_n);
    if (store.get_taskfile(taskid, now.data(), &got, 0) == 0 && got > 0) {
      named.insert(named.end(), now.begin(), now.begin() + got);
    }
  }
  std::vector<std::string> roots;
  rc = taskstore::version_root_paths(&store, at, named, &roots);
  if (rc != 0) {
    copy_catalogue_error(&code, &msg);
    if (code == 0) code = rc;
    LOG_ERROR("[GET_RESTORE_LIST]: the version's roots cannot be read: %d", rc);
    return;
  }
  for (const std::string& p : roots.empty() ? selection : roots) {
    FileRecord row;
    LOG_DEBUG("file_node_hash: %lu", static_cast<unsigned long>(path_hash(p)));
    // What a restore of the path would take: nothing when the version does
    // not hold it.
    const int rc = taskstore::held_path_row(&store, p, at, &row);
    if (rc != 0) {
      copy_catalogue_error(&code, &msg);
      if (rc != plat::err::kFileNotFound && code == 0) code = rc;
      LOG_ERROR("[GET_RESTORE_LIST]: failed to calling get_file()");
      continue;
    }
    LOG_DEBUG("fileInfo.type: %d", row.filetype);
    entries.emplace_back(p, row.filetype != 1);
  }
}

// The path's own row, then, for a directory, its first max_entries entries
// in the catalogue's order, a page at a time.
void LocalCtrlTaskGetRestoreCmd::list_directory(taskstore::TaskStore& store, const TaskLegacyRecord& version) {
  const std::string dir = strip_trailing_slash(path);
  FileRecord row;
  LOG_DEBUG("file_node_hash: %lu", static_cast<unsigned long>(path_hash(dir)));
  // The version as its own task wrote it, and the directory's row only
  // where the version holds that path: as a restore of it would read it.
  const taskstore::ScopedTaskRows own(&store, static_cast<uint32_t>(taskId));
  const int rc = taskstore::held_path_row(&store, dir, version.finishtime != 0 ? version.finishtime : taskstore::kLatestBackupTime, &row);
  LOG_DEBUG("ret: %d", rc);
  if (rc != 0 && rc != plat::err::kFileNotFound) {
    copy_catalogue_error(&code, &msg);
    if (code == 0) code = rc;
    LOG_ERROR("[GET_RESTORE_LIST]: failed to calling get_file()");
    return;
  }
  LOG_DEBUG("fileInfo.type: %d", row.filetype);
  // No directory of that path in this version (none at all, or a file
  // there): not in this version, as a restore of a path below it answers.
  if (rc != 0 || row.filetype != 1) {
    code = plat::err::kFileNotFound;
    msg = kLcMsgNotInVersion;
    return;
  }
  LOG_DEBUG("m_max_per_records.type: %d", max_entries);
  std::vector<FileRecord> page(kRestoreListPage);
  int offset = 0;
  while (offset < max_entries) {
    int count = std::min(kRestoreListPage, max_entries - offset);
    if (store.get_dirfile(row.filehash, page.data(), &count, offset, version.finishtime) != 0) break;
    for (int i = 0; i < count; ++i) {
      const FileRecord& entry = page[static_cast<size_t>(i)];
      // A content row whose file row is missing has no name to offer.
      if (!entry.name.empty()) entries.emplace_back(entry.name, entry.filetype != 1);
    }
    offset += count;
    if (count < kRestoreListPage) break;
  }
  if (offset >= max_entries) {
    // One row past the cap tells whether the answer leaves some out.
    int past = 1;
    more = store.get_dirfile(row.filehash, page.data(), &past, offset, version.finishtime) == 0 && past > 0;
  }
  LOG_DEBUG("file_num: %d", static_cast<int>(entries.size()));
}

void LocalCtrlTaskGetRestoreCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key(w, "list", 4);
  json_begin_array(w);
  bool whole = true;
  if (taskType == 0) {
    // Without a path the entries are the selected paths themselves.
    const std::string dir = path.empty() ? std::string() : strip_trailing_slash(path);
    whole = write_entries_within_budget(w, entries.size(), [&](size_t i) {
      const auto& e = entries[i];
      json_begin_object(w);
      write_key_text(w, "name", e.first);
      write_key_bool(w, "isfile", e.second);
      write_key_bool(w, "checked", false);
      write_name_bytes(w, e.first, dir.empty() ? e.first : dir + (dir.back() == '/' ? "" : "/") + e.first);
      json_end_object(w);
    });
  } else {
    whole = write_entries_within_budget(w, selection.size(), [&](size_t i) {
      const std::string& name = selection[i];
      json_begin_object(w);
      write_key_text(w, "name", name);
      write_key_bool(w, "checked", false);
      if (!name_is_plain_utf8(name)) write_hex_key(w, "nameHex", name);
      json_end_object(w);
    });
  }
  write_array_end(w);
  if (more || !whole) write_key_bool(w, "more", true);
  write_reply_end(w);
}

}  // namespace vantorel
