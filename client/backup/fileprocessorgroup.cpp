// The run loop, the dispatch, the senders and the cancel and reset of the
// file processor group. The backup and restore state machines live in
// fileprocessorgroup_backup.cpp and fileprocessorgroup_restore.cpp.
#include "client/backup/fileprocessorgroup.h"

#include "client/backup/indexrequest.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

using ull = unsigned long long;

// Fill level of a group's shared inbox; a group that does not exist counts as
// full, so nothing is sent into the void.
uint32_t group_fill(asyncpp::AsyncFrame* frame, uint16_t group_id) {
  ThreadGroup* group = frame ? frame->group(group_id) : nullptr;
  return group ? group->inbox.count() : UINT32_MAX;
}

}  // namespace

// ---------------------------------------------------------------- run loop

void FileProcessorGroup::run() {
  while (!stopping()) {
    if (run_round()) continue;
    const uint64_t sleep_us = idle_sleep();
    if (sleep_us != 0) wake_.wait(sleep_us, [this] { return has_work(); });
  }
}

uint64_t FileProcessorGroup::idle_sleep() const {
  if (!pending_chunks_.empty() || !pending_indexes_.empty() || !pending_reports_.empty()) return kRetrySleepUs;
  return idle_wait_us(next_due_us());
}

bool FileProcessorGroup::run_round() {
  bool busy = take_own_message();
  busy |= send_pending_indexes();
  busy |= send_pending_reports();
  if (status_ == Status::kBackup) {
    const int rc = backup_step();
    if (rc != plat::err::kCrtTryAgain) busy = true;
    if (rc != 0 && rc != plat::err::kCrtTryAgain) end_backup_step(rc);
  } else if (status_ == Status::kRestore) {
    const int rc = restore_step();
    if (rc != plat::err::kCrtTryAgain) busy = true;
    if (rc != 0 && rc != plat::err::kCrtTryAgain) end_restore_step(rc);
  }
  // A new file only when the thread is idle and nothing of an earlier file
  // waits to be sent.
  if (status_ == Status::kIdle && pending_indexes_.empty() && pending_reports_.empty()) {
    busy |= take_group_message();
  }
  busy |= run_due_timers() != 0;
  return busy;
}

bool FileProcessorGroup::has_work() const {
  if (stopping() || inbox.count() != 0) return true;
  return status_ == Status::kIdle && pending_indexes_.empty() && pending_reports_.empty() &&
         group != nullptr && group->id != 0 && group->inbox.count() != 0;
}

bool FileProcessorGroup::take_own_message() {
  // A backup takes every waiting answer in one round, so that the block
  // lists of the files they end are written in one call; a restore takes
  // one answer per round as it always has.
  const uint32_t most = status_ == Status::kRestore || !restoring_.empty() ? 1 : asyncpp::kBatchSize;
  const uint32_t n = inbox.pop(batch, most);
  for (uint32_t i = 0; i < n; ++i) {
    process_msg(&batch[i]);
    batch[i].release();
  }
  save_pending_blocklists();
  return n != 0;
}

bool FileProcessorGroup::take_group_message() {
  if (group == nullptr || group->id == 0 || group->inbox.pop(batch, 1) == 0) return false;
  process_msg(&batch[0]);
  batch[0].release();
  return true;
}

bool FileProcessorGroup::send_pending_indexes() {
  bool sent = false;
  while (!pending_indexes_.empty() && send_file_index_to_nettransmittergroup(pending_indexes_.front())) {
    pending_indexes_.pop_front();
    sent = true;
  }
  return sent;
}

bool FileProcessorGroup::send_pending_reports() {
  bool sent = false;
  while (!pending_reports_.empty() &&
         report_stat_to_dirprocessor(pending_reports_.front().first, pending_reports_.front().second)) {
    pending_reports_.pop_front();
    sent = true;
  }
  return sent;
}

void FileProcessorGroup::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case MSG_TYPE_TS_CANCEL_TASK: process_MSG_TYPE_TS_CANCEL_TASK(msg); break;
    case MSG_TYPE_FPG_PROCESS_FILE_BACKUP: process_MSG_TYPE_FPG_PROCESS_FILE_BACKUP(msg); break;
    case MSG_TYPE_FPG_PROCESS_FILE_RESTORE: process_MSG_TYPE_FPG_PROCESS_FILE_RESTORE(msg); break;
    case MSG_TYPE_FPG_RESET: process_MSG_TYPE_FPG_RESET(msg); break;
    case MSG_TYPE_CPG_PUT_CHUNK_RESP: process_MSG_TYPE_CPG_PUT_CHUNK_RESP(msg); break;
    case MSG_TYPE_CPG_GET_CHUNK_RESP: process_MSG_TYPE_CPG_GET_CHUNK_RESP(msg); break;
    case MSG_TYPE_NTG_PUT_FILE_INDEX_RESP: process_MSG_TYPE_NTG_PUT_FILE_INDEX_RESP(msg); break;
    case MSG_TYPE_NTG_GET_FILE_INDEX_RESP: process_MSG_TYPE_NTG_GET_FILE_INDEX_RESP(msg); break;
    default: break;
  }
}

// ---------------------------------------------------------------- senders

bool FileProcessorGroup::send_cpg_put_chunk(Chunk* chunk) {
  if (group_fill(frame(), chunkprocessor_group_id) >= kPutChunkBelow) return false;
  return frame()->send_msg(MSG_TYPE_CPG_PUT_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, chunkprocessor_group_id,
                           kNoAddress, this, false, chunk, static_cast<int32_t>(generation_));
}

bool FileProcessorGroup::send_cpg_get_chunk(Chunk* chunk) {
  if (group_fill(frame(), chunkprocessor_group_id) > kGetChunkAtMost) return false;
  if (!frame()->send_msg(MSG_TYPE_CPG_GET_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, chunkprocessor_group_id,
                         kNoAddress, this, false, chunk, static_cast<int32_t>(generation_))) {
    return false;
  }
  if (chunk->owner) chunk->owner->delta_changed_size += chunk->origin_size;
  return true;
}

bool FileProcessorGroup::send_file_index_to_nettransmittergroup(FileNode* entry) {
  if (group_fill(frame(), nettransmitter_group_id) > kFileIndexAtMost) return false;
  TextBuffer text;
  entry->serialize(text);
  auto* req = new_index_request(*entry, entry, std::string(text.data != nullptr ? text.data : "", text.length));
  text_buffer_free(text);
  // A refused send releases the request with the message.
  if (!frame()->send_msg(MSG_TYPE_NTG_PUT_FILE_INDEX, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL,
                         nettransmitter_group_id, kNoAddress, this, false, static_cast<asyncpp::MsgContext*>(req),
                         static_cast<int32_t>(generation_))) {
    return false;
  }
  LOG_TRACE("hash=%llu, %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
  return true;
}

bool FileProcessorGroup::report_stat_to_dirprocessor(FileNode* entry, int32_t status, bool progress) {
  auto* ctx = new FileProcessorGroupReportStatCtx;
  ctx->filehash = entry->filehash;
  ctx->status = status;
  ctx->delta_scanned_size = entry->delta_scanned_size;
  ctx->delta_changed_size = entry->delta_changed_size;
  ctx->delta_transferred_size = entry->delta_transferred_size;
  LOG_TRACE("report file(%llu): %s, status=%d", static_cast<ull>(entry->filehash), entry->get_full_path().c_str(),
            status);
  // The deltas are taken before the send: once a final report is out, the
  // directory processor may delete the entry at any moment.
  entry->delta_scanned_size = 0;
  entry->delta_changed_size = 0;
  entry->delta_transferred_size = 0;
  const uint64_t scanned = ctx->delta_scanned_size;
  const uint64_t changed = ctx->delta_changed_size;
  const uint64_t transferred = ctx->delta_transferred_size;
  // A refused send releases the context with the message.
  if (!frame()->send_msg(MSG_TYPE_FPG_REPORT_FILE_STAT, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0,
                         dirprocessor_thread_id, this, true, static_cast<asyncpp::MsgContext*>(ctx), 0)) {
    // Chunks of holes come faster than the directory processor takes
    // progress: a full inbox then refuses one report per chunk.
    if (!progress)
      LOG_WARN("sending msg failed on file[status=%d, errorcode=%d]: %s", entry->status.load(),
               entry->errcode.load(), entry->get_full_path().c_str());
    entry->delta_scanned_size += scanned;
    entry->delta_changed_size += changed;
    entry->delta_transferred_size += transferred;
    return false;
  }
  return true;
}

void FileProcessorGroup::report(FileNode* entry, int32_t status) {
  // Behind older queued reports: a final report lets the directory processor
  // delete the entry, so none of the same entry may still wait after it.
  if (pending_reports_.empty() && report_stat_to_dirprocessor(entry, status)) return;
  pending_reports_.emplace_back(entry, status);
}

void FileProcessorGroup::report_progress(FileNode* entry) {
  if (pending_reports_.empty()) report_stat_to_dirprocessor(entry, entry->status, true);
}

void FileProcessorGroup::send_index(FileNode* entry) {
  if (!send_file_index_to_nettransmittergroup(entry)) pending_indexes_.push_back(entry);
}

// ---------------------------------------------------------------- cancel and reset

void FileProcessorGroup::process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg) {
  LOG_WARN("cancelling fpg ...");
  // Answers taken before the cancel end their files as they did before it.
  save_pending_blocklists();
  pending_chunks_.clear();
  pending_indexes_.clear();
  pending_reports_.clear();
  status_ = Status::kCancelled;
  // From here on this thread lends no chunk: the scheduler cancels the chunk
  // processors only after this answer, so every chunk lent before it is in
  // their inbox when they drop it.
  confirm_to_scheduler(*msg);
}

void FileProcessorGroup::confirm_to_scheduler(const ThreadMsg& msg) {
  // The scheduler waits for this answer: repeated until its inbox takes it
  // (a request without a sender cannot be answered at all). ctx_extra
  // carries the scheduler's cancel number back.
  const bool answerable = msg.from_group != kNoAddress && msg.from_thread != kNoAddress;
  while (!frame()->send_resp_msg(MSG_TYPE_TS_CANCEL_TASK_COMPLETE, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, msg, this,
                                 nullptr, msg.ctx_extra) &&
         answerable && !stopping()) {
  }
}

void FileProcessorGroup::drain_inboxes() {
  ThreadMsg dropped[asyncpp::kBatchSize];
  while (inbox.pop(dropped, asyncpp::kBatchSize) != 0) {
    for (ThreadMsg& m : dropped) m.release();
  }
  if (group == nullptr || group->id == 0) return;
  while (group->inbox.pop(dropped, asyncpp::kBatchSize) != 0) {
    for (ThreadMsg& m : dropped) m.release();
  }
}

void FileProcessorGroup::process_MSG_TYPE_FPG_RESET(ThreadMsg* msg) {
  LOG_WARN("reset fpg!!!");
  save_pending_blocklists();
  // Files queued for the cancelled run and answers to its requests go; the
  // entries and chunks they name are the directory processor's to delete.
  drain_inboxes();
  ++generation_;
  confirm_to_scheduler(*msg);
  pending_chunks_.clear();
  pending_indexes_.clear();
  pending_reports_.clear();
  restoring_.clear();
  handed_chunks_ = 0;
  current_ = nullptr;
  status_ = Status::kIdle;
  LOG_WARN("complete!");
}

void FileProcessorGroup::process_MSG_TYPE_NTG_GET_FILE_INDEX_RESP(ThreadMsg*) {
  if (status_ == Status::kCancelled) LOG_WARN("task will be canceled, ignore!!!");
}

}  // namespace vantorel
