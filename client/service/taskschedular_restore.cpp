// The scheduler's restore runs: the request (126) that records a waiting
// restore version with its restore row and file list, the choice of the
// version, the start of the run with the restore target and the roots of a
// file task, the hand-over of the walk, and the walk's reports up to the end
// of the restore version. A restore that fails is never recorded as a
// success, and the requester always hears the code the row carries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/backup/chunksubscriber.h"
#include "client/backup/dirprocessor.h"
#include "client/catalogue/pathrow.h"
#include "client/catalogue/rtchainversions.h"
#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "client/service/restoreprefix.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"

namespace vantorel {

namespace {

constexpr int32_t kRestorePriority = 255;
// The longest reason a restore's answer carries (a row's text is no longer).
constexpr size_t kRestoreReasonMax = 4096;

// The task's chosen paths in the set stored at addtime (0: the newest).
std::vector<std::string> task_roots_at(uint64_t taskid, uint64_t addtime) {
  const uint32_t n = task_store.get_taskfilenum(taskid, addtime);
  std::vector<std::string> roots(n);
  int count = static_cast<int>(n);
  if (n == 0 || task_store.get_taskfile(taskid, roots.data(), &count, addtime) != 0 || count < 0) return {};
  roots.resize(static_cast<size_t>(count));
  return roots;
}

// A path at or below one of roots, compared name by name.
bool within_roots(const std::string& path, const std::vector<std::string>& roots) {
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) continue;
    if (path == root || root == "/") return true;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') return true;
  }
  return false;
}

TaskSchedularRestoreMsgCtx* restore_ctx(const ThreadMsg* msg) {
  return static_cast<TaskSchedularRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
}

}  // namespace

void TaskSchedular::answer_restore(const ThreadMsg& request, int32_t code, const std::string& reason) {
  if (request.from_group == kNoAddress || request.from_thread == kNoAddress) return;
  const TaskSchedularRestoreMsgCtx* ctx = restore_ctx(&request);
  const int32_t request_id = ctx != nullptr ? static_cast<int32_t>(ctx->request_id) : request.ctx_extra;
  // The reason goes along as text: the requester would otherwise have only
  // a code to show, and the row that holds the text is not its to find.
  void* text = nullptr;
  const size_t len = std::min(reason.size(), kRestoreReasonMax);
  if (code != 0 && len > 0) {
    text = malloc(len);
    if (text != nullptr) memcpy(text, reason.data(), len);
  }
  frame()->send_resp_msg(MSG_TYPE_TS_RUN_RESTORE_RESP, text, text != nullptr ? static_cast<int32_t>(len) : 0,
                         text != nullptr ? MSG_OWN_FREE : MSG_OWN_NONE, MSG_OWN_NONE, request, this,
                         ctx_from_word(static_cast<uint32_t>(code)), request_id);
}

// ---------------------------------------------------------------- 126

void TaskSchedular::process_MSG_TYPE_TS_START_RESTORE(ThreadMsg* msg) {
  run_pending = 0;
  TaskSchedularRestoreMsgCtx* ctx = restore_ctx(msg);
  if (ctx == nullptr) return;
  if (status != TS_IDLE) {
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  if (ctrl_state != CTRL_READY) {
    LOG_WARN("[RESTORE]: TaskSchedular connection not ready...");
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  TaskLegacyRecord ended;
  ended.taskid = ctx->taskid;
  if (task_store.get_tasklegacy(ended, taskstore::TLC_BACKUP_ENDED) != 0) {
    LOG_WARN("[RESTORE]: get_tasklegacy() calling failed, no backup records!");
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  TaskLegacyRecord newest;
  newest.taskid = ctx->taskid;
  int rc = task_store.get_tasklegacy(newest, taskstore::TLC_ALL);
  if (rc != 0) {
    LOG_WARN("[RESTORE]: get_tasklegacy() calling failed!");
    answer_restore(*msg, rc);
    return;
  }
  // A run of the task waiting or in progress would share its rows with this one.
  if (newest.tstate != taskstore::TLS_BACKUP_ENDED && newest.tstate != taskstore::TLS_RESTORE_ENDED) {
    LOG_WARN("[RESTORE]: task %llu has a run waiting or in progress (state %d)", static_cast<ull>(ctx->taskid),
             newest.tstate);
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  rc = record_restore_request(*ctx);
  if (rc != 0) {
    answer_restore(*msg, rc);
    return;
  }
  // The time asked for names the version (its schedule time); its finish
  // then chooses the tree the walk restores.
  TaskLegacyRecord chosen;
  std::string why;
  rc = runs::choose_restore_version(ctx->taskid, ctx->backup_time, ctx->moment, &chosen, &why);
  if (rc != 0) {
    LOG_ERROR("restore of task %llu at %llu refused: %d %s", static_cast<ull>(ctx->taskid),
              static_cast<ull>(ctx->backup_time), rc, why.c_str());
    if (why.empty()) {
      why = rc == plat::err::kFileNotFound ? std::string("no successful backup version")
                                           : runs::db_error_text("get tasklegacy failed");
    }
    // The recorded row is a run that fails at once.
    if (!run_event(RunEvent::kRun).accepted) {
      answer_restore(*msg, plat::err::kCrtBusy);
      return;
    }
    begin_run();
    cur_taskid = ctx->taskid;
    cur_scheduletime = ctx->restore_time;
    restore_starttime = 0;
    end_restore_before_walk(why, rc);
    answer_restore(*msg, rc, why);
    return;
  }
  ctx->version_time = chosen.scheduletime;
  process_MSG_TYPE_TS_RUN_RESTORE(msg);
}

// A killed backup stays listed under its name: the next version's files
// given for it would be a wrong restore reported as a success.
int runs::choose_restore_version(uint64_t taskid, uint64_t t, bool moment, TaskLegacyRecord* chosen,
                                  std::string* why) {
  if (t != 0 && !moment) {
    TaskLegacyRecord named;
    named.taskid = taskid;
    named.scheduletime = t;
    int rc = task_store.get_tasklegacy(named, taskstore::TLC_ALL);
    if (rc != 0 && rc != plat::err::kFileNotFound) {
      *why = db_error_text("get tasklegacy failed");
      return rc;
    }
    const bool backup = rc == 0 && named.tstate >= taskstore::TLS_BACKUP_ENDED &&
                        named.tstate <= taskstore::TLS_BACKUP_CANCELLING;
    if (backup && !(named.tstate == taskstore::TLS_BACKUP_ENDED && named.errcode == 0)) {
      *why = "version " + std::to_string(t) + " did not succeed (state " + std::to_string(named.tstate) +
             ", code " + std::to_string(named.errcode) + "): it has no files to restore";
      return plat::err::kCrtBadArgument;
    }
    // A restore's row names no version: its time is a moment like any other.
    if (rc != 0) {
      bool deleted = false;
      rc = task_store.find_deleted_backup(taskid, t, &deleted);
      if (rc != 0) {
        *why = db_error_text("get deleted tasklegacy failed");
        return rc;
      }
      if (deleted) {
        *why = "version " + std::to_string(t) + " was deleted";
        return plat::err::kFileNotFound;
      }
    }
  }
  return rtchain::version_for_time(taskid, t, moment ? rtchain::TimeIs::kMoment : rtchain::TimeIs::kVersion, chosen,
                                   why);
}

// The row takes the task's next free second, ahead of the clock when
// restores follow each other quickly; the backup asked for next is named
// after it (the clocks of a row: tasklegacyrecord.h).
int runs::add_waiting_restore_row(TaskSchedularRestoreMsgCtx& ctx, int32_t priority) {
  TaskLegacyRecord rec;
  rec.taskid = ctx.taskid;
  rec.tstate = taskstore::TLS_RESTORE_WAITING;
  rec.priority = priority;
  rec.scheduletime = now_unix();
  TaskLegacyRecord newest;
  newest.taskid = ctx.taskid;
  if (task_store.get_tasklegacy(newest, taskstore::TLC_ALL) == 0 && newest.scheduletime >= rec.scheduletime) {
    rec.scheduletime = newest.scheduletime + 1;
  }
  ctx.restore_time = rec.scheduletime;
  return task_store.add_tasklegacy(ctx.taskid, &rec, 1);
}

void runs::record_restore_detail(const TaskSchedularRestoreMsgCtx& ctx, const char* tag) {
  taskstore::RestoreRecord detail;
  detail.taskid = ctx.taskid;
  detail.restoretime = ctx.restore_time;
  detail.backuptime = ctx.backup_time;
  detail.restorepath = ctx.restore_path;
  if (task_store.add_restore_detail(detail) != 0) {
    LOG_WARN("%s: add_restore_detail() calling failed!", tag);
    return;
  }
  int count = static_cast<int>(ctx.files.size());
  if (count > 0 && task_store.add_restore_file(detail.restoreid, ctx.files.data(), &count) != 0) {
    LOG_WARN("%s: add_restore_file() calling failed!", tag);
  }
}

int TaskSchedular::record_restore_request(TaskSchedularRestoreMsgCtx& ctx) {
  // A restore asked for in the second its backup was recorded must not
  // overwrite that backup's version row.
  const int rc = runs::add_waiting_restore_row(ctx, kRestorePriority);
  if (rc != 0) {
    LOG_WARN("[RESTORE]: add_tasklegacy() calling failed!");
    return rc;
  }
  runs::record_restore_detail(ctx, "[RESTORE]");
  return 0;
}

// ---------------------------------------------------------------- start of the run

void TaskSchedular::process_MSG_TYPE_TS_RUN_RESTORE(ThreadMsg* msg) {
  TaskSchedularRestoreMsgCtx* ctx = restore_ctx(msg);
  if (ctx == nullptr) return;
  if (status != TS_IDLE) {
    LOG_WARN("TaskSchedular busy on status %d...", static_cast<int>(status));
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  if (!run_event(RunEvent::kRun).accepted) {
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  begin_run();
  cur_taskid = ctx->taskid;
  cur_scheduletime = ctx->restore_time;
  restore_version_time = ctx->version_time;
  restore_point_time = ctx->backup_time;
  restore_moment = ctx->moment;
  restore_starttime = 0;
  restore_prefix.clear();
  restore_dest.clear();
  arm_progress_timer(cur_taskid, ctx->restore_time);
  restore_refusal.clear();
  const int rc = start_restore_run(*ctx);
  answer_restore(*msg, rc, restore_refusal);
}

int TaskSchedular::start_restore_run(const TaskSchedularRestoreMsgCtx& ctx) {
  TaskLegacyRecord chosen;
  chosen.taskid = cur_taskid;
  chosen.scheduletime = restore_version_time;
  taskstore::last_db_error = {};
  // Time 0 would read the task's newest row, which is this restore itself.
  int rc = restore_version_time == 0 ? plat::err::kFileNotFound : task_store.get_tasklegacy(chosen, taskstore::TLC_ALL);
  if (rc != 0) {
    LOG_ERROR("get_tasklegacy(%llu, %u), error: %d", static_cast<ull>(cur_taskid),
              static_cast<unsigned>(restore_version_time), rc);
    end_restore_before_walk(rc == plat::err::kFileNotFound ? std::string("backup version not found")
                                            : runs::db_error_text("get tasklegacy failed"),
                            rc);
    return rc;
  }
  if (chosen.errcode != 0 || chosen.tstate != taskstore::TLS_BACKUP_ENDED) {
    LOG_ERROR("invalid backup record selected, task=%llu, time(%llu)", static_cast<ull>(cur_taskid),
              static_cast<ull>(restore_version_time));
    end_restore_before_walk("Invalid argument", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  restored_legacy = chosen;
  cur_starttime = chosen.finishtime;
  init_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_WAITING, chosen.totalsize);
  // An archive version is read from the archive catalogue: made now when
  // start-up could not make it, or the restore is refused, never walked
  // over a closed store.
  std::string why;
  if (const int arc = open_run_store(&why); arc != 0) {
    end_restore_before_walk(why, arc);
    return arc;
  }
  TaskRecord task;
  rc = runs::read_run_task(cur_taskid, &task);
  if (rc != 0) {
    LOG_ERROR("get task(%llu) error: %d...", static_cast<ull>(cur_taskid), rc);
    end_restore_before_walk(
        rc == plat::err::kFileNotFound ? std::string("task not found") : runs::db_error_text("get task failed"), rc);
    return rc;
  }
  current_task = task;
  // The host and the task name come from the catalogue, the destination from
  // the request: none of them may lead the files out of the destination.
  if (make_restore_prefix(ctx.restore_path, task.host, task.taskname, &restore_prefix) != 0) {
    LOG_ERROR("restore of task %llu into %s refused: the destination or a name in it is not usable",
              static_cast<ull>(cur_taskid), ctx.restore_path.c_str());
    end_restore_before_walk("Invalid restore path", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  restore_dest = ctx.restore_path;
  LOG_INFO("start restore task=%llu, prefix=%s", static_cast<ull>(cur_taskid), restore_prefix.c_str());
  cur_servertaskid = task.servertaskid;
  switch (task.ttype) {
    case 0: rc = prepare_file_restore(ctx); break;
    case 1: rc = prepare_mysql_restore(ctx); break;
    case 2: rc = prepare_sqlserver_restore(ctx); break;
    case 4: rc = prepare_oracle_restore(); break;
    default:
      LOG_ERROR("restore of task %llu (type %d) is not available", static_cast<ull>(cur_taskid), task.ttype);
      end_restore_before_walk("unsupported task type", plat::err::kCrtBadArgument);
      return plat::err::kCrtBadArgument;
  }
  if (rc != 0) return rc;
  run_state = taskstore::TLS_RESTORE_RUNNING;
  update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_RUNNING, std::string(), 0, 0, 0, 0, 0, 0, 0, 0,
                                    restore_prefix.empty() ? 0 : 1);
  run_task(0, 0, false);
  return 0;
}

bool TaskSchedular::files_within_task(uint64_t taskid, uint64_t when, const std::vector<std::string>& files,
                                      std::string* outside) {
  std::vector<std::string> roots = task_roots_at(taskid, 0);
  const std::vector<std::string> then = task_roots_at(taskid, task_store.get_latest_taskfile_time(taskid, when));
  roots.insert(roots.end(), then.begin(), then.end());
  for (const std::string& path : files) {
    if (within_roots(path, roots)) continue;
    *outside = path;
    return false;
  }
  return true;
}

int TaskSchedular::prepare_file_restore(const TaskSchedularRestoreMsgCtx& ctx) {
  if (!ctx.files.empty()) {
    std::string outside;
    if (!files_within_task(cur_taskid, restored_legacy.starttime, ctx.files, &outside)) {
      LOG_ERROR("restore of task %llu refused: %s is not below one of its paths", static_cast<ull>(cur_taskid),
                outside.c_str());
      end_restore_before_walk("a path outside the task: " + outside, plat::err::kCrtBadArgument);
      return plat::err::kCrtBadArgument;
    }
    root_paths = ctx.files;
    // The files' own sizes at the version's time, when they exceed the version's total.
    uint64_t sum = 0;
    taskstore::TaskStore* store = run_store();
    const taskstore::ScopedTaskRows own(store, cur_taskid);
    for (const std::string& path : root_paths) {
      // Only what the version holds for that path, as its walk will take it.
      taskstore::FileRecord file;
      const uint64_t at = cur_starttime != 0 ? cur_starttime : taskstore::kLatestBackupTime;
      if (taskstore::held_path_row(store, path, at, &file) == 0) sum += file.filesize;
    }
    update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_WAITING, std::string(), 0, sum, 0, 0, 0, 0, 0, 0, 0);
  } else {
    // The version's own roots: the task's may have changed since.
    std::vector<std::string> named = task_roots_at(cur_taskid, 0);
    const std::vector<std::string> then =
        task_roots_at(cur_taskid, task_store.get_latest_taskfile_time(cur_taskid, restored_legacy.starttime));
    named.insert(named.end(), then.begin(), then.end());
    const uint64_t at = cur_starttime != 0 ? cur_starttime : taskstore::kLatestBackupTime;
    int rc = 0;
    {
      const taskstore::ScopedTaskRows own(run_store(), cur_taskid);
      rc = taskstore::version_root_paths(run_store(), at, named, &root_paths);
    }
    if (rc != 0) {
      LOG_ERROR("roots of the version of task %llu cannot be read: %d", static_cast<ull>(cur_taskid), rc);
      end_restore_before_walk(runs::db_error_text("get roots failed"), rc);
      return rc;
    }
    std::string fail_text;
    if (root_paths.empty()) rc = runs::read_root_paths(cur_taskid, &root_paths, &fail_text);
    if (rc != 0) {
      end_restore_before_walk(fail_text, rc);
      return rc;
    }
  }
  status = TS_FILE_RESTORE;
  cur_is_db = 0;
  return 0;
}

void TaskSchedular::end_restore_before_walk(const std::string& text, int32_t code) {
  if (!run_event(RunEvent::kFail).accepted) return;
  restore_refusal = text;
  end_restore_row(text, code);
}

void TaskSchedular::end_restore_row(const std::string& text, int32_t code) {
  run_state = taskstore::TLS_RESTORE_ENDED;
  update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_ENDED, text, code, 0, 0, 0, 0, 0, 0, 0, 0);
  end_run();
}

// ---------------------------------------------------------------- hand-over

void TaskSchedular::hand_over_restore() {
  if ((restored_legacy.flag & 8u) != 0) {
    // The data nodes are told in advance which chunks the restore fetches.
    auto* record = new SubscribeThread;
    record->kind = 1;
    record->version = restored_legacy;
    start_subscriber_thread(record);
  }
  walk_refusals = 0;
  send_walk_request();
}

ThreadMsg TaskSchedular::restore_walk_request() {
  auto* ctx = new DirProcessorRunTaskRestoreMsgCtx;
  ctx->taskid = cur_taskid;
  ctx->servertaskid = cur_servertaskid;
  ctx->is_db = cur_is_db;
  // The walk reads each file's newest row at or before the version's finish.
  ctx->version_time = cur_starttime;
  ctx->restore_prefix = restore_prefix;
  ctx->restore_dest = restore_prefix.empty() ? std::string() : restore_dest;
  ctx->roots = root_paths;
  ThreadMsg msg;
  msg.type = MSG_TYPE_DP_RUN_TASK_RESTORE;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  return msg;
}

// ---------------------------------------------------------------- 163

void TaskSchedular::process_MSG_TYPE_DP_RUN_TASK_RESTORE_RESP(ThreadMsg* msg) {
  const int32_t code = msg_result(*msg);
  if (code == 0 || !runs::is_restore_status(status) || !walk_wanted()) return;
  if (code == plat::err::kCrtBusy) {
    walk_refused();
    return;
  }
  end_walk_refused(code, plat::error_text(code));
}

// ---------------------------------------------------------------- 164 of a restore

void TaskSchedular::restore_report(const DirProcessorGroupReportStatCtx& r, uint64_t total) {
  std::string text = r.errmsg;
  int32_t code = r.errcode;
  if (r.running == 0) {
    // A database restored in place is imported after its files: the database
    // thread's answer ends the version then. Files that did not all come
    // back are not applied to a server: the walk's error ends the version.
    switch (status) {
      case TS_MYSQL_RESTORE: run_state = code == 0 ? mysql_restore_files_done() : taskstore::TLS_RESTORE_ENDED; break;
      case TS_MSSQL_RESTORE:
      case TS_ORACLE_RESTORE: run_state = db_restore_files_done(); break;
      default: run_state = taskstore::TLS_RESTORE_ENDED; break;
    }
    if (run_state == taskstore::TLS_RESTORE_DB_IMPORT) {
      run_event(RunEvent::kImport);
    } else {
      run_event(code == 0 ? RunEvent::kRestored : RunEvent::kFail);
    }
  }
  update_tasklegacy_into_db_restore(run_state, text, code, total, r.scanned_size, r.changed_size,
                                    r.transferred_size, r.totalfilenum, r.changefilenum, r.tranfilenum,
                                    restore_prefix.empty() ? 0 : 1);
  if (run_state == taskstore::TLS_RESTORE_ENDED) end_run();
}

}  // namespace vantorel
