// The fetch path of the chunk processor: where a chunk is read from, the
// fall-back from the local block store to a data node, and the decoding and
// checking of fetched bytes before any requester sees them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/backup/blockstore.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/fsentry.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"

namespace vantorel {

namespace {

unsigned long long owner_hash(const Chunk* chunk) {
  return chunk->owner != nullptr ? static_cast<unsigned long long>(chunk->owner->filehash) : 0ull;
}

}  // namespace

void ChunkProcessorGroup::process_MSG_TYPE_CPG_GET_CHUNK(ThreadMsg* msg) {
  auto* chunk = static_cast<Chunk*>(msg->ctx);
  if (chunk == nullptr) {
    LOG_ERROR("get request without a chunk from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  const ChunkWaiter me{chunk, msg->from_group, msg->from_thread, msg->ctx_extra};
  chunk->asked_sec = process_clock_mono_sec();
  const std::string id_text = chunk->hex_id();
  LOG_TRACE("getting chunk(hash=%s, size=%u, owner=%llu)", id_text.c_str(), chunk->origin_size, owner_hash(chunk));
  // The size comes from a catalogue row or an index text: a damaged one is
  // refused here, before anything is fetched or allocated for it.
  if (chunk->origin_size > kChunkMaxOriginSize) {
    LOG_ERROR("chunk(%s) size %u beyond %u", id_text.c_str(), chunk->origin_size, kChunkMaxOriginSize);
    answer(me, MSG_TYPE_CPG_GET_CHUNK_RESP, plat::err::kCrtBadArgument,
           new ChunkProcessorGroupGetChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
    return;
  }
  if (Waiters* waiters = find_inflight(id_text)) {
    waiters->push_back(me);
    LOG_TRACE("append chunk(%s)", id_text.c_str());
    return;
  }
  if (chunk->flags & kChunkFlagStriped) {
    if (!post_to_ring(rings_.get, MSG_TYPE_NTG_GET_CHUNK, chunk, get_ring_overflow_)) {
      LOG_ERROR("no striping ring for chunk=%s", id_text.c_str());
      answer(me, MSG_TYPE_CPG_GET_CHUNK_RESP, plat::err::kCrtBadArgument,
             new ChunkProcessorGroupGetChunkRespCtx(chunk, chunk->changed_bytes, chunk->transferred_bytes));
      return;
    }
  } else if ((chunk->flags & kChunkFlagLocal) && system_info.driver_type.load(std::memory_order_relaxed) == 1) {
    send_bsp_get_chunk(chunk, static_cast<int32_t>(static_cast<uint32_t>(chunk->storage_id >> 32)),
                       static_cast<int32_t>(static_cast<uint32_t>(chunk->storage_id)),
                       static_cast<int32_t>(static_cast<uint32_t>(chunk->storage_offset)));
  } else {
    send_ntg_get_chunk(chunk);
  }
  inflight_[id_text].push_back(me);
}

void ChunkProcessorGroup::process_MSG_TYPE_NTG_GET_CHUNK_RESP(ThreadMsg* msg) {
  Chunk* chunk = nullptr;
  std::string id_text;
  Waiters* waiters = waiters_of_answer(msg, &chunk, &id_text);
  if (waiters == nullptr) return;
  LOG_TRACE("chunk(hash=%s, owner=%llu)", id_text.c_str(), owner_hash(chunk));
  fetched(msg, id_text, *waiters);
}

void ChunkProcessorGroup::process_MSG_TYPE_BSP_GET_CHUNK_RESP(ThreadMsg* msg) {
  Chunk* chunk = nullptr;
  std::string id_text;
  Waiters* waiters = waiters_of_answer(msg, &chunk, &id_text);
  if (waiters == nullptr) return;
  if (msg->data_len > 0 && msg->data != nullptr) {
    LOG_TRACE("chunk(hash=%s, owner=%llu)", id_text.c_str(), owner_hash(chunk));
    fetched(msg, id_text, *waiters);
    return;
  }
  // The waiters stay: the data node's answer serves them.
  LOG_ERROR("get chunk(%s) from localstorage failed(%d), retry from net...", id_text.c_str(),
            msg_result(*msg));
  send_ntg_get_chunk(chunk);
}

int32_t ChunkProcessorGroup::decode_fetched(Chunk* chunk, ThreadMsg* msg) {
  const std::string id_text = chunk->hex_id();
  const uint32_t len = static_cast<uint32_t>(msg->data_len);
  if (len > kBlockMaxDataLen) {
    LOG_ERROR("chunk(%s) fetched %u bytes, more than a block holds", id_text.c_str(), len);
    return plat::err::kCrtBadArgument;
  }
  uint8_t* bytes = nullptr;
  if (msg->data_kind == MSG_OWN_FREE) {
    bytes = msg->data;  // taken over: the message no longer owns it
    msg->data = nullptr;
    msg->data_len = 0;
  } else {
    bytes = static_cast<uint8_t*>(std::malloc(len));
    if (bytes == nullptr) {
      LOG_ERROR("malloc(%u) failed", len);
      return plat::err::kCrtNoMemory;
    }
    std::memcpy(bytes, msg->data, len);
  }
  chunk->transferred_bytes = chunk->data_len;  // the stored length from the block row
  chunk->release_data();
  chunk->attach_data(bytes, len);

  int32_t rc = chunk->decrypt_data(keys_);
  if (rc != 0) {
    LOG_ERROR("decrypt failed: %d on chunk=%s", rc, id_text.c_str());
    return rc;
  }
  rc = chunk->decompress_data();
  if (rc != 0) {
    LOG_ERROR("decompress failed: %d on chunk=%s", rc, id_text.c_str());
    return rc;
  }
  if (chunk->data_len != chunk->origin_size) {
    LOG_ERROR("chunk(%s) decoded to %u bytes, expected %u", id_text.c_str(), chunk->data_len, chunk->origin_size);
    return plat::err::kCrc;
  }
  if (!chunk->data_matches_id()) {
    LOG_ERROR("chunk(%s) data does not match its id", id_text.c_str());
    return plat::err::kCrc;
  }
  return 0;
}

void ChunkProcessorGroup::fetched(ThreadMsg* msg, const std::string& id_text, Waiters& waiters) {
  Chunk* sent = waiters.front().chunk;
  int32_t code;
  if (msg->data_len > 0 && msg->data != nullptr) {
    code = decode_fetched(sent, msg);
  } else {
    code = msg_result(*msg);
    // No bytes is never a chunk: even an empty one is stored enciphered.
    if (code == 0) code = plat::err::kCrc;
    LOG_ERROR("chunk(hash=%s, owner=%llu, error: %d)", id_text.c_str(), owner_hash(sent), code);
  }
  // Bytes that failed to decode never reach a requester.
  if (code != 0) sent->release_data();
  answer_fetched(id_text, waiters, code);
}

void ChunkProcessorGroup::answer_fetched(const std::string& id_text, Waiters& waiters, int32_t result) {
  const Chunk* sent = waiters.front().chunk;
  // Every copy is made before the first answer: once answered, the fetched
  // chunk belongs to its file processor again, which may free its data.
  std::vector<int32_t> results(waiters.size(), result);
  for (size_t i = 0; i < waiters.size(); ++i) {
    const ChunkWaiter& w = waiters[i];
    if (result != 0 || w.chunk == sent) continue;
    auto* copy = static_cast<uint8_t*>(std::malloc(sent->data_len ? sent->data_len : 1));
    if (copy == nullptr) {
      LOG_ERROR("malloc(%u) failed", sent->data_len);
      results[i] = plat::err::kCrtNoMemory;
      continue;
    }
    std::memcpy(copy, sent->data, sent->data_len);
    w.chunk->release_data();
    w.chunk->attach_data(copy, sent->data_len);
  }
  for (size_t i = 0; i < waiters.size(); ++i) {
    const ChunkWaiter& w = waiters[i];
    answer(w, MSG_TYPE_CPG_GET_CHUNK_RESP, results[i],
           new ChunkProcessorGroupGetChunkRespCtx(w.chunk, w.chunk->changed_bytes, w.chunk->transferred_bytes));
  }
  inflight_.erase(id_text);
}

}  // namespace vantorel
