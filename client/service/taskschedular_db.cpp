// The scheduler's database backup runs of MySQL tasks: the export of the
// selected databases by the database thread (156/157) before the walk backs
// the dump directory up, and the real-time mode that dumps every database
// once and then gathers the server's binary-log files itself. A real-time
// run goes on with the chain of versions only while the chain's newest file
// is still the one it copied (and no file after it is gone); otherwise, or
// when the user asked for this run, it dumps anew. A run that exported
// nothing never ends as a success, and nothing is created or removed under
// a backup path that is not an absolute directory below "/".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/catalogue/rtchainversions.h"
#include "client/core/realtimechain.h"
#include "client/database/binlogfile.h"
#include "client/database/dbpcontext.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlinfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_db.h"
#include "client/service/taskschedular_runs.h"
#include "lib/common/fsutil.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/restoretarget.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

constexpr int32_t kBinlogFileLimit = 1000;

std::string binlog_key(uint64_t taskid) { return uint64_to_string(taskid) + "_last_mysqlbinlog_index"; }
// The identity of that file as far as the chain holds it (binlog_mark_text).
std::string mark_key(uint64_t taskid) { return uint64_to_string(taskid) + "_last_mysqlbinlog_mark"; }
// The name of the full run queued by a chain's last run.
std::string chain_end_key(uint64_t taskid) { return uint64_to_string(taskid) + "_full_after_chain_end"; }
// Why the chain was ended without a successor (forget_binlog_chain).
std::string chain_gone_key(uint64_t taskid) { return uint64_to_string(taskid) + "_binlog_chain_ended_by"; }

bool file_exists(const std::string& path) {
  plat::FileStat st;
  return plat::file_stat(path.c_str(), &st) == 0 && !st.is_dir;
}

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

int dbruns::open_dump_dir(const std::string& dir) {
  FileHandle fd = kInvalidFileHandle;
  const int rc = open_root_work_dir(dir, &fd, nullptr);
  ScopedFile opened(fd);
  return rc;
}

void dbruns::remove_dump_subdir(const std::string& dir, const char* name) {
  FileHandle opened = kInvalidFileHandle;
  if (open_root_work_dir(dir, &opened, nullptr) != 0) return;
  ScopedFile fd(opened);
  plat::remove_tree_at(fd.get(), name);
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
  if (dot == std::string::npos || dot + 1 >= p.size()) return plat::err::kCrtBadArgument;
  const std::string digits = p.substr(dot + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
    return plat::err::kCrtBadArgument;
  }
  const size_t slash = p.rfind('/', dot);
  out->prefix = p.substr(0, dot);
  out->base = p.substr(slash == std::string::npos ? 0 : slash + 1, dot - (slash == std::string::npos ? 0 : slash + 1));
  out->end = dec_to_int_end(digits.c_str(), nullptr);
  out->width = static_cast<int32_t>(digits.size());
  return out->base.empty() ? plat::err::kCrtBadArgument : 0;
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

bool dbruns::binlog_chain_goes_on(int64_t stored, const std::string& mark_text, const BinlogName& now,
                                  std::string* why) {
  if (stored <= 0) {
    *why = "no chain stored";
    return false;
  }
  if (stored > now.end) {
    *why = "the number went back from " + std::to_string(stored) + " to " + std::to_string(now.end);
    return false;
  }
  if (now.end - stored + 1 > kBinlogFileLimit) {
    *why = std::to_string(now.end - stored + 1) + " files since the last version";
    return false;
  }
  for (int64_t j = stored; j <= now.end; ++j) {
    const std::string path = now.prefix + "." + binlog_digits(static_cast<int32_t>(j), now.width);
    if (!file_exists(path)) {
      *why = path + " is gone: the server removed it before it was copied (PURGE BINARY LOGS, or an expiry such "
                    "as expire_logs_days shorter than the time between two backups)";
      return false;
    }
  }
  // A chain stored without the file's mark (by an older version, or when
  // the file could not be read) cannot tell a reset from the same file: one
  // full dump is cheaper than a restore that replays another file.
  if (mark_text.empty()) {
    *why = "the chain's file was not marked";
    return false;
  }
  BinlogMark mark;
  if (!parse_binlog_mark(mark_text, &mark)) {
    *why = "the stored mark \"" + mark_text + "\" is not understood";
    return false;
  }
  return check_binlog_mark(now.prefix + "." + binlog_digits(static_cast<int32_t>(stored), now.width), mark, why) == 0;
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
    end_backup_before_walk("Invalid backup path", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  std::vector<std::string> names;
  int rc = read_backup_databases(&names);
  if (rc != 0) return rc;
  const std::string dir = dbruns::dump_dir(task.backuppath, cur_taskid);
  // A dump directory refused (another account's, or a link on the way)
  // fails the run: the dump would land where that account reads it.
  rc = make_dump_dir(dir);
  if (rc != 0) return rc;
  root_paths.clear();
  real_paths.clear();
  root_paths.push_back(dir);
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
    end_backup_before_walk("real-time backup needs a local server", plat::err::kCrtBadArgument);
    return plat::err::kCrtBadArgument;
  }
  uint32_t mode = 0;
  const bool after_chain_end = take_full_after_chain_end(cur_taskid, cur_scheduletime);
  if (take_full_backup_request(cur_taskid, cur_scheduletime)) {
    LOG_INFO("run backup by user, full backup...");
  } else if (!after_chain_end) {
    mode = static_cast<uint32_t>(get_backup_plan_4_db_mysql_realtime(cur_taskid));
  }
  dbruns::BinlogName name;
  const int64_t stored = task_store.get_int64_value(binlog_key(cur_taskid));
  std::string broke;  // why the chain before this run does not go on
  // A full dump with a chain that goes on first carries that chain up to
  // it: the binary logs written since the chain's last run would otherwise
  // never be copied, and no version would give back a moment among them.
  if (mode != 0 || (stored > 0 && !after_chain_end)) {
    if (!ask_current_binlog(&name)) return 0;
    std::string why;
    const bool goes_on = dbruns::binlog_chain_goes_on(stored, task_store.get_value(mark_key(cur_taskid)), name, &why);
    if (!goes_on) broke = why;
    if (mode != 0 && !goes_on) {
      LOG_WARN("the binary-log chain of task %llu is broken (%s): a full dump begins a new one",
               static_cast<ull>(cur_taskid), why.c_str());
      mode = 0;
    } else if (mode == 0 && goes_on) {
      LOG_INFO("the binary-log chain of task %llu is carried up to the full dump that follows",
               static_cast<ull>(cur_taskid));
      mode = 2;
      chain_end_run = true;
      run_note = "the chain's last run before a full backup";
    }
  }
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_DB_EXPORT, mode, 1);
  int64_t first = task_store.get_int64_value(binlog_key(cur_taskid));
  if (mode != 0) {
    LOG_INFO("increment backup!");
  } else {
    LOG_INFO("full backup!");
    // A chain that was not carried up to this dump leaves moments no
    // version gives back: the version says which, and why.
    const std::string gap = stored != 0 && !after_chain_end ? chain_gap_note(stored, broke) : std::string();
    // Until this run has succeeded no chain goes on: the dump deletes the older binary logs.
    forget_binlog_chain(cur_taskid, "the full backup named " + rtchain::moment_text(cur_scheduletime) +
                                        " did not end (it failed, or the service was stopped, during its dump)");
    std::string dump_file;  // the chain starts at the dump's own binary log, whatever is current now
    const DbResult full = backupmysqlbinlog(task.host, task.port, task.username, task.password, dir + "/", &dump_file);
    if (full.code != 0) {
      LOG_ERROR("error: %d, %s", full.code, full.message.c_str());
      run_state = taskstore::TLS_BACKUP_FILES;
      start_cancel_task(full.code, full.message);
      return 0;
    }
    // The dump's own note first: a restore repeats it (rtchain::dump_note).
    run_note = gap.empty() || full.message.empty() ? full.message + gap : full.message + "; " + gap;
    dbruns::BinlogName at_dump;
    first = dbruns::split_binlog_path(dump_file, &at_dump) == 0 ? at_dump.end : -1;
    if (!ask_current_binlog(&name)) return 0;
  }
  const int32_t start = dbruns::binlog_range_start(first, name.end);
  for (int32_t j = start; j <= name.end; ++j) {
    const std::string digits = dbruns::binlog_digits(j, name.width);
    const std::string logical = dir + "/binlog/" + name.base + "." + digits;
    root_paths.push_back(logical);
    real_paths[hash64(logical.data(), logical.size())] = name.prefix + "." + digits;
  }
  binlog_index = name.end;
  // The walk copies at least what the file holds now: the next run knows the file by that much.
  BinlogMark mark;
  const std::string last = name.prefix + "." + dbruns::binlog_digits(name.end, name.width);
  const int32_t marked = read_binlog_mark(last, &mark);
  if (marked != 0) LOG_WARN("binary-log file %s cannot be marked: %d", last.c_str(), marked);
  binlog_mark = marked == 0 ? binlog_mark_text(mark) : std::string();
  run_state = taskstore::TLS_BACKUP_FILES;
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_FILES, mode, 1);
  dbruns::remove_dump_subdir(dir, "binlog");
  const uint8_t incremental = mode != 0 ? 1 : 0;
  return run_task(incremental, incremental, false);
}

bool TaskSchedular::ask_current_binlog(dbruns::BinlogName* name) {
  const TaskRecord& task = current_task;
  std::string current;
  uint64_t position = 0;
  DbResult fail = getmysqlbinlog(task.host, task.port, task.username, task.password, &current, &position);
  if (fail.code == 0 && dbruns::split_binlog_path(current, name) != 0) {
    fail.code = plat::err::kCrtBadArgument;
    fail.message = "binary-log file name not understood: " + current;
  }
  if (fail.code == 0) return true;
  LOG_ERROR("error: %d, %s", fail.code, fail.message.c_str());
  run_state = taskstore::TLS_BACKUP_FILES;
  start_cancel_task(fail.code, fail.message);
  return false;
}

void TaskSchedular::queue_full_after_chain_end(uint64_t taskid) {
  std::string refusal;
  full_queued_for = taskid;
  const int32_t rc = queue_backup(taskid, &refusal);
  const uint64_t name = task_store.get_last_tasklegacy_time(taskid, taskstore::TLC_ALL);
  int mark = rc;
  if (rc == 0) mark = task_store.set_int_value(chain_end_key(taskid), static_cast<int64_t>(name));
  if (mark != 0) {
    LOG_WARN("the full backup after the chain's last run of task %llu not queued: %d %s", static_cast<ull>(taskid),
             mark, refusal.c_str());
  }
}

bool TaskSchedular::take_full_after_chain_end(uint64_t taskid, uint64_t scheduletime) {
  const bool queued = full_queued_for == taskid;
  if (queued) full_queued_for = 0;
  const std::string key = chain_end_key(taskid);
  if (scheduletime == 0 || task_store.get_int64_value(key) != static_cast<int64_t>(scheduletime)) return queued;
  const int rc = task_store.set_int_value(key, 0);
  if (rc != 0) LOG_WARN("full backup after the chain's last run of task %llu not cleared: %d", static_cast<ull>(taskid), rc);
  return true;
}

std::string TaskSchedular::chain_gap_note(int64_t stored, const std::string& broke) {
  std::string why = broke;
  if (stored < 0) {
    const std::string ended_by = task_store.get_value(chain_gone_key(cur_taskid));
    why = ended_by.empty() ? std::string("the chain before was ended") : ended_by;
  }
  std::string note = rtchain::kNewChainNote + why;
  std::vector<taskstore::TaskLegacyRecord> chain;
  if (rtchain::read_chain_versions(cur_taskid, &chain) == 0 && !chain.empty()) {
    note += "; the moments from " + rtchain::moment_text(chain.back().starttime) +
            " until this backup's dump cannot be restored";
  }
  return note;
}

void TaskSchedular::forget_binlog_chain(uint64_t taskid, const std::string& why) {
  int rc = task_store.set_int_value(binlog_key(taskid), -1);
  if (rc == 0) rc = task_store.set_value(mark_key(taskid), std::string());
  if (rc == 0) rc = task_store.set_value(chain_gone_key(taskid), why);
  if (rc != 0) LOG_WARN("the binary-log chain of task %llu not ended: %d", static_cast<ull>(taskid), rc);
}

bool TaskSchedular::read_binlog_chain(uint64_t taskid, int64_t* index, std::string* mark) {
  // Both reads give "none" for a failure too: the recorded error tells.
  taskstore::set_last_db_error(0, "");
  *index = task_store.get_int64_value(binlog_key(taskid));
  *mark = task_store.get_value(mark_key(taskid));
  return taskstore::last_db_error.code == 0;
}

void TaskSchedular::keep_binlog_chain(uint64_t taskid, int64_t index, const std::string& mark) {
  int rc = task_store.set_int_value(binlog_key(taskid), index);
  if (rc == 0) rc = task_store.set_value(mark_key(taskid), mark);
  if (rc != 0) LOG_WARN("the binary-log chain of task %llu not put back: %d", static_cast<ull>(taskid), rc);
}

void TaskSchedular::remember_binlog_chain() {
  LOG_INFO("realtime backup for mysql end, binlog no. %d", binlog_index);
  int rc = task_store.set_int_value(binlog_key(cur_taskid), binlog_index);
  if (rc == 0) rc = task_store.set_value(mark_key(cur_taskid), binlog_mark);
  if (rc != 0) LOG_ERROR("the binary-log chain of task %llu not stored: %d", static_cast<ull>(cur_taskid), rc);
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
      code = plat::err::kFileNotFound;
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
    end_backup_row(cancel_msg, cancel_code != 0 ? cancel_code : plat::err::kRunStopped);
    return;
  }
  if (code != 0) {
    end_backup_row(text, code);
    return;
  }
  // A database kept without some of what it holds, or left out as gone,
  // still makes a version; its text says so.
  for (const DbResult& r : ctx->db_results) {
    if (r.code == 0 && !r.message.empty()) run_note += (run_note.empty() ? "" : "; ") + r.message;
  }
  run_state = taskstore::TLS_BACKUP_FILES;
  update_tasklegacy_state_backup(taskstore::TLS_BACKUP_FILES, 0, 0);
  run_task(0, 0, true);
}

}  // namespace vantorel
