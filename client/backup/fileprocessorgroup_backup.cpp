// The backup side of the file processor group: open, reuse of the previous
// version's chunks in append mode, one chunk per round to the chunk
// processors, the answers, the index object and the file's block list.
#include <cstring>
#include <new>
#include <vector>

#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/dirnode.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

using ull = unsigned long long;
using taskstore::BlockRecord;
using taskstore::FileRecord;
using taskstore::TaskStore;

// Block-list rows read per catalogue call.
constexpr int kRowsPerRead = 256;

void free_all(std::vector<Chunk*>& chunks) {
  for (Chunk* c : chunks) c->free();
  chunks.clear();
}

}  // namespace

void FileProcessorGroup::note_size_change(FileNode& entry) {
  if (entry.taskid != size_change_task_ || entry.backuptime != size_change_run_) {
    size_change_task_ = entry.taskid;
    size_change_run_ = entry.backuptime;
    size_changes_ = 0;
  }
  ++size_changes_;
  if (size_changes_ == kNamedSizeChanges + 1) {
    LOG_WARN("more files changed their length while read in this run; they are named at debug level only");
  }
  const int level = size_changes_ <= kNamedSizeChanges ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
  ZLOG_AT(level, "scanned size: %llu != %llu: %s", static_cast<ull>(entry.processed_bytes),
          static_cast<ull>(entry.get_size()), entry.get_full_path().c_str());
}

bool FileProcessorGroup::take_holes(const FileNode& entry) {
  // Root's own holes are bound by the file length alone.
  if (entry.hole_length == 0 || entry.holes_root_own) return true;
  if (entry.taskid != hole_task_ || entry.backuptime != hole_run_) {
    hole_task_ = entry.taskid;
    hole_run_ = entry.backuptime;
    holes_taken_.clear();
  }
  // Each account's files spend their own share: one account's long sparse
  // files leave another's taken.
  uint64_t& taken = holes_taken_[entry.hole_account];
  if (entry.hole_length > run_hole_length_ - taken) return false;
  taken += entry.hole_length;
  return true;
}

void FileProcessorGroup::process_MSG_TYPE_FPG_PROCESS_FILE_BACKUP(ThreadMsg* msg) {
  auto* entry = static_cast<FileNode*>(msg->ctx);
  if (entry == nullptr) return;
  LOG_DEBUG("try to process [hash=%llu] %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
  if (status_ == Status::kCancelled) {
    LOG_WARN("task will be canceled, ignore!!!");
    return;
  }
  const int rc = entry->open_file();
  // A file left out is named by the directory processor, within the bound
  // on such lines a run has; the lines here say more at DEBUG.
  // A link where the file was listed is ELOOP of an open that follows none.
  if (rc == plat::err::kFileNotFound || rc == plat::err::kCantResolveFilename || rc == plat::kNotRegularFile) {
    // Deleted between the listing and now, or no longer a regular file
    // there (a link, a FIFO, a directory swapped in): not part of this
    // version, never followed, and no reason to fail the run.
    ++skipped_files_;
    LOG_DEBUG("file vanished or is no regular file any more (%d), skipped: %s", rc, entry->get_full_path().c_str());
    entry->ignored = 1;
    report(entry, FSEntry::kDone);
    return;
  }
  if (rc == plat::err::kFileTooLarge) {
    // Left out and named; the rest of the version is kept.
    ++skipped_files_;
    LOG_DEBUG("file of more than %llu bytes not backed up: %s", static_cast<ull>(kMaxBackupFileSize),
              entry->get_full_path().c_str());
    entry->set_error(rc);
    entry->ignored = 1;
    report(entry, FSEntry::kDone);
    return;
  }
  if (rc == plat::err::kSharingViolation) {
    // Another process holds a write lease on it (any owner may lease their
    // own file): waiting for the lease to break would let that account hold
    // the run, so the file is left out and named and the version kept.
    ++skipped_files_;
    LOG_DEBUG("file in use under another process's lease not backed up: %s", entry->get_full_path().c_str());
    entry->set_error(rc);
    entry->ignored = 1;
    report(entry, FSEntry::kDone);
    return;
  }
  if (rc != 0) {
    LOG_ERROR("open_file(%llu): %s, error: %d", static_cast<ull>(entry->filehash), entry->get_full_path().c_str(),
              rc);
    entry->set_error(rc);
    report(entry, FSEntry::kFailed);
    return;
  }
  if (!take_holes(*entry)) {
    ++skipped_files_;
    LOG_DEBUG("file with %llu bytes of holes not backed up: this run took %llu bytes of holes of its account already: %s",
              static_cast<ull>(entry->hole_length), static_cast<ull>(holes_taken_[entry->hole_account]),
              entry->get_full_path().c_str());
    entry->close_file();
    entry->set_error(plat::err::kFileTooLarge);
    entry->ignored = 1;
    report(entry, FSEntry::kDone);
    return;
  }
  // Read-ahead advice is worth its system call only past the first read.
  if (entry->get_size() > entry->chunk_size) file_advise_sequential(entry->handle);
  current_ = entry;
  status_ = Status::kBackup;
  handed_chunks_ = 0;
  if (entry->flags & FileNode::kFlagAppend) reuse_previous_chunks(entry);
}

// ---------------------------------------------------------------- append mode

void FileProcessorGroup::reuse_previous_chunks(FileNode* entry) {
  LOG_DEBUG("hash=%llu %s size=%llu append mode !", static_cast<ull>(entry->filehash),
            entry->get_full_path().c_str(), static_cast<ull>(entry->get_size()));
  TaskStore* store = taskstore::current_task_store.load(std::memory_order_acquire);
  if (store == nullptr || entry->last_version_until == 0) return;
  // The last version of the file is its own task's, on this thread as in the walk.
  const taskstore::ScopedTaskRows own(store, entry->taskid);
  FileRecord previous;
  previous.filehash = entry->filehash;
  previous.backuptime = entry->last_version_until;
  if (store->get_latest_file(previous) != 0) return;
  LOG_DEBUG("get last verion: %llu size: %llu", static_cast<ull>(previous.backuptime),
            static_cast<ull>(previous.filesize));
  // An empty last version stored no list: an older list is not its bytes;
  // nor is one from before a directory of that name, nor one of another
  // name with the same path hash (its bytes would pass for this file's).
  if (previous.filesize == 0 || previous.filetype != 0) return;
  if (previous.name != entry->name) {
    LOG_DEBUG("the last row of hash %llu is %s's, not %s's: nothing reused", static_cast<ull>(entry->filehash),
              previous.name.c_str(), entry->name.c_str());
    return;
  }
  take_previous_chunks(entry, previous.backuptime, previous.filesize);
}

bool FileProcessorGroup::take_previous_chunks(FileNode* entry, uint64_t version, uint64_t version_size) {
  TaskStore* store = taskstore::current_task_store.load(std::memory_order_acquire);
  std::vector<Chunk*> taken;
  std::vector<uint8_t> ids(static_cast<size_t>(kRowsPerRead) * taskstore::kBlockHashLen);
  uint64_t prefix = 0;
  for (int start = 0;; start += kRowsPerRead) {
    int n = kRowsPerRead;
    if (store->get_fileindex(entry->filehash, ids.data(), &n, start, version) != 0) {
      free_all(taken);
      return false;
    }
    for (int i = 0; i < n; ++i) {
      BlockRecord row;
      std::memcpy(row.blockhash, ids.data() + static_cast<size_t>(i) * taskstore::kBlockHashLen,
                  taskstore::kBlockHashLen);
      // Only chunks whose block is known may stand for bytes of this version.
      const int rc = store->get_block(row);
      Chunk* chunk = nullptr;
      if (rc == 0 && row.originbsize > 0 && static_cast<uint32_t>(row.originbsize) <= kChunkMaxOriginSize) {
        chunk = new (std::nothrow) Chunk();
      }
      if (chunk == nullptr) {
        LOG_WARN("block %d of the last version of %s is not usable (%d), nothing reused", start + i,
                 entry->get_full_path().c_str(), rc);
        free_all(taken);
        return false;
      }
      std::memcpy(chunk->id, row.blockhash, kChunkIdSize);
      chunk->data_len = static_cast<uint32_t>(row.blocksize);
      chunk->origin_size = static_cast<uint32_t>(row.originbsize);
      chunk->flags = static_cast<uint32_t>(row.flag);
      chunk->storage_id = static_cast<uint64_t>(row.storageid);
      chunk->storage_offset = static_cast<uint64_t>(row.storageoffset);
      chunk->r5blocks = row.r5blocks;
      chunk->offset = prefix;
      prefix += chunk->origin_size;
      taken.push_back(chunk);
    }
    if (n < kRowsPerRead) break;
  }
  // Only a list that is the whole last version stands for its bytes.
  if (prefix != version_size) {
    LOG_WARN("the last version of %s holds %llu bytes, its list %llu: nothing reused", entry->get_full_path().c_str(),
             static_cast<ull>(version_size), static_cast<ull>(prefix));
    free_all(taken);
    return false;
  }
  if (!taken.empty() && taken.back()->origin_size < entry->chunk_size) {
    // The last chunk may have grown since: it is read again.
    Chunk* last = taken.back();
    LOG_DEBUG("last chunk(idx=%u, offset=%llu, originsize=%u, %s) too small, discard it!",
              static_cast<unsigned>(taken.size() - 1), static_cast<ull>(last->offset), last->origin_size,
              last->hex_id().c_str());
    prefix -= last->origin_size;
    last->free();
    taken.pop_back();
  }
  // A file shorter than what the last version held was not only appended to.
  if (taken.empty() || prefix > entry->get_size()) {
    free_all(taken);
    return false;
  }
  // A file made again under the same name is not the one the last version
  // read: its first and last reused chunks must still read as they did.
  if (!entry->still_holds(*taken.front()) || !entry->still_holds(*taken.back())) {
    LOG_INFO("%s is not the file its last version read: it is read whole", entry->get_full_path().c_str());
    free_all(taken);
    return false;
  }
  if (entry->seek_file(prefix) != 0) {
    free_all(taken);
    return false;
  }
  entry->chunks.insert(entry->chunks.end(), taken.begin(), taken.end());
  LOG_DEBUG("set file pos %llu", static_cast<ull>(prefix));
  entry->saved_bytes += prefix;
  entry->processed_bytes = prefix;
  entry->delta_scanned_size = prefix;
  return true;
}

// ---------------------------------------------------------------- reading

int FileProcessorGroup::backup_step() {
  FileNode* entry = current_;
  if (!pending_chunks_.empty()) {
    if (!send_cpg_put_chunk(pending_chunks_.front())) return plat::err::kCrtTryAgain;
    pending_chunks_.pop_front();
    ++handed_chunks_;
    return entry->processed_bytes >= entry->get_size() ? finish_reading() : 0;
  }
  if (entry->processed_bytes < entry->get_size()) {
    Chunk* chunk = nullptr;
    const int rc = entry->read_next_chunk(&chunk);
    if (rc != 0) {
      LOG_ERROR("get next chunk error(%d) on file %s", rc, entry->get_full_path().c_str());
      return rc;
    }
    if (chunk != nullptr) {
      if (entry->processed_bytes > entry->get_size()) {
        // The file grew: it is cut after this chunk, so the size is fixed
        // before any answer compares with it.
        note_size_change(*entry);
        entry->set_size(entry->processed_bytes);
      }
      if (entry->processed_bytes % 1024 == 0) report_progress(entry);
      if (!send_cpg_put_chunk(chunk)) {
        pending_chunks_.push_back(chunk);
        return plat::err::kCrtTryAgain;
      }
      ++handed_chunks_;
      return entry->processed_bytes >= entry->get_size() ? finish_reading() : 0;
    }
  }
  return finish_reading();
}

// Ends the reading in the same step that handed the last chunk out: from
// then on the answers may finish the file, and the directory processor may
// delete it, so the file must no longer be current.
int FileProcessorGroup::finish_reading() {
  FileNode* entry = current_;
  LOG_DEBUG("complete reading chunk on file: %s, wait saving ok...", entry->get_full_path().c_str());
  if (entry->processed_bytes != entry->get_size()) {
    // The file shrank while it was read.
    note_size_change(*entry);
    entry->set_size(entry->processed_bytes);
  }
  entry->close_file();
  report(entry, entry->status);
  // No chunk went out (an empty file, or every chunk reused), or every answer
  // came while the file was still read (it shrank): no answer is left to
  // send the index.
  const bool all_answered = entry->saved_bytes + entry->failed_bytes >= entry->get_size();
  if (handed_chunks_ == 0 || (all_answered && entry->failed_chunks == 0)) send_index(entry);
  return kStepEnd;
}

void FileProcessorGroup::end_backup_step(int code) {
  FileNode* entry = current_;
  current_ = nullptr;
  status_ = Status::kIdle;
  handed_chunks_ = 0;
  entry->close_file();
  if (code == kStepEnd) {
    if (entry->saved_bytes + entry->failed_bytes >= entry->get_size() && entry->failed_chunks != 0) {
      LOG_ERROR("error on file(%llu): %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
      report(entry, FSEntry::kFailed);
    }
    return;
  }
  LOG_ERROR("process file error: %d", code);
  entry->set_error(code);
  report(entry, FSEntry::kFailed);
}

// ---------------------------------------------------------------- answers

void FileProcessorGroup::process_MSG_TYPE_CPG_PUT_CHUNK_RESP(ThreadMsg* msg) {
  if (msg_extra_word(*msg) != generation_) {
    LOG_WARN("answer %u of an earlier run dropped", msg->type);
    return;
  }
  auto* ctx = static_cast<ChunkProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr || ctx->chunk == nullptr || ctx->chunk->owner == nullptr) return;
  Chunk* chunk = ctx->chunk;
  auto* entry = static_cast<FileNode*>(chunk->owner);
  if (status_ == Status::kCancelled) {
    LOG_WARN("task will be canceled, ignore!!!");
    return;
  }
  if (entry->status == FSEntry::kFailed) {
    LOG_WARN("file(%llu): %s in error status, ignore!!!", static_cast<ull>(entry->filehash),
             entry->get_full_path().c_str());
    return;
  }
  const int rc = file_code_of_transfer_result(msg_result(*msg));
  if (rc != 0) {
    LOG_ERROR("error: %d", rc);
    chunk->release_data();
    entry->set_error(rc);
    entry->failed_chunks += 1;
    entry->failed_bytes += chunk->origin_size;
    report(entry, FSEntry::kFailed);
    return;
  }
  if (ctx->changed_bytes != 0) entry->delta_changed_size += ctx->changed_bytes;
  entry->delta_transferred_size += ctx->transferred_bytes;
  chunk->release_data();
  chunk->state = 1;
  entry->saved_chunks += 1;
  entry->saved_bytes += chunk->origin_size;
  LOG_TRACE("saved chunk=%s on file=%llu", chunk->hex_id().c_str(), static_cast<ull>(entry->filehash));
  // While the file is read, finish_reading decides.
  if (entry == current_ || entry->saved_bytes + entry->failed_bytes < entry->get_size()) return;
  if (entry->failed_bytes == 0) {
    send_index(entry);
  } else {
    report(entry, FSEntry::kFailed);
  }
}

void FileProcessorGroup::process_MSG_TYPE_NTG_PUT_FILE_INDEX_RESP(ThreadMsg* msg) {
  if (msg_extra_word(*msg) != generation_) {
    LOG_WARN("answer %u of an earlier run dropped", msg->type);
    return;
  }
  if (status_ == Status::kCancelled) {
    LOG_WARN("task will be canceled, ignore!!!");
    return;
  }
  auto* entry = static_cast<FileNode*>(msg->ctx);
  if (entry == nullptr) return;
  int rc = file_code_of_transfer_result(msg_result(*msg));
  if (rc != 0) {
    LOG_ERROR("error=%d hash=%llu, %s", rc, static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
    entry->set_error(rc);
    report(entry, FSEntry::kFailed);
    return;
  }
  LOG_TRACE("saved hash=%llu, %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
  // Written with the lists of the other files whose index answers came in
  // this round (save_pending_blocklists), before any of them is reported.
  pending_blocklists_.push_back(entry);
}

void FileProcessorGroup::save_pending_blocklists() {
  if (pending_blocklists_.empty()) return;
  std::vector<FileNode*> entries;
  entries.swap(pending_blocklists_);
  std::vector<int> results(entries.size(), 0);
  save_file_blocks_into_db(entries, &results);
  for (size_t i = 0; i < entries.size(); ++i) {
    FileNode* entry = entries[i];
    if (results[i] != 0) {
      entry->set_error(catalogue_error_code(results[i]));
      LOG_ERROR("save file[%llu]: %s index into db, ret=%d", static_cast<ull>(entry->filehash),
                entry->get_full_path().c_str(), results[i]);
      report(entry, FSEntry::kFailed);
      continue;
    }
    report(entry, FSEntry::kDone);
  }
}

void FileProcessorGroup::save_file_blocks_into_db(const std::vector<FileNode*>& entries, std::vector<int>* results) {
  std::vector<taskstore::FileBlockList> lists;
  std::vector<size_t> list_of;  // entry index of each list
  std::vector<std::vector<uint8_t>> ids;
  for (size_t e = 0; e < entries.size(); ++e) {
    const FileNode* entry = entries[e];
    if (entry->chunks.empty()) continue;
    const size_t n = entry->chunks.size();
    std::vector<uint8_t> packed(n * taskstore::kBlockHashLen);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(packed.data() + i * taskstore::kBlockHashLen, entry->chunks[i]->id, taskstore::kBlockHashLen);
    }
    ids.push_back(std::move(packed));
    taskstore::FileBlockList list;
    list.filehash = entry->filehash;
    list.backuptime = entry->backuptime;
    list.count = static_cast<int>(n);
    lists.push_back(list);
    list_of.push_back(e);
  }
  if (lists.empty()) return;
  for (size_t l = 0; l < lists.size(); ++l) lists[l].blockhashes = ids[l].data();
  TaskStore* store = taskstore::current_task_store.load(std::memory_order_acquire);
  if (store == nullptr) {
    for (size_t e : list_of) (*results)[e] = taskstore::kStoreClosed;
    return;
  }
  store->add_fileindexes(lists.data(), static_cast<int>(lists.size()));
  for (size_t l = 0; l < lists.size(); ++l) {
    const taskstore::FileBlockList& list = lists[l];
    int rc = list.result;
    if (rc == 0 && list.written != list.count) rc = taskstore::kNoStatement;
    (*results)[list_of[l]] = rc;
  }
}

}  // namespace vantorel
