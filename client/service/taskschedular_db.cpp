// The scheduler's database backup runs of MySQL tasks: the export of the
// selected databases by the database thread (156/157) before the walk backs
// the dump directory up, and the real-time mode that dumps every database
// once and then gathers the server's binary-log files itself. A run that
// exported nothing never ends as a success, and nothing is created or
// removed under a backup path that is not an absolute directory below "/".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlinfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_db.h"
#include "client/service/taskschedular_runs.h"
#include "lib/common/fsutil.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"

namespace vantorel {

namespace {

using runs::kBadArgument;
using runs::kNotFound;

constexpr int32_t kCancelled = 4;
constexpr int32_t kBinlogFileLimit = 1000;

std::string binlog_key(uint64_t taskid) { return uint64_to_string(taskid) + "_last_mysqlbinlog_index"; }

}  // namespace

bool dbruns::usable_backup_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  return path.find_first_not_of('/') != std::string::npos;
}

bool dbruns::check_backup_path(const std::string& path, uint64_t taskid) {
  if (usable_backup_path(path)) return true;
  LOG_ERROR("backup path \"%s\" of task %llu is not an absolute directory", path.c_str(), static_cast<ull>(taskid));
  return false;
}

std::string dbruns::dump_dir(const std::string& backuppath, uint64_t taskid) {
  std::string dir = backuppath;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + uint64_to_string(taskid);
}

void dbruns::take_first_failure(const std::vector<DbResult>& results, int32_t* code, std::string* text) {
  for (const DbResult& r : results) {
    if (r.code == 0) continue;
    LOG_ERROR("result=%d, %s", r.code, r.message.c_str());
    *code = r.code;
    *text = r.message;
    return;
  }
}

bool dbruns::is_loopback_host(const std::string& host) {
  return host.empty() || host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

int dbruns::split_binlog_path(const std::string& path, BinlogName* out) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || dot + 1 >= p.size()) return kBadArgument;
  const std::string digits = p.substr(dot + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return kBadArgument;
  const size_t slash = p.rfind('/', dot);
  out->prefix = p.substr(0, dot);
  out->base = p.substr(slash == std::string::npos ? 0 : slash + 1, dot - (slash == std::string::npos ? 0 : slash + 1));
  out->end = dec_to_int_end(digits.c_str(), nullptr);
  out->width = static_cast<int32_t>(digits.size());
  return out->base.empty() ? kBadArgument : 0;
}

int32_t dbruns::binlog_range_start(int64_t stored, int32_t end) {
  if (stored == -1) return end;
  int64_t start = stored < 0 ? 0 : stored;
  if (start > end) {
    LOG_WARN("binary-log number went back from %lld to %d, only the newest file is taken",
             static_cast<long long>(stored), end);
    return end;
  }
  if (end - start + 1 > kBinlogFileLimit) {
    LOG_WARN("%lld binary-log files since the last version, only the newest %d are taken",
             static_cast<long long>(end - start + 1), kBinlogFileLimit);
    start = end - kBinlogFileLimit + 1;
  }
  return static_cast<int32_t>(start);
}

std::string dbruns::binlog_digits(int32_t number, int32_t width) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*d", width, number);
  return buf;
}

// ---------------------------------------------------------------- MySQL start

int TaskSchedular::start_mysql_backup() {
  const TaskRecord& task = current_task;
  if (!dbruns::check_backup_path(task.backuppath, cur_taskid)) {
    end_backup_before_walk("Invalid backup path", kBadArgument);
    return kBadArgument;
  }
  std::vector<std::string> names;
  int rc = read_backup_databases(&names);
  if (rc != 0) return rc;
  const std::string dir = dbruns::dump_dir(task.backuppath, cur_taskid);
  root_paths.clear();
  real_paths.clear();
  root_paths.push_back(dir);
  rc = mkdir_recursive(dir);
  if (rc != 0) LOG_WARN("mkdir(%s) error: %d", dir.c_str(), rc);
  if (task.stype == 4) return start_mysql_realtime(dir);
  start_db_export(static_cast<uint8_t>(DbType::kMysql), dir, 0, names, TS_MYSQL_BACKUP);
  return 0;
}

int TaskSchedular::start_mysql_realtime(const std::string& dir) {
  const TaskRecord& task = current_task;
  status = TS_MYSQL_BACKUP;
  cur_is_db = 1;
  run_state = taskstore::TLS_BACKUP_DB_EXPORT;
  // The binary logs are read from the server's own files: only a server on this machine has them here.
  if (!dbruns::is_loopback_host(task.host)) {
    LOG_ERROR("real-time backup of task %llu needs a local server, host is %s", static_cast<ull>(cur_taskid),
              task.host.c_str());
    end_backup_before_walk("real-time backup needs a local server", kBadArgument);
    return kBadArgument;
  }
  uint32_t mode = 0;
  if (user_full_backup != 0) {
    LOG_INFO("run backup by user, full backup...");
    user_full_backup = 0;
  } else {
    mode = static_cast<uint32_t>(get_backup_plan_4_db_mysql_realtime(cur_taskid));
    // A number below the chain's (RESET MASTER, a rebuilt server): the chain ends with a full dump.
    if (mode != 0 && mysqlbinlogwentback(task.host, task.port, task.username, task.password,
                                         task_store.get_int64_value(binlog_key(cur_taskid)))) {
      mode = 0;
    }
  }
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_DB_EXPORT, mode, 1);
  if (mode != 0) {
    LOG_INFO("increment backup!");
  } else {
    LOG_INFO("full backup!");
    std::string dump_file;  // the chain starts at the dump's own binary log, whatever is current now
    const DbResult full = backupmysqlbinlog(task.host, task.port, task.username, task.password, dir + "/", &dump_file);
    if (full.code != 0) {
      LOG_ERROR("error: %d, %s", full.code, full.message.c_str());
      run_state = taskstore::TLS_BACKUP_FILES;
      start_cancel_task(full.code, full.message);
      return 0;
    }
    dbruns::BinlogName at_dump;
    const bool named = dbruns::split_binlog_path(dump_file, &at_dump) == 0;
    task_store.set_int_value(binlog_key(cur_taskid), named ? at_dump.end : -1);
    binlog_index = -1;
  }
  std::string current;
  uint64_t position = 0;
  const DbResult now = getmysqlbinlog(task.host, task.port, task.username, task.password, &current, &position);
  dbruns::BinlogName name;
  DbResult fail = now;
  if (fail.code == 0 && dbruns::split_binlog_path(current, &name) != 0) {
    fail.code = kBadArgument;
    fail.message = "binary-log file name not understood: " + current;
  }
  if (fail.code != 0) {
    LOG_ERROR("error: %d, %s", fail.code, fail.message.c_str());
    run_state = taskstore::TLS_BACKUP_FILES;
    start_cancel_task(fail.code, fail.message);
    return 0;
  }
  const int32_t start = dbruns::binlog_range_start(task_store.get_int64_value(binlog_key(cur_taskid)), name.end);
  for (int32_t j = start; j <= name.end; ++j) {
    const std::string digits = dbruns::binlog_digits(j, name.width);
    const std::string logical = dir + "/binlog/" + name.base + "." + digits;
    root_paths.push_back(logical);
    real_paths[hash64(logical.data(), logical.size())] = name.prefix + "." + digits;
  }
  binlog_index = name.end;
  run_state = taskstore::TLS_BACKUP_FILES;
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_FILES, mode, 1);
  remove_path(dir + "/binlog");
  const uint8_t incremental = mode != 0 ? 1 : 0;
  return run_task(incremental, incremental, false);
}

// ---------------------------------------------------------------- 157

void TaskSchedular::process_MSG_TYPE_DBP_DB_BACKUP_RESP(ThreadMsg* msg) {
  const auto* ctx = static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  LOG_INFO("exporting db end.");
  if (ctx == nullptr) return;
  int32_t code = ctx->result;
  std::string text = ctx->message;
  if (code != 0) {
    LOG_ERROR("error: %d", code);
  } else {
    dbruns::take_first_failure(ctx->db_results, &code, &text);
    // An Oracle export backs the whole instance up and lists no database.
    if (code == 0 && ctx->db_results.empty() && status != TS_ORACLE_BACKUP) {
      code = kNotFound;
      text = "no database backed up";
    }
  }
  // An answer that no export of this run waits for (the run ended, or it
  // is an earlier run's) ends nothing.
  const RunStep step =
      life.take_of_run(code == 0 ? RunEvent::kExported : RunEvent::kExportFailed, msg_extra_word(*msg));
  if (!step.accepted) return;
  if (step.next == RunPhase::kCancelled) {
    LOG_WARN("task canceled!!!");
    // The stop's or the error's code and text, as a cancelled restore keeps them.
    end_backup_row(cancel_msg, cancel_code != 0 ? cancel_code : kCancelled);
    return;
  }
  if (code != 0) {
    end_backup_row(text, code);
    return;
  }
  run_state = taskstore::TLS_BACKUP_FILES;
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_FILES, 0, 0);
  run_task(0, 0, true);
}

}  // namespace vantorel
