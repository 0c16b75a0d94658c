// Migrations: while the scheduler works on another device's catalogue, the
// newest successful version of each chosen task is restored into one
// destination directory. A request (134) records one waiting restore version
// per task and rebuilds the index rows of the chosen versions from the data
// nodes; once that is complete the scheduling round hands the queued restores
// one at a time to the restore run (135). A stop (137) drops the queue and
// stops the migration in progress.
//
// Every migration that will not run ends its restore version with a code, so
// the console's progress never shows one waiting for ever.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/core/replayguard.h"
#include "client/service/restoreprefix.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "lib/common/logger.h"
#include "lib/common/restoretarget.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr int32_t kMigratePriority = 255;

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cur != ".") parts.push_back(cur);
  return parts;
}

}  // namespace

// Restored files must not land among the service's own files (pages,
// settings, catalogue), nor anywhere a relative or ".." path would lead.
bool migrate_destination_ok(const std::string& dest, const std::string& install_dir) {
  if (!is_safe_restore_destination(dest)) return false;
  const std::vector<std::string> install = path_components(install_dir);
  if (!install_dir.empty() && install_dir[0] == '/' && !install.empty()) {
    const std::vector<std::string> parts = path_components(dest);
    bool below = parts.size() >= install.size();
    for (size_t i = 0; below && i < install.size(); ++i) below = parts[i] == install[i];
    if (below) return false;
  }
  std::string why;
  if (!restore_destination_allowed(dest, install_dir, &why)) {
    LOG_WARN("[MIGRATE]: destination %s: %s", dest.c_str(), why.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- 134

void TaskSchedular::process_MSG_TYPE_TS_START_MIGRATE(ThreadMsg* msg) {
  const auto* req = static_cast<const TaskSchedularMigrateMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (req == nullptr) return;
  // The rows and the rebuilt index belong to the loaded catalogue; on the own
  // one a migration would restore this device's versions over nothing asked for.
  if (switched_device != 1) {
    LOG_WARN("[MIGRATE]: no other device's catalogue is loaded, %zu migration(s) refused", req->taskids.size());
    return;
  }
  const bool dest_ok = migrate_destination_ok(req->dest_path, system_info.install_dir);
  if (!dest_ok) LOG_ERROR("[MIGRATE]: destination %s refused", req->dest_path.c_str());
  std::vector<std::pair<uint64_t, uint64_t>> versions;
  for (int64_t id : req->taskids) {
    auto ctx = std::make_unique<TaskSchedularRestoreMsgCtx>();
    ctx->taskid = static_cast<uint64_t>(id);
    ctx->restore_path = req->dest_path;
    const int code = dest_ok ? choose_migrate_version(*ctx) : plat::err::kCrtBadArgument;
    if (add_migrate_records_intodb(*ctx)) continue;
    if (code != 0) {
      update_migrate_status_intodb(*ctx, code);
      continue;
    }
    versions.emplace_back(ctx->taskid, ctx->version_time);
    migrate_queue.push_back(std::move(ctx));
  }
  rebuild_index(versions);
  migrate_state = 1;
  // Nothing to fetch: the migrations (or the codes they ended with) need no wait.
  rebuild_check_complete();
}

int TaskSchedular::choose_migrate_version(TaskSchedularRestoreMsgCtx& ctx) {
  const uint32_t n = task_store.get_tasklegacy_num(ctx.taskid, taskstore::TLC_ALL);
  std::vector<TaskLegacyRecord> all(n);
  int count = static_cast<int>(n);
  const int rc = n == 0 ? 0
                        : task_store.get_tasklegacies(ctx.taskid, all.data(), &count, 0, runs::kNoUpperTime,
                                                      taskstore::TLC_ALL);
  if (rc != 0) {
    LOG_ERROR("[GET_STATUS]: get_tasklegacy(%llu) calling failed", static_cast<ull>(ctx.taskid));
    return rc;
  }
  const TaskLegacyRecord* chosen = nullptr;
  for (int i = 0; i < count; ++i) {
    const TaskLegacyRecord& r = all[static_cast<size_t>(i)];
    if (r.tstate != taskstore::TLS_BACKUP_ENDED || r.errcode != 0) continue;
    if (chosen == nullptr || r.scheduletime > chosen->scheduletime) chosen = &r;
  }
  if (chosen == nullptr) {
    LOG_WARN("[MIGRATE]: task %llu has no successful backup", static_cast<ull>(ctx.taskid));
    return plat::err::kFileNotFound;
  }
  ctx.version_time = chosen->scheduletime;
  // The restore row names the version it restores.
  ctx.backup_time = chosen->scheduletime;
  const uint64_t t = task_store.get_latest_taskfile_time(ctx.taskid, chosen->starttime);
  const uint32_t paths = task_store.get_taskfilenum(ctx.taskid, t);
  ctx.files.assign(paths, std::string());
  int got = static_cast<int>(paths);
  if (paths == 0 || task_store.get_taskfile(ctx.taskid, ctx.files.data(), &got, t) != 0) {
    ctx.files.clear();
  } else {
    ctx.files.resize(static_cast<size_t>(got));
  }
  return 0;
}

bool TaskSchedular::add_migrate_records_intodb(TaskSchedularRestoreMsgCtx& ctx) {
  if (runs::add_waiting_restore_row(ctx, kMigratePriority) != 0) {
    LOG_ERROR("[MIGRATE]: add_tasklegacy() calling failed!");
    return true;
  }
  runs::record_restore_detail(ctx, "[MIGRATE]");
  return false;
}

void TaskSchedular::update_migrate_status_intodb(const TaskSchedularRestoreMsgCtx& ctx, int32_t code) {
  TaskLegacyRecord rec;
  rec.taskid = ctx.taskid;
  rec.scheduletime = ctx.restore_time;
  if (ctx.restore_time == 0 || task_store.get_tasklegacy(rec, taskstore::TLC_ALL) != 0) {
    LOG_WARN("[SCHED]: get_tasklegacy() calling failed!");
    return;
  }
  rec.errcode = code;
  rec.tstate = taskstore::TLS_RESTORE_ENDED;
  if (task_store.add_tasklegacy(ctx.taskid, &rec, 1) != 0) {
    LOG_ERROR("[MIGRATE]: ending the migration of task %llu failed", static_cast<ull>(ctx.taskid));
  }
}

// ---------------------------------------------------------------- 135

void TaskSchedular::process_MSG_TYPE_TS_RUN_MIGRATE(ThreadMsg* msg) {
  run_pending = 0;
  auto* ctx = static_cast<TaskSchedularRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr) return;
  // Sent before a stop that dropped the queue it came from.
  if (msg_extra_word(*msg) != migrate_generation) {
    update_migrate_status_intodb(*ctx, plat::err::kRunStopped);
    return;
  }
  if (status != TS_IDLE) {
    update_migrate_status_intodb(*ctx, plat::err::kCrtBusy);
    answer_restore(*msg, plat::err::kCrtBusy);
    return;
  }
  if (ctrl_state == CTRL_READY) {
    process_MSG_TYPE_TS_RUN_RESTORE(msg);
    return;
  }
  update_migrate_status_intodb(*ctx, plat::err::kCrtTryAgain);
  answer_restore(*msg, plat::err::kCrtTryAgain);
  LOG_WARN("[RESTORE]: TaskSchedular connection not ready...");
}

// ---------------------------------------------------------------- 137

void TaskSchedular::process_MSG_TYPE_TS_STOP_MIGRATE(ThreadMsg*) {
  restoreguard::migration_stop_read();
  for (const auto& ctx : migrate_queue) update_migrate_status_intodb(*ctx, plat::err::kRunStopped);
  migrate_queue.clear();
  ++migrate_generation;
  if (migrate_state != 2 || status == TS_IDLE) return;
  ThreadMsg stop;
  stop.type = MSG_TYPE_TS_STOP_TASK;
  msg_set_u64(stop, cur_taskid);
  process_MSG_TYPE_TS_STOP_TASK(&stop);
}

}  // namespace vantorel
