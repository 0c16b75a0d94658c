// The restore side of the file processor group: the chunk list from the
// catalogue, the requests to the chunk processors, the writes of their
// answers and the end of each file. A file is complete when every chunk of
// its list is answered (counted, not summed in bytes), and it replaces the
// file in its place only when every chunk was written.
#include <cstring>
#include <new>
#include <vector>

#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

using ull = unsigned long long;
using taskstore::BlockRecord;
using taskstore::FileRecord;
using taskstore::TaskStore;

constexpr int kRowsPerRead = 256;

}  // namespace

void FileProcessorGroup::process_MSG_TYPE_FPG_PROCESS_FILE_RESTORE(ThreadMsg* msg) {
  auto* entry = static_cast<FileNode*>(msg->ctx);
  if (entry == nullptr) return;
  LOG_TRACE("try to process [hash=%llu] %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
  if (status_ == Status::kCancelled) {
    LOG_WARN("task will be canceled, ignore!!!");
    return;
  }
  current_ = entry;
  status_ = Status::kRestore;
  int rc = build_chunk_list(entry);
  if (rc != 0) {
    finish_with_code(entry, rc);
    return;
  }
  rc = entry->create_file();
  if (rc != 0) {
    LOG_ERROR("create file %s, error: %d", entry->get_full_path().c_str(), rc);
    finish_with_code(entry, rc);
    return;
  }
  // The temporary file is new and empty: no truncate. A truncate to zero
  // would also make ext4 start writing the file back from close(), on this
  // thread, for every restored file.
  entry->next_chunk_index = 0;
  restoring_[entry] = false;
}

int FileProcessorGroup::build_chunk_list(FileNode* entry) {
  TaskStore* store = taskstore::current_task_store.load(std::memory_order_acquire);
  FileRecord version;
  version.filehash = entry->filehash;
  version.backuptime = entry->backuptime;  // 0: the latest
  int rc = 0;
  if (store == nullptr) {
    rc = taskstore::kStoreClosed;
  } else if (entry->version_time != 0) {
    // The walk read this same row when it listed the directory.
    version.backuptime = entry->version_time;
    version.filesize = entry->get_size();
  } else {
    rc = store->get_latest_file(version);
  }
  if (rc != 0) {
    LOG_ERROR("get_file(%llu, %llu): %s, error: %d", static_cast<ull>(entry->filehash),
              static_cast<ull>(entry->backuptime), entry->get_full_path().c_str(), rc);
    return rc;
  }
  entry->set_size(version.filesize);
  // The version holds the file empty: no block list was stored for it, and
  // an older one is not this version's.
  if (version.filesize == 0) return 0;
  std::vector<uint8_t> ids(static_cast<size_t>(kRowsPerRead) * taskstore::kBlockHashLen);
  uint64_t offset = 0;
  for (int start = 0;; start += kRowsPerRead) {
    int n = kRowsPerRead;
    // The list of the version found, also when the entry asked for the latest.
    rc = store->get_version_fileindex(entry->filehash, ids.data(), &n, start, version.backuptime);
    if (rc != 0) {
      LOG_ERROR("get_fileindex file %s, error: %d", entry->get_full_path().c_str(), rc);
      return rc;
    }
    for (int i = 0; i < n; ++i) {
      BlockRecord row;
      std::memcpy(row.blockhash, ids.data() + static_cast<size_t>(i) * taskstore::kBlockHashLen,
                  taskstore::kBlockHashLen);
      rc = store->get_block(row);
      if (rc == 0 && (row.originbsize <= 0 || static_cast<uint32_t>(row.originbsize) > kChunkMaxOriginSize)) {
        rc = plat::err::kCrtBadArgument;
      }
      Chunk* chunk = rc == 0 ? new (std::nothrow) Chunk() : nullptr;
      if (rc == 0 && chunk == nullptr) rc = plat::err::kCrtNoMemory;
      if (rc != 0) {
        Chunk shown;
        std::memcpy(shown.id, row.blockhash, kChunkIdSize);
        LOG_ERROR("get_block %s, error: %d", shown.hex_id().c_str(), rc);
        return rc;
      }
      chunk->owner = entry;
      std::memcpy(chunk->id, row.blockhash, kChunkIdSize);
      chunk->offset = offset;
      chunk->origin_size = static_cast<uint32_t>(row.originbsize);
      chunk->data_len = static_cast<uint32_t>(row.blocksize);
      chunk->flags = static_cast<uint32_t>(row.flag);
      chunk->storage_id = static_cast<uint64_t>(row.storageid);
      chunk->storage_offset = static_cast<uint64_t>(row.storageoffset);
      chunk->r5blocks = row.r5blocks;
      entry->chunks.push_back(chunk);
      offset += chunk->origin_size;
    }
    if (n < kRowsPerRead) break;
  }
  // A list that does not add up to the file would leave a hole or run past
  // its end; either way the restored file would be wrong.
  if (offset != version.filesize) {
    LOG_ERROR("chunks of %s add up to %llu bytes, the file has %llu", entry->get_full_path().c_str(),
              static_cast<ull>(offset), static_cast<ull>(version.filesize));
    return plat::err::kCrtBadArgument;
  }
  return 0;
}

void FileProcessorGroup::finish_with_code(FileNode* entry, int code) {
  entry->set_error(code);
  entry->discard_file();
  // Not one was requested yet.
  entry->release_chunks();
  report(entry, FSEntry::kFailed);
  current_ = nullptr;
  status_ = Status::kIdle;
}

// ---------------------------------------------------------------- requests

int FileProcessorGroup::restore_step() {
  FileNode* entry = current_;
  if (!pending_chunks_.empty()) {
    if (!send_cpg_get_chunk(pending_chunks_.front())) return plat::err::kCrtTryAgain;
    pending_chunks_.pop_front();
  } else if (entry->next_chunk_index < entry->chunks.size()) {
    Chunk* chunk = entry->chunks[entry->next_chunk_index++];
    if (!send_cpg_get_chunk(chunk)) {
      pending_chunks_.push_back(chunk);
      return plat::err::kCrtTryAgain;
    }
  }
  if (entry->next_chunk_index < entry->chunks.size()) return 0;
  // Every chunk is requested: the file is no longer current in the same step,
  // before any answer can finish it.
  LOG_DEBUG("get block end on file[%llu]: %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
  return kStepEnd;
}

void FileProcessorGroup::end_restore_step(int code) {
  FileNode* entry = current_;
  current_ = nullptr;
  status_ = Status::kIdle;
  if (code == kStepEnd) {
    if (restore_answered(entry)) finish_restore(entry);
    return;
  }
  LOG_ERROR("process file error: %d", code);
  entry->set_error(code);
  auto it = restoring_.find(entry);
  if (it != restoring_.end() && !it->second) {
    it->second = true;
    report(entry, FSEntry::kFailed);
  }
}

bool FileProcessorGroup::restore_answered(const FileNode* entry) const {
  return static_cast<uint64_t>(entry->saved_chunks) + static_cast<uint64_t>(entry->failed_chunks) >=
         entry->chunks.size();
}

// ---------------------------------------------------------------- answers

void FileProcessorGroup::process_MSG_TYPE_CPG_GET_CHUNK_RESP(ThreadMsg* msg) {
  if (msg_extra_word(*msg) != generation_) {
    LOG_WARN("answer %u of an earlier run dropped", msg->type);
    return;
  }
  auto* ctx = static_cast<ChunkProcessorGroupGetChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr || ctx->chunk == nullptr || ctx->chunk->owner == nullptr) return;
  Chunk* chunk = ctx->chunk;
  auto* entry = static_cast<FileNode*>(chunk->owner);
  if (status_ == Status::kCancelled) {
    LOG_WARN("task will be canceled, ignore!!!");
    return;
  }
  auto it = restoring_.find(entry);
  if (it == restoring_.end()) {
    LOG_WARN("file(%llu): %s is not being restored, ignore!!!", static_cast<ull>(entry->filehash),
             entry->get_full_path().c_str());
    return;
  }
  int rc = file_code_of_transfer_result(msg_result(*msg));
  if (it->second || entry->status == FSEntry::kFailed) {
    // Nothing more is written, but the answer still counts, so the file ends
    // and its partial copy goes.
    LOG_WARN("file(%llu): %s in error status, ignore!!!", static_cast<ull>(entry->filehash),
             entry->get_full_path().c_str());
    chunk->release_data();
    entry->failed_chunks += 1;
    entry->failed_bytes += chunk->origin_size;
  } else {
    if (rc == 0) {
      entry->delta_changed_size += ctx->changed_bytes;
      entry->delta_transferred_size += ctx->transferred_bytes;
      // The chunk processors verify the bytes against the id; a size that is
      // not the chunk's would still leave a hole or spill into the next one.
      if (chunk->data == nullptr || chunk->data_len != chunk->origin_size) rc = plat::err::kCrc;
      if (rc == 0) rc = entry->write_chunk(chunk);
    }
    chunk->release_data();
    if (rc != 0) {
      LOG_ERROR("restoring chunk %s of file %s failed: %d", chunk->hex_id().c_str(), entry->get_full_path().c_str(),
                rc);
      entry->failed_chunks += 1;
      entry->failed_bytes += chunk->origin_size;
      entry->set_error(rc);
      it->second = true;
      report(entry, FSEntry::kFailed);
    } else {
      entry->saved_chunks += 1;
      entry->saved_bytes += chunk->origin_size;
      chunk->state = 1;
      if (entry->processed_bytes % 1024 == 0) report_progress(entry);
    }
  }
  if (entry != current_ && restore_answered(entry)) finish_restore(entry);
}

void FileProcessorGroup::finish_restore(FileNode* entry) {
  auto it = restoring_.find(entry);
  if (it == restoring_.end()) return;
  const bool failure_reported = it->second;
  restoring_.erase(it);
  if (entry->failed_chunks == 0) {
    const int rc = entry->commit_file();
    if (rc == 0) {
      LOG_DEBUG("!!!complete restoring file(%llu): %s", static_cast<ull>(entry->filehash),
                entry->get_full_path().c_str());
      report(entry, FSEntry::kDone);
      return;
    }
    LOG_ERROR("cannot put restored file %s in place, error: %d", entry->get_full_path().c_str(), rc);
    entry->set_error(rc);
  } else {
    entry->discard_file();
  }
  LOG_ERROR("!!!error restoring file(%llu): %s", static_cast<ull>(entry->filehash), entry->get_full_path().c_str());
  if (!failure_reported) report(entry, FSEntry::kFailed);
}

}  // namespace vantorel
