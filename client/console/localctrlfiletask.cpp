#include "client/console/localctrlfiletask.h"

#include <algorithm>
#include <cstdlib>

#include "client/backup/dirnode.h"
#include "client/backup/rootpaths.h"
#include "client/catalogue/taskstore.h"
#include "client/console/localctrlhexname.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltaskreads.h"
#include "client/console/localctrlthread.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "lib/common/jsonreader.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/restoretarget.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskRecord;
using taskstore::task_store;

const char* const kNewFileTaskStrategy = "1000000|0100";
const char* const kLcMsgBusy = "系统忙，请稍后重试";
const char* const kLcMsgBadTaskName = "任务名称无效：不能为空，不能是点或两点，不能含有斜杠、反斜杠或控制字符，且不超过255字节";
const char* const kLcMsgBadTaskRoot = "备份路径无效：必须是绝对路径，不能含有点或两点，且不能位于本程序的安装目录内";

bool catalogue_busy(int rc) { return rc > 0 && (rc & 0xFF) == SQLITE_BUSY; }

namespace {

constexpr int32_t kFileTaskType = 0;

// The kernel's pseudo file systems: nothing in them is worth a backup, and
// reading some of their files never ends.
const char* const kPseudoRoots[] = {"/proc", "/sys", "/dev"};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string with_slash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

bool in_pseudo_fs(const std::string& full_text) {
  for (const char* root : kPseudoRoots) {
    if (starts_with(full_text, with_slash(root))) return true;
  }
  return false;
}

// path with its doubled '/' collapsed and one '/' at the end; false for a
// relative path or one with "." or ".." parts.
bool plain_absolute_path(const std::string& path, std::string* plain) {
  if (path.empty() || path[0] != '/') return false;
  plain->assign("/");
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    if (part == "." || part == "..") return false;
    if (!part.empty()) plain->append(part).append("/");
    pos = slash + 1;
  }
  return true;
}

// The path an entry of a listing of dir names, as the file system reads it.
std::string listed_entry_path(const std::string& dir, const std::string& name) {
  std::string plain;
  if (dir.empty() || !plain_absolute_path(dir, &plain)) return name;
  return plain + name;
}

int collect_dir_entry(uint32_t, FSEntry* child, void* argument) {
  auto* entries = static_cast<ListedEntries*>(argument);
  entries->add(child->name, child->type == FSEntry::kFile ? 1 : 0);
  return 0;
}

// The chosen paths of a create or edit, '|'-joined: "dirs" as the console
// joins them, then the paths of "dirsHex" (names that are no UTF-8, by their
// bytes). 0, or 100 when there is none or dirsHex is malformed.
int32_t read_chosen_dirs(LocalCtrlParams& params, std::string* dirs) {
  *dirs = params.get_param_string("dirs");
  if (append_hex_path_list(params.get_param_string("dirsHex"), dirs) != 0) return kLcParamError;
  return dirs->empty() ? kLcParamError : 0;
}

// Stores the task the account service registered: 0 with its new local id,
// or the catalogue's result (its error recorded for this thread).
int store_new_task(const LocalCtrlTaskMsgCtx& parked, uint64_t server_task_id, uint64_t* local_id) {
  TaskRecord rec;
  rec.servertaskid = server_task_id;
  rec.ttype = parked.task_type;
  rec.createtime = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
  rec.taskname = parked.task_text[0];
  rec.strategy = kNewFileTaskStrategy;
  rec.stype = kNewFileTaskStype;
  rec.tistate = 0;
  rec.host = "127.0.0.1";
  int count = 1;
  taskstore::set_last_db_error(0, "");
  int rc = task_store.add_task(&rec, &count);
  if (rc != 0 || count != 1 || rec.taskid == 0) {
    LOG_ERROR("[FILE_TASK_CREATE]: add_task() calling failed");
    return rc != 0 ? rc : 1;
  }
  *local_id = rec.taskid;
  std::vector<std::string> parts = drop_nested_paths(split_fields(parked.task_text[1], '|'));
  int n = static_cast<int>(parts.size());
  rc = task_store.add_taskfile_set(rec.taskid, parts.data(), &n);
  if (rc != 0) LOG_ERROR("[FILE_TASK_CREATE]: add_taskfile() calling failed");
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- pieces

void ListedEntries::add(const std::string& name, int32_t mark) {
  if (!names_.insert(name).second) return;
  items_.emplace_back(name, mark);
}

std::vector<std::string> drop_nested_paths(const std::vector<std::string>& parts) {
  return normalise_backup_roots(parts);
}

std::string listing_entry_text(const std::string& dir, const std::string& name) {
  std::string full = dir.empty() ? name : with_slash(dir) + name;
  return with_slash(full);
}

void mark_selected_entries(const std::string& dir, const std::vector<std::string>& chosen, ListedEntries* entries) {
  std::vector<std::string> targets;
  for (const std::string& p : chosen) {
    // An empty chosen path would lie on the way to everything.
    if (!p.empty()) targets.push_back(with_slash(p));
  }
  const std::string dir_text = dir.empty() ? std::string() : with_slash(dir);
  for (auto& entry : entries->items()) {
    const std::string full = listing_entry_text(dir, entry.first);
    if (entry.second == 0) {
      int32_t mark = kMarkDirOther;
      for (const std::string& t : targets) {
        if (starts_with(full, t)) {
          mark = kMarkDirChosen;
          break;
        }
        if (mark == kMarkDirOther && starts_with(t, full)) mark = kMarkDirOnTheWay;
      }
      entry.second = mark;
      continue;
    }
    int32_t mark = kMarkFileOther;
    for (const std::string& t : targets) {
      if (t == full) {
        mark = kMarkFileChosen;
        break;
      }
      if (!dir_text.empty() && starts_with(dir_text, t)) mark = kMarkFileBelowChosen;
    }
    entry.second = mark;
  }
}

int32_t list_directory(const std::string& dir, ListedEntries* entries) {
  if (dir.empty()) {
    for (const std::string& root : get_local_drives()) {
      if (!in_pseudo_fs(with_slash(root))) entries->add(root, 0);
    }
    return 0;
  }
  // Relative paths would list the service's own directory; "." and ".."
  // parts and doubled '/' would hide where a path leads.
  std::string plain;
  if (!plain_absolute_path(dir, &plain)) return plat::err::kFileNotFound;
  if (in_pseudo_fs(plain)) return 0;
  DirNode reader(dir);
  int32_t rc = reader.open(false);
  size_t read_count = 0;
  while (rc == 0) {
    FSEntry* child = nullptr;
    const int r = reader.next_entry(&child);
    if (r == -1) break;
    if (r != 0) {
      rc = r;
    } else if (++read_count > kDirListMax) {
      entries->more = true;
      break;
    }
  }
  if (rc == 0) {
    ListedEntries read;
    reader.foreach_child(collect_dir_entry, &read);
    if (read.items().size() > kDirListMax) read.items().resize(kDirListMax);
    // The reader keeps its children by hash; the console shows them by name.
    std::sort(read.items().begin(), read.items().end());
    for (const auto& e : read.items()) {
      if (!in_pseudo_fs(listing_entry_text(plain, e.first))) entries->add(e.first, e.second);
    }
  }
  reader.close();
  return rc;
}

bool read_chosen_paths(uint64_t taskid, std::vector<std::string>* paths) {
  paths->clear();
  // The count reads 0 on a failure too; only the error record tells.
  taskstore::set_last_db_error(0, "");
  const uint32_t n = task_store.get_taskfilenum(taskid, 0);
  if (n == 0) return taskstore::last_db_error.code == 0;
  paths->resize(n);
  int count = static_cast<int>(n);
  if (task_store.get_taskfile(taskid, paths->data(), &count, 0) != 0) {
    paths->clear();
    return false;
  }
  paths->resize(static_cast<size_t>(count));
  return true;
}

int64_t account_answer_number(const JsonValue& v) {
  if (v.type == JSON_BOOL) return v.text()[0] == 't' ? 1 : 0;
  if (v.type != JSON_NUMBER && v.type != JSON_STRING) return 0;
  std::string digits(v.text(), v.len);
  return strtoll(digits.c_str(), nullptr, 10);
}

std::string filetask_create_body(const std::string& token, const std::string& device_id,
                                 const std::string& task_name, const std::string& dirs) {
  return "method=zrv.task.createfiletask&token=" + url_encode(token) + "&device_id=" + url_encode(device_id) +
         "&task_name=" + url_encode(task_name) + "&backup_dir=" + url_encode(dirs);
}

std::string filetask_edit_body(const std::string& token, const std::string& device_id, uint64_t server_task_id,
                               const std::string& dirs) {
  JsonWriter fields(256, 1);
  json_begin_object(&fields);
  json_write_key_string(&fields, "backup_dir", dirs.data(), static_cast<uint32_t>(dirs.size()));
  json_end_object(&fields);
  return "method=zrv.task.updatestatus&token=" + url_encode(token) + "&device_id=" + url_encode(device_id) +
         "&task_id=" + std::to_string(server_task_id) + "&task_type=0&fields=" +
         url_encode(std::string(fields.text()));
}

// ---------------------------------------------------------------- get_dir_list

int32_t LocalCtrlFileTaskGetDirListCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  path = params.get_param_string("path");
  // A directory whose path is no UTF-8 comes back as the bytes its listing
  // gave; then it is listed like any other path.
  const std::string hex = params.get_param_string("pathHex");
  if (hex.empty()) return 0;
  if (!path.empty()) return kLcParamError;
  return decode_hex_path(hex, &path);
}

int32_t LocalCtrlFileTaskGetDirListCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  code = list_directory(path, &entries);
  if (code != 0) {
    entries = ListedEntries();
    return 0;
  }
  std::vector<std::string> chosen;
  if (task_id != 0) read_chosen_paths(task_id_u64(task_id), &chosen);
  mark_selected_entries(path, chosen, &entries);
  return 0;
}

void LocalCtrlFileTaskGetDirListCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key(w, "list", 4);
  json_begin_array(w);
  const auto& items = entries.items();
  const bool whole = write_entries_within_budget(w, items.size(), [&](size_t i) {
    const auto& e = items[i];
    json_begin_object(w);
    json_write_key_string(w, "name", e.first.data(), static_cast<uint32_t>(e.first.size()));
    const int32_t m = e.second;
    json_write_key(w, "isfile", 6);
    json_write_bool(w, m <= kMarkFileOther);
    json_write_key(w, "checked", 7);
    json_write_bool(w, m == kMarkFileBelowChosen || m == kMarkFileChosen || m == kMarkDirOnTheWay ||
                           m == kMarkDirChosen);
    json_write_key(w, "fselect", 7);
    json_write_bool(w, m == kMarkFileChosen || m == kMarkDirChosen);
    // "name" shows a byte that is no UTF-8 as U+FFFD; these carry the bytes.
    write_name_bytes(w, e.first, listed_entry_path(path, e.first));
    json_end_object(w);
  });
  json_append_char(w, ']');
  if (entries.more || !whole) write_key_bool(w, "more", true);
  write_reply_end(w);
}

// ---------------------------------------------------------------- get_backup_list

int32_t LocalCtrlFileTaskGetBackupListCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  task_type = params.get_param_int("taskType");
  return task_id == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlFileTaskGetBackupListCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  if (!read_chosen_paths(task_id_u64(task_id), &paths)) {
    write_catalogue_error(&code, &msg);
    LOG_ERROR("[FILE_TASK_GET_BACKUP_LIST]: get_taskfile() calling failed");
  }
  return 0;
}

void LocalCtrlFileTaskGetBackupListCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key(w, "list", 4);
  json_begin_array(w);
  for (const std::string& p : paths) {
    json_begin_object(w);
    json_write_key_string(w, "name", p.data(), static_cast<uint32_t>(p.size()));
    if (!name_is_plain_utf8(p)) write_hex_key(w, "nameHex", p);
    json_end_object(w);
  }
  json_append_char(w, ']');
  write_reply_end(w);
}

// ---------------------------------------------------------------- names and roots

bool task_name_refused(const std::string& name) {
  if (name.empty() || name.size() > kMaxTaskNameBytes || name == "." || name == "..") return true;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool task_roots_refused(const std::string& dirs, const std::string& install_dir) {
  for (const std::string& root : split_fields(dirs, '|')) {
    if (root.empty()) continue;
    std::string plain;
    if (!plain_absolute_path(root, &plain) || path_in_installation(plain, install_dir)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- create

int32_t LocalCtrlFileTaskCreateCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  const int32_t rc = read_chosen_dirs(params, &dirs);
  task_name = params.get_param_string("taskName");
  return rc != 0 || task_name.empty() ? kLcParamError : 0;
}

int32_t LocalCtrlFileTaskCreateCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // A name or a root a restore could not use is refused before the account
  // service hears of the task.
  if (task_name_refused(task_name) || task_roots_refused(dirs, system_info.install_dir)) {
    code = kLcParamError;
    msg = task_name_refused(task_name) ? kLcMsgBadTaskName : kLcMsgBadTaskRoot;
    return 0;
  }
  auto* ctx = new LocalCtrlTaskMsgCtx(conn);
  ctx->task_type = kFileTaskType;
  ctx->task_text[0] = task_name;
  ctx->task_text[1] = dirs;
  const uint64_t id = park_task_request(thread, ctx);
  if (id == 0) {
    code = 1;
    msg = kLcMsgSendFail;
    return 0;
  }
  send_task_account_request(thread, filetask_create_body(system_info.get_session_token(), system_info.device_id,
                                                    task_name, dirs),
                       MSG_TYPE_LMGR_FILETASK_NEW_RESP, id);
  return plat::err::kCrtInProgress;
}

void lc_process_filetask_new_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const uint64_t id = msg_extra_word(*msg);
  auto* parked = dynamic_cast<LocalCtrlTaskMsgCtx*>(thread.find_pending_request(id));
  if (parked == nullptr) return;
  const TaskAccountAnswer answer = read_task_account_answer(*msg, "FTASK_CREATE_RESP");
  // A success without the server's task id would leave a task the cloud
  // cannot name: no task is stored and the answer counts as malformed.
  if (!answer.ok || (answer.code == 0 && answer.server_task_id == 0)) {
    thread.answer_parked(id, [](JsonWriter* w) { write_common_reply(w, kLcBadAnswerCode, kLcMsgBadAnswer); });
    return;
  }
  uint64_t local_id = 0;
  if (answer.code == 0) {
    const int rc = store_new_task(*parked, answer.server_task_id, &local_id);
    if (rc != 0) {
      // Nothing (or a task without its paths) was stored: the answer says
      // what the catalogue said, never a success.
      int32_t failed = 0;
      std::string text;
      write_catalogue_failure(rc, &failed, &text);
      thread.answer_parked(id, [&](JsonWriter* w) { write_common_reply(w, failed, text); });
      return;
    }
  }
  thread.answer_parked(id, [&](JsonWriter* w) {
    write_reply_head(w, answer.code, answer.msg);
    if (answer.code == 0) {
      const std::string local_text = std::to_string(local_id);
      json_write_key(w, "taskId", 6);
      json_append(w, local_text.data(), static_cast<uint32_t>(local_text.size()));
      json_write_key(w, "serverTid", 9);
      json_write_uint64_quoted(w, answer.server_task_id);
    }
    write_reply_end(w);
  });
}

// ---------------------------------------------------------------- edit

int32_t LocalCtrlFileTaskUpdateDirCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  const int32_t rc = read_chosen_dirs(params, &dirs);
  return task_id == 0 || rc != 0 ? kLcParamError : 0;
}

namespace {

// Only a stored file task's directories are edited here: a database task's
// chosen "paths" are its database names, and paths of a task that does not
// exist would be orphans. False with the answer's code (2 for no such task,
// 100 for another kind, or the catalogue's error).
bool file_task_to_edit(uint64_t task_id, TaskRecord* rec, int32_t* code, std::string* msg) {
  if (!read_existing_task(task_id, rec, code, msg, "[FILE_TASK_UPDATE]")) return false;
  if (rec->ttype == kTaskTypeFile) return true;
  *code = kLcParamError;
  *msg = kLcMsgParamError;
  return false;
}

}  // namespace

int32_t LocalCtrlFileTaskUpdateDirCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // The request's own values are judged first, whichever task it names.
  if (task_roots_refused(dirs, system_info.install_dir)) {
    code = kLcParamError;
    msg = kLcMsgBadTaskRoot;
    return 0;
  }
  TaskRecord rec;
  if (!file_task_to_edit(task_id_u64(task_id), &rec, &code, &msg)) return 0;
  const uint64_t id = park_task_request(thread, new LocalCtrlMsgCtx(conn));
  if (id == 0) {
    code = 1;
    msg = kLcMsgSendFail;
    return 0;
  }
  // The new paths count whatever the account service answers, so they are
  // stored before anyone hears of the edit.
  std::vector<std::string> kept = drop_nested_paths(split_fields(dirs, '|'));
  int n = static_cast<int>(kept.size());
  taskstore::set_last_db_error(0, "");
  const int rc = task_store.add_taskfile_set(task_id_u64(task_id), kept.data(), &n);
  // Paths not kept are no edit to tell the account service about, and no success.
  if (rc != 0) {
    LOG_ERROR("[FILE_TASK_UPDATE]: add_taskfile() calling failed");
    thread.remove_pending_request(id);
    write_catalogue_failure(rc, &code, &msg);
    return 0;
  }
  send_task_account_request(thread, filetask_edit_body(system_info.get_session_token(), system_info.device_id,
                                                  rec.servertaskid, dirs),
                       MSG_TYPE_LMGR_FILETASK_EDIT_RESP, id);
  return plat::err::kCrtInProgress;
}

void lc_process_filetask_edit_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const uint64_t id = msg_extra_word(*msg);
  if (thread.find_pending_request(id) == nullptr) return;
  const TaskAccountAnswer answer = read_task_account_answer(*msg, "FTASK_EDIT_RESP");
  if (!answer.ok) {
    thread.answer_parked(id, [](JsonWriter* w) { write_common_reply(w, kLcBadAnswerCode, kLcMsgBadAnswer); });
    return;
  }
  thread.answer_parked(id, [&](JsonWriter* w) { write_common_reply(w, answer.code, answer.msg); });
}

// ---------------------------------------------------------------- schedule

int32_t LocalCtrlFileTaskGetSettingCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord rec;
  rec.taskid = task_id_u64(task_id);
  if (task_store.get_task(rec) != 0) {
    write_catalogue_error(&code, &msg);
    LOG_ERROR("[FILE_TASK_UPDATE_SETTING]: get_task() calling failed");
    return 0;
  }
  sched_type = rec.stype;
  sched_data = rec.strategy;
  return 0;
}

void LocalCtrlFileTaskGetSettingCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key_uint(w, "schedType", static_cast<uint32_t>(sched_type));
  json_write_key_string(w, "schedData", sched_data.data(), static_cast<uint32_t>(sched_data.size()));
  write_reply_end(w);
}

int32_t LocalCtrlFileTaskUpdateSettingCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord rec;
  if (!read_existing_task(task_id_u64(task_id), &rec, &code, &msg, "[FILE_TASK_UPDATE_SETTING]")) return 0;
  code = apply(&rec);
  if (code != 0) {
    msg = kLcMsgParamError;
    return 0;
  }
  taskstore::set_last_db_error(0, "");
  const int rc = task_store.update_task(rec);
  if (rc != 0) {
    write_catalogue_failure(rc, &code, &msg);
    LOG_ERROR("[FILE_TASK_UPDATE_SETTING]: update_task() calling failed");
  }
  return 0;
}

// ---------------------------------------------------------------- get_report_list

int32_t LocalCtrlFileTaskGetReportCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  return task_id == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlFileTaskGetReportCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  code = 1;
  return 0;
}

void LocalCtrlFileTaskGetReportCmd::to_json(JsonWriter* w) { write_code_reply(w, code); }

}  // namespace vantorel
