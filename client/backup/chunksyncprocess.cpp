/*
 * Carries blocks from the local store to the cloud through four lists: a scan fills to_read,
 * send_reads moves items to reading, a good read answer puts them in to_upload, and send_uploads
 * moves them to uploading until the transmitter answers. run_once drives this in a fixed order:
 * scan, expire, send, test for the round's end, then one message and the due timers. sync_stat
 * decides which scan runs and when the check timer is armed. The lists need no lock because the
 * thread's own loop works on them; chunk_sync_stop is atomic because the pause comes from outside.
 */
#include "client/backup/chunksyncprocess.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"

namespace vantorel {

std::atomic<uint8_t> chunk_sync_stop{0};

// Sets the flag and returns at once, without waiting. Reads and uploads already sent are still
// under way then; run_once and the read answers notice the flag later.
void chunk_sync_force_stop() {
  LOG_INFO("force stop sync");
  chunk_sync_stop.store(1);
}

// These texts are the keys under which state is saved between runs. Changing one makes the next
// start miss what was stored under the old text.
const char* const kSyncStatKey = "sync_stat_key";
const char* const kSyncStartTimeKey = "sync_start_time_key";
const char* const kSyncTotalSizeKey = "sync_total_size_key";
const char* const kSyncCurrentSizeKey = "sync_current_size_key";
const char* const kSyncLastErrnoKey = "sync_last_errno_key";
const char* const kSyncGivenUpKey = "sync_given_up_key";

namespace {

constexpr uint32_t kBlockTables = 89;
constexpr uint32_t kBlockFiles = 2;
// Row id of an item found by the full scan: it has no queue row to delete after its upload.
constexpr uint64_t kNoRow = ~0ull;
constexpr int kIdleSleepUs = 50000;

int64_t now_s() { return now_sec.load(std::memory_order_relaxed); }

bool paused() { return chunk_sync_stop.load(std::memory_order_relaxed) != 0; }

std::string id_text(const uint8_t* blockhash) {
  char text[kChunkIdTextSize + 1];
  bin_to_hex(blockhash, kChunkIdSize, text);
  return std::string(text, kChunkIdTextSize);
}

// Local blocks are always enciphered with this device's own key, also while
// the settings say fetched data comes from another device.
class OwnKeys : public ChunkKeys {
 public:
  explicit OwnKeys(const ChunkKeys& keys) : keys_(keys) {}
  void data_key(uint8_t out[16]) const override { keys_.data_key(out); }
  // Answers with data_key on purpose, so whichever of the two keys the deciphering asks for, it
  // gets the same one.
  void data_key2(uint8_t out[16]) const override { keys_.data_key(out); }
  uint32_t key_flags() const override { return keys_.key_flags() & ~kKeyFlagOtherDevice; }

 private:
  const ChunkKeys& keys_;
};

// The stored bytes are the block the id names: deciphered and decompressed
// they give origin_size bytes whose MD5 digest and weak checksum are the id.
bool stored_bytes_match(const Chunk& stored, const ChunkKeys& keys) {
  Chunk plain;
  std::memcpy(plain.id, stored.id, kChunkIdSize);
  plain.origin_size = stored.origin_size;
  plain.flags = stored.flags;
  // Works on a copy because deciphering and decompressing change the chunk's data, while the
  // stored form must stay as it is for the upload. An empty block still asks for one byte:
  // malloc(0) may return null, which would look like a failed allocation.
  auto* copy = static_cast<uint8_t*>(std::malloc(stored.data_len ? stored.data_len : 1));
  if (copy == nullptr) return false;
  if (stored.data_len) std::memcpy(copy, stored.data, stored.data_len);
  plain.attach_data(copy, stored.data_len);
  if (plain.decrypt_data(OwnKeys(keys)) != 0 || plain.decompress_data() != 0) return false;
  if (plain.data_len != plain.origin_size) return false;
  return plain.data_matches_id();
}

}  // namespace

ChunkSyncProcess::SyncItem::~SyncItem() {
  // An item takes its chunk with it, so code that needs the chunk to outlive the item must set
  // this pointer to null first, as expire_outstanding does.
  if (chunk != nullptr) chunk->free();
}

ChunkSyncProcess::ChunkSyncProcess(taskstore::TaskStore* store, const ChunkKeys& keys) : store_(store), keys_(keys) {
  idle_sleep_us = kIdleSleepUs;
  sync_stat = static_cast<int32_t>(store_->get_int64_value(kSyncStatKey));
  // Only 0 to 3 are known states. A stored 7, for example, would match no scan in run_once, so it
  // is replaced by idle.
  if (sync_stat < 0 || sync_stat > static_cast<int32_t>(SyncStat::kFailed)) {
    LOG_WARN("stored sync stat %d unknown, starting idle", sync_stat);
    sync_stat = 0;
  }
  // With a round under way no timer is armed here; process_sync_finish arms it when that round
  // ends. The scan position is not stored, so a resumed round starts again from position 0. A
  // stored 3 (failed) starts no scan and is simply closed.
  if (sync_stat != 0) {
    start_time = static_cast<uint64_t>(store_->get_int64_value(kSyncStartTimeKey));
    current_size = static_cast<uint64_t>(store_->get_int64_value(kSyncCurrentSizeKey));
    LOG_TRACE("last sync stat: %d", sync_stat);
  } else {
    arm_check_timer();
    LOG_INFO("check next timerid: %u", timer_id);
  }
}

ChunkSyncProcess::~ChunkSyncProcess() {
  clear_items();
  for (SyncItem* item : reading) delete item;
  for (SyncItem* item : uploading) delete item;
  for (Chunk* chunk : abandoned_) chunk->free();
}

// Drops only items that no other thread is working on. Those in reading and uploading must stay,
// since their answers are matched by chunk address.
void ChunkSyncProcess::clear_items() {
  for (SyncItem* item : to_read) delete item;
  for (SyncItem* item : to_upload) delete item;
  to_read.clear();
  to_upload.clear();
}

void ChunkSyncProcess::arm_check_timer() { timer_id = add_timer(kSyncCheckSec, 0, 0, 0); }

void ChunkSyncProcess::run() {
  while (!stopping()) {
    // run_once takes at most one message, so the loop repeats without sleeping while there is work
    // and drains the inbox first.
    if (run_once() != 0) continue;
    // Between rounds only the check timer (or a message) starts work: the
    // thread sleeps until then instead of looking again.
    idle_sleep_us = sync_stat == 0 && outstanding() == 0 ? asyncpp::kNoDeadline : kIdleSleepUs;
    idle_wait(false);
  }
}

uint32_t ChunkSyncProcess::run_once() {
  // Without node addresses nothing is scanned, sent, expired or finished, but messages and timers
  // below are still handled.
  if (!system_info.get_nodeaddrs().empty()) {
    bool scan = true;
    if (paused()) {
      clear_items();
      // The flag is read again: if the pause was lifted while the lists were being cleared, this
      // pass may scan at once. Dropped queue items lose nothing, because their rows are still in
      // the queue.
      scan = !paused();
    }
    if (scan) {
      if (full_scan_done == 0 && sync_stat == static_cast<int32_t>(SyncStat::kFullScan)) {
        full_tables_scan();
      } else if (sync_stat == static_cast<int32_t>(SyncStat::kQueue)) {
        swap_table_scan();
      }
    }
    expire_outstanding();
    send_reads();
    send_uploads();
    // Must come after the scan. A resumed round has nothing outstanding and position 0 at first,
    // so testing earlier would close it before it had read a row.
    process_sync_finish();
  }
  uint32_t done = 0;
  ThreadMsg msg;
  if (inbox.pop(&msg, 1) == 1) {
    LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg.type), msg.from_group, msg.from_thread,
              msg.to_group, msg.to_thread);
    process_msg(&msg);
    ++done;
  }
  return done + run_due_timers();
}

void ChunkSyncProcess::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case MSG_TYPE_BSP_GET_CHUNK_RESP: process_MSG_TYPE_BSP_GET_CHUNK_RESP(msg); break;
    case MSG_TYPE_NTG_PUT_CHUNK_RESP: process_MSG_TYPE_NTG_PUT_CHUNK_RESP(msg); break;
    case MSG_TYPE_CSP_STOP_SYNC: process_MSG_TYPE_CSP_STOP_SYNC(msg); break;
    default: break;
  }
}

void ChunkSyncProcess::on_timer(uint32_t timerid, int32_t type, uint64_t, uint32_t) {
  if (type != 0) return;
  // A timer other than the armed one is ignored and not renewed; otherwise two chains of checks
  // would run side by side.
  if (timerid != timer_id) {
    LOG_ERROR("timerid:(%u != %u)", timerid, timer_id);
    return;
  }
  // In other modes the check does no work but keeps renewing itself, so a change of mode is
  // noticed at the next firing.
  if (system_info.work_mode.load(std::memory_order_relaxed) != 1) {
    arm_check_timer();
    LOG_TRACE("next check timerid:%u", timer_id);
    return;
  }
  if (!paused()) swap_table_scan();
  if (sync_stat != 0) {
    // The round's end arms the timer again.
    timer_id = 0xFFFFFFFFu;
    // Saved as soon as the round begins, so that a stop in the middle leaves a state the
    // constructor can resume.
    store_->set_int_value(kSyncStatKey, sync_stat);
    return;
  }
  arm_check_timer();
  LOG_TRACE("mix mode. next check timerid:%u", timer_id);
}

// Counts live in memory only. A count of 4 still lets the block be tried, 5 does not.
bool ChunkSyncProcess::given_up(const uint8_t* blockhash) const {
  auto it = tries_.find(id_text(blockhash));
  return it != tries_.end() && it->second >= kSyncMaxTries;
}

int ChunkSyncProcess::swap_table_scan() {
  // Tested before a page is added: with 10 items waiting another page of 10 may still come, so
  // to_read can hold 20.
  if (to_read.size() > kSyncMaxOutstanding) return 0;
  LOG_TRACE("(%d, %d, %llu)", scan_file, scan_table, static_cast<unsigned long long>(scan_rowid));
  int64_t cursor = static_cast<int64_t>(scan_rowid);
  int n = 0;
  for (;;) {
    uint8_t hashes[kSyncPage * kChunkIdSize];
    int64_t rowids[kSyncPage];
    n = kSyncPage;
    // Cleared first because a result of 0 or less can mean the end of the queue or a failed read;
    // only a code set by this call tells them apart.
    taskstore::last_db_error.code = 0;
    const int64_t r = store_->get_swap_blocks(hashes, rowids, &n, cursor);
    for (int k = 0; k < n; ++k) {
      const uint8_t* hash = hashes + static_cast<size_t>(k) * kChunkIdSize;
      // A block given up stays in the queue, untouched, until the next start.
      if (given_up(hash)) continue;
      auto* item = new SyncItem;
      item->rowid = static_cast<uint64_t>(rowids[k]);
      std::memcpy(item->block.blockhash, hash, kChunkIdSize);
      const int rc = store_->get_block(item->block);
      if (rc == 0 && (item->block.flag & kChunkFlagCloud) == 0) {
        to_read.push_back(item);
        continue;
      }
      if (rc == 0) {
        LOG_TRACE("already send to cloud, offset:%llu, +n:%d", static_cast<unsigned long long>(r), k);
      } else {
        LOG_ERROR("get block error, offset:%llu, +n:%d, ret:%d", static_cast<unsigned long long>(r), k, rc);
      }
      store_->del_swap_block(rowids[k]);
      delete item;
    }
    if (r <= 0) {
      // The end of the queue is no error; a failed read is. The position
      // stays: rows skipped on the way are looked at again next time.
      if (taskstore::last_db_error.code != 0) LOG_ERROR("scan data error:%s!!", taskstore::last_db_error.text);
      return 0;
    }
    cursor = r;
    LOG_TRACE("(%d, %d, %llu)", scan_file, scan_table, static_cast<unsigned long long>(cursor));
    // A page whose rows were all skipped or dropped leads straight to the next page. The first
    // page that yields an item ends the loop, so one call adds at most one page.
    if (!to_read.empty() || n == 0) break;
  }
  scan_rowid = static_cast<uint64_t>(cursor);
  if (n == 0 || sync_stat != 0) return 0;
  LOG_INFO("sync start");
  // From here run_once goes on scanning the queue by itself, and on_timer leaves the check timer
  // off until the round ends.
  sync_stat = static_cast<int32_t>(SyncStat::kQueue);
  return 0;
}

// Reads one page at the position (scan_file, scan_table, scan_rowid) and moves it on through 2
// files of 89 tables, 178 in all. A failed read leaves the position alone, so the same page is
// tried again.
int ChunkSyncProcess::full_tables_scan() {
  if (to_read.size() > kSyncMaxOutstanding) return 0;
  LOG_TRACE("(%d, %d, %llu)", scan_file, scan_table, static_cast<unsigned long long>(scan_rowid));
  taskstore::BlockRecord rows[kSyncPage];
  int n = kSyncPage;
  const int64_t r = store_->scan_blocks(static_cast<unsigned>(scan_file), static_cast<unsigned>(scan_table), rows, &n,
                                        static_cast<uint32_t>(scan_rowid));
  if (r < 0) {
    LOG_ERROR("init scan data error!!");
    return -1;
  }
  for (int k = 0; k < n; ++k) {
    if ((rows[k].flag & kChunkFlagCloud) != 0 || given_up(rows[k].blockhash)) continue;
    auto* item = new SyncItem;
    item->rowid = kNoRow;
    item->block = rows[k];
    to_read.push_back(item);
  }
  uint64_t position = static_cast<uint64_t>(r);
  // A short page means the table is exhausted. 7 rows from table 88 of file 0 give table 89, which
  // wraps to table 0 of file 1. Exactly 10 rows keep the table, and the next call, finding none,
  // moves on.
  if (n < kSyncPage) {
    ++scan_table;
    position = 0;
  }
  if (scan_table >= static_cast<int32_t>(kBlockTables)) {
    scan_table = 0;
    if (++scan_file >= static_cast<int32_t>(kBlockFiles)) scan_file = 0;
  }
  scan_rowid = position;
  // The position is back at its start only after the last table. The flag keeps run_once from
  // beginning again while the last items are still on their way.
  if (scan_file == 0 && scan_table == 0 && scan_rowid == 0) full_scan_done = 1;
  return 0;
}

void ChunkSyncProcess::send_reads() {
  // The limits are tested once, before the loop, so a pass that gets through sends everything
  // waiting in to_read.
  if (sync_stat == 0 || to_upload.size() > kSyncMaxOutstanding || reading.size() > kSyncMaxOutstanding) return;
  asyncpp::AsyncFrame* f = frame();
  if (f == nullptr) return;
  while (!to_read.empty()) {
    SyncItem* item = to_read.front();
    auto* chunk = new Chunk;
    std::memcpy(chunk->id, item->block.blockhash, kChunkIdSize);
    chunk->origin_size = static_cast<uint32_t>(item->block.originbsize);
    chunk->flags = static_cast<uint32_t>(item->block.flag);
    auto* ctx = new BlockStoreProcessorGroupGetChunkCtx;
    ctx->chunk = chunk;
    // storageid packs two numbers: the upper 32 bits are cls, the lower 32 fileno.
    // 0x0000000300000007 gives cls 3 and fileno 7.
    const auto place = static_cast<uint64_t>(item->block.storageid);
    ctx->cls = static_cast<int32_t>(static_cast<uint32_t>(place >> 32));
    ctx->fileno = static_cast<int32_t>(static_cast<uint32_t>(place));
    ctx->blockindex = static_cast<int32_t>(static_cast<uint32_t>(item->block.storageoffset));
    if (!f->send_msg(MSG_TYPE_BSP_GET_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, blockstore_group_id, kNoAddress,
                     this, false, static_cast<asyncpp::MsgContext*>(ctx), 0)) {
      chunk->free();  // the refused context went with the message
      return;
    }
    // The item changes only once the message is accepted; after a refusal it is still at the front
    // of to_read for the next pass. The answer cannot overtake these lines, since this same thread
    // handles it later.
    item->chunk = chunk;
    item->sent_sec = now_s();
    to_read.pop_front();
    reading.push_back(item);
  }
}

void ChunkSyncProcess::send_uploads() {
  if (sync_stat == 0 || uploading.size() > kSyncMaxOutstanding) return;
  asyncpp::AsyncFrame* f = frame();
  ThreadGroup* g = f != nullptr ? f->group(nettransmitter_group2_id) : nullptr;
  if (g == nullptr) return;
  while (!to_upload.empty()) {
    // Looked at before each message, so a slow transmitter holds uploads back. At a count of 5 one
    // more is still sent; at 6 the rest wait in to_upload.
    if (g->inbox.count() > kSyncMaxTransmitterInbox) return;
    SyncItem* item = to_upload.front();
    // The chunk travels as the bare context with no ownership passed: the item still owns it and
    // must keep it alive until the answer comes.
    if (!f->send_msg(MSG_TYPE_NTG_PUT_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, nettransmitter_group2_id,
                     kNoAddress, this, false, item->chunk, 0)) {
      return;
    }
    item->sent_sec = now_s();
    to_upload.pop_front();
    uploading.push_back(item);
  }
}

void ChunkSyncProcess::expire_outstanding() {
  const int64_t now = now_s();
  for (auto* list : {&reading, &uploading}) {
    const int64_t limit = list == &reading ? kSyncReadLimitSec : kSyncUploadLimitSec;
    for (auto it = list->begin(); it != list->end();) {
      SyncItem* item = *it;
      // The limit itself counts as too late: a read sent 119 s ago stays, one sent 120 s ago
      // fails.
      if (now - item->sent_sec < limit) {
        ++it;
        continue;
      }
      // Erased before item_failed deletes the item; erase also gives the next valid iterator, so
      // the loop must not advance it again.
      it = list->erase(it);
      LOG_ERROR("chunk=%s not answered in %lld s", id_text(item->block.blockhash).c_str(),
                static_cast<long long>(limit));
      // Its answer may still come: the chunk waits for it.
      abandoned_.push_back(item->chunk);
      item->chunk = nullptr;
      item_failed(item, list == &reading ? kSyncReadFailed : plat::err::kCrtTimedOut);
    }
  }
}

void ChunkSyncProcess::process_sync_finish() {
  if (sync_stat == 0 || outstanding() != 0) return;
  if (sync_stat == static_cast<int32_t>(SyncStat::kFullScan)) {
    // The last items may be done while tables remain to be scanned; only position 0 in all three
    // parts means the pass is complete. The queue is then worked through within the same round.
    if (scan_file != 0 || scan_table != 0 || scan_rowid != 0) return;
    sync_stat = static_cast<int32_t>(SyncStat::kQueue);
    full_scan_done = 0;
    return;
  }
  sync_stat = 0;
  // The next round reads the queue from its front again and so meets the rows that failed or were
  // dropped in this one.
  scan_file = 0;
  scan_table = 0;
  scan_rowid = 0;
  arm_check_timer();
  // A stored total of 1000 and 300 bytes in this round are saved as 1300, and the round's own
  // count goes back to 0.
  const uint64_t total = static_cast<uint64_t>(store_->get_int64_value(kSyncTotalSizeKey)) + current_size;
  store_->set_int_value(kSyncStatKey, sync_stat);
  store_->set_int_value(kSyncTotalSizeKey, static_cast<int64_t>(total));
  store_->set_int_value(kSyncCurrentSizeKey, 0);
  current_size = 0;
  LOG_INFO("sync_total_size: %llu", static_cast<unsigned long long>(total));
}

// Matches by address alone, so a chunk that is no longer known is never read through. Because an
// abandoned chunk is kept until its answer arrives, a new chunk cannot get its address and be
// mistaken for it. On null the caller must not touch the chunk, which may just have been freed.
ChunkSyncProcess::SyncItem* ChunkSyncProcess::take_item(std::list<SyncItem*>& list, const Chunk* chunk) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->chunk != chunk) continue;
    SyncItem* item = *it;
    list.erase(it);
    return item;
  }
  for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
    if (*it != chunk) continue;
    (*it)->free();
    abandoned_.erase(it);
    break;
  }
  return nullptr;
}

void ChunkSyncProcess::item_failed(SyncItem* item, int32_t code) {
  const std::string id = id_text(item->block.blockhash);
  // Damaged data will not improve by trying again, so its count jumps straight to 5. Other
  // failures add one: the fifth gives the block up.
  const int32_t tries = code == plat::err::kInvalidData ? kSyncMaxTries : ++tries_[id];
  if (code == plat::err::kInvalidData) tries_[id] = kSyncMaxTries;
  if (tries >= kSyncMaxTries) {
    LOG_ERROR("chunk=%s given up after %d tries (last: %d), left in the queue", id.c_str(), tries, code);
    store_->set_int_value(kSyncGivenUpKey, store_->get_int64_value(kSyncGivenUpKey) + 1);
  }
  delete item;
  last_errno = code;
  // Stops further scanning, but items already in the lists are still sent and answered;
  // process_sync_finish closes the round once they are gone.
  sync_stat = static_cast<int32_t>(SyncStat::kFailed);
  store_->set_int_value(kSyncLastErrnoKey, code);
  store_->set_int_value(kSyncStatKey, sync_stat);
}

void ChunkSyncProcess::process_MSG_TYPE_BSP_GET_CHUNK_RESP(ThreadMsg* msg) {
  auto* chunk = static_cast<Chunk*>(msg->ctx);
  if (chunk == nullptr) return;
  SyncItem* item = take_item(reading, chunk);
  if (item == nullptr) return;
  LOG_TRACE("chunk(hash=%s)", chunk->hex_id().c_str());
  // A pause is no failure: the item goes without a count against its block, and its queue row
  // stays for a later round.
  if (paused()) {
    delete item;
    return;
  }
  if (msg->data_len <= 0 || msg->data == nullptr) {
    LOG_ERROR("get chunk error!! offset: %llu", static_cast<unsigned long long>(item->rowid));
    item_failed(item, kSyncReadFailed);
    return;
  }
  // The block store's buffer is taken over: it is the stored form that goes up.
  uint8_t* bytes = msg->data;
  const auto len = static_cast<uint32_t>(msg->data_len);
  // A buffer the message would free is taken over, and the message's pointer is cleared so that it
  // is not freed twice. Any other buffer is not ours to keep and is copied.
  if (msg->data_kind == MSG_OWN_FREE) {
    msg->data = nullptr;
    msg->data_len = 0;
  } else {
    bytes = static_cast<uint8_t*>(std::malloc(len));
    if (bytes == nullptr) {
      LOG_ERROR("malloc(%u) failed", len);
      item_failed(item, plat::err::kCrtNoMemory);
      return;
    }
    std::memcpy(bytes, msg->data, len);
  }
  chunk->release_data();
  chunk->attach_data(bytes, len);
  if (!stored_bytes_match(*chunk, keys_)) {
    LOG_ERROR("local block %s is damaged: not uploaded", chunk->hex_id().c_str());
    item_failed(item, plat::err::kInvalidData);
    return;
  }
  to_upload.push_back(item);
}

// Does not look at the pause flag: an upload that has succeeded is recorded even during a pause,
// or the block would be sent again.
void ChunkSyncProcess::process_MSG_TYPE_NTG_PUT_CHUNK_RESP(ThreadMsg* msg) {
  auto* chunk = static_cast<Chunk*>(msg->ctx);
  if (chunk == nullptr) return;
  SyncItem* item = take_item(uploading, chunk);
  if (item == nullptr) return;
  const int32_t code = msg_result(*msg);
  if (code != 0) {
    LOG_ERROR("chunk=%s put chunk error", chunk->hex_id().c_str());
    item_failed(item, code);
    return;
  }
  LOG_TRACE("chunk=%s info update into localdb", chunk->hex_id().c_str());
  // Also after a failure in the round: the block is in the cloud now.
  if (item->rowid != kNoRow) {
    store_->del_swap_block(static_cast<int64_t>(item->rowid));
  }
  // Counts the bytes as uploaded, that is the stored form, not origin_size. The sum is saved after
  // each block so that a resumed round continues from it.
  current_size += chunk->data_len;
  store_->set_int_value(kSyncCurrentSizeKey, static_cast<int64_t>(current_size));
  item->block.flag |= static_cast<int32_t>(kChunkFlagCloud);
  store_->update_block(item->block);
  // A success wipes earlier failures, so the block starts from 0 if it is ever queued again.
  tries_.erase(id_text(item->block.blockhash));
  delete item;
}

void ChunkSyncProcess::process_MSG_TYPE_CSP_STOP_SYNC(ThreadMsg*) {
  if (sync_stat == static_cast<int32_t>(SyncStat::kFullScan) || sync_stat == static_cast<int32_t>(SyncStat::kQueue)) {
    LOG_ERROR("sync is working!!");
    return;
  }
  // With the timer gone an idle thread starts no more rounds, since on_timer is what begins them.
  // The all-ones id means no timer is armed, and a late firing of the old one fails the id test in
  // on_timer.
  if (timer_id != 0xFFFFFFFFu) {
    del_timer(timer_id);
    timer_id = 0xFFFFFFFFu;
  }
}

}  // namespace vantorel
