#include "tests/support/roundtripdriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/localstore.h"
#include "client/catalogue/taskstore.h"
#include "client/maintenance/versiondeleter.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/testclock.h"
#include "tests/support/threadkit.h"

namespace testsupport {

namespace {
using vantorel::DirProcessorGroupReportStatCtx;
using Clock = std::chrono::steady_clock;
}  // namespace

struct RoundTripDriver::Impl {
  explicit Impl(const Options& o) : options(o), kit(FrameLayout{o.chunk_threads, 1}) {}

  Options options;
  ThreadKit kit;
  vantorel::taskstore::TaskStore store;
  std::unique_ptr<FakeTransmitterGroup> ntg;
  vantorel::NetTransmitterGroup2* real_ntg = nullptr;  // owned by the kit's frame
  FakeThread* ts = nullptr;
  vantorel::DirProcessor* dp = nullptr;
  vantorel::FileProcessorGroup* fpg = nullptr;
  std::vector<vantorel::ChunkProcessorGroup*> cps;
  vantorel::BlockStoreProcessorGroup* bsp = nullptr;
  size_t seen = 0;
  uint64_t last_backup_finish = 0;  // as the scheduler keeps it: the end of the last backup run
  // The step of an idle moment (see Options::idle_step_sec) and what the
  // last report of the run showed, to tell progress from a stall.
  uint64_t idle_step = 1;
  // The step grows only once the run has shown no progress for this long in
  // real time, so a peer that is merely late on a loaded machine is waited for.
  std::chrono::steady_clock::time_point stalled_since = std::chrono::steady_clock::now();
  std::vector<uint64_t> last_progress;
  int64_t wall_step = 0;  // step_wall_clock's step for the next run's first report

  // Saved process-wide settings, put back at the end.
  vantorel::taskstore::TaskStore* saved_store = nullptr;
  int32_t saved_compress = 0;
  uint8_t saved_cloud5 = 0;
  uint8_t saved_driver = 0;
  uint8_t saved_key[16] = {};
  int saved_level = 0;

  // The next message the scheduler stand-in got, or null when none came
  // within a short while (the held clock moves on meanwhile, by idle_step
  // seconds, so the statistics timer fires).
  ThreadMsg* next_message() {
    for (int i = 0; i < 50; ++i) {
      kit.pump(ts);
      if (seen < ts->received.size()) return &ts->received[seen++];
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kit.clock.advance_sec(idle_step);
    if (std::chrono::steady_clock::now() - stalled_since >= std::chrono::seconds(20)) {
      idle_step = std::min<uint64_t>(idle_step + 1, std::max<uint32_t>(options.idle_step_sec, 1));
    }
    return nullptr;
  }

  // A report whose figures moved (any count the walk, the files and the
  // transfers keep) drops the idle step back to one second; idle moments
  // without one lengthen it (next_message), as a run that waits out a
  // deadline sends no reports, or the same one again.
  void note_progress(const DirProcessorGroupReportStatCtx& r) {
    std::vector<uint64_t> now{r.total_size,   r.scanned_size,  r.changed_size, r.transferred_size,
                              r.totalfilenum, r.changefilenum, r.tranfilenum};
    if (now == last_progress) return;
    idle_step = 1;
    stalled_since = std::chrono::steady_clock::now();
    last_progress = std::move(now);
  }

  // The walk's first second as the scheduler gives it, from the catalogue's
  // ended backups and the last end seen, so that a run never lands at or
  // before a version the catalogue already holds.
  uint64_t walk_floor(vantorel::DirProcessorRunTaskBackupMsgCtx* ctx) {
    ctx->min_backuptime = store.backup_walk_floor(static_cast<uint64_t>(now_sec.load()), last_backup_finish);
    return ctx->min_backuptime;
  }

  // A backup row of a task left running by a killed process ends as the
  // service's start-up ends it: stopped, at the later of now, its start and
  // the walk floor of the runs ended before it. 0 or the code.
  int end_left_runs() {
    uint32_t n = 0;
    int rc = store.get_tasknum(&n);
    if (rc != 0 || n == 0) return rc;
    std::vector<vantorel::taskstore::TaskRecord> tasks(n);
    int count = static_cast<int>(n);
    if (rc = store.get_tasks(tasks.data(), &count); rc != 0) return rc;
    const uint64_t now = static_cast<uint64_t>(now_sec.load());
    const uint64_t floor = store.backup_walk_floor(now, 0);
    for (int i = 0; i < count; ++i) {
      vantorel::taskstore::TaskLegacyRecord v;
      v.taskid = tasks[static_cast<size_t>(i)].taskid;
      rc = store.get_tasklegacy(v, vantorel::taskstore::TLC_ALL);
      if (rc == plat::err::kFileNotFound) continue;
      if (rc != 0) return rc;
      if (v.tstate < vantorel::taskstore::TLS_BACKUP_DB_EXPORT || v.tstate > vantorel::taskstore::TLS_BACKUP_CANCELLING) {
        continue;
      }
      v.tstate = vantorel::taskstore::TLS_BACKUP_ENDED;
      v.errcode = plat::err::kRunStopped;
      v.errmsg = "the driver was stopped during the run";
      v.finishtime = std::max({now, v.starttime, floor});
      if (rc = store.add_tasklegacy(v.taskid, &v, 1); rc != 0) return rc;
    }
    return 0;
  }

  // The row of a backup as the scheduler writes it when its walk starts:
  // running, named after every row of its task (*started moves past
  // them). 0 or the code.
  int record_start(uint64_t taskid, uint64_t* started) {
    if (const int rc = ensure_task(taskid); rc != 0) return rc;
    const uint64_t newest = store.get_last_tasklegacy_time(taskid, vantorel::taskstore::TLC_ALL);
    *started = std::max(*started, newest + 1);
    vantorel::taskstore::TaskLegacyRecord legacy;
    legacy.taskid = taskid;
    legacy.tstate = vantorel::taskstore::TLS_BACKUP_FILES;
    legacy.scheduletime = *started;
    legacy.starttime = *started;
    return store.add_tasklegacy(taskid, &legacy, 1);
  }

  // The run's end as the scheduler records it: never before its walk's floor.
  uint64_t end_backup(uint64_t floor) {
    last_backup_finish = std::max(static_cast<uint64_t>(now_sec.load()), floor);
    return last_backup_finish;
  }

  // Whether the catalogue holds a task row with this id. 0 or the code.
  int has_task(uint64_t taskid, bool* found) {
    *found = false;
    uint32_t n = 0;
    int rc = store.get_tasknum(&n);
    if (rc != 0 || n == 0) return rc;
    std::vector<vantorel::taskstore::TaskRecord> tasks(n);
    int count = static_cast<int>(n);
    rc = store.get_tasks(tasks.data(), &count);
    for (int i = 0; rc == 0 && i < count; ++i) *found = *found || tasks[static_cast<size_t>(i)].taskid == taskid;
    return rc;
  }

  // The task row a run is recorded under, as the scheduler's tasks have
  // one. The catalogue numbers tasks itself, one past its newest: to reach
  // the id asked for, the ids before it that no task holds are taken by
  // tasks that never run. 0, or 22 for task 0 or an id below the newest
  // that no task holds (it cannot be given again).
  int ensure_task(uint64_t taskid) {
    if (taskid == 0) return 22;
    bool found = false;
    int rc = has_task(taskid, &found);
    if (rc != 0 || found) return rc;
    while (store.get_max_taskid() < taskid) {
      const uint64_t next = store.get_max_taskid() + 1;
      vantorel::taskstore::TaskRecord added;
      added.taskname = (next == taskid ? "task" : "unused") + std::to_string(next);
      added.servertaskid = next;
      int one = 1;
      rc = store.add_task(&added, &one);
      if (rc != 0) return rc;
      if (one != 1 || added.taskid != next) return 22;
    }
    rc = has_task(taskid, &found);
    return rc != 0 ? rc : found ? 0 : 22;
  }

  bool send_to(uint16_t group, uint16_t thread, uint32_t type, void* ctx = nullptr, uint8_t kind = MSG_OWN_NONE) {
    return kit.send(ts, group, thread, type, ctx, kind, true);
  }

  // Waits for `n` answers 139 from group `group`.
  bool wait_cancel_answers(uint16_t group, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n && Clock::now() < deadline) {
      ThreadMsg* m = next_message();
      if (m != nullptr && m->type == MSG_TYPE_TS_CANCEL_TASK_COMPLETE && m->from_group == group) ++got;
    }
    return got == n;
  }

  // Cancel and reset in the order that keeps every lent entry and chunk
  // alive while a worker may still look at it: the walk stops first (its
  // answer says it hands no more files), then the file processor (its reset
  // answer says it sends nothing more), then the chunk processors, the
  // transmitter and the block store drop what they hold, and only then the
  // directory processor deletes the run's tree.
  // The scheduler's order: each worker is cancelled once the one that lends
  // it entries or chunks has stopped, and the trees go only after every
  // holder of a lent chunk (the transmitter, fake or real, included) has let
  // it go.
  bool cancel_and_reset(Clock::time_point deadline) {
    send_to(0, vantorel::dirprocessor_thread_id, MSG_TYPE_TS_CANCEL_TASK);
    if (!wait_cancel_answers(0, 1, deadline)) return false;
    send_to(vantorel::fileprocessor_group_id, 0, MSG_TYPE_TS_CANCEL_TASK);
    if (!wait_cancel_answers(vantorel::fileprocessor_group_id, 1, deadline)) return false;
    for (uint16_t i = 0; i < cps.size(); ++i) send_to(vantorel::chunkprocessor_group_id, i, MSG_TYPE_TS_CANCEL_TASK);
    if (!wait_cancel_answers(vantorel::chunkprocessor_group_id, cps.size(), deadline)) return false;
    send_to(vantorel::nettransmitter_group_id, 0, MSG_TYPE_TS_CANCEL_TASK);
    if (!wait_cancel_answers(vantorel::nettransmitter_group_id, 1, deadline)) return false;
    send_to(vantorel::blockstore_group_id, 0, MSG_TYPE_TS_CANCEL_TASK);
    if (!wait_cancel_answers(vantorel::blockstore_group_id, 1, deadline)) return false;
    send_to(vantorel::fileprocessor_group_id, 0, MSG_TYPE_FPG_RESET);
    if (!wait_cancel_answers(vantorel::fileprocessor_group_id, 1, deadline)) return false;
    send_to(0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RESET);
    return wait_cancel_answers(0, 1, deadline);
  }

  int flush_blocks(Clock::time_point deadline) {
    send_to(vantorel::blockstore_group_id, 0, MSG_TYPE_BSP_FLUSH);
    while (Clock::now() < deadline) {
      ThreadMsg* m = next_message();
      if (m != nullptr && m->type == MSG_TYPE_BSP_FLUSH_RESP) return msg_result(*m);
    }
    return 1460;  // timed out
  }

  // Reads reports until the final one, a refusal, or (with cancel_at) a
  // report that asks for the run to end.
  // Asks the directory processor for a restore of version into target.
  void post_restore(uint64_t version, const std::string& target, const std::vector<std::string>& paths,
                    uint64_t servertaskid) {
    kit.clock.advance_sec(1);
    auto* ctx = new vantorel::DirProcessorRunTaskRestoreMsgCtx;
    ctx->taskid = servertaskid;
    ctx->servertaskid = servertaskid;
    ctx->version_time = version;
    ctx->restore_prefix = target;
    ctx->roots = paths;
    send_to(0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RUN_TASK_RESTORE, static_cast<asyncpp::MsgContext*>(ctx),
            MSG_OWN_VIRTUAL);
  }
  RunOutcome wait_run(uint32_t refusal_type, uint64_t cancel_at_bytes, bool cancel_on_progress) {
    RunOutcome out;
    const std::chrono::seconds limit(options.run_limit_sec);
    const bool cut = deadline_cuts(limit);
    const Clock::time_point deadline = Clock::now() + within(limit);
    // Every run starts at the one-second step; only its own reports lengthen it.
    struct StepReset {
      Impl& d;
      explicit StepReset(Impl& impl) : d(impl) { reset(); }
      ~StepReset() { reset(); }
      void reset() {
        d.idle_step = 1;
        d.stalled_since = std::chrono::steady_clock::now();
        d.last_progress.clear();
      }
    } step_reset(*this);
    while (Clock::now() < deadline) {
      ThreadMsg* m = next_message();
      if (m == nullptr) continue;
      if (m->type == refusal_type) {
        out.refused = msg_result(*m);
        out.finished = true;
        return out;
      }
      if (m->type != MSG_TYPE_DP_REPORT_TASK_STAT) continue;
      auto* r = static_cast<DirProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(m->ctx));
      note_progress(*r);
      if (wall_step != 0) {
        kit.clock.step_wall_sec(wall_step);
        wall_step = 0;
      }
      out.errcode = r->errcode;
      out.errmsg = r->errmsg;
      out.total_size = r->total_size;
      out.changed_size = r->changed_size;
      out.transferred_size = r->transferred_size;
      out.totalfilenum = r->totalfilenum;
      out.changefilenum = r->changefilenum;
      out.clashes_left_out = r->clashes_left_out;
      if (r->running == 0) {
        out.finished = true;
        return out;
      }
      const bool want_cancel = r->errcode != 0 || (cancel_on_progress && r->scanned_size >= cancel_at_bytes);
      if (want_cancel) {
        step_reset.reset();
        out.cancelled = true;
        out.finished = cancel_and_reset(deadline);
        return out;
      }
    }
    if (cut) ADD_FAILURE() << "round trip: the run's final report had not come at the test's " << kTestDeadlineSec << " s deadline";
    return out;
  }
};

RoundTripDriver::RoundTripDriver(const Options& options) : impl_(new Impl(options)) {
  Impl& d = *impl_;
  if (options.clock_unix_sec != 0) d.kit.clock.set_unix_sec(options.clock_unix_sec);
  d.saved_store = vantorel::taskstore::current_task_store.load();
  d.saved_compress = vantorel::system_info.compress_method;
  d.saved_cloud5 = vantorel::system_info.enable_cloud5;
  d.saved_driver = vantorel::system_info.driver_type.load();
  vantorel::system_info.get_data_key(d.saved_key);
  d.saved_level = logger.level.load();
  logger.level.store(options.log_level);

  const uint8_t key[16] = {'r', 'o', 'u', 'n', 'd', 't', 'r', 'i', 'p', 1, 2, 3, 4, 5, 6, 7};
  vantorel::system_info.set_data_key(key);
  vantorel::system_info.compress_method = options.compress;
  vantorel::system_info.enable_cloud5 = 0;
  vantorel::system_info.driver_type.store(1);
  vantorel::system_info.key_flags.store(0);
  vantorel::system_info.set_task_status_snapshot(vantorel::taskstore::TaskLegacyRecord());
  vantorel::localstore::local_store.close();

  d.store.set_dir(options.workdir + "/data");
  status_ = d.store.open();
  if (status_ != 0) return;
  vantorel::taskstore::current_task_store.store(&d.store);
  status_ = d.end_left_runs();
  if (status_ != 0) return;
  // A clock of its own starts after every run the catalogue holds: the last
  // process may have left its held clock well ahead of the wall clock. A
  // clock set by the caller stays where it was set.
  uint64_t newest = 0;
  if (options.clock_unix_sec == 0 && d.store.get_newest_backup_second(&newest) == 0 &&
      static_cast<uint64_t>(now_sec.load()) <= newest) {
    d.kit.clock.set_unix_sec(static_cast<int64_t>(newest) + 1);
  }

  vantorel::NtgRequestRing* put_ring = &vantorel::ntg_put_chunk_ring;
  vantorel::NtgRequestRing* get_ring = &vantorel::ntg_get_chunk_ring;
  if (options.datanode_port != 0) {
    vantorel::system_info.driver_type.store(options.cloud ? 0 : 1);
    vantorel::system_info.clear_nodeaddrs();
    vantorel::system_info.add_nodeaddr("node1", "127.0.0.1", options.datanode_port);
    if (options.cloud && !options.stripe_ports.empty()) {
      for (size_t i = 0; i < options.stripe_ports.size(); ++i) {
        vantorel::system_info.add_nodeaddr("node" + std::to_string(i + 2), "127.0.0.1", options.stripe_ports[i]);
      }
      vantorel::system_info.enable_cloud5 = 1;
      vantorel::system_info.storage_number = static_cast<int32_t>(options.stripe_ports.size());
      vantorel::system_info.cloud5_usage = std::vector<std::atomic<uint64_t>>(options.stripe_ports.size() + 1);
    }
    vantorel::system_info.device_id = "ROUNDTRIP";
    d.real_ntg = d.kit.install(vantorel::nettransmitter_group_id, 0, new vantorel::NetTransmitterGroup2);
  } else {
    // With cloud the fake keeps the chunks as a node would.
    if (options.cloud) vantorel::system_info.driver_type.store(0);
    d.ntg = std::make_unique<FakeTransmitterGroup>(d.kit.frame());
    vantorel::nettransmitter_group_id = d.ntg->group_id();
    put_ring = &d.ntg->put_ring;
    get_ring = &d.ntg->get_ring;
  }
  d.ts = d.kit.fake(0, vantorel::taskschedular_thread_id);
  d.dp = d.kit.install(0, vantorel::dirprocessor_thread_id, new vantorel::DirProcessor);
  d.fpg = d.kit.install(vantorel::fileprocessor_group_id, 0, new vantorel::FileProcessorGroup);
  for (uint16_t i = 0; i < options.chunk_threads; ++i) {
    d.cps.push_back(d.kit.install(vantorel::chunkprocessor_group_id, i,
                                  new vantorel::ChunkProcessorGroup({put_ring, get_ring})));
  }
  const std::string blocks = blocks_dir();
  d.bsp = d.kit.install(vantorel::blockstore_group_id, 0, new vantorel::BlockStoreProcessorGroup([blocks] { return blocks; }));
  d.kit.start(d.dp);
  d.kit.start(d.fpg);
  for (auto* cp : d.cps) d.kit.start(cp);
  d.kit.start(d.bsp);
  if (d.real_ntg != nullptr) d.kit.start(d.real_ntg);
  else for (asyncpp::BaseThread* t : d.kit.frame().group(d.ntg->group_id())->threads) d.kit.start(t);
}

RoundTripDriver::~RoundTripDriver() {
  Impl& d = *impl_;
  d.kit.stop();
  vantorel::taskstore::current_task_store.store(d.saved_store);
  d.store.close();
  vantorel::system_info.compress_method = d.saved_compress;
  vantorel::system_info.enable_cloud5 = d.saved_cloud5;
  vantorel::system_info.driver_type.store(d.saved_driver);
  vantorel::system_info.set_data_key(d.saved_key);
  if (d.real_ntg != nullptr) vantorel::system_info.clear_nodeaddrs();
  vantorel::localstore::local_store.close();
  logger.level.store(d.saved_level);
  impl_.reset();  // the fake transmitters go after their threads stopped
}

int RoundTripDriver::delete_versions(uint64_t taskid, uint64_t begin, uint64_t end) {
  Impl& d = *impl_;
  int rc = 0;
  {
    vantorel::VersionDeleter deleter(d.ts, &d.store);
    rc = deleter.delete_versions({vantorel::VersionDeleteRange{end, begin, taskid}});
  }
  // The frees share the group inbox with nothing else here: once it is
  // empty and a flush has been answered, the thread has taken every one.
  ThreadGroup* g = d.kit.frame().group(vantorel::blockstore_group_id);
  const Clock::time_point deadline = Clock::now() + within(std::chrono::seconds(60));
  while (g != nullptr && g->inbox.count() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (rc == 0) rc = d.flush_blocks(deadline);
  return rc;
}

int RoundTripDriver::record_run(uint64_t taskid, const RunOutcome& run) {
  vantorel::taskstore::TaskStore& store = impl_->store;
  const int rc = impl_->ensure_task(taskid);
  if (rc != 0) return rc;
  vantorel::taskstore::TaskLegacyRecord legacy;
  legacy.taskid = taskid;
  legacy.tstate = vantorel::taskstore::TLS_BACKUP_ENDED;
  legacy.errcode = run.errcode;
  legacy.scheduletime = run.started;
  legacy.starttime = run.started;
  legacy.finishtime = run.version;
  legacy.totalsize = run.total_size;
  legacy.changesize = run.changed_size;
  legacy.totalfilenum = run.totalfilenum;
  legacy.changefilenum = run.changefilenum;
  legacy.errmsg = run.errmsg;
  if (run.errcode == 0 && run.clashes_left_out != 0) legacy.flag |= vantorel::taskstore::kVersionLeftOutFlag;
  return store.add_tasklegacy(taskid, &legacy, 1);
}

void RoundTripDriver::step_wall_clock(int64_t sec) { impl_->wall_step += sec; }

FakeTransmitterGroup* RoundTripDriver::fake_transmitters() const { return impl_->ntg.get(); }
vantorel::taskstore::TaskStore& RoundTripDriver::catalogue() const { return impl_->store; }

std::string RoundTripDriver::blocks_dir() const { return impl_->options.workdir + "/blocks"; }
std::string RoundTripDriver::catalogue_dir() const { return impl_->options.workdir + "/data"; }

RunOutcome RoundTripDriver::backup(uint64_t taskid, const std::vector<std::string>& roots, bool full_scan) {
  return run_backup(taskid, roots, full_scan, false, false);
}

RunOutcome RoundTripDriver::backup_appending(uint64_t taskid, const std::vector<std::string>& roots, bool dir_append,
                                             bool file_append) {
  return run_backup(taskid, roots, false, dir_append, file_append);
}

RunOutcome RoundTripDriver::run_backup(uint64_t taskid, const std::vector<std::string>& roots, bool full_scan,
                                       bool dir_append, bool file_append) {
  Impl& d = *impl_;
  d.kit.clock.advance_sec(5);
  auto* ctx = new vantorel::DirProcessorRunTaskBackupMsgCtx;
  ctx->taskid = taskid;
  ctx->servertaskid = taskid;
  ctx->full_scan = full_scan ? 1 : 0;
  ctx->walk_opt1 = dir_append ? 1 : 0;
  ctx->walk_opt2 = file_append ? 1 : 0;
  for (const std::string& r : roots) {
    vantorel::DirProcessorRunTaskBackupMsgCtx::Root root;
    root.path = r;
    ctx->roots.push_back(root);
  }
  uint64_t version = static_cast<uint64_t>(now_sec.load());
  if (d.options.record_started_runs) {
    if (const int rc = d.record_start(taskid, &version); rc != 0) {
      delete ctx;
      RunOutcome refused;
      refused.finished = true;
      refused.refused = rc;
      return refused;
    }
  }
  const uint64_t floor = d.walk_floor(ctx);
  d.send_to(0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RUN_TASK_BACKUP, static_cast<asyncpp::MsgContext*>(ctx),
            MSG_OWN_VIRTUAL);
  RunOutcome out = d.wait_run(MSG_TYPE_DP_RUN_TASK_BACKUP_RESP, 0, false);
  // Any time from the run's start to the next run names this version.
  out.version = d.end_backup(floor);
  out.started = version;
  if (out.finished && out.refused == 0 && out.errcode == 0) {
    const int rc = d.flush_blocks(Clock::now() + within(std::chrono::seconds(60)));
    if (rc != 0) out.errcode = rc;
  }
  return out;
}

RunOutcome RoundTripDriver::backup_and_cancel(uint64_t taskid, const std::vector<std::string>& roots,
                                              uint64_t bytes_before_cancel) {
  Impl& d = *impl_;
  d.kit.clock.advance_sec(5);
  auto* ctx = new vantorel::DirProcessorRunTaskBackupMsgCtx;
  ctx->taskid = taskid;
  ctx->servertaskid = taskid;
  for (const std::string& r : roots) {
    vantorel::DirProcessorRunTaskBackupMsgCtx::Root root;
    root.path = r;
    ctx->roots.push_back(root);
  }
  const uint64_t version = d.walk_floor(ctx);
  d.send_to(0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RUN_TASK_BACKUP, static_cast<asyncpp::MsgContext*>(ctx),
            MSG_OWN_VIRTUAL);
  RunOutcome out = d.wait_run(MSG_TYPE_DP_RUN_TASK_BACKUP_RESP, bytes_before_cancel, true);
  d.end_backup(version);
  out.version = version;
  return out;
}

RunOutcome RoundTripDriver::restore(uint64_t version, const std::string& target, const std::vector<std::string>& paths,
                                    uint64_t servertaskid) {
  Impl& d = *impl_;
  d.post_restore(version, target, paths, servertaskid);
  return d.wait_run(MSG_TYPE_DP_RUN_TASK_RESTORE_RESP, 0, false);
}

RunOutcome RoundTripDriver::restore_and_cancel(uint64_t version, const std::string& target,
                                               const std::vector<std::string>& paths, uint64_t servertaskid,
                                               uint64_t bytes_before_cancel) {
  Impl& d = *impl_;
  d.post_restore(version, target, paths, servertaskid);
  return d.wait_run(MSG_TYPE_DP_RUN_TASK_RESTORE_RESP, bytes_before_cancel, true);
}

}  // namespace testsupport
