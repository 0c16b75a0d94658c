// The scheduler's restores of MySQL tasks: the dump files (and the binary
// logs of a real-time version) come back through the ordinary restore walk;
// restored in place they are then imported by the database thread (158/159)
// or, for a real-time version, replayed up to the chosen point in time. A
// failed import or replay ends the restore version with its code.
//
// The replay runs on this thread, so a stop sent meanwhile waits in the
// inbox: the console cuts the replay short itself (restoreguard) once the
// stop is sent, and the replay's result goes through the inbox too, behind
// that stop, so the stop is taken by the restore it was meant for and never
// by a later run. An import on the database thread is cut by the scheduler
// when it reads the stop.
#include <string>
#include <vector>

#include "client/catalogue/rtchainversions.h"
#include "client/core/replayguard.h"
#include "client/database/dbpcontext.h"
#include "client/database/mysqlrestore.h"
#include "client/database/mysqltool.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_db.h"
#include "client/service/taskschedular_runs.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr uint32_t kBinlogFlag = 4u;

// Said of a replay that ran to its end although a stop came meanwhile.
constexpr char kStopTooLateText[] =
    "the stop came once the restore had applied everything, too late to cut it short";

// Why the chain ends at a restore in place.
constexpr char kReplacedText[] = "a restore in place replaced the server's data";

// What the dump of the chain restored noted about itself (the events it
// could not hold, for instance): the restored server lacks the same.
std::string restored_dump_note(uint64_t taskid, uint64_t version) {
  std::vector<taskstore::TaskLegacyRecord> ascending;
  if (rtchain::read_chain_versions(taskid, &ascending) != 0) return std::string();
  for (size_t i = 0; i < ascending.size(); ++i) {
    if (ascending[i].scheduletime != version) continue;
    const std::string note = rtchain::dump_note(ascending, i);
    return note.empty() ? note : "restored from a backup saved with this note: " + note;
  }
  return std::string();
}

// The name of the first binary-log file below dir without its number.
std::string first_binlog_base(const std::string& dir) {
  DirIter it = dir_open(dir, false);
  DirEntry e;
  while (dir_next_entry(it, &e) == 1) {
    if (e.kind != 1) continue;
    std::string name = e.name;
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
  }
  return std::string();
}

}  // namespace

int TaskSchedular::prepare_mysql_restore(const TaskSchedularRestoreMsgCtx& ctx) {
  const TaskRecord& task = current_task;
  // An import left by a run that ended without its answer may still apply
  // its dump: no restore is laid over it (one into files touches no server).
  if (restore_prefix.empty() && restoreguard::busy()) {
    end_restore_before_walk("an earlier restore is still being applied to a database server; nothing was restored",
                            plat::err::kCrtTryAgain);
    return plat::err::kCrtTryAgain;
  }
  if (!dbruns::check_backup_path(task.backuppath, cur_taskid)) {
    end_restore_before_walk("Invalid backup path", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  const std::string dir = dbruns::dump_dir(task.backuppath, cur_taskid);
  root_paths.clear();
  restore_dbs.clear();
  if ((restored_legacy.flag & kBinlogFlag) != 0) {
    LOG_INFO("mysql realtime legacy, restore whole instance!!!");
    root_paths = {dir, dir + "/binlog"};
  } else if (!ctx.files.empty()) {
    for (const std::string& name : ctx.files) {
      root_paths.push_back(dir + "/" + encode_dump_name(name) + ".sql");
      restore_dbs.push_back(name);
    }
  } else {
    // Everything the version holds comes back; the task's databases are imported.
    std::string fail_text;
    const int rc = runs::read_root_paths(cur_taskid, &restore_dbs, &fail_text);
    if (rc != 0) {
      end_restore_before_walk(fail_text, rc);
      return rc;
    }
    root_paths.push_back(dir);
  }
  status = TS_MYSQL_RESTORE;
  cur_is_db = 1;
  return 0;
}

int32_t TaskSchedular::mysql_restore_files_done() {
  if (!restore_prefix.empty()) return taskstore::TLS_RESTORE_ENDED;  // only the dump files were wanted
  const TaskRecord& task = current_task;
  const std::string base = dbruns::dump_dir(task.backuppath, cur_taskid);
  const std::string dir = base + "/";
  if ((restored_legacy.flag & kBinlogFlag) != 0) {
    LOG_INFO("mysql realtime legacy, restore whole instance!!!");
    run_state = taskstore::TLS_RESTORE_DB_IMPORT;
    update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_DB_IMPORT, std::string(), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const std::string prefix = first_binlog_base(dir + "binlog/");
    // The version's own name, or no time at all, asks for the version as it
    // was saved: its whole chain, the second of its end included (the replay
    // stops before the stop time). A name may lie before the run that copied
    // the logs (tasklegacyrecord.h), so a moment asked for is never taken
    // for the version's name.
    const bool whole = !restore_moment &&
                       (restore_point_time == 0 || restore_point_time == restored_legacy.scheduletime);
    const uint64_t point = whole ? cur_starttime + 1 : restore_point_time;
    LOG_INFO("binlog mode restore sql dir: %s, binlog prefix: %s, time: %llu", dir.c_str(),
             (dir + "binlog/" + prefix).c_str(), static_cast<ull>(point));
    // The server's data is replaced from here on: its binary logs no longer
    // continue what the chain holds. A refusal that touched nothing (183),
    // or a stop before anything was applied, leaves the chain as it was.
    int64_t chain_index = 0;
    std::string chain_mark;
    const bool chain_known = read_binlog_chain(cur_taskid, &chain_index, &chain_mark);
    forget_binlog_chain(cur_taskid, kReplacedText);
    const restoreguard::Token token = restoreguard::open(cur_taskid, migrate_state == 2);
    DbResult r = restoremysqlbinlog(task.host, task.port, task.username, task.password, dir,
                                    dir + "binlog/" + prefix, static_cast<int64_t>(point));
    restoreguard::close(token);
    dbruns::remove_dump_subdir(base, "binlog");
    const bool untouched = r.code == plat::err::kAlreadyExists ||
                           (r.code == plat::err::kRunStopped && r.message == kMysqlStoppedBeforeText);
    if (untouched && chain_known) keep_binlog_chain(cur_taskid, chain_index, chain_mark);
    if (r.code != 0) {
      LOG_ERROR("result=%d, %s", r.code, r.message.c_str());
    } else {
      // What the replay found gone, then why the backup lacked it.
      const std::string note = restored_dump_note(cur_taskid, restored_legacy.scheduletime);
      r.message = r.message.empty() || note.empty() ? r.message + note : r.message + "; " + note;
    }
    post_replay_result(r);
    return taskstore::TLS_RESTORE_DB_IMPORT;
  }
  if (runs::is_mysql_realtime(task)) forget_binlog_chain(cur_taskid, kReplacedText);
  DbPContext* req = db_request(static_cast<uint8_t>(DbType::kMysql), base);
  req->databases = restore_dbs;
  req->restore_time = restore_point_time;
  LOG_DEBUG("backupdir: %s", dir.c_str());
  restore_token = restoreguard::open(cur_taskid, migrate_state == 2);
  restore_token_run = life.generation();
  send_db_request(MSG_TYPE_DBP_DB_RESTORE, req);
  return taskstore::TLS_RESTORE_DB_IMPORT;
}

void TaskSchedular::post_replay_result(const DbResult& r) {
  auto* ctx = new DbPContext;
  ctx->db_type = static_cast<uint8_t>(DbType::kMysql);
  ctx->result = r.code;
  ctx->message = r.message;
  restore_replayed = true;
  ThreadMsg msg;
  msg.type = MSG_TYPE_DBP_DB_RESTORE_RESP;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.ctx_extra = static_cast<int32_t>(life.generation());
  msg.from_group = group_id();
  msg.from_thread = index;
  msg.to_group = group_id();
  msg.to_thread = index;
  send_or_queue(msg);
}

// ---------------------------------------------------------------- 159

void TaskSchedular::end_cut_restore(const std::string& what) {
  run_state = taskstore::TLS_RESTORE_ENDED;
  const std::string text = what.empty() ? cancel_msg : cancel_msg.empty() ? what : cancel_msg + "; " + what;
  update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_ENDED, text, cancel_code != 0 ? cancel_code : 4, 0, 0,
                                    0, 0, 0, 0, 0, restore_prefix.empty() ? 0 : 1);
  end_run();
}

void TaskSchedular::cut_db_restore() {
  if (restoreguard::cut(cur_taskid)) {
    LOG_WARN("stop of task %llu: its import is cut short", static_cast<ull>(cur_taskid));
  }
}

bool TaskSchedular::give_up_db_restore() {
  if (!restoreguard::give_up(restore_token)) return false;
  LOG_WARN("import of task %llu ended without its answer: it is cut short", static_cast<ull>(cur_taskid));
  return true;
}

void TaskSchedular::process_MSG_TYPE_DBP_DB_RESTORE_RESP(ThreadMsg* msg) {
  const auto* ctx = static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr) return;
  int32_t code = ctx->result;
  std::string text = ctx->message;
  dbruns::take_first_failure(ctx->db_results, &code, &text);
  // The import applies nothing more, even when its run is over: the next
  // restore may begin. A replay closed its own already; an answer of
  // another run (another engine's import) is not this restore's.
  if (!restore_replayed && msg_extra_word(*msg) == restore_token_run) restoreguard::close(restore_token);
  // An answer that no import of this run waits for (the restore ended, or
  // it is another run's) ends nothing.
  const RunStep step =
      life.take_of_run(code == 0 ? RunEvent::kImported : RunEvent::kImportFailed, msg_extra_word(*msg));
  if (!step.accepted) return;
  const bool replayed = restore_replayed;
  restore_replayed = false;
  if (step.next == RunPhase::kCancelled && replayed && code == plat::err::kRunStopped) {
    // Cut short by the stop: the replay's text says how far it came.
    LOG_WARN("point-in-time restore of task %llu cut short by a stop: %s", static_cast<ull>(cur_taskid), text.c_str());
    end_cut_restore(text);
    return;
  }
  // An import whose every database came back before the stop reached it
  // ends as a replay over before its stop does.
  const bool imported_all = !replayed && code == 0 && cancel_code == plat::err::kRunStopped;
  if (step.next == RunPhase::kCancelled && (replayed || imported_all)) {
    // The restore was over before the stop was read: it ends as it ended.
    LOG_WARN("stop of task %llu came during its point-in-time restore, which ran to its end",
             static_cast<ull>(cur_taskid));
    text = text.empty() ? std::string(kStopTooLateText) : text + "; " + kStopTooLateText;
  } else if (step.next == RunPhase::kCancelled) {
    LOG_WARN("task canceled!!!");
    // An import that failed after the stop was asked for (cut by it, most
    // likely) may have put part of a dump back.
    end_cut_restore(code == 0 ? std::string() : std::string(runs::kImportCutText));
    return;
  }
  LOG_INFO("restore task=%llu, result=%d", static_cast<ull>(cur_taskid), ctx->result);
  run_state = taskstore::TLS_RESTORE_ENDED;
  update_tasklegacy_into_db_restore(taskstore::TLS_RESTORE_ENDED, text, code, 0, 0, 0, 0, 0, 0, 0,
                                    restore_prefix.empty() ? 0 : 1);
  end_run();
}

}  // namespace vantorel
