// The scheduler's runs of SQL Server and Oracle tasks. A backup has the
// database thread export into the task's dump directory (156/157) before the
// walk backs that directory up; a restore brings the dump files back and,
// in place, has the database thread import them (158/159). A SQL Server
// dump directory may lie on a network share: the share is mounted with the
// task's share credentials (never logged) and the walk reaches it through
// the logical root "ZRVRPH_" + task id. Nothing is created under a backup
// path that is not an absolute directory below "/".
#include <string>
#include <vector>

#include "client/backup/fsentry.h"
#include "client/database/dbpcontext.h"
#include "client/database/sqlserversession.h"
#include "client/service/sharemount.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_db.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

std::string share_root(uint64_t taskid) { return "ZRVRPH_" + uint64_to_string(taskid); }

// The dump directory as the database server names it: the task's server
// path with the task id, in the separators that path already uses.
std::string server_dump_dir(const std::string& rpcpath, uint64_t taskid) {
  const char sep = rpcpath.find('\\') != std::string::npos && rpcpath.find('/') == std::string::npos ? '\\' : '/';
  std::string dir = rpcpath;
  if (dir.back() != sep) dir += sep;
  return dir + uint64_to_string(taskid) + sep;
}

}  // namespace

DbResult TaskSchedular::reach_dump_dir(const TaskRecord& task, bool may_mount, std::string* dir, bool* on_share) {
  *on_share = false;
  if (is_network_path(task.backuppath)) {
    if (!may_mount) {
      return DbResult{plat::err::kNotSupported, "network path " + task.backuppath +
                                         " cannot be used by this task: mount it on this machine and give its local path"};
    }
    std::string share = task.backuppath;
    if (share.back() != '/' && share.back() != '\\') share += '/';
    std::string local;
    DbResult r = share_mounter().mount(share, task.rpcusername, task.rpcpassword, &local);
    LOG_INFO("path: %s, username=%s, passwd=%s, ret=%d, msg=%s", share.c_str(), task.rpcusername.c_str(),
             masked_secret(task.rpcpassword), r.code, r.message.c_str());
    if (r.code != 0) return r;
    // The directory the share stands at here is what files are created under.
    if (!dbruns::usable_backup_path(local)) {
      LOG_ERROR("share %s was mounted at \"%s\", not an absolute directory", share.c_str(), local.c_str());
      return DbResult{plat::err::kCrtBadArgument, "Invalid backup path"};
    }
    *dir = dbruns::dump_dir(local, cur_taskid);
    *on_share = true;
    return DbResult{};
  }
  if (!dbruns::check_backup_path(task.backuppath, cur_taskid)) {
    return DbResult{plat::err::kCrtBadArgument, "Invalid backup path"};
  }
  *dir = dbruns::dump_dir(task.backuppath, cur_taskid);
  return DbResult{};
}

DbPContext* TaskSchedular::db_request(uint8_t db_type, const std::string& dir) const {
  const TaskRecord& task = current_task;
  auto* ctx = new DbPContext;
  ctx->db_type = db_type;
  ctx->port = task.port;
  ctx->host = task.host;
  ctx->instance = task.instance;
  ctx->user = task.username;
  ctx->password = task.password;
  ctx->local_map_path = dir + "/";
  if (db_type == static_cast<uint8_t>(DbType::kSqlServer) && !task.rpcpath.empty()) {
    ctx->rpc_path = server_dump_dir(task.rpcpath, cur_taskid);
  }
  return ctx;
}

int TaskSchedular::read_backup_databases(std::vector<std::string>* names) {
  std::string fail_text;
  const int rc = runs::read_root_paths(cur_taskid, names, &fail_text);
  // A task without a selected database has nothing to back up: not a success.
  if (rc != 0) {
    end_backup_before_walk(rc == plat::err::kFileNotFound ? std::string("no database selected") : fail_text, rc);
  }
  return rc;
}

int TaskSchedular::make_dump_dir(const std::string& dir) {
  const int rc = dbruns::open_dump_dir(dir);
  if (rc == 0) return 0;
  LOG_ERROR("mkdir(%s) error: %d", dir.c_str(), rc);
  end_backup_before_walk(format_system_error(rc) + dir, rc);
  return rc;
}

void TaskSchedular::start_db_export(uint8_t db_type, const std::string& dir, uint32_t mode,
                                    const std::vector<std::string>& names, uint32_t run_status) {
  if (!run_event(RunEvent::kExport).accepted) return;
  DbPContext* ctx = db_request(db_type, dir);
  ctx->backup_mode = static_cast<uint8_t>(mode);
  ctx->databases = names;
  status = run_status;
  cur_is_db = 1;
  run_state = taskstore::TLS_BACKUP_DB_EXPORT;
  // The row keeps the mode the export runs in, so the plan of the next run sees it.
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_DB_EXPORT, mode, 0);
  send_db_request(MSG_TYPE_DBP_DB_BACKUP, ctx);
}

void TaskSchedular::send_db_request(uint32_t type, DbPContext* ctx) {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  // The answer carries the run's number back: an answer of an earlier run
  // is not taken for this one's.
  msg.ctx_extra = static_cast<int32_t>(life.generation());
  msg.from_group = group_id();
  msg.from_thread = index;
  msg.to_group = 0;
  msg.to_thread = dbprocessor_thread_id;
  send_or_queue(msg);
}

// ---------------------------------------------------------------- backups

int TaskSchedular::start_sqlserver_backup() {
  const TaskRecord task = current_task;
  std::vector<std::string> names;
  int rc = read_backup_databases(&names);
  if (rc != 0) return rc;
  std::string dir;
  bool on_share = false;
  const DbResult reached = reach_dump_dir(task, true, &dir, &on_share);
  if (reached.code != 0) {
    end_backup_before_walk(reached.message, reached.code);
    // The version row carries the reason; the request itself was taken.
    return reached.code == plat::err::kCrtBadArgument ? plat::err::kCrtBadArgument : 0;
  }
  rc = make_dump_dir(dir);
  if (rc != 0) return rc;
  root_paths.clear();
  real_paths.clear();
  root_paths.push_back(on_share ? share_root(cur_taskid) : dir);
  current_task.backuppath = dir;
  real_path_base = dir;
  const uint32_t mode = static_cast<uint32_t>(get_backup_plan_4_db_general(cur_taskid));
  start_db_export(static_cast<uint8_t>(DbType::kSqlServer), dir, mode, names, TS_MSSQL_BACKUP);
  return 0;
}

int TaskSchedular::start_oracle_backup() {
  const TaskRecord task = current_task;
  std::string dir;
  bool on_share = false;
  const DbResult reached = reach_dump_dir(task, false, &dir, &on_share);
  if (reached.code != 0) {
    end_backup_before_walk(reached.message, reached.code);
    return reached.code;
  }
  const int rc = make_dump_dir(dir);
  if (rc != 0) return rc;
  root_paths.clear();
  real_paths.clear();
  root_paths.push_back(dir);
  current_task.backuppath = dir;
  const uint32_t mode = static_cast<uint32_t>(get_backup_plan_4_db_general(cur_taskid));
  start_db_export(static_cast<uint8_t>(DbType::kOracle), dir, mode, {}, TS_ORACLE_BACKUP);
  return 0;
}

// ---------------------------------------------------------------- restores

int TaskSchedular::prepare_sqlserver_restore(const TaskSchedularRestoreMsgCtx& ctx) {
  if (ctx.files.empty()) {
    LOG_ERROR("(%llu, %u), error: %d", static_cast<ull>(cur_taskid), static_cast<unsigned>(restore_version_time),
              plat::err::kCrtBadArgument);
    // Nothing restored is no success: the row carries the code the answer does.
    end_restore_before_walk("No db selected!!!", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  bool on_share = is_network_path(current_task.backuppath);
  // Files restored into a chosen directory never touch the share.
  if (!on_share || restore_prefix.empty()) {
    const DbResult reached = reach_dump_dir(current_task, true, &db_dump_dir, &on_share);
    if (reached.code != 0) {
      end_restore_before_walk(reached.message, reached.code);
      return reached.code;
    }
  }
  root_paths.clear();
  restore_dbs.clear();
  const std::string base = on_share ? share_root(cur_taskid) : db_dump_dir;
  for (const std::string& name : ctx.files) {
    root_paths.push_back(sqlserver_backup_file(base + "/", name));
    restore_dbs.push_back(name);
  }
  if (on_share && restore_prefix.empty()) {
    current_task.backuppath = db_dump_dir;
    real_path_base = db_dump_dir;
  }
  status = TS_MSSQL_RESTORE;
  cur_is_db = 1;
  return 0;
}

int TaskSchedular::prepare_oracle_restore() {
  bool on_share = false;
  const DbResult reached = reach_dump_dir(current_task, false, &db_dump_dir, &on_share);
  if (reached.code != 0) {
    end_restore_before_walk(reached.message, reached.code);
    return reached.code;
  }
  root_paths = {db_dump_dir};
  restore_dbs.clear();
  status = TS_ORACLE_RESTORE;
  cur_is_db = 1;
  return 0;
}

int32_t TaskSchedular::db_restore_files_done() {
  if (!restore_prefix.empty()) return taskstore::TLS_RESTORE_ENDED;  // only the dump files were wanted
  const uint8_t type =
      static_cast<uint8_t>(status == TS_ORACLE_RESTORE ? DbType::kOracle : DbType::kSqlServer);
  DbPContext* req = db_request(type, db_dump_dir);
  req->databases = restore_dbs;
  // The restored files hold the sets up to the version's end; later ones are not there.
  req->restore_time = cur_starttime;
  LOG_DEBUG("backupdir: %s", req->local_map_path.c_str());
  send_db_request(MSG_TYPE_DBP_DB_RESTORE, req);
  return taskstore::TLS_RESTORE_DB_IMPORT;
}

}  // namespace vantorel
