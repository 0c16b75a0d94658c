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
#include "client/backup/chunkprocessorgroup_store.h"
#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "client/core/chunksinflight.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"

namespace vantorel {

using taskstore::BlockRecord;

namespace {

static_assert(kInFlightIdSize == kChunkIdSize, "the record of uploads keeps whole chunk ids");

constexpr uint32_t kTaskFlagArchiveMode = 0x08;  // the run stores in the cloud only

// Threads storing the same block at once look up its row and write it under
// one lock, so the later one finds the earlier's row and takes it instead of
// replacing it (the earlier chunk would then name a place no row names).
// A batch takes the locks of its rows in ascending order, so that two threads'
// batches never wait on each other.
constexpr size_t kRowLocks = 64;
size_t block_row_lock_index(const uint8_t* id) { return id[0] % kRowLocks; }
std::mutex& block_row_lock_at(size_t index) {
  static std::array<std::mutex, kRowLocks> locks;
  return locks[index];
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

// A block stored first by another request is ordinary (equal blocks of one
// run, stored side by side), and a run may meet any number of them: as the
// walk names the entries it leaves out, only the first kNamedOlderRows of a
// run are named at WARN, the rest at DEBUG. The chunk threads share the count.
constexpr uint64_t kNamedOlderRows = 100;

int older_row_level(const Chunk* chunk) {
  static std::mutex lock;
  static uint64_t run_task = 0;
  static uint64_t run_time = 0;
  static uint64_t named = 0;
  const uint64_t task = chunk->owner != nullptr ? chunk->owner->taskid : 0;
  const uint64_t time = chunk->owner != nullptr ? chunk->owner->backuptime : 0;
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (task != run_task || time != run_time) {
      run_task = task;
      run_time = time;
      named = 0;
    }
    count = ++named;
  }
  if (count == kNamedOlderRows + 1) {
    LOG_WARN("more chunks of this run were stored first by another request; they are named at debug level only");
  }
  return count <= kNamedOlderRows ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
}

// Another request stored the same block first: its row holds.
void adopt_older_row(Chunk* chunk, const BlockRecord& row) {
  const int level = older_row_level(chunk);
  ZLOG_AT(level, "an older chunk: %s saved before ! update this one's info from older one and skip saving!",
          chunk->hex_id().c_str());
  ZLOG_AT(level, "flag %u -> %u", chunk->flags, static_cast<uint32_t>(row.flag));
  ZLOG_AT(level, "datasize %u -> %u", chunk->data_len, static_cast<uint32_t>(row.blocksize));
  ZLOG_AT(level, "originsize %u -> %u", chunk->origin_size, static_cast<uint32_t>(row.originbsize));
  const auto old_id = static_cast<unsigned long long>(chunk->storage_id);
  const auto new_id = static_cast<unsigned long long>(static_cast<uint64_t>(row.storageid));
  const auto old_off = static_cast<unsigned long long>(chunk->storage_offset);
  const auto new_off = static_cast<unsigned long long>(static_cast<uint64_t>(row.storageoffset));
  ZLOG_AT(level, "storageid 0x%llx = %llu -> 0x%llx = %llu", old_id, old_id, new_id, new_id);
  ZLOG_AT(level, "storageoffset 0x%llx = %llu -> 0x%llx = %llu", old_off, old_off, new_off, new_off);
  take_row(chunk, row);
}

}  // namespace

int clear_cloud_copy_of_block(taskstore::TaskStore& store, const uint8_t* id) {
  std::lock_guard<std::mutex> lock(block_row_lock_at(block_row_lock_index(id)));
  BlockRecord row;
  std::memcpy(row.blockhash, id, sizeof row.blockhash);
  int rc = store.get_block(row);
  if (rc == plat::err::kFileNotFound) return 0;
  if (rc != 0) return rc;
  if ((static_cast<uint32_t>(row.flag) & kChunkFlagCloud) == 0) return 0;
  row.flag = static_cast<int32_t>(static_cast<uint32_t>(row.flag) & ~kChunkFlagCloud);
  rc = store.update_block(row);
  // Counted whatever the result: a failed write may still have changed the row.
  block_row_stamp(id).fetch_add(1, std::memory_order_release);
  return rc;
}

bool ChunkProcessorGroup::check_if_chunk_need_save(Chunk* chunk, BlockRecord* row, bool* absent,
                                                   uint64_t* stamp) {
  std::memcpy(row->blockhash, chunk->id, kChunkIdSize);
  *absent = false;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return true;
  // Read before the lookup: a row written after it moves the count.
  *stamp = block_row_stamp(chunk->id).load(std::memory_order_acquire);
  const int rc = store->get_block(*row);
  *absent = rc == plat::err::kFileNotFound;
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

void ChunkProcessorGroup::put_chunk(ThreadMsg* msg, bool id_known) {
  auto* chunk = static_cast<Chunk*>(msg->ctx);
  if (chunk == nullptr) {
    LOG_ERROR("put request without a chunk from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  const ChunkWaiter me{chunk, msg->from_group, msg->from_thread, msg->ctx_extra};
  chunk->asked_sec = process_clock_mono_sec();
  if (chunk->state == 1) LOG_ERROR("unexpected chunk: %s", chunk->hex_id().c_str());
  if (chunk->data == nullptr && chunk->data_len != 0 && !chunk->zeros) {
    LOG_ERROR("chunk of %u bytes without its data", chunk->data_len);
    answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, plat::err::kCrtBadArgument,
           new ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
    return;
  }
  const std::string id_text = id_known ? chunk->hex_id() : chunk->compute_id();
  // A confirmed store of the same block has its row written first, so that
  // this request finds it as it would have without the batch.
  if (!confirmed_.empty()) {
    const Waiters* same = find_inflight(id_text);
    if (same != nullptr && is_confirmed(same->front().chunk)) save_confirmed();
  }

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

  // A hole of a sparse file is given its zeros only now that they are stored.
  int rc = chunk->hold_zeros();
  if (rc != 0) {
    LOG_ERROR("out of memory for the %u zeros of chunk=%s", chunk->data_len, id_text.c_str());
    answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, rc,
           new ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
    return;
  }
  compress_chunk(chunk);
  // A chunk that could not be enciphered could never be restored (every
  // fetched chunk is deciphered): fail it rather than store it plain.
  rc = chunk->encrypt_data(keys_);
  if (rc != 0) {
    LOG_ERROR("encrypt failed: %d on chunk=%s", rc, id_text.c_str());
    answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, rc,
           new ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
    return;
  }

  // Registered before the request goes: a node may hold the chunk long
  // before its block row is written.
  chunk_upload_begins(chunk->id);
  if (system_info.enable_cloud5 != 0) {
    if (!post_to_ring(rings_.put, MSG_TYPE_NTG_PUT_CHUNK, chunk, put_ring_overflow_)) {
      chunk_upload_settled(chunk->id);
      LOG_ERROR("no striping ring for chunk=%s", id_text.c_str());
      answer(me, MSG_TYPE_CPG_PUT_CHUNK_RESP, plat::err::kCrtBadArgument,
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

void ChunkProcessorGroup::confirm(ConfirmedStore&& done) { confirmed_.push_back(static_cast<ConfirmedStore&&>(done)); }

bool ChunkProcessorGroup::is_confirmed(const Chunk* sent) const {
  for (const ConfirmedStore& c : confirmed_) {
    if (c.chunk == sent) return true;
  }
  return false;
}

void ChunkProcessorGroup::prepare_rows(taskstore::TaskStore* store, std::vector<BlockRecord>* adds,
                                       std::vector<size_t>* owners) {
  for (size_t i = 0; i < confirmed_.size(); ++i) {
    ConfirmedStore& c = confirmed_[i];
    if (!c.row || c.result != 0) continue;
    Chunk* chunk = c.chunk;
    if (store == nullptr) {
      LOG_ERROR("add block error %d", taskstore::kStoreClosed);
      c.result = taskstore::kStoreClosed;
      continue;
    }
    BlockRecord row;
    std::memcpy(row.blockhash, chunk->id, kChunkIdSize);
    std::atomic<uint64_t>& stamp = block_row_stamp(chunk->id);
    int rc = plat::err::kFileNotFound;
    auto absent = row_absent_since_.find(chunk);
    if (absent == row_absent_since_.end() || absent->second != stamp.load(std::memory_order_relaxed))
      rc = store->get_block(row);
    if (absent != row_absent_since_.end()) row_absent_since_.erase(absent);
    if (rc != 0 && rc != plat::err::kFileNotFound) {
      LOG_ERROR("add block error %d", rc);
      c.result = rc;
      continue;
    }
    if (rc == 0 && (static_cast<uint32_t>(row.flag) & (kChunkFlagLocal | kChunkFlagCloud))) {
      adopt_older_row(chunk, row);
      continue;
    }
    chunk->storage_id = (static_cast<uint64_t>(static_cast<uint32_t>(c.cls)) << 32) | static_cast<uint32_t>(c.fileno);
    chunk->storage_offset = static_cast<uint64_t>(static_cast<int64_t>(c.blockindex));
    if (rc == plat::err::kFileNotFound) {
      adds->push_back(record_of(*chunk));
      owners->push_back(i);
      continue;
    }
    // A row that names no stored copy is why the chunk was stored again:
    // it now tells where the block is.
    c.result = store->update_block(record_of(*chunk));
    // Counted whatever the result: a failed write may still have left a row.
    stamp.fetch_add(1, std::memory_order_release);
    if (c.result != 0) LOG_ERROR("add block error %d", c.result);
  }
}

void ChunkProcessorGroup::queue_uploads() {
  taskstore::TaskStore* store = catalogue();
  std::vector<uint8_t> ids;
  for (const ConfirmedStore& c : confirmed_) {
    if (c.local && c.result == 0) ids.insert(ids.end(), c.chunk->id, c.chunk->id + kChunkIdSize);
  }
  const int n = static_cast<int>(ids.size() / kChunkIdSize);
  if (n == 0) return;
  std::vector<int> results(static_cast<size_t>(n), taskstore::kStoreClosed);
  if (store != nullptr) store->add_swap_blocks(ids.data(), n, results.data());
  for (int i = 0; i < n; ++i) {
    if (results[static_cast<size_t>(i)] == 0) continue;
    char hex[2 * kChunkIdSize + 1];
    bin_to_hex(ids.data() + static_cast<size_t>(i) * kChunkIdSize, kChunkIdSize, hex);
    LOG_ERROR("add swap block error %d: %s", results[static_cast<size_t>(i)], hex);
  }
}

uint32_t ChunkProcessorGroup::save_confirmed() {
  if (confirmed_.empty()) return 0;
  taskstore::TaskStore* store = catalogue();
  {
    // Every row lock of the batch, in ascending order.
    std::array<bool, kRowLocks> wanted{};
    for (const ConfirmedStore& c : confirmed_) {
      if (c.row && c.result == 0) wanted[block_row_lock_index(c.chunk->id)] = true;
    }
    std::array<std::unique_lock<std::mutex>, kRowLocks> held;
    for (size_t l = 0; l < kRowLocks; ++l) {
      if (wanted[l]) held[l] = std::unique_lock<std::mutex>(block_row_lock_at(l));
    }
    std::vector<BlockRecord> adds;
    std::vector<size_t> owners;
    prepare_rows(store, &adds, &owners);
    if (!adds.empty()) {
      std::vector<int> results(adds.size(), 0);
      store->add_blocks_each(adds.data(), static_cast<int>(adds.size()), results.data());
      for (size_t k = 0; k < adds.size(); ++k) {
        // Counted whatever the result: a failed write may still have left a row.
        block_row_stamp(adds[k].blockhash).fetch_add(1, std::memory_order_release);
        // The chunk's requests fail: no file may refer to a block the
        // catalogue does not know.
        if (results[k] != 0) LOG_ERROR("add block error %d", results[k]);
        confirmed_[owners[k]].result = catalogue_error_code(results[k]);
      }
    }
  }
  for (ConfirmedStore& c : confirmed_) {
    if (c.result != 0) continue;
    if (c.row) LOG_TRACE("chunk=%s info saved into localdb", c.id_text.c_str());
    c.chunk->transferred_bytes = c.chunk->data_len;
  }
  // The upload queue: the synchroniser copies the blocks to the cloud.
  queue_uploads();
  for (ConfirmedStore& c : confirmed_) {
    Waiters* waiters = find_inflight(c.id_text);
    if (waiters != nullptr) answer_stored(c.id_text, *waiters, c.result);
  }
  const auto answered = static_cast<uint32_t>(confirmed_.size());
  confirmed_.clear();
  return answered;
}

void ChunkProcessorGroup::answer_stored(const std::string& id_text, Waiters& waiters, int32_t result) {
  const Chunk* sent = waiters.front().chunk;
  // Its rows are written (or failed): the catalogue answers for it now.
  chunk_upload_settled(sent->id);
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
  ConfirmedStore done;
  Waiters* waiters = waiters_of_answer(msg, &done.chunk, &done.id_text);
  if (waiters == nullptr) return;
  if (is_confirmed(waiters->front().chunk)) {
    LOG_ERROR("chunk=%s not found!!!", done.id_text.c_str());
    return;
  }
  done.result = msg_result(*msg);
  // With striping the striping code records the block itself.
  if (done.result == 0 && system_info.enable_cloud5 == 0) {
    done.chunk->flags |= kChunkFlagCloud;
    done.row = true;
  }
  confirm(static_cast<ConfirmedStore&&>(done));
}

void ChunkProcessorGroup::process_MSG_TYPE_BSP_PUT_CHUNK_RESP(ThreadMsg* msg) {
  if (!current(msg)) return;
  auto* resp = static_cast<BlockStoreProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (resp == nullptr || resp->chunk == nullptr) return;
  ConfirmedStore done;
  done.chunk = resp->chunk;
  done.id_text = done.chunk->hex_id();
  Waiters* waiters = find_inflight(done.id_text);
  if (waiters == nullptr || is_confirmed(waiters->front().chunk)) {
    LOG_ERROR("chunk=%s not found!!!", done.id_text.c_str());
    return;
  }
  done.result = resp->result;
  if (done.result == 0) {
    done.chunk->flags |= kChunkFlagLocal;
    done.row = true;
    done.local = true;
    done.cls = resp->cls;
    done.fileno = resp->fileno;
    done.blockindex = resp->blockindex;
  }
  confirm(static_cast<ConfirmedStore&&>(done));
}

}  // namespace vantorel
