// The run loop, the dispatch, completion up the tree, statistics reports,
// cancel and reset of the directory processor. The two walks live in
// dirprocessor_backup.cpp and dirprocessor_restore.cpp.
#include "client/backup/dirprocessor.h"

#include <string>
#include <unordered_set>

#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {
using ull = unsigned long long;
}  // namespace

bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

DirProcessor::~DirProcessor() {
  for (ThreadMsg& m : index_retry) m.release();
  delete_tree();
}

// ---------------------------------------------------------------- run loop

void DirProcessor::run() {
  while (!stopping()) {
    if (run_round()) continue;
    const uint64_t sleep_us = idle_sleep();
    if (sleep_us != 0) wake_.wait(sleep_us, [this] { return stopping() || inbox.count() != 0; });
  }
}

uint64_t DirProcessor::idle_sleep() const {
  if (!index_retry.empty() || !file_retry.empty()) return kRetrySleepUs;
  return idle_wait_us(next_due_us());
}

bool DirProcessor::run_round() {
  bool busy = false;
  const uint32_t n = inbox.pop(batch, asyncpp::kBatchSize);
  for (uint32_t i = 0; i < n; ++i) {
    process_msg(&batch[i]);
    batch[i].release();
  }
  busy = n != 0;
  busy |= send_index_retry();
  if (dp_status == Status::kBackup && rows_rc_ != 0 && !row_failure_logged_) {
    stop_walk_after_row_failure();
    busy = true;
  }
  busy |= send_file_retry();
  if (dp_status != Status::kCancelling && index_retry.empty() && file_retry.empty()) busy |= walk_step();
  check_all_roots_done();
  busy |= run_due_timers() != 0;
  // End rows gather while the thread has work and go in one call before it
  // waits; nothing that follows from them has left the thread before that.
  if (!busy || pending_file_rows_.size() + pending_dirfiles_.size() >= kPendingRowsAtMost) flush_pending_rows();
  return busy;
}

bool DirProcessor::send_index_retry() {
  bool sent = false;
  while (!index_retry.empty()) {
    if (!frame()->send_thread_msg(index_retry.front(), false)) break;
    index_retry.pop_front();
    sent = true;
  }
  return sent;
}

bool DirProcessor::send_file_retry() {
  bool sent = false;
  while (!file_retry.empty()) {
    bool ok = false;
    if (dp_status == Status::kBackup) {
      ok = send_backup_entry(file_retry.front());
    } else if (dp_status == Status::kRestore) {
      ok = send_restore_entry(file_retry.front());
    } else {
      LOG_WARN("in unexpected status %d", static_cast<int>(dp_status));
      break;
    }
    if (!ok) break;
    file_retry.pop_front();
    start_report_timer();
    sent = true;
  }
  return sent;
}

bool DirProcessor::walk_step() {
  int r = plat::err::kFileNotFound;
  if (dp_status == Status::kBackup) {
    r = process_dirtree_dfs_backup();
  } else if (dp_status == Status::kRestore) {
    r = process_dirtree_dfs_restore();
  } else {
    return false;
  }
  if (r == 0) return true;
  // Busy for now, or nothing left to walk: no step was taken.
  if (r == plat::err::kCrtTryAgain || r == plat::err::kFileNotFound) return false;
  start_report_timer();
  return true;
}

void DirProcessor::check_all_roots_done() {
  if (dp_status != Status::kBackup && dp_status != Status::kRestore) return;
  if (roots.empty()) return;
  bool all_done = true;
  for (DirNode* root : roots) {
    if (root->status == FSEntry::kPending) return;
    all_done = all_done && root->status == FSEntry::kDone;
  }
  if (all_done) {
    if (dp_status == Status::kBackup) {
      save_root_dirindex();
      return;
    }
    LOG_INFO("completed!!!");
    finish_run();
    return;
  }
  // Some root failed: once nothing of the run is left to walk or to answer,
  // the run ends with the error rather than waiting for a cancel.
  if (!dfs_stack.empty() || !pending_roots.empty() || !in_flight.empty() || !file_retry.empty() ||
      indexes_in_flight_ != 0) {
    return;
  }
  LOG_ERROR("completed with errors!!!");
  finish_run();
}

void DirProcessor::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case MSG_TYPE_TS_CANCEL_TASK: process_MSG_TYPE_TS_CANCEL_TASK(msg); break;
    case MSG_TYPE_DP_RUN_TASK_BACKUP: process_MSG_TYPE_DP_RUN_TASK_BACKUP(msg); break;
    case MSG_TYPE_DP_RUN_TASK_RESTORE: process_MSG_TYPE_DP_RUN_TASK_RESTORE(msg); break;
    case MSG_TYPE_DP_RESET: process_MSG_TYPE_DP_RESET(msg); break;
    case MSG_TYPE_FPG_REPORT_FILE_STAT: process_MSG_TYPE_FPG_REPORT_FILE_STAT(msg); break;
    case MSG_TYPE_NTG_PUT_DIR_INDEX_RESP: process_MSG_TYPE_NTG_PUT_DIR_INDEX_RESP(msg); break;
    case MSG_TYPE_NTG_GET_DIR_INDEX_RESP: process_MSG_TYPE_NTG_GET_DIR_INDEX_RESP(msg); break;
    default: break;
  }
}

// ---------------------------------------------------------------- end of a run

void DirProcessor::finish_run() {
  // A run that ended before its walk could stop on a failed row.
  if (rows_rc_ != 0) log_row_failure(0);
  if (left_out_ > kNamedLeftOut) {
    LOG_WARN("%llu more entries left out of this version and not named one by one (the run's message counts them)",
             static_cast<ull>(left_out_ - kNamedLeftOut));
  }
  left_out_ = 0;
  dp_status = Status::kIdle;
  stop_report_timer();
  // A refused final report waits in index_retry: the scheduler waits for it.
  do_report_stat_to_taskschedular();
  delete_tree();
  task_rows_.reset();
}

int DirProcessor::left_out_level() {
  return ++left_out_ <= kNamedLeftOut ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
}

void DirProcessor::note_left_out_file(const FSEntry* entry) {
  const int code = entry->errcode.load();
  const std::string path = entry->get_full_path();
  const char* why = "gone or no regular file any more";
  if (code == plat::err::kFileTooLarge) {
    if (too_large_++ == 0) first_too_large_ = path;
    why = "too long, or holes past what a run takes";
  } else if (code == plat::err::kSharingViolation) {
    if (in_use_++ == 0) first_in_use_ = path;
    why = "another process holds a lease on it";
  } else if (vanished_++ == 0) {
    first_vanished_ = path;
  }
  const int level = left_out_level();
  ZLOG_AT(level, "not backed up (%s): %s", why, path.c_str());
}

void DirProcessor::delete_tree() {
  close_restore_target();
  flush_pending_rows();
  written_rows_.clear();
  pending_roots.clear();
  dfs_stack.clear();
  file_retry.clear();
  in_flight.clear();
  failure_counted_.clear();
  prefetched_.clear();
  walked_.clear();
  deferred_claims_.clear();
  deferred_holders_.clear();
  awaited_keys_.clear();
  kept_by_lists_.clear();
  later_dirs_.clear();
  later_parents_.clear();
  indexes_in_flight_ = 0;
  // Answers to uploads of this tree that are still on their way name it by
  // the old generation and are dropped before their context is looked at.
  if (++generation_ == 0) generation_ = 1;
  if (virtual_root_ != nullptr) {
    delete virtual_root_;  // with the roots, its children
    virtual_root_ = nullptr;
  } else {
    for (DirNode* root : roots) delete root;
  }
  roots.clear();
}

void DirProcessor::close_dir(DirNode* dir) {
  for (const FSEntry* e : dir->readahead) prefetched_.erase(e->filehash);
  skipped_specials_ += dir->iter.skipped;
  dir->iter.skipped = 0;
  if (dir->hash_clashes != 0 && first_clash_.empty()) first_clash_ = dir->first_clash;
  hash_clashes_ += dir->hash_clashes;
  dir->hash_clashes = 0;
  dir->close();
}

void DirProcessor::push_dir(DirNode* dir) {
  LOG_DEBUG("push dir(%llu) %s into dfs stack", static_cast<ull>(dir->filehash), dir->get_full_path().c_str());
  dfs_stack.push_back(dir);
}

// ---------------------------------------------------------------- cancel and reset

void DirProcessor::process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg) {
  LOG_WARN("cancelling task...");
  dp_status = Status::kCancelling;
  stop_report_timer();
  drop_queued_uploads();
  // From here on this thread hands no file to the file processors (its walk
  // and its retry queue wait for a backup or restore status): the scheduler
  // cancels them only after this answer, so none comes after their queues
  // were emptied.
  confirm_to_scheduler(*msg);
}

void DirProcessor::confirm_to_scheduler(const ThreadMsg& msg) {
  // The scheduler waits for this answer: repeated until its inbox takes it
  // (a request without a sender cannot be answered at all). ctx_extra
  // carries the scheduler's cancel number back.
  const bool answerable = msg.from_group != kNoAddress && msg.from_thread != kNoAddress;
  while (answerable && !stopping() &&
         !frame()->send_resp_msg(MSG_TYPE_TS_CANCEL_TASK_COMPLETE, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, msg, this,
                                 nullptr, msg.ctx_extra)) {
  }
}

void DirProcessor::drop_queued_uploads() {
  // The transmitters answer what they hold when they are cancelled, which
  // comes after this cancel; an upload sent later would only be answered
  // into the next run. The run ends with the reset: nothing waits for them.
  for (auto it = index_retry.begin(); it != index_retry.end();) {
    if (it->type != MSG_TYPE_NTG_PUT_DIR_INDEX) {
      ++it;
      continue;
    }
    it->release();
    it = index_retry.erase(it);
    if (indexes_in_flight_ != 0) --indexes_in_flight_;
  }
}

void DirProcessor::process_MSG_TYPE_DP_RESET(ThreadMsg* msg) {
  LOG_WARN("release task resource...");
  for (ThreadMsg& m : index_retry) m.release();
  index_retry.clear();
  restore_target.clear();
  stop_report_timer();
  delete_tree();
  confirm_to_scheduler(*msg);
  dp_status = Status::kIdle;
  LOG_WARN("complete!");
}

// ---------------------------------------------------------------- file results

void DirProcessor::process_MSG_TYPE_FPG_REPORT_FILE_STAT(ThreadMsg* msg) {
  auto* ctx = static_cast<FileProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr) return;
  const auto it = in_flight.find(ctx->filehash);
  if (it == in_flight.end()) return;
  FileNode* file = it->second;
  file->status = ctx->status;
  LOG_TRACE("file[hash=%llu, size=%llu], delta_scanned_size=%llu, delta_changed_size=%llu, "
            "delta_transferred_size=%llu",
            static_cast<ull>(ctx->filehash), static_cast<ull>(file->get_size()),
            static_cast<ull>(ctx->delta_scanned_size), static_cast<ull>(ctx->delta_changed_size),
            static_cast<ull>(ctx->delta_transferred_size));
  if (dp_status == Status::kCancelling) {
    LOG_WARN("task will be cancelled, ignore file stat report!!!");
    return;
  }
  update_status(file, ctx->delta_scanned_size, ctx->delta_changed_size, ctx->delta_transferred_size);
  start_report_timer();
}

// ---------------------------------------------------------------- directory index answers

void DirProcessor::process_MSG_TYPE_NTG_PUT_DIR_INDEX_RESP(ThreadMsg* msg) {
  if (msg_extra_word(*msg) != generation_) {
    // Its directory went with the tree of an ended run.
    LOG_WARN("directory index answer of run %u dropped (now %u), result %d", msg_extra_word(*msg), generation_,
             msg_result(*msg));
    return;
  }
  if (dp_status == Status::kCancelling) {
    LOG_WARN("task will be cancelled, ignore put dirindex resp!!!");
    return;
  }
  if (dp_status != Status::kBackup && dp_status != Status::kSavingRoot) return;
  auto* dir = static_cast<DirNode*>(msg->ctx);
  if (dir == nullptr) return;
  if (indexes_in_flight_ != 0) --indexes_in_flight_;
  const int32_t code = msg_result(*msg);
  const bool is_virtual_root = dp_status == Status::kSavingRoot && dir == virtual_root_;
  if (code != 0) {
    dir->status = FSEntry::kFailed;
    dir->set_error(code);
    LOG_ERROR("error=%d hash=%llu, %s", code, static_cast<ull>(dir->filehash), dir->get_full_path().c_str());
    if (is_virtual_root) {
      // Nothing would ever end this run otherwise: it ends with the error.
      finish_run();
      return;
    }
  } else {
    LOG_TRACE("saved hash=%llu, %s", static_cast<ull>(dir->filehash), dir->get_full_path().c_str());
    dir->status = FSEntry::kDone;
    if (is_virtual_root) {
      LOG_INFO("completed!!!");
      finish_run();
      return;
    }
  }
  update_status(dir, 0, 0, 0);
  if (dp_status == Status::kBackup) start_report_timer();
}

void DirProcessor::process_MSG_TYPE_NTG_GET_DIR_INDEX_RESP(ThreadMsg*) {
  if (dp_status == Status::kCancelling) LOG_WARN("task will be cancelled, ignore put dirindex resp!!!");
}

// ---------------------------------------------------------------- completion

void DirProcessor::update_status(FSEntry* entry, uint64_t d_scanned, uint64_t d_changed, uint64_t d_transferred,
                                 const taskstore::FileRecord* known) {
  for (; entry != nullptr; known = nullptr) {
    if (!entry->ignored) {
      entry->scansize += d_scanned;
      if (entry->scansize > entry->get_size()) {
        LOG_WARN("fse=%llu, scanned size=%llubigger than filesize=%llu", static_cast<ull>(entry->filehash),
                 static_cast<ull>(entry->scansize), static_cast<ull>(entry->get_size()));
        entry->set_size(entry->scansize);
      }
      entry->changesize += d_changed;
      entry->transize += d_transferred;
    }
    const bool final_state = entry->status != FSEntry::kPending;
    // Progress stays in memory; rows are written when an entry ends (and by
    // the statistics timer), or every chunk would rewrite every ancestor.
    // A file's end row waits (flush_pending_rows) with the rows of the
    // other entries that end while the thread is busy.
    if (dp_status == Status::kBackup && final_state) {
      if (entry->ignored) {
        drop_version_row(entry);
      } else {
        update_fseinfo_into_db(entry, known, entry->type == FSEntry::kFile);
      }
    }
    DirNode* parent = entry->parent;
    const bool is_dir = entry->type == FSEntry::kDir;
    if (entry->status == FSEntry::kDone) {
      if (is_dir) {
        if (dp_status == Status::kRestore) finish_restore_dir(static_cast<DirNode*>(entry));
        LOG_DEBUG("[SAVED] [DIR] [hash=%llu, changed=%d, ignored=%d] [size=%llu] %s",
                  static_cast<ull>(entry->filehash), entry->changed, entry->ignored,
                  static_cast<ull>(entry->get_size()), entry->get_full_path().c_str());
        static_cast<DirNode*>(entry)->clear_children();
      } else {
        LOG_DEBUG("[SAVED] [FILE] [hash=%llu, changed=%d, ignored=%d] [size=%llu] %s",
                  static_cast<ull>(entry->filehash), entry->changed, entry->ignored,
                  static_cast<ull>(entry->get_size()), entry->get_full_path().c_str());
        if (entry->changed) {
          ++changefilenum;
          ++tranfilenum;
        }
        in_flight.erase(entry->filehash);
        written_rows_.erase(entry->filehash);
      }
      if (parent != nullptr) {
        const uint64_t hash = entry->filehash;
        if (entry->ignored) {
          // A directory left out was named when the walk met it.
          if (!is_dir) note_left_out_file(entry);
          // A file only busy now keeps its last copy, as a file root does: the
          // parent's list of this version names it, and its newest row is the older one.
          if (dp_status == Status::kBackup && keeps_last_copy(entry)) {
            if (parent->changed) {
              pending_dirfiles_.push_back({parent->filehash, parent->backuptime, hash});
            } else {
              parent->done_unlisted.push_back(hash);
            }
          }
          LOG_DEBUG("[IGNORED] [hash=%llu, changed=%d] [size=%llu] %s", static_cast<ull>(hash), entry->changed,
                    static_cast<ull>(entry->get_size()), entry->get_full_path().c_str());
          parent->finish_child(hash, false);
        } else {
          parent->done_count += 1;
          if (dp_status == Status::kBackup && parent->changed) {
            pending_dirfiles_.push_back({parent->filehash, parent->backuptime, hash});
          } else if (dp_status == Status::kBackup) {
            parent->done_unlisted.push_back(hash);
          }
          parent->finish_child(hash, true);
        }
        delete entry;
        entry = nullptr;
        complete_dir_if_done(parent);
      }
    } else if (entry->status == FSEntry::kFailed) {
      // A failed file stays in flight: the file processor may still be
      // counting its chunks' answers, and only a reset ends that.
      if (parent != nullptr && failure_counted_.insert(entry).second) {
        LOG_ERROR(is_dir ? "[ERROR=%d] [DIR] %s" : "[ERROR=%d] [FILE] %s", entry->errcode.load(),
                  entry->get_full_path().c_str());
        parent->error_count += 1;
        parent->errcode = entry->errcode.load();
        parent->errmsg = entry->errmsg;
        parent->status = FSEntry::kFailed;
        settle_failed_restore_dir(parent);
      }
    }
    if (dp_status == Status::kIdle) return;
    entry = parent;
  }
}

void DirProcessor::complete_dir_if_done(DirNode* dir) {
  if (dir->status == FSEntry::kFailed) settle_failed_restore_dir(dir);
  if (dir->status != FSEntry::kPending || !dir->all_children_done()) return;
  if (dir->error_count != 0) {
    dir->status = FSEntry::kFailed;
  } else if (dp_status == Status::kBackup && rows_rc_ != 0) {
    // The run has failed on a row: no index object stands for a list that
    // may lack rows, and nothing more is written.
    return;
  } else if (dp_status == Status::kBackup && dir->changed) {
    // Done when the index object is stored (188).
    send_dirindex_to_nettransmittergroup(dir);
  } else {
    dir->status = FSEntry::kDone;
  }
}

void DirProcessor::settle_failed_restore_dir(DirNode* dir) {
  if (dp_status != Status::kRestore || dir->fd == kInvalidFileHandle || !dir->all_children_done()) return;
  // A directory with a failed entry still gets its recorded mode and times
  // (it was made 0700 to be filled). The descriptor stays open: a failed
  // file may still remove its partial copy in it.
  const int rc = set_mode_and_times(dir->fd, dir->mode, dir->atime, dir->mtime, dir->owner);
  if (rc != 0) LOG_ERROR("set mode and times of %s, error: %d", dir->get_full_path().c_str(), rc);
}

// ---------------------------------------------------------------- statistics

void DirProcessor::start_report_timer() {
  if (report_timer != kNoTimer) return;
  report_timer = add_timer(1, 0, 0, 0);
}

void DirProcessor::stop_report_timer() {
  if (report_timer == kNoTimer) return;
  del_timer(report_timer);
  report_timer = kNoTimer;
}

void DirProcessor::on_timer(uint32_t timerid, int32_t, uint64_t, uint32_t) {
  if (timerid != report_timer) return;
  report_timer = kNoTimer;
  if (dp_status == Status::kBackup) write_progress_rows();
  // A refused report waits in index_retry and goes out on a later round.
  do_report_stat_to_taskschedular();
}

bool DirProcessor::do_report_stat_to_taskschedular() {
  flush_pending_rows();
  LOG_DEBUG("!!!!!!!!!!! max fsenum=%u, current fsenum=%u !!!!!!!!!!!", fsenum.maximum.load(), fsenum.current.load());
  LOG_DEBUG("!!!!!!!!!!! max dnnum=%u, current dnnum=%u !!!!!!!!!!!", dnnum.maximum.load(), dnnum.current.load());
  LOG_DEBUG("!!!!!!!!!!! max fnnum=%u, current fnnum=%u !!!!!!!!!!!", fnnum.maximum.load(), fnnum.current.load());
  auto* ctx = new DirProcessorGroupReportStatCtx;
  ctx->running = static_cast<int32_t>(dp_status);
  for (DirNode* root : roots) {
    ctx->total_size += root->get_size();
    ctx->scanned_size += root->scansize;
    ctx->changed_size += root->changesize;
    ctx->transferred_size += root->transize;
    if (root->errcode != 0) {
      ctx->errcode = root->errcode;
      ctx->errmsg = root->errmsg;
    }
  }
  if (virtual_root_ != nullptr && virtual_root_->errcode != 0) {
    ctx->errcode = virtual_root_->errcode;
    ctx->errmsg = virtual_root_->errmsg;
  }
  if (dp_status == Status::kIdle && (skipped_specials_ != 0 || refused_names_ != 0)) {
    if (!ctx->errmsg.empty()) ctx->errmsg += "; ";
    ctx->errmsg += std::to_string(skipped_specials_) + " special entries skipped";
    if (refused_names_ != 0) ctx->errmsg += ", " + std::to_string(refused_names_) + " entries refused";
  }
  if (dp_status == Status::kIdle && hash_clashes_ != 0) {
    if (!ctx->errmsg.empty()) ctx->errmsg += "; ";
    ctx->errmsg += std::to_string(hash_clashes_) + " entries not backed up: their path hash is another path's (" +
                   first_clash_ + (hash_clashes_ > 1 ? " and more)" : ")");
  }
  if (dp_status == Status::kIdle && too_large_ != 0) {
    if (!ctx->errmsg.empty()) ctx->errmsg += "; ";
    ctx->errmsg += std::to_string(too_large_) + " files not backed up for their length (longer than " +
                   std::to_string(kMaxBackupFileSize >> 30) + " GiB, or holes past the " +
                   std::to_string(kMaxRunHoleLength >> 30) + " GiB a run takes) (" + first_too_large_ +
                   (too_large_ > 1 ? " and more)" : ")");
  }
  if (dp_status == Status::kIdle && in_use_ != 0) {
    if (!ctx->errmsg.empty()) ctx->errmsg += "; ";
    ctx->errmsg += std::to_string(in_use_) + " files not backed up: another process held a lease on them (" +
                   first_in_use_ + (in_use_ > 1 ? " and more)" : ")");
  }
  if (dp_status == Status::kIdle && vanished_ != 0) {
    if (!ctx->errmsg.empty()) ctx->errmsg += "; ";
    ctx->errmsg += std::to_string(vanished_) + " files not backed up: gone or no regular file any more at their open (" +
                   first_vanished_ + (vanished_ > 1 ? " and more)" : ")");
  }
  if (dp_status == Status::kIdle && too_deep_ != 0) {
    if (!ctx->errmsg.empty()) ctx->errmsg += "; ";
    ctx->errmsg += std::to_string(too_deep_) + " directories more than " + std::to_string(DirNode::kMaxLevels) +
                   " levels below their root skipped";
  }
  if (dp_status == Status::kIdle) ctx->clashes_left_out = hash_clashes_;
  ctx->totalfilenum = totalfilenum;
  ctx->changefilenum = changefilenum;
  ctx->tranfilenum = tranfilenum;
  LOG_DEBUG("total_size=%llu, scanned_size=%llu, changed_size=%llu transferred_size=%llu",
            static_cast<ull>(ctx->total_size), static_cast<ull>(ctx->scanned_size), static_cast<ull>(ctx->changed_size),
            static_cast<ull>(ctx->transferred_size));
  ThreadMsg msg;
  msg.type = MSG_TYPE_DP_REPORT_TASK_STAT;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.to_group = 0;
  msg.to_thread = taskschedular_thread_id;
  msg.from_group = group_id();
  msg.from_thread = index;
  if (frame()->send_thread_msg(msg, true)) return true;
  index_retry.push_back(std::move(msg));
  return false;
}

}  // namespace vantorel
