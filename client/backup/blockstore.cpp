#include "client/backup/blockstore.h"

#include <cstring>
#include <vector>

#include "client/backup/chunk.h"
#include "client/catalogue/localstore.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errors.h"

namespace vantorel {
namespace {

const char* const kClassNames[kBlockClassCount] = {"bs1k",   "bs2k",   "bs4k",   "bs8k", "bs16k",
                                                   "bs32k",  "bs64k",  "bs128k", "bs256k",
                                                   "bs512k", "bs1m",   "bs2m",   "bs4m"};

bool valid_class(int32_t c) { return c >= 0 && c < kBlockClassCount; }

// A slot kept in the free-block tables: file number high, block index low.
uint64_t block_id(int32_t fileno, int32_t index) {
  return static_cast<uint64_t>(static_cast<uint32_t>(fileno)) << 32 | static_cast<uint32_t>(index);
}

std::string hex_of(const uint8_t* id) {
  char text[BLOCK_ID_SIZE * 2 + 1];
  bin_to_hex(id, BLOCK_ID_SIZE, text);
  text[BLOCK_ID_SIZE * 2] = '\0';
  return text;
}

}  // namespace

const char* block_class_name(int32_t c) { return valid_class(c) ? kClassNames[c] : nullptr; }

int32_t block_class_for(uint32_t len) {
  for (int32_t c = 0; c < kBlockClassCount; ++c) {
    if (len <= block_class_size(c)) return c;
  }
  return -1;
}

BlockStore2::BlockStore2(const std::string& dir, BlockFileAccess access) : m_access(access) { init(dir); }

int32_t BlockStore2::init(const std::string& dir) {
  LOG_INFO("dir: %s", dir.c_str());
  m_dir = dir;
  if (m_dir.empty()) return 0;
  if (m_dir.back() != '/') m_dir += '/';
  if (!read_only()) {
    localstore::local_store.set_directory(m_dir);
    localstore::local_store.init_db();
    forget_free_slots();
    for (int32_t c = 0; c < kBlockClassCount; ++c) {
      m_classes[c].count = localstore::local_store.get_file_num(static_cast<uint32_t>(c));
    }
  }
  m_ready = 1;
  return 0;
}

void BlockStore2::ensure_db() {
  if (read_only() || localstore::local_store.is_open()) return;
  localstore::local_store.set_directory(m_dir);
  localstore::local_store.init_db();
  forget_free_slots();
}

void BlockStore2::forget_free_slots() {
  for (SizeClass& sc : m_classes) sc.free_slots = -1;
}

BlockFile& BlockStore2::file_of(int32_t cls, int32_t fileno) {
  auto& files = m_classes[cls].files;
  auto it = files.find(fileno);
  if (it != files.end()) return *it->second;
  std::string path = m_dir + kClassNames[cls] + "_" + std::to_string(fileno);
  auto file = std::make_unique<BlockFile>(path, block_class_size(cls), m_access);
  LOG_INFO("!!!!! load blockfile %s_%d !!!!!", kClassNames[cls], fileno);
  BlockFile& ref = *file;
  files.emplace(fileno, std::move(file));
  arm_idle_timer(fileno, cls);
  return ref;
}

bool BlockStore2::take_free_slot(const Chunk& chunk, int32_t cls, int32_t* fileno, int32_t* index) {
  SizeClass& sc = m_classes[cls];
  // Nothing freed since the class was last found empty: no query at all.
  if (sc.free_slots == 0) return false;
  uint64_t id = 0;
  if (localstore::local_store.get_freeblock(static_cast<uint32_t>(cls), &id) != 0) {
    sc.free_slots = 0;
    return false;
  }
  int32_t f = static_cast<int32_t>(static_cast<uint32_t>(id >> 32));
  int32_t i = static_cast<int32_t>(static_cast<uint32_t>(id));
  LOG_DEBUG("chunk: %s, reuse block %d:%d:%d, %llu", chunk.hex_id().c_str(), cls, f, i,
            static_cast<unsigned long long>(id));
  // The chunk that left the slot does not go back into it: a repeat of its
  // free would then find it live there. It is appended; the slot stays free
  // for the next other chunk.
  uint8_t held[BLOCK_ID_SIZE];
  uint32_t flags = 0;
  if (file_of(cls, f).read_id(i, held, &flags) == 0 && (flags & BLOCK_RECORD_FREED) != 0 &&
      std::memcmp(held, chunk.id, BLOCK_ID_SIZE) == 0) {
    return false;
  }
  if (sc.free_slots > 0) --sc.free_slots;
  int rc = localstore::local_store.del_freeblock(static_cast<uint32_t>(cls), id);
  if (rc != 0) {
    // A slot still listed as free could be handed out twice: append instead.
    LOG_WARN("del_freeblock %d:%d:%d error: %d", cls, f, -1, rc);
    return false;
  }
  *fileno = f;
  *index = i;
  return true;
}

int32_t BlockStore2::find_append_file(int32_t cls, int32_t* fileno) {
  SizeClass& sc = m_classes[cls];
  int32_t j = sc.count > 0 ? sc.count - 1 : 0;
  for (;;) {
    BlockFile& file = file_of(cls, j);
    // The open's own result, not the file's last error: an error a file
    // recorded earlier (a write, or a header once the disk was full) must
    // not stand for this open.
    int32_t rc = file.open();
    if (rc == 0 && !file.is_full()) break;
    if (rc != 0 && rc != plat::err::kInvalidBlock) {
      LOG_ERROR("error: %d", rc);
      return rc;
    }
    // Full, or not a block file at all (bad magic): try the next number.
    ++j;
  }
  if (sc.count < j + 1) {
    sc.count = j + 1;
    localstore::local_store.set_file_num(static_cast<uint32_t>(cls), sc.count);
  }
  *fileno = j;
  return 0;
}

int32_t BlockStore2::save_block(const Chunk& chunk, int32_t* cls, int32_t* fileno, int32_t* index) {
  if (!ready()) return plat::err::kNotReady;
  if (read_only()) return plat::err::kAccessDenied;
  ensure_db();
  int32_t c = block_class_for(chunk.data_len);
  if (c < 0) return plat::err::kCrtBadArgument;

  int32_t f = 0, i = -1;
  if (!take_free_slot(chunk, c, &f, &i)) {
    i = -1;
    int32_t rc = find_append_file(c, &f);
    if (rc != 0) return rc;
  }
  auto [rc, written] =
      file_of(c, f).write(chunk.id, chunk.flags, chunk.data, chunk.data_len, chunk.origin_size, i);
  if (rc != 0) return rc;
  *cls = c;
  *fileno = f;
  *index = written;
  return 0;
}

int32_t BlockStore2::get_block(int32_t cls, int32_t fileno, int32_t index, void* buf, int32_t* len, uint32_t* flags,
                               uint32_t* origin_size, uint8_t* id) {
  if (!ready()) return plat::err::kNotReady;
  ensure_db();
  if (!valid_class(cls)) return plat::err::kFileNotFound;
  auto [rc, origin] = file_of(cls, fileno).read(index, id, flags, buf, len);
  if (rc != 0) return rc;
  *origin_size = origin;
  return 0;
}

int32_t BlockStore2::free_block(int32_t cls, int32_t fileno, int32_t index, const uint8_t* id) {
  if (!ready()) return plat::err::kNotReady;
  if (read_only()) return plat::err::kAccessDenied;
  ensure_db();
  if (!valid_class(cls)) return plat::err::kFileNotFound;
  uint64_t bid = block_id(fileno, index);
  LOG_DEBUG("recycle block %s, %d:%d:%d, %llu", hex_of(id).c_str(), cls, fileno, index,
            static_cast<unsigned long long>(bid));
  // A stale or repeated free names a slot that another chunk took since, or
  // one already free: it would hand a live chunk's slot to the next save,
  // or one slot to two. Only the chunk that is in the slot may free it, once.
  BlockFile* file = existing_file(cls, fileno);
  if (file == nullptr) return plat::err::kFileNotFound;
  uint8_t stored[BLOCK_ID_SIZE];
  uint32_t flags = 0;
  int32_t rc = file->read_id(index, stored, &flags);
  if (rc != 0) return rc;
  if (std::memcmp(stored, id, BLOCK_ID_SIZE) != 0 || (flags & BLOCK_RECORD_FREED) != 0) {
    LOG_WARN("recycle block %s, %d:%d:%d refused: the slot holds %s%s", hex_of(id).c_str(), cls, fileno, index,
             hex_of(stored).c_str(), (flags & BLOCK_RECORD_FREED) != 0 ? ", freed" : "");
    return kBlockSlotNotThisChunk;
  }
  // Marked first: a mark without its table row only loses the slot, a row
  // without its mark would let a repeat list the slot twice.
  rc = file->write_flags(index, flags | BLOCK_RECORD_FREED);
  if (rc != 0) return rc;
  rc = localstore::local_store.add_freeblock(static_cast<uint32_t>(cls), bid);
  if (rc != 0) {
    file->write_flags(index, flags);
    return rc;
  }
  if (m_classes[cls].free_slots >= 0) ++m_classes[cls].free_slots;
  return 0;
}

BlockFile* BlockStore2::existing_file(int32_t cls, int32_t fileno) {
  auto& files = m_classes[cls].files;
  auto it = files.find(fileno);
  if (it != files.end()) return it->second.get();
  if (fileno < 0 || !path_exists(m_dir + kClassNames[cls] + "_" + std::to_string(fileno))) return nullptr;
  return &file_of(cls, fileno);
}

int32_t BlockStore2::flush() {
  int32_t first = m_flush_error;
  bool created = m_dir_dirty;
  std::vector<BlockFile*> fresh;
  for (SizeClass& sc : m_classes) {
    for (auto& entry : sc.files) {
      BlockFile& file = *entry.second;
      if (file.is_new()) fresh.push_back(&file);
      int32_t rc = file.sync();
      if (rc != 0 && first == 0) first = rc;
    }
  }
  if (created || !fresh.empty()) {
    if (dir_sync(m_dir) == 0) {
      m_dir_dirty = false;
      for (BlockFile* file : fresh) file->clear_new();
    } else if (first == 0) {
      first = plat::last_error();
      LOG_ERROR("sync %s error=%d", m_dir.c_str(), first);
    }
  }
  m_flush_error = 0;
  return first;
}

void BlockStore2::sync_before_close(BlockFile& file) {
  int32_t rc = file.sync();
  if (rc != 0 && m_flush_error == 0) m_flush_error = rc;
  if (file.is_new()) m_dir_dirty = true;
}

void BlockStore2::arm_idle_timer(int32_t fileno, int32_t cls) {
  TimerEntry e;
  e.due = now_mono_us.load(std::memory_order_relaxed) + kBlockIdleCheckUs;
  e.data = static_cast<uint32_t>(fileno);
  e.value = static_cast<uint32_t>(cls);
  e.type = 0;
  m_idle_timers.add(e);
}

int32_t BlockStore2::process_idle_timers() {
  int32_t handled = 0;
  while (!m_idle_timers.empty() && m_idle_timers.top_due() <= now_mono_us.load(std::memory_order_relaxed)) {
    TimerEntry e = m_idle_timers.entry(m_idle_timers.pop_top());
    close_idle_files(static_cast<int32_t>(e.value), static_cast<int32_t>(static_cast<uint32_t>(e.data)));
    ++handled;
  }
  return handled;
}

void BlockStore2::close_idle_files(int32_t cls, int32_t fileno) {
  if (!valid_class(cls)) return;
  auto& files = m_classes[cls].files;
  auto it = files.find(fileno);
  if (it == files.end()) return;
  if (now_sec.load(std::memory_order_relaxed) - it->second->last_access() > kBlockIdleSeconds) {
    LOG_INFO("%s_%d closed because idle timed out !!!", kClassNames[cls], fileno);
    sync_before_close(*it->second);
    files.erase(it);
  } else {
    arm_idle_timer(fileno, cls);
  }
  if (!any_file_loaded() && !read_only()) localstore::local_store.close();
}

bool BlockStore2::any_file_loaded() const {
  for (const SizeClass& sc : m_classes) {
    if (!sc.files.empty()) return true;
  }
  return false;
}

}  // namespace vantorel
