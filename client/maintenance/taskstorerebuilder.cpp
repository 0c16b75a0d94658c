#include "client/maintenance/taskstorerebuilder.h"

#include <algorithm>
#include <cstring>

#include "client/backup/chunk.h"
#include "client/backup/dirnode.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/filenode.h"
#include "client/backup/fsentry.h"
#include "client/backup/indexrequest.h"
#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskrows.h"
#include "client/core/msgtypes.h"
#include "client/catalogue/taskdbcopy.h"
#include "client/maintenance/livetaskdb.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/basethread.h"
#include "lib/common/ciphertable.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

using ull = unsigned long long;
using taskstore::BlockRecord;
using taskstore::FileRecord;
using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

constexpr const char* kTaskDbName = "TASKDB.BAK";
constexpr uint64_t kNoUpperTime = 0x7FFFFFFFFFFFFFFFull;

std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A name the catalogue may take for one directory level: what a restore
// accepts, and no backslash (a separator where the copy may be restored).
bool plain_name_ok(const std::string& name) { return name.find('\\') == std::string::npos && is_safe_entry_name(name); }

// The name of a version's top directory is the path it was backed up from:
// no NUL and no ".." component.
bool path_name_ok(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

TaskStoreRebuilder::TaskStoreRebuilder(asyncpp::BaseThread* owner, const Setup& setup)
    : owner_(owner), setup_(setup) {}

TaskStoreRebuilder::~TaskStoreRebuilder() {
  store_.close();
  for (FSEntry* e : queue_) delete e;
  for (auto& w : waiting_) delete w.second;
  for (FSEntry* e : pending_roots_) delete e;
  // Entries still lent to the transmitters are theirs to answer with; they
  // are left alone (only a stopping service gets here with any).
  std::memset(setup_.key, 0, sizeof setup_.key);
}

// ---------------------------------------------------------------- download

bool TaskStoreRebuilder::names_ok() {
  // The device id and the directory name become paths beside the live
  // catalogue: each must be one plain name, and they must differ.
  if (!other_device_id_ok(setup_.device_id, std::string()) || setup_.device_id == setup_.data_dir_name ||
      !plain_name_ok(setup_.data_dir_name) || setup_.live_dir.empty()) {
    fail(plat::err::kCrtBadArgument, "device id or catalogue directory name refused");
    return false;
  }
  const std::string parent = parent_of(without_slash(setup_.live_dir));
  const std::string base = parent == "/" ? std::string("/") : parent + "/";
  // The catalogue rebuilt is the one swapped: a live store that works on
  // another directory (another device's catalogue loaded) is not rebuilt.
  if (without_slash(setup_.live_dir) != base + setup_.data_dir_name) {
    fail(plat::err::kCrtBadArgument, "the live catalogue is not " + setup_.data_dir_name);
    LOG_ERROR("catalogue rebuild refused: the live store works in %s, not in %s", setup_.live_dir.c_str(),
              setup_.data_dir_name.c_str());
    return false;
  }
  rebuild_dir_ = other_device_dir_of(setup_.live_dir, setup_.device_id);
  live_path_ = base + setup_.data_dir_name;
  return true;
}

void TaskStoreRebuilder::request_files(const std::vector<std::string>& names) {
  if (!names_ok()) {
    finish_failed();
    return;
  }
  for (const std::string& name : names) {
    requested_files_.insert(name);
    unsent_files_.push_back(name);
  }
  state_ = State::kWaitingFiles;
  send_file_requests();
}

void TaskStoreRebuilder::send_file_requests() {
  while (!unsent_files_.empty()) {
    auto* ctx = new NetTransmitterGroupGetSmallFileMsgCtx;
    ctx->deviceid = setup_.device_id;
    ctx->filename = unsent_files_.front();
    ThreadMsg msg;
    msg.type = MSG_TYPE_NTG_GET_SMALL_FILE;
    msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
    msg.ctx_kind = MSG_OWN_VIRTUAL;
    msg.to_group = nettransmitter_group_id;
    msg.to_thread = kNoAddress;
    msg.from_group = owner_->group_id();
    msg.from_thread = owner_->index;
    // A full inbox takes it on a later step; the message frees the context.
    if (!owner_->frame()->send_thread_msg(msg, false)) return;
    ++downloads_;
    unsent_files_.erase(unsent_files_.begin());
  }
}

void TaskStoreRebuilder::get_taskdb_resp(int32_t result, const std::string& name, const uint8_t* bytes,
                                         size_t length, bool no_copy) {
  if (state_ != State::kWaitingFiles || requested_files_.count(name) == 0) return;
  if (result != 0) {
    if (downloads_ < kMaxDownloads && !no_copy) {
      // The transmitters answer at once while they have no node yet (just
      // after start): the next try waits a little.
      LOG_WARN("download of %s failed: %d, asking again", name.c_str(), result);
      unsent_files_.push_back(name);
      retry_due_us_ = now_mono_us.load(std::memory_order_relaxed) + retry_delay_us_;
      retry_delay_us_ = std::min(retry_delay_us_ * 2, kMaxDownloadRetryDelayUs);
      return;
    }
    copy_missing_ = no_copy;
    fail(result, "download of " + name + " failed");
    finish_failed();
    return;
  }
  if (name != kTaskDbName) {
    // Only the task database is ever asked for; anything else is not written.
    requested_files_.erase(name);
  } else {
    std::vector<uint8_t> plain(length + 16, 0);
    uint32_t plain_len = static_cast<uint32_t>(plain.size());
    const int rc = length == 0 || length > 0xFFFFFFF0u
                       ? plat::err::kInvalidData
                       : cipher_table.decrypt(bytes, static_cast<uint32_t>(length), plain.data(), &plain_len,
                                              setup_.key, 128);
    if (rc != 0 || plain_len > length || !has_sqlite_header(plain.data(), plain_len)) {
      // Never written: the bytes are no database under this key.
      std::fill(plain.begin(), plain.end(), 0);
      fail(plat::err::kInvalidData, "aes decryption failed");
      finish_failed();
      return;
    }
    // A directory left by an earlier rebuild holds rows of another walk.
    if (plat::path_lookup(without_slash(rebuild_dir_).c_str()) == 0) {
      const int rrc = plat::remove_tree(without_slash(rebuild_dir_).c_str());
      if (rrc != 0) {
        set_system_error(rrc);
        LOG_ERROR("remove %s error=%d", rebuild_dir_.c_str(), rrc);
        finish_failed();
        return;
      }
    }
    const int prc = place_taskdb_copy(rebuild_dir_, plain.data(), plain_len, false);
    std::fill(plain.begin(), plain.end(), 0);
    if (prc != 0) {
      if (prc == kTaskDbCopyUnfit) fail(prc, "task database copy fails its checks");
      else set_system_error(prc);
      LOG_ERROR("create file: %st, error=%d", rebuild_dir_.c_str(), prc);
      finish_failed();
      return;
    }
    requested_files_.erase(name);
  }
  if (!requested_files_.empty()) return;
  store_.set_dir(rebuild_dir_);
  const int orc = store_.open();
  if (orc != 0) {
    fail(orc, taskstore::last_db_error.text);
    LOG_ERROR("[%d] %s", last_error_, last_error_text_.c_str());
    finish_failed();
    return;
  }
  state_ = State::kTaskDbReady;
}

// ---------------------------------------------------------------- versions

void TaskStoreRebuilder::rebuild_index(const std::vector<std::pair<uint64_t, uint64_t>>& versions) {
  if (state_ != State::kTaskDbReady) return;
  if (!keep_live_versions()) return;
  // A read that fails is no empty copy: the rebuild ends, nothing is swapped.
  std::vector<TaskLegacyRecord> recs;
  if (!versions.empty()) {
    for (const auto& v : versions) {
      TaskRecord task;
      task.taskid = v.first;
      TaskLegacyRecord rec;
      rec.taskid = v.first;
      rec.scheduletime = v.second;
      if (store_.get_task(task) != 0 || store_.get_tasklegacy(rec, taskstore::TLC_ALL) != 0) {
        LOG_ERROR("version %llu of task %llu not found", static_cast<ull>(v.second), static_cast<ull>(v.first));
        continue;
      }
      if (int rc = ended_runs(v.first, &recs); rc != 0) return read_failed(rc, "version list of the copy");
      uint64_t floor = 0;
      for (const TaskLegacyRecord& r : recs) {
        if (r.scheduletime < v.second) floor = std::max({floor, r.starttime + 1, r.finishtime + 1});
      }
      queue_root(task, rec, floor);
    }
    state_ = State::kRebuilding;
    return;
  }
  uint32_t ntasks = 0;
  int rc = store_.get_tasknum(&ntasks);
  std::vector<TaskRecord> tasks(ntasks);
  int count = static_cast<int>(ntasks);
  if (rc == 0 && ntasks != 0) rc = store_.get_tasks(tasks.data(), &count);
  if (rc != 0) return read_failed(rc, "task list of the copy");
  tasks.resize(static_cast<size_t>(std::max(count, 0)));
  for (const TaskRecord& task : tasks) {
    if (rc = ended_runs(task.taskid, &recs); rc != 0) return read_failed(rc, "version list of the copy");
    // Oldest first: a directory that did not change in a version has no
    // index object of that version, and takes over its older row. A walk
    // began after the start and finish of every earlier backup, failed
    // ones included, so no root of another run is taken for a version's.
    uint64_t floor = 0;
    for (size_t k = recs.size(); k-- > 0;) {
      if (recs[k].errcode == 0) queue_root(task, recs[k], floor);
      floor = std::max({floor, recs[k].starttime + 1, recs[k].finishtime + 1});
    }
  }
  state_ = State::kRebuilding;
}

int TaskStoreRebuilder::ended_runs(uint64_t taskid, std::vector<TaskLegacyRecord>* recs) {
  uint32_t nv = 0;
  int rc = store_.get_tasklegacy_num(taskid, taskstore::TLC_BACKUP_ENDED, &nv);
  recs->assign(nv, TaskLegacyRecord());
  int n = static_cast<int>(nv);
  if (rc == 0 && nv != 0) {
    rc = store_.get_tasklegacies(taskid, recs->data(), &n, 0, kNoUpperTime, taskstore::TLC_BACKUP_ENDED);
  }
  recs->resize(rc == 0 ? static_cast<size_t>(std::max(n, 0)) : 0);
  return rc;
}

void TaskStoreRebuilder::queue_root(const TaskRecord& task, const TaskLegacyRecord& v, uint64_t floor) {
  LOG_INFO("taskid=%llu, finishtime=%llutaskname=%s", static_cast<ull>(task.taskid), static_cast<ull>(v.finishtime),
           task.taskname.c_str());
  auto* root = new DirNode(std::string(), std::to_string(task.taskid));
  root->filehash = task.taskid;
  root->taskid = task.taskid;
  root->servertaskid = task.servertaskid;
  root->tasktype = task.ttype != 0 ? 1 : 0;
  // The root index carries the time its walk began, somewhere before the
  // version's finish: it is looked for from the finish downwards, never
  // at or below the end of an earlier run and not far below the start.
  root->backuptime = v.finishtime;
  uint64_t low = v.starttime > kRootProbeSlackSec ? v.starttime - kRootProbeSlackSec : 0;
  if (v.starttime == 0 || v.starttime > v.finishtime) {
    low = v.finishtime > kRootProbeSlackSec ? v.finishtime - kRootProbeSlackSec : 0;
  }
  low = std::max(low, floor);
  roots_[root].low = std::min(low, v.finishtime);
  roots_[root].scheduletime = v.scheduletime;
  pending_roots_.push_back(root);
}

// ---------------------------------------------------------------- live runs

bool TaskStoreRebuilder::keep_live_versions() {
  std::vector<LiveTaskRuns> live;
  int rc = 0;
  std::string why;
  const LiveTaskDbState got = read_live_taskdb(live_path_, rebuild_dir_ + "live/", &live, &rc, &why);
  if (got == LiveTaskDbState::kMissing) return true;
  if (got == LiveTaskDbState::kDamaged) {
    // Its rows cannot be trusted: the copy is all the history there is.
    LOG_WARN("live task database %s/t is damaged (%d, %s): the versions of the nodes' copy are rebuilt as it lists "
             "them",
             live_path_.c_str(), rc, why.c_str());
    return true;
  }
  if (got == LiveTaskDbState::kUnreadable) {
    // Its versions cannot be compared now; the next attempt reads it again.
    LOG_ERROR("live task database %s/t not read (%s): %d", live_path_.c_str(), why.c_str(), rc);
    read_failed(rc, "live task database");
    return false;
  }
  std::vector<VersionKey> lost;
  for (const LiveTaskRuns& task : live) {
    rc = merge_live_runs(task, &lost);
    if (rc != 0) {
      read_failed(rc, "live runs into the rebuilt catalogue");
      return false;
    }
  }
  // Each was named above; the catalogue moved aside at the swap still holds
  // them. Holding the swap back for them would keep the service without a
  // catalogue for good: no run could bring the nodes' copy up to date.
  left_out_.insert(left_out_.end(), lost.begin(), lost.end());
  return true;
}

int TaskStoreRebuilder::merge_live_runs(const LiveTaskRuns& live, std::vector<VersionKey>* lost) {
  TaskRecord task;
  task.taskid = live.task.taskid;
  // Ids are the copy's too only while they name the same task.
  const bool same_task = store_.get_task(task) == 0 && task.servertaskid == live.task.servertaskid &&
                         task.ttype == live.task.ttype;
  for (const TaskLegacyRecord& run : live.ended) {
    const VersionKey key(run.taskid, run.scheduletime);
    if (!same_task) {
      if (run.errcode != 0) continue;
      LOG_ERROR("version %llu of task %llu is listed by the live task database, but its task is not in the nodes' "
                "copy",
                static_cast<ull>(run.scheduletime), static_cast<ull>(run.taskid));
      lost->push_back(key);
      continue;
    }
    if (run.errcode == 0) held_.insert(key);
    TaskLegacyRecord copy;
    copy.taskid = run.taskid;
    copy.scheduletime = run.scheduletime;
    const int rc = store_.get_tasklegacy(copy, taskstore::TLC_ALL);
    if (rc != 0 && rc != plat::err::kFileNotFound) return rc;
    // The copy's own ended row stands unless it says a version failed that
    // the live one says succeeded (it was taken before the run ended).
    const bool copy_ended = rc == 0 && copy.tstate == taskstore::TLS_BACKUP_ENDED;
    if (copy_ended && (copy.errcode == 0 || run.errcode != 0)) continue;
    if (run.errcode == 0) {
      LOG_INFO("version %llu of task %llu is listed by the live task database, not by the nodes' copy: kept",
               static_cast<ull>(run.scheduletime), static_cast<ull>(run.taskid));
    }
    if (int arc = store_.add_tasklegacy(run.taskid, &run, 1); arc != 0) return arc;
  }
  return 0;
}

uint64_t TaskStoreRebuilder::idle_us(uint64_t step_us) const {
  if (state_ != State::kWaitingFiles) return step_us;
  if (unsent_files_.empty()) return asyncpp::kNoDeadline;
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  // Past its time the retry waits for room in the transmitters' inbox.
  return retry_due_us_ > now ? retry_due_us_ - now : step_us;
}

// ---------------------------------------------------------------- walk

TaskStoreRebuilder::Step TaskStoreRebuilder::run() {
  Step step;
  if (state_ == State::kWaitingFiles && !unsent_files_.empty() &&
      now_mono_us.load(std::memory_order_relaxed) >= retry_due_us_) {
    const size_t before = unsent_files_.size();
    send_file_requests();
    step.worked = unsent_files_.size() != before;
  }
  if (state_ == State::kRebuilding) step.worked = walk_step();
  step.state = static_cast<int32_t>(state_);
  step.last_error = last_error_;
  return step;
}

bool TaskStoreRebuilder::walk_step() {
  bool worked = false;
  if (errors_ != 0) drop_work();
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    queue_.push_back(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    worked = true;
  }
  while (!queue_.empty() && in_flight_.size() < kMaxInFlight) {
    FSEntry* e = queue_.front();
    const auto key = std::make_pair(e->filehash, e->backuptime);
    const bool seen = roots_.count(e) == 0 && (done_.count(key) != 0 || already_rebuilt(e));
    if (seen && e->type == FSEntry::kDir && walk_dirs_.count(key) != 0) {
      // Within one version each directory is listed once, under its one
      // parent: a directory met twice comes from a text that goes round.
      // (Two versions whose runs fell in the same second share versions.)
      queue_.pop_front();
      count_error(e, plat::err::kInvalidData, "directory listed twice");
      return true;
    }
    if (seen) {
      LOG_DEBUG("skip fse(%llu, %llu)", static_cast<ull>(e->filehash), static_cast<ull>(e->backuptime));
      queue_.pop_front();
      forget(e);
      worked = true;
      continue;
    }
    if (!request_index(e)) break;  // the group's inbox is full: the next step tries again
    done_.insert(key);
    if (e->type == FSEntry::kDir) walk_dirs_.insert(key);
    in_flight_.insert(e);
    queue_.pop_front();
    worked = true;
  }
  if (!queue_.empty() || !in_flight_.empty() || !waiting_.empty()) return worked;
  if (errors_ == 0 && !pending_roots_.empty()) {
    walk_dirs_.clear();
    queue_.push_back(pending_roots_.front());
    pending_roots_.pop_front();
    return true;
  }
  finish();
  return true;
}

bool TaskStoreRebuilder::already_rebuilt(FSEntry* e) {
  FileRecord row;
  int one = 1;
  const uint64_t at = e->backuptime == 0 ? taskstore::kLatestBackupTime : e->backuptime;
  return store_.get_file(e->filehash, &row, &one, at) == 0 && one == 1 && row.backuptime == e->backuptime;
}

bool TaskStoreRebuilder::request_index(FSEntry* e) {
  ThreadMsg msg;
  msg.type = e->type == FSEntry::kDir ? MSG_TYPE_NTG_GET_DIR_INDEX : MSG_TYPE_NTG_GET_FILE_INDEX;
  msg.ctx = static_cast<asyncpp::MsgContext*>(new_index_request(*e, e));
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.to_group = nettransmitter_group_id;
  msg.to_thread = kNoAddress;
  msg.from_group = owner_->group_id();
  msg.from_thread = owner_->index;
  return owner_->frame()->send_thread_msg(msg, false);
}

void TaskStoreRebuilder::forget(FSEntry* e) {
  attempts_.erase(e);
  roots_.erase(e);
  top_dirs_.erase(e);
  delete e;
}

void TaskStoreRebuilder::entry_failed(FSEntry* e, int32_t code, const char* what) {
  in_flight_.erase(e);
  if (code == plat::err::kFileNotFound && roots_.count(e) != 0) {
    if (probe_lower(e)) return;
    // No root index at any time the version's run can have given it: the
    // version was deleted on the nodes (a copy older than the last deletion
    // round lists it). It is left out, not the whole rebuild.
    skip_version(e);
    return;
  }
  if (code == plat::err::kFileNotFound && roots_.count(e) == 0 && e->type == FSEntry::kDir && carry_forward(e)) return;
  const int tried = ++attempts_[e];
  if (tried < kMaxAttempts && errors_ == 0) {
    LOG_WARN("%s of (%llu, %llu): %d, trying again", what, static_cast<ull>(e->filehash),
             static_cast<ull>(e->backuptime), code);
    done_.erase(std::make_pair(e->filehash, e->backuptime));
    const uint64_t delay = kIndexRetryDelayUs << (tried - 1);
    waiting_.emplace(now_mono_us.load(std::memory_order_relaxed) + delay, e);
    return;
  }
  count_error(e, code, what);
}

void TaskStoreRebuilder::count_error(FSEntry* e, int32_t code, const char* what) {
  LOG_ERROR("%s of (%llu, %llu) error: %d", what, static_cast<ull>(e->filehash), static_cast<ull>(e->backuptime), code);
  ++errors_;
  if (last_error_ == 0) fail(code, std::string(what) + " failed");
  forget(e);
  drop_work();
}

void TaskStoreRebuilder::skip_version(FSEntry* e) {
  const uint64_t sched = roots_[e].scheduletime;
  if (held_.count(VersionKey(e->taskid, sched)) != 0) {
    // The catalogue in place lists it: it is not dropped without a trace,
    // and never served from another run's rows.
    LOG_ERROR("version %llu of task %llu is listed by the live task database, but its root index is not on the "
              "data nodes",
              static_cast<ull>(sched), static_cast<ull>(e->taskid));
    left_out_.emplace_back(e->taskid, sched);
  } else {
    LOG_WARN("version %llu of task %llu skipped: its root index is not on the data nodes (deleted by a version "
             "deletion round)",
             static_cast<ull>(sched), static_cast<ull>(e->taskid));
  }
  // The rebuilt catalogue lists no version it cannot restore.
  if (sched != 0 && store_.del_tasklegacy(e->taskid, sched) != 0) {
    LOG_ERROR("version %llu of task %llu not taken off the rebuilt catalogue", static_cast<ull>(sched),
              static_cast<ull>(e->taskid));
    ++errors_;
    if (last_error_ == 0) fail(taskstore::last_db_error.code, "rebuilt catalogue not written");
  }
  ++skipped_;
  forget(e);
}

void TaskStoreRebuilder::read_failed(int rc, const char* what) {
  LOG_ERROR("%s not read: %d", what, rc);
  fail(rc, std::string(what) + " not read");
  ++errors_;
  state_ = State::kRebuilding;
}

bool TaskStoreRebuilder::carry_forward(FSEntry* e) {
  // A run stores the index object of a directory only when the directory
  // changed; an unchanged one gets a row of the run's version and keeps the
  // children of its older version, which an earlier version has rebuilt.
  // That older row is its own task's: another task over the same directory
  // keys it alike, under its own name (a selected path is named in full).
  const taskstore::ScopedTaskRows own(&store_, e->taskid);
  if (own.rc() != 0) return false;
  FileRecord row;
  int one = 1;
  if (e->backuptime == 0 || store_.get_file(e->filehash, &row, &one, e->backuptime - 1) != 0 || one != 1 ||
      row.filetype != 1) {
    return false;
  }
  row.backuptime = e->backuptime;
  one = 1;
  if (store_.add_file(&row, &one) != 0) return false;
  ++rows_;
  LOG_DEBUG("dir(%llu, %llu) unchanged since %llu", static_cast<ull>(e->filehash), static_cast<ull>(e->backuptime),
            static_cast<ull>(row.backuptime));
  forget(e);
  return true;
}

bool TaskStoreRebuilder::probe_lower(FSEntry* e) {
  RootProbe& probe = roots_[e];
  done_.erase(std::make_pair(e->filehash, e->backuptime));
  if (e->backuptime <= probe.low || e->backuptime == 0) return false;
  --e->backuptime;
  queue_.push_front(e);
  return true;
}

void TaskStoreRebuilder::drop_work() {
  // With an error the rebuilt catalogue is never used: nothing more is asked.
  for (FSEntry* e : queue_) forget(e);
  queue_.clear();
  for (auto& w : waiting_) forget(w.second);
  waiting_.clear();
  for (FSEntry* e : pending_roots_) forget(e);
  pending_roots_.clear();
}

bool TaskStoreRebuilder::entry_name_ok(const FSEntry* e) const {
  if (roots_.count(const_cast<FSEntry*>(e)) != 0) return true;
  if (top_dirs_.count(const_cast<FSEntry*>(e)) != 0) return path_name_ok(e->name);
  return plain_name_ok(e->name);
}

int32_t TaskStoreRebuilder::check_parsed(FSEntry* e, uint64_t asked_version) {
  if (e->backuptime != asked_version) {
    LOG_ERROR("index of %llu names version %llu, %llu asked", static_cast<ull>(e->filehash),
              static_cast<ull>(e->backuptime), static_cast<ull>(asked_version));
    e->backuptime = asked_version;
    return plat::err::kInvalidData;
  }
  if (!entry_name_ok(e)) {
    LOG_ERROR("index of %llu carries a refused name", static_cast<ull>(e->filehash));
    return plat::err::kInvalidData;
  }
  return 0;
}

int TaskStoreRebuilder::write_entry_row(FSEntry* e, int32_t filetype) {
  FileRecord rec;
  rec.filehash = e->filehash;
  rec.namehash = hash64(e->name.data(), e->name.size());
  rec.name = e->name;
  rec.backuptime = e->backuptime;
  rec.filesize = e->get_size();
  rec.ctime = e->ctime;
  rec.atime = e->atime;
  rec.mtime = e->mtime;
  rec.fmod = e->mode;
  rec.filetype = filetype;
  int one = 1;
  const int rc = store_.add_file(&rec, &one);
  if (rc != 0) {
    LOG_ERROR("add_file(%llu):%s error= %d", static_cast<ull>(e->filehash), e->name.c_str(), rc);
  } else {
    ++rows_;
  }
  return rc;
}

void TaskStoreRebuilder::get_dirindex_resp(FSEntry* e, int32_t code, const char* text, size_t length) {
  // Only entries this rebuild lent out are touched; anything else is stale.
  if (in_flight_.count(e) == 0 || e->type != FSEntry::kDir) return;
  if (code != 0 || text == nullptr) {
    entry_failed(e, code != 0 ? code : plat::err::kInvalidData, "get dir index");
    return;
  }
  auto* dir = static_cast<DirNode*>(e);
  const uint64_t asked = e->backuptime;
  // The writer leaves the text empty when it could not read the directory:
  // only a text with its header describes a directory.
  int rc = length >= 4 && std::memcmp(text, "ZRV ", 4) == 0 ? dir->parse_from_string(std::string(text, length))
                                                              : plat::err::kInvalidData;
  if (rc == 0) rc = check_parsed(e, asked);
  // Every child is a version of its own at or before the directory's.
  for (const auto& kv : dir->children) {
    if (rc != 0) break;
    if (kv.second->backuptime == 0 || kv.second->backuptime > asked) rc = plat::err::kInvalidData;
  }
  if (rc == 0) rc = write_entry_row(e, 1);
  if (rc != 0) {
    dir->clear_children();
    entry_failed(e, rc, "dir index");
    return;
  }
  const bool is_root = roots_.count(e) != 0;
  std::vector<uint64_t> hashes;
  hashes.reserve(dir->children.size());
  for (const auto& kv : dir->children) {
    FSEntry* child = kv.second;
    child->servertaskid = e->servertaskid;
    child->tasktype = e->tasktype;
    child->taskid = e->taskid;
    hashes.push_back(child->filehash);
    if (is_root) top_dirs_.insert(child);
    queue_.push_back(child);
    LOG_DEBUG("pushed %llu into process queue", static_cast<ull>(child->filehash));
  }
  int n = static_cast<int>(hashes.size());
  // An object that lists nothing is an empty directory of its version.
  const int wrc = n != 0 ? store_.add_dirfile(e->filehash, e->backuptime, hashes.data(), &n)
                         : store_.add_empty_dirlist(e->filehash, e->backuptime);
  in_flight_.erase(e);
  dir->detach_children();
  // A list the rebuilt catalogue lacks would restore the directory short.
  if (wrc != 0) return count_error(e, wrc, "dir list");
  forget(e);
}

void TaskStoreRebuilder::get_fileindex_resp(FSEntry* e, int32_t code, const char* text, size_t length) {
  if (in_flight_.count(e) == 0 || e->type != FSEntry::kFile) return;
  if (code != 0 || text == nullptr) {
    entry_failed(e, code != 0 ? code : plat::err::kInvalidData, "get file index");
    return;
  }
  auto* file = static_cast<FileNode*>(e);
  file->release_chunks();
  const uint64_t asked = e->backuptime;
  int rc = file->parse_from_string(std::string(text, length));
  if (rc == 0) rc = check_parsed(e, asked);
  // Block rows and the block list first, the file row last: a row in the
  // store means the whole file is there.
  const size_t n = file->chunks.size();
  std::vector<BlockRecord> add;
  std::vector<uint8_t> ids(n * taskstore::kBlockHashLen);
  for (size_t i = 0; rc == 0 && i < n; ++i) {
    const Chunk& c = *file->chunks[i];
    std::memcpy(ids.data() + i * taskstore::kBlockHashLen, c.id, taskstore::kBlockHashLen);
    BlockRecord row;
    std::memcpy(row.blockhash, c.id, taskstore::kBlockHashLen);
    if (store_.get_block(row) == 0) continue;  // kept by another file already
    row.blocksize = static_cast<int32_t>(c.data_len);
    row.originbsize = static_cast<int32_t>(c.origin_size);
    row.flag = static_cast<int32_t>(c.flags);
    row.storageid = static_cast<int64_t>(c.storage_id);
    row.storageoffset = static_cast<int64_t>(c.storage_offset);
    row.r5blocks = c.r5blocks;
    add.push_back(row);
  }
  if (rc == 0 && !add.empty()) {
    int count = static_cast<int>(add.size());
    rc = store_.add_block(add.data(), &count);
  }
  if (rc == 0 && n != 0) {
    int count = static_cast<int>(n);
    rc = store_.add_fileindex(e->filehash, ids.data(), &count, e->backuptime, 0);
    if (rc == 0 && count != static_cast<int>(n)) rc = taskstore::kNoStatement;
    if (rc != 0) LOG_ERROR("add_fileindex(%llu):%s error= %d", static_cast<ull>(e->filehash), e->name.c_str(), rc);
  }
  if (rc == 0) rc = write_entry_row(e, 0);
  file->release_chunks();
  if (rc != 0) {
    entry_failed(e, rc, "file index");
    return;
  }
  in_flight_.erase(e);
  forget(e);
}

// ---------------------------------------------------------------- finish

void TaskStoreRebuilder::fail(int32_t code, const std::string& text) {
  last_error_ = code;
  last_error_text_ = text;
}

void TaskStoreRebuilder::set_system_error(int32_t code) {
  last_error_ = code;
  last_error_text_ = format_system_error(code);
}

void TaskStoreRebuilder::finish_failed() {
  store_.close();
  if (!rebuild_dir_.empty() && plat::path_lookup(without_slash(rebuild_dir_).c_str()) == 0) {
    plat::remove_tree(without_slash(rebuild_dir_).c_str());
  }
  const bool quiet = copy_missing_ && setup_.live != nullptr && setup_.live->is_open();
  // The live catalogue was left as it was: a store the error hook marked
  // failed (or one left closed) is opened on it again rather than leaving
  // the service without a catalogue. A damaged file reports itself again.
  if (setup_.live != nullptr && !setup_.live->is_open() && setup_.reopen) {
    const std::string live_dir = !live_path_.empty() ? live_path_ + "/" : setup_.live->dir();
    if (!live_dir.empty()) {
      LOG_WARN("catalogue rebuild failed: the live catalogue %s is opened again", live_dir.c_str());
      if (setup_.archive != nullptr) {
        taskstore::unlink_archive_taskstore(*setup_.archive);
        setup_.archive->close();
      }
      setup_.live->close();
      reopen_live(live_dir);
    }
  }
  // The nodes hold no copy: there is nothing a later start could rebuild
  // from, so the catalogue in place is the device's own from now on.
  if (copy_missing_ && !live_path_.empty()) taskstore::clear_rebuild_mark(live_path_);
  if (quiet) {
    // A catalogue that is there and sound, and no copy on the nodes: a new
    // device, nothing to rebuild.
    LOG_INFO("no task database copy of device %s on the data nodes, nothing to rebuild", setup_.device_id.c_str());
  } else {
    LOG_ERROR("catalogue rebuild of device %s failed: %d %s; the live catalogue stays as it is",
              setup_.device_id.c_str(), last_error_, last_error_text_.c_str());
  }
  state_ = State::kFinished;
}

void TaskStoreRebuilder::finish() {
  if (errors_ != 0) {
    finish_failed();
    return;
  }
  // The rebuilt files and their directory are on the disk before any swap.
  int rc = store_.sync_files();
  store_.close();
  if (rc == 0) rc = plat::dir_sync(without_slash(rebuild_dir_).c_str());
  if (rc != 0) {
    set_system_error(rc);
    finish_failed();
    return;
  }
  LOG_INFO("catalogue rebuilt in %s: %llu rows", rebuild_dir_.c_str(), static_cast<ull>(rows_));
  rc = swap_in();
  if (rc != 0) {
    finish_failed();
    return;
  }
  if (!left_out_.empty()) {
    const VersionKey& first = left_out_.front();
    LOG_ERROR("catalogue rebuilt without %zu version(s) the live task database listed (the first: version %llu of "
              "task %llu): the catalogue moved aside still holds them",
              left_out_.size(), static_cast<ull>(first.second), static_cast<ull>(first.first));
  }
  // Swapped in (and, should the next open fail, reported by the store): no
  // start needs to ask again.
  taskstore::clear_rebuild_mark(live_path_);
  state_ = State::kFinished;
}

// The name the live directory is kept aside under: named after the second,
// with a count added where a rebuild of the same second already took it.
std::string TaskStoreRebuilder::aside_dir() const {
  const std::string base = live_path_ + "_obsolete_" + std::to_string(plat::wall_time_sec());
  std::string name = base;
  for (int n = 2; n <= 100 && plat::path_lookup(name.c_str()) == 0; ++n) name = base + "_" + std::to_string(n);
  return name;
}

int TaskStoreRebuilder::swap_in() {
  taskstore::TaskStore* live = setup_.live;
  live_was_usable_ = live != nullptr && live->is_open();
  if (setup_.archive != nullptr) {
    taskstore::unlink_archive_taskstore(*setup_.archive);
    setup_.archive->close();
  }
  if (live != nullptr) live->close();
  const std::string obsolete = aside_dir();
  const std::string rebuilt = without_slash(rebuild_dir_);
  std::string open_file;
  if (taskstore::open_files_below(live_path_, &open_file) != 0) {
    // Linux moves a directory with open files without a word.
    LOG_ERROR("rename %s -> %s error %d: %s is open", live_path_.c_str(), obsolete.c_str(),
              plat::err::kSharingViolation, open_file.c_str());
    set_system_error(plat::err::kSharingViolation);
    if (live_was_usable_) reopen_live(live_path_ + "/");
    return plat::err::kSharingViolation;
  }
  // The version-deletion round's protocol: a record of the swap first, so a
  // kill in between leaves the next start on the rebuilt catalogue, never on
  // a guess.
  const int rc = taskstore::swap_in_catalogue(live_path_, rebuilt, obsolete, true);
  if (rc != 0) {
    set_system_error(rc);
    LOG_ERROR("swap of %s into %s error %d: %s", rebuilt.c_str(), live_path_.c_str(), rc, last_error_text_.c_str());
    if (live_was_usable_) reopen_live(live_path_ + "/");
    return rc;
  }
  if (setup_.reopen) {
    reopen_live(live_path_ + "/");
    LOG_INFO("taskdb rebuilt!!!");
  }
  return 0;
}

void TaskStoreRebuilder::reopen_live(const std::string& dir) {
  taskstore::TaskStore* live = setup_.live;
  if (live == nullptr) return;
  live->set_dir(dir);
  const int rc = live->open();
  if (rc != 0) {
    LOG_ERROR("catalogue %s not opened: %d", dir.c_str(), rc);
    return;
  }
  if (setup_.archive != nullptr && taskstore::attach_archive_taskstore(*setup_.archive, *live) != 0) {
    LOG_ERROR("archive catalogue not reopened");
  }
}

}  // namespace vantorel
