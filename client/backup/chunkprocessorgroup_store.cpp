// The store path of the chunk processor: deduplication, joining a store in
// flight, compression with the skip rule, encipherment, routing, and the
// answers of the local block store and the data nodes.
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "client/service/msgtypes.h"
#include "client/service/systeminfo.h"
#include "lib/common/logger.h"

namespace vantorel {

using taskstore::BlockRecord;

namespace {

constexpr uint32_t kTaskFlagArchiveMode = 0x08;  // the run stores in the cloud only
constexpr int kRowAbsent = 2;

// Threads storing the same block at once look up its row and write it under
// one lock, so the later one finds the earlier's row and takes it instead of
// replacing it (the earlier chunk would then name a place no row names).
constexpr size_t kRowLocks = 64;
std::mutex& block_row_lock(const uint8_t* id) {
  static std::array<std::mutex, kRowLocks> locks;
  return locks[id[0] % kRowLocks];
}

// Counts the rows chunk threads wrote, per slice of the block ids, each slice
// under one row lock (the low bits of id[0] pick both). A slice whose count
// has not moved since a lookup found no row has no row from another chunk
// thread yet, so that lookup need not be made again before the row is
// written.
constexpr size_t kRowStamps = 4096;
static_assert(kRowStamps % kRowLocks == 0 && kRowLocks <= 256, "a slice lies under one lock");
std::atomic<uint64_t>& block_row_stamp(const uint8_t* id) {
  static std::array<std::atomic<uint64_t>, kRowStamps> stamps{};
  return stamps[(id[0] | static_cast<size_t>(id[1]) << 8) % kRowStamps];
}

unsigned long long owner_hash(const Chunk* chunk) {
  return chunk->owner != nullptr ? static_cast<unsigned long long>(chunk->owner->filehash) : 0ull;
}

FileNode* owner_file(const Chunk* chunk) {
  if (chunk->owner == nullptr || chunk->owner->type != FSEntry::kFile) return nullptr;
  return static_cast<FileNode*>(chunk->owner);
}

// A chunk found stored, or joined to another's store, describes the stored
// block exactly as its row does: wrong sizes or places would go into the file
// index and, through a later catalogue rebuild, over good rows.
void take_row(Chunk* chunk, const BlockRecord& row) {
  chunk->release_data();  // not needed: the block is stored
  chunk->flags = static_cast<uint32_t>(row.flag);
  chunk->data_len = static_cast<uint32_t>(row.blocksize);
  chunk->origin_size = static_cast<uint32_t>(row.originbsize);
  chunk->storage_id = static_cast<uint64_t>(row.storageid);
  chunk->storage_offset = static_cast<uint64_t>(row.storageoffset);
  chunk->r5blocks = row.r5blocks;
}

void take_stored_fields(Chunk* waiter, const Chunk& sent) {
  waiter->release_data();
  waiter->flags = sent.flags;
  waiter->data_len = sent.data_len;
  waiter->origin_size = sent.origin_size;
  waiter->storage_id = sent.storage_id;
  waiter->storage_offset = sent.storage_offset;
  waiter->r5blocks = sent.r5blocks;
}

BlockRecord record_of(const Chunk& chunk) {
  BlockRecord rec;
  std::memcpy(rec.blockhash, chunk.id, kChunkIdSize);
  rec.blocksize = static_cast<int32_t>(chunk.data_len);
  rec.originbsize = static_cast<int32_t>(chunk.origin_size);
  rec.flag = static_cast<int32_t>(chunk.flags);
  rec.storageid = static_cast<int64_t>(chunk.storage_id);
  rec.storageoffset = static_cast<int64_t>(chunk.storage_offset);
  rec.r5blocks = chunk.r5blocks;
  return rec;
}

bool archive_mode_run() {
  return (system_info.get_current_run().flag & kTaskFlagArchiveMode) != 0;
}

taskstore::TaskStore* catalogue() { return taskstore::current_task_store.load(std::memory_order_acquire); }

}  // namespace

bool ChunkProcessorGroup::check_if_chunk_need_save(Chunk* chunk, BlockRecord* row, bool* absent,
                                                   uint64_t* stamp) {
  std::memcpy(row->blockhash, chunk->id, kChunkIdSize);
  *absent = false;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return true;
  // Read before the lookup: a row written after it moves the count.
  *stamp = block_row_stamp(chunk->id).load(std::memory_order_acquire);
  const int rc = store->get_block(*row);
  *absent = rc == kRowAbsent;
  if (rc != 0) return true;
  const uint32_t flag = static_cast<uint32_t>(row->flag);
  if (flag & (kChunkFlagLocal | kChunkFlagCloud)) return false;
  LOG_WARN("block %s flag=%u", chunk->hex_id().c_str(), flag);
  return true;
}

void ChunkProcessorGroup::compress_chunk(Chunk* chunk) {
  FileNode* file = owner_file(chunk);
  if (file != nullptr && file->poor_compress_count.load(std::memory_order_relaxed) >= kPoorCompressLimit) return;
  uint8_t ratio = 100;
  chunk->compress_data(static_cast<uint8_t>(system_info.compress_method), &ratio);
  if (file == nullptr) return;
  if (ratio > kPoorCompressRatio) {
    // Logged once, by the chunk that reached the limit; other threads may
    // hold chunks of the same file.
    if (file->poor_compress_count.fetch_add(1, std::memory_order_relaxed) + 1 == kPoorCompressLimit)
      LOG_WARN("compress will be skipped on file[%llu]: %s", owner_hash(chunk), file->get_full_path().c_str());
    return;
  }
  // A good chunk starts the count again, unless the file has given up already.
  int32_t count = file->poor_compress_count.load(std::memory_order_relaxed);
  while (count < kPoorCompressLimit &&
         !file->poor_compress_count.compare_exchange_weak(count, 0, std::memory_order_relaxed)) {
  }
}

void ChunkProcessorGroup::process_MSG_TYPE_CPG_PUT_CHUNK(ThreadMsg* msg) {
  auto* chunk = static_cast<Chunk*>(msg->ctx);
  if (chunk == nullptr) {
    LOG_ERROR("put request without a chunk from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  const ChunkWaiter me{chunk, msg->from_group, msg->from_thread, msg->ctx_extra};
  if (chunk->state == 1) LOG_ERROR("unexpected chunk: %s", chunk->hex_id().c_str());
  if (chunk->data == nullptr && chunk->data_len != 0) {
    LOG_ERROR("chunk of %u bytes without its data", chunk->data_len);
    answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, kChunkBadArgument,
           new ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
    return;
  }
  const std::string id_text = chunk->compute_id();

  BlockRecord row;
  bool row_absent = false;
  uint64_t row_stamp = 0;
  if (!check_if_chunk_need_save(chunk, &row, &row_absent, &row_stamp)) {
    take_row(chunk, row);
    chunk->changed_bytes = 0;
    // Logged first: once answered, the chunk may be gone with its file.
    LOG_TRACE("chunk=%s, owner=%llu already saved!!!", id_text.c_str(), owner_hash(chunk));
    answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, 0, new ChunkProcessorGroupPutChunkRespCtx(chunk, 0, 0));
    return;
  }
  chunk->changed_bytes = chunk->origin_size;

  if (Waiters* waiters = find_inflight(id_text)) {
    LOG_TRACE("append chunk=%s, owner=%llu", id_text.c_str(), owner_hash(chunk));
    chunk->release_data();  // answered with the chunk in flight
    waiters->push_back(me);
    return;
  }

  compress_chunk(chunk);
  // A chunk that could not be enciphered could never be restored (every
  // fetched chunk is deciphered): fail it rather than store it plain.
  int rc = chunk->encrypt_data(keys_);
  if (rc != 0) {
    LOG_ERROR("encrypt failed: %d on chunk=%s", rc, id_text.c_str());
    answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, rc,
           new ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
    return;
  }

  if (system_info.enable_cloud5 != 0) {
    if (!post_to_ring(rings_.put, MSG_TYPE_NTG_PUT_CHUNK, chunk, put_ring_overflow_)) {
      LOG_ERROR("no striping ring for chunk=%s", id_text.c_str());
      answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, kChunkBadArgument,
             new ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
      return;
    }
  } else if (system_info.driver_type.load(std::memory_order_relaxed) != 0 && !archive_mode_run()) {
    send_bsp_put_chunk(chunk);
  } else {
    send_ntg_put_chunk(chunk);
  }
  inflight_[id_text].push_back(me);
  if (row_absent)
    row_absent_since_[chunk] = row_stamp;
  else
    row_absent_since_.erase(chunk);
  LOG_TRACE("new chunk=%s, owner=%llu", id_text.c_str(), owner_hash(chunk));
}

int ChunkProcessorGroup::save_chunk_info_to_db(Chunk* chunk, int32_t cls, int32_t fileno, int32_t blockindex) {
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) {
    LOG_ERROR("add block error %d", taskstore::kStoreClosed);
    return taskstore::kStoreClosed;
  }
  BlockRecord row;
  std::memcpy(row.blockhash, chunk->id, kChunkIdSize);
  std::lock_guard<std::mutex> row_lock(block_row_lock(chunk->id));
  std::atomic<uint64_t>& stamp = block_row_stamp(chunk->id);
  int rc = kRowAbsent;
  auto absent = row_absent_since_.find(chunk);
  if (absent == row_absent_since_.end() || absent->second != stamp.load(std::memory_order_relaxed))
    rc = store->get_block(row);
  if (absent != row_absent_since_.end()) row_absent_since_.erase(absent);
  if (rc != 0 && rc != kRowAbsent) {
    LOG_ERROR("add block error %d", rc);
    return rc;
  }
  const bool row_tells_stored = rc == 0 && (static_cast<uint32_t>(row.flag) & (kChunkFlagLocal | kChunkFlagCloud));
  if (!row_tells_stored) {
    chunk->storage_id = (static_cast<uint64_t>(static_cast<uint32_t>(cls)) << 32) | static_cast<uint32_t>(fileno);
    chunk->storage_offset = static_cast<uint64_t>(static_cast<int64_t>(blockindex));
    BlockRecord add = record_of(*chunk);
    if (rc == kRowAbsent) {
      int count = 1;
      rc = store->add_block(&add, &count);
    } else {
      // A row that names no stored copy is why the chunk was stored again:
      // it now tells where the block is.
      rc = store->update_block(add);
    }
    // Counted whatever the result: a failed write may still have left a row.
    stamp.fetch_add(1, std::memory_order_release);
    // The chunk's requests fail: no file may refer to a block the catalogue
    // does not know.
    if (rc != 0) LOG_ERROR("add block error %d", rc);
    return rc;
  }

  // Another request stored the same block first: its row holds.
  LOG_WARN("an older chunk: %s saved before ! update this one's info from older one and skip saving!",
           chunk->hex_id().c_str());
  LOG_WARN("flag %u -> %u", chunk->flags, static_cast<uint32_t>(row.flag));
  LOG_WARN("datasize %u -> %u", chunk->data_len, static_cast<uint32_t>(row.blocksize));
  LOG_WARN("originsize %u -> %u", chunk->origin_size, static_cast<uint32_t>(row.originbsize));
  const auto old_id = static_cast<unsigned long long>(chunk->storage_id);
  const auto new_id = static_cast<unsigned long long>(static_cast<uint64_t>(row.storageid));
  const auto old_off = static_cast<unsigned long long>(chunk->storage_offset);
  const auto new_off = static_cast<unsigned long long>(static_cast<uint64_t>(row.storageoffset));
  LOG_WARN("storageid 0x%llx = %llu -> 0x%llx = %llu", old_id, old_id, new_id, new_id);
  LOG_WARN("storageoffset 0x%llx = %llu -> 0x%llx = %llu", old_off, old_off, new_off, new_off);
  take_row(chunk, row);
  return 0;
}

void ChunkProcessorGroup::answer_stored(const std::string& id_text, Waiters& waiters, int32_t result) {
  const Chunk* sent = waiters.front().chunk;
  // Every waiter takes the stored fields before the first answer: once
  // answered, the sent chunk belongs to its file processor again.
  for (const ChunkWaiter& w : waiters) {
    if (w.chunk != sent && result == 0) take_stored_fields(w.chunk, *sent);
  }
  for (const ChunkWaiter& w : waiters) {
    LOG_TRACE("resp on chunk=%s, owner=%llu", id_text.c_str(), owner_hash(w.chunk));
    answer(w, MSG_TYPE_CPG_PUT_CHUNK_RESP, result,
           new ChunkProcessorGroupPutChunkRespCtx(w.chunk, w.chunk->changed_bytes, w.chunk->transferred_bytes));
  }
  // The chunk goes back to its file processor; its address may come again.
  row_absent_since_.erase(sent);
  inflight_.erase(id_text);
}

void ChunkProcessorGroup::process_MSG_TYPE_NTG_PUT_CHUNK_RESP(ThreadMsg* msg) {
  Chunk* chunk = nullptr;
  std::string id_text;
  Waiters* waiters = waiters_of_answer(msg, &chunk, &id_text);
  if (waiters == nullptr) return;
  int32_t result = msg_result(*msg);
  if (result == 0) {
    // With striping the striping code records the block itself.
    if (system_info.enable_cloud5 == 0) {
      chunk->flags |= kChunkFlagCloud;
      result = save_chunk_info_to_db(chunk, -1, -1, -1);
      if (result == 0) LOG_TRACE("chunk=%s info saved into localdb", id_text.c_str());
    }
    if (result == 0) chunk->transferred_bytes = chunk->data_len;
  }
  answer_stored(id_text, *waiters, result);
}

void ChunkProcessorGroup::process_MSG_TYPE_BSP_PUT_CHUNK_RESP(ThreadMsg* msg) {
  if (!current(msg)) return;
  auto* resp = static_cast<BlockStoreProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (resp == nullptr || resp->chunk == nullptr) return;
  Chunk* chunk = resp->chunk;
  const std::string id_text = chunk->hex_id();
  Waiters* waiters = find_inflight(id_text);
  if (waiters == nullptr) {
    LOG_ERROR("chunk=%s not found!!!", id_text.c_str());
    return;
  }
  int32_t result = resp->result;
  if (result == 0) {
    chunk->flags |= kChunkFlagLocal;
    result = save_chunk_info_to_db(chunk, resp->cls, resp->fileno, resp->blockindex);
    if (result == 0) {
      LOG_TRACE("chunk=%s info saved into localdb", id_text.c_str());
      chunk->transferred_bytes = chunk->data_len;
      // The upload queue: the synchroniser copies the block to the cloud.
      int rc = catalogue()->add_swap_block(chunk->id);
      if (rc != 0) LOG_ERROR("add swap block error %d: %s", rc, id_text.c_str());
    }
  }
  answer_stored(id_text, *waiters, result);
}

}  // namespace vantorel
