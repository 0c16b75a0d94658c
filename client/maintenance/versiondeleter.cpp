#include "client/catalogue/taskrows.h"
#include "client/maintenance/versiondeleter.h"

#include <cinttypes>
#include <cstring>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/dberror.h"
#include "client/maintenance/roundtext.h"
#include "client/maintenance/taskstorespliter.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/deletionguard.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "client/transfer/stripeplacement.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

using taskstore::BlockRecord;
using taskstore::FileRecord;
using taskstore::kBlockHashLen;
using taskstore::kLatestBackupTime;
using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

namespace {

constexpr size_t kBatch = 100;
constexpr int kPage = 100;
constexpr int kBlockPage = 10;
constexpr uint32_t kRetryMs = 10;
constexpr uint32_t kRetryMaxMs = 200;

uint64_t at_or_before(uint64_t t) { return t == 0 ? kLatestBackupTime : t; }
uint64_t now_unix() { return static_cast<uint64_t>(plat::wall_time_sec()); }
bool successful(const TaskLegacyRecord& v) { return v.tstate == taskstore::TLS_BACKUP_ENDED && v.errcode == 0; }

}  // namespace

VersionDeleter::VersionDeleter(asyncpp::BaseThread* owner, taskstore::TaskStore* live)
    : owner_(owner),
      live_(live != nullptr ? live : &taskstore::task_store),
      own_dir_(live != nullptr ? live->dir() : system_info.data_dir) {
  setup_rc_ = prepare_reserved();
}

VersionDeleter::~VersionDeleter() {
  LOG_INFO("deleted legacy num: %d, deleted block num: %d, deleted dir num: %d, deleted file num: %d, "
           "deleted size(origin): %" PRIu64 ", (real): %" PRIu64,
           legacy_num_, block_num_, dir_num_, file_num_, size_origin_, size_real_);
  LOG_INFO("begin time %" PRIu64 ", split time %" PRIu64 "--costs: %" PRIu64 ", delete time: %" PRIu64
           "--costs %" PRIu64,
           begin_time_, split_time_, split_time_ - begin_time_, finish_time_, finish_time_ - split_time_);
  reserved_.close();
  end_round();
}

void VersionDeleter::end_round() {
  if (!round_flagged_) return;
  live_->set_round_running(false);
  round_flagged_ = false;
}

int VersionDeleter::abandon(const char* why, int rc) {
  // A catalogue call leaves its own text on this thread (a full disk says
  // so); any other code is the system's.
  const taskstore::DbError& db = taskstore::last_db_error;
  const std::string cause = db.code == rc && db.text[0] != '\0' ? std::string(db.text) : plat::error_text(rc);
  LOG_ERROR("version deletion abandoned, the catalogue stays as it was: %s (%d%s%s)", why, rc,
            cause.empty() ? "" : ": ", cause.c_str());
  reserved_.close();
  end_round();
  // Only a directory this round made or filled goes; D is never touched here.
  if (!reserved_dir_.empty() && plat::path_lookup(reserved_dir_.c_str()) == 0) {
    plat::FileStat st;
    if (plat::file_stat(reserved_dir_.c_str(), &st) == 0 && st.is_dir) plat::remove_tree(reserved_dir_.c_str());
  }
  return rc;
}

int VersionDeleter::prepare_reserved() {
  // The round's own swap needs the archive store detached (the scheduler
  // asked the whole gate before it did so); the rest of the gate holds.
  const char* why = "";
  if (int rc = catalogue_gate(*live_, nullptr, own_dir_, &why); rc != 0) {
    LOG_ERROR("version deletion refused: %s", why);
    return rc;
  }
  live_dir_ = live_->dir();
  // From here on task edits answer busy: the copy taken next is what stays.
  live_->set_round_running(true);
  round_flagged_ = true;
  reserved_dir_ = taskstore::reserved_dir_of(live_dir_);
  const std::string base = taskstore::catalogue_base(reserved_dir_);
  plat::FileStat st;
  if (plat::file_stat(base.c_str(), &st) == 0 && st.is_dir) {
    LOG_WARN("remove stale %s", base.c_str());
    if (int rc = plat::remove_tree(base.c_str()); rc != 0) return abandon("stale reserved directory", rc);
  }
  if (mkdir_recursive(reserved_dir_, 0700) != 0 ||
      plat::file_stat(base.c_str(), &st) != 0 || !st.is_dir) {
    // Something that is not ours holds the name: leave it alone.
    reserved_dir_.clear();
    return abandon("reserved directory cannot be made", plat::err::kDirectory);
  }
  if (int rc = live_->export_taskdb(reserved_dir_ + "t"); rc != 0) return abandon("task database export", rc);
  if (int rc = live_->export_queuedb(reserved_dir_ + "m"); rc != 0) return abandon("queue database export", rc);
  reserved_.set_dir(reserved_dir_);
  if (int rc = reserved_.open(); rc != 0) return abandon("reserved catalogue open", rc);
  uint32_t live_tasks = 0;
  uint32_t reserved_tasks = 0;
  if (int rc = live_->get_tasknum(&live_tasks); rc != 0) return abandon("live task count", rc);
  if (int rc = reserved_.get_tasknum(&reserved_tasks); rc != 0) return abandon("reserved task count", rc);
  if (live_tasks != reserved_tasks) {
    LOG_ERROR("reserved catalogue has %u tasks, the live one %u", reserved_tasks, live_tasks);
    return abandon("reserved catalogue incomplete", plat::err::kInvalidData);
  }
  return 0;
}

int VersionDeleter::delete_versions(const std::vector<VersionDeleteRange>& ranges) {
  for (const VersionDeleteRange& r : ranges) {
    LOG_INFO("taskid: %" PRIu64 " [%" PRIu64 ", %" PRIu64 "]", r.taskid, r.begin, r.end);
  }
  if (setup_rc_ != 0) return setup_rc_;
  begin_time_ = now_unix();
  TaskStoreSpliter spliter(live_, &reserved_, ranges);
  if (int rc = spliter.process(); rc != 0) return abandon("split", rc);
  LOG_INFO("split copied %" PRIu64 " file rows and %" PRIu64 " block rows", spliter.files_copied(),
           spliter.blocks_copied());
  split_time_ = now_unix();
  // What goes is decided on reads of both stores: a read that fails decides
  // nothing, the round ends with the live catalogue as it was.
  if (int rc = del_leftovers(); rc != 0) {
    pending_.clear();
    return abandon("finding what the deleted versions leave", rc);
  }
  finish_time_ = now_unix();
  if (int rc = write_round_record(); rc != 0) {
    pending_.clear();
    return abandon("round record", rc);
  }
  if (int rc = close_reserved(); rc != 0) return abandon("reserved catalogue not durable", rc);
  if (int rc = swap_stores(); rc != 0) return rc;
  end_round();
  send_pending();
  return 0;
}

// ---------------------------------------------------------------- leftovers

bool VersionDeleter::failed(int rc) {
  if (rc == 0) return false;
  if (error_ == 0) error_ = rc;
  return true;
}

int VersionDeleter::del_leftovers() {
  uint32_t n = 0;
  if (failed(live_->get_tasknum(&n))) return error_;
  std::vector<TaskRecord> tasks(n);
  int count = static_cast<int>(n);
  if (n != 0 && failed(live_->get_tasks(tasks.data(), &count))) return error_;
  for (int i = 0; n != 0 && i < count && error_ == 0; ++i) del_task_leftovers(tasks[static_cast<size_t>(i)]);
  std::vector<BlockRecord> page(kBlockPage);
  for (unsigned file = 0; file < 2 && error_ == 0; ++file) {
    for (unsigned table = 0; table < taskstore::kBlockTables && error_ == 0; ++table) {
      int64_t after = 0;
      while (error_ == 0) {
        int got = kBlockPage;
        const int64_t last = live_->scan_blocks(file, table, page.data(), &got, static_cast<uint32_t>(after));
        if (last < 0) {
          failed(taskstore::last_db_error.code != 0 ? taskstore::last_db_error.code : taskstore::kNoStatement);
          break;
        }
        for (int i = 0; i < got && error_ == 0; ++i) del_block(page[static_cast<size_t>(i)]);
        if (got < kBlockPage || last < 1) break;
        after = last;
      }
    }
  }
  send_deleting_block();
  return error_;
}

void VersionDeleter::del_task_leftovers(const TaskRecord& task) {
  servertaskid_ = task.servertaskid;
  tasktype_ = task.ttype != 0 ? 1 : 0;
  const taskstore::ScopedTaskRows own(live_, task.taskid);
  if (failed(own.rc())) return;
  uint32_t n = 0;
  if (failed(live_->get_tasklegacy_num(task.taskid, taskstore::TLC_ALL, &n)) || n == 0) return;
  std::vector<TaskLegacyRecord> versions(n);
  int count = static_cast<int>(n);
  if (failed(live_->get_tasklegacies(task.taskid, versions.data(), &count, 0, INT64_MAX, taskstore::TLC_ALL))) return;
  versions.resize(static_cast<size_t>(count));
  for (size_t j = 0; j < versions.size() && error_ == 0;) {
    const TaskLegacyRecord& v = versions[j];
    if (!successful(v)) {
      ++j;
      continue;
    }
    TaskLegacyRecord kept;
    kept.taskid = v.taskid;
    kept.scheduletime = v.scheduletime;
    // Anything but a clear "not there" counts as kept.
    const int krc = reserved_.get_tasklegacy(kept, taskstore::TLC_ALL);
    if (krc != plat::err::kFileNotFound) {
      if (krc != 0) failed(krc);
      ++j;
      continue;
    }
    FileRecord root;
    int found = 1;
    if (failed(live_->get_file(v.taskid, &root, &found, at_or_before(v.finishtime)))) return;
    if (found == 0) {
      ++j;
      continue;
    }
    del_index(root);
    send_deleting_index();
    record_deleted(versions, &j, root.backuptime);
  }
}

// Records, from version j on, the versions that share the root row found for
// j and are gone from the reserved store; j moves past them.
void VersionDeleter::record_deleted(const std::vector<TaskLegacyRecord>& versions, size_t* j, uint64_t root_time) {
  std::vector<TaskLegacyRecord> gone;
  size_t k = *j;
  for (; k < versions.size() && versions[k].finishtime >= root_time; ++k) {
    TaskLegacyRecord kept;
    kept.taskid = versions[k].taskid;
    kept.scheduletime = versions[k].scheduletime;
    if (reserved_.get_tasklegacy(kept, taskstore::TLC_ALL) == plat::err::kFileNotFound) gone.push_back(versions[k]);
  }
  *j = k > *j ? k : *j + 1;
  if (gone.empty()) return;
  int count = static_cast<int>(gone.size());
  // A round whose record of the versions it took is not written ends here.
  if (failed(reserved_.add_deleted_tasklegacies(begin_time_, gone.data(), &count))) return;
  legacy_num_ += static_cast<int>(gone.size());
}

bool VersionDeleter::reached(const FileRecord& e) {
  // The row of exactly this version: a kept version lists the entry at it.
  FileRecord kept;
  int found = 1;
  if (failed(reserved_.get_file(e.filehash, &kept, &found, e.backuptime))) return true;
  if (found == 1 && kept.backuptime == e.backuptime) return true;
  if (e.filetype != 1) return false;
  // A directory that did not change in a kept version is read from the index
  // object of the version that last stored one: the split copied that
  // version's list, so a list at exactly this time is reached too.
  uint32_t listed = 0;
  if (failed(reserved_.get_dir_backuptime(e.filehash, e.backuptime, &listed))) return true;
  return listed != 0 && listed == e.backuptime;
}

void VersionDeleter::del_index(const FileRecord& e) {
  if (error_ != 0 || !deleted_rows_.insert({e.filehash, e.backuptime}).second) return;
  if (reached(e)) {
    // A surviving version still uses it (the normal case for every shared row).
    LOG_DEBUG("trying to delete a valid fileinfo(%" PRIu64 ", %" PRIu64 "): %s!!!", e.filehash, e.backuptime,
              e.name.c_str());
    return;
  }
  if (e.filetype == 1) {
    uint64_t hashes[kPage];
    for (int offset = 0; error_ == 0;) {
      int n = kPage;
      if (failed(live_->get_dirfile_hashes(e.filehash, hashes, &n, offset, e.backuptime)) || n == 0) break;
      for (int i = 0; i < n && error_ == 0; ++i) {
        FileRecord child;
        int one = 1;
        if (failed(live_->get_file(hashes[i], &child, &one, e.backuptime))) break;
        if (one == 1) del_index(child);
      }
      offset += n;
      if (n < kPage) break;
    }
  }
  if (error_ != 0) return;
  append_deleting_index(e);
  if (e.filetype == 1) {
    ++dir_num_;
    del_listed_index(e);
  } else {
    ++file_num_;
  }
}

void VersionDeleter::del_listed_index(const FileRecord& e) {
  // A directory that did not change in e's version was read from the object
  // of its older list; once no kept version reaches that one either, it goes
  // too (the version that stored it may have gone in an earlier round).
  uint32_t listed = 0;
  if (failed(live_->get_dir_backuptime(e.filehash, e.backuptime, &listed)) || listed == 0 ||
      listed == e.backuptime) {
    return;
  }
  FileRecord older = e;
  older.backuptime = listed;
  if (!deleted_rows_.insert({older.filehash, older.backuptime}).second || reached(older) || error_ != 0) return;
  append_deleting_index(older);
  ++dir_num_;
}

void VersionDeleter::append_deleting_index(const FileRecord& e) {
  LOG_DEBUG("filehash: %" PRIu64 ", backuptime: %" PRIu64 ", name: %s", e.filehash, e.backuptime, e.name.c_str());
  if (index_batch_open_ && index_batch_time_ != e.backuptime) send_deleting_index();
  if (!index_batch_open_) {
    index_batch_open_ = true;
    index_batch_time_ = e.backuptime;
  }
  index_batch_.push_back(e.filehash);
  if (index_batch_.size() >= kBatch) send_deleting_index();
}

void VersionDeleter::send_deleting_index() {
  if (!index_batch_open_) return;
  index_batch_open_ = false;
  if (index_batch_.empty()) return;
  Pending p;
  p.type = MSG_TYPE_NTG_DEL_INDEX;
  p.servertaskid = servertaskid_;
  p.tasktype = tasktype_;
  p.backuptime = index_batch_time_;
  p.filehashes.swap(index_batch_);
  pending_.push_back(std::move(p));
}

void VersionDeleter::del_block(const BlockRecord& b) {
  BlockRecord kept;
  std::memcpy(kept.blockhash, b.blockhash, kBlockHashLen);
  const int rc = reserved_.get_block(kept);
  if (rc != plat::err::kFileNotFound) {
    // Kept by a surviving version, or unknown: never delete on a doubt, and
    // a failed read ends the round.
    if (rc != 0) {
      LOG_ERROR("block %s not read from the reserved catalogue: %d", round_hex(b.blockhash).c_str(), rc);
      failed(rc);
    }
    return;
  }
  if (system_info.driver_type.load() != 0 && (b.flag & static_cast<int32_t>(kChunkFlagLocal)) != 0) {
    Pending p;
    p.type = MSG_TYPE_BSP_DEL_CHUNK;
    std::memcpy(p.chunk_id, b.blockhash, kBlockHashLen);
    p.cls = static_cast<int32_t>(static_cast<uint64_t>(b.storageid) >> 32);
    p.fileno = static_cast<int32_t>(static_cast<uint32_t>(b.storageid));
    p.blockindex = static_cast<int32_t>(b.storageoffset);
    pending_.push_back(std::move(p));
  }
  if ((b.flag & static_cast<int32_t>(kChunkFlagCloud)) != 0) {
    // A striped chunk is deleted on the storage its flags name.
    const auto flag = static_cast<uint32_t>(b.flag);
    append_deleting_block((flag & kChunkFlagStriped) != 0
                              ? stripe_deletion_id(round_hex(b.blockhash), stripe_storage_of(flag))
                              : round_hex(b.blockhash));
  }
  ++block_num_;
  size_origin_ += static_cast<uint64_t>(static_cast<uint32_t>(b.originbsize));
  size_real_ += static_cast<uint64_t>(static_cast<uint32_t>(b.blocksize));
}

void VersionDeleter::append_deleting_block(const std::string& id) {
  LOG_DEBUG("block hash: %s", id.c_str());
  block_batch_.push_back(id);
  if (block_batch_.size() >= kBatch) send_deleting_block();
}

void VersionDeleter::send_deleting_block() {
  if (block_batch_.empty()) return;
  Pending p;
  p.type = MSG_TYPE_NTG_DEL_CHUNK;
  p.chunk_ids.swap(block_batch_);
  pending_.push_back(std::move(p));
}

// ---------------------------------------------------------------- the swap

int VersionDeleter::write_round_record() {
  taskstore::VersionDeleteInfo info;
  info.begintime = static_cast<uint32_t>(begin_time_);
  info.splittime = static_cast<uint32_t>(split_time_);
  info.finishtime = static_cast<uint32_t>(finish_time_);
  info.flag = 0;
  info.legacynum = static_cast<uint32_t>(legacy_num_);
  info.blocknum = static_cast<uint32_t>(block_num_);
  info.dirnum = static_cast<uint32_t>(dir_num_);
  info.filenum = static_cast<uint32_t>(file_num_);
  info.sizeorigin = size_origin_;
  info.sizereal = size_real_;
  return reserved_.add_version_delete_info(info);
}

int VersionDeleter::close_reserved() {
  int rc = reserved_.sync_files();
  if (rc != 0) return rc;
  reserved_.close();
  std::string open_file;
  if (taskstore::open_files_below(reserved_dir_, &open_file) != 0) {
    LOG_ERROR("%s is still open", open_file.c_str());
    return plat::err::kSharingViolation;
  }
  return taskstore::mark_reserved_complete(reserved_dir_);
}

int VersionDeleter::swap_stores() {
  bool swapped = false;
  // Every other call on the live store waits on its lifecycle lock from the
  // close to the reopen, so no console write lands in the directory that goes.
  int rc = live_->close_run_reopen([&] {
    std::string open_file;
    if (taskstore::open_files_below(live_dir_, &open_file) != 0) {
      LOG_ERROR("%s is still open (the archive store must be unlinked first)", open_file.c_str());
      return plat::err::kSharingViolation;
    }
    int r = taskstore::swap_catalogue_dirs(live_dir_);
    swapped = r == 0;
    return r;
  });
  if (!swapped) return abandon("swap", rc != 0 ? rc : plat::err::kInvalidFunction);
  if (rc != 0) {
    // The new catalogue is in place but does not open: sending deletions now
    // would leave nothing to fall back on; the old copy stays beside it.
    LOG_ERROR("catalogue %s reopen after the swap fail: %d", live_dir_.c_str(), rc);
    pending_.clear();
    return rc;
  }
  return 0;
}

// ---------------------------------------------------------------- sending

namespace {

// A push into the group's inbox that, unlike AsyncFrame::send_thread_msg,
// logs nothing when the inbox is full: the waiting sender logs once.
bool push_quietly(asyncpp::AsyncFrame& frame, ThreadMsg& msg) {
  ThreadGroup* g = frame.group(msg.to_group);
  if (g == nullptr || !g->inbox.push(msg)) return false;
  g->wake_one();
  return true;
}

}  // namespace

bool VersionDeleter::send_blocking(asyncpp::AsyncFrame& frame, uint16_t group, uint32_t type, void* ctx) {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx = ctx;
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.to_group = group;
  msg.to_thread = kNoAddress;
  if (owner_ != nullptr) {
    msg.from_group = owner_->group_id();
    msg.from_thread = owner_->index;
  }
  if (push_quietly(frame, msg)) return true;
  // A full inbox: wait for room, one WARN line for the whole wait (its
  // length), never one per try.
  const uint64_t began = plat::monotonic_us();
  uint32_t pause = kRetryMs;
  for (uint64_t tries = 1;; ++tries) {
    refused_sends_.fetch_add(1, std::memory_order_relaxed);
    if (frame.stopping()) {
      LOG_WARN("deletion message %u not taken by group %u in %llu ms (%llu tries): the service stops", type, group,
               static_cast<unsigned long long>((plat::monotonic_us() - began) / 1000), static_cast<unsigned long long>(tries));
      return false;  // released with msg
    }
    plat::sleep_ms(pause);
    pause = pause * 2 > kRetryMaxMs ? kRetryMaxMs : pause * 2;
    if (push_quietly(frame, msg)) {
      LOG_WARN("deletion message %u waited %llu ms for room in the inbox of group %u (%llu tries)", type,
               static_cast<unsigned long long>((plat::monotonic_us() - began) / 1000), group,
               static_cast<unsigned long long>(tries + 1));
      return true;
    }
  }
}

void VersionDeleter::send_pending() {
  asyncpp::AsyncFrame* frame = owner_ != nullptr && owner_->frame() != nullptr ? owner_->frame() : &asyncpp::async_frame;
  size_t sent = 0;
  for (Pending& p : pending_) {
    const uint16_t group = p.type == MSG_TYPE_BSP_DEL_CHUNK ? blockstore_group_id : nettransmitter_group_id;
    if (frame->group(group) == nullptr) {
      LOG_ERROR("deletion message %u has no receiver (group %u)", p.type, group);
      continue;
    }
    asyncpp::MsgContext* ctx = nullptr;
    Chunk* chunk = nullptr;
    if (p.type == MSG_TYPE_NTG_DEL_INDEX) {
      auto* c = new NetTransmitterGroupDelIndexMsgCtx;
      c->servertaskid = p.servertaskid;
      c->tasktype = p.tasktype;
      c->backuptime = p.backuptime;
      c->filehashes = new std::vector<uint64_t>(std::move(p.filehashes));
      ctx = c;
    } else if (p.type == MSG_TYPE_NTG_DEL_CHUNK) {
      auto* c = new NetTransmitterGroupDelChunkMsgCtx;
      c->chunk_ids = new std::vector<std::string>(std::move(p.chunk_ids));
      ctx = c;
    } else {
      chunk = new Chunk;
      std::memcpy(chunk->id, p.chunk_id, kChunkIdSize);
      chunk->data_len = 0;
      auto* c = new BlockStoreProcessorGroupDelChunkCtx;
      c->chunk = chunk;
      c->cls = p.cls;
      c->fileno = p.fileno;
      c->blockindex = p.blockindex;
      c->reply = 0;
      ctx = c;
    }
    if (!send_blocking(*frame, group, p.type, ctx)) {
      // The service stops: what was not sent is only space not given back.
      if (chunk != nullptr) chunk->free();
      LOG_WARN("service stopping: %zu deletion message(s) not sent", pending_.size() - sent);
      break;
    }
    ++sent;
  }
  pending_.clear();
}

}  // namespace vantorel
