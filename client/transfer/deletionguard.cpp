#include "client/transfer/deletionguard.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "client/backup/chunkprocessorgroup_store.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/core/chunksinflight.h"
#include "client/core/keyflags.h"
#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

using taskstore::TaskStore;

bool parse_id(const std::string& hex, uint8_t* out) {
  if (hex.size() != 2 * taskstore::kBlockHashLen) return false;
  for (char c : hex) {
    if (hex_digit_value(c) < 0) return false;
  }
  return hex_to_bin(hex.data(), hex.size(), out) == taskstore::kBlockHashLen;
}

std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int block_row_in(TaskStore& store, const uint8_t* id, bool* found) {
  *found = false;
  taskstore::BlockRecord row;
  std::memcpy(row.blockhash, id, taskstore::kBlockHashLen);
  const int rc = store.get_block(row);
  if (rc == plat::err::kFileNotFound) return 0;  // no row of that id
  if (rc != 0) return rc;
  *found = true;
  return 0;
}

// A file row of exactly this version, or a directory list stored at it.
int index_rows_in(TaskStore& store, uint64_t filehash, uint64_t version, bool* found) {
  *found = false;
  taskstore::FileRecord rec;
  int n = 1;
  int rc = store.get_file(filehash, &rec, &n, version);
  if (rc != 0) return rc;
  if (n == 1 && rec.backuptime == version) {
    *found = true;
    return 0;
  }
  uint32_t listed = 0;
  rc = store.get_dir_backuptime(filehash, version, &listed);
  if (rc != 0) return rc;
  *found = listed != 0 && listed == version;
  return 0;
}

std::atomic<int>& rounds_running() {
  static std::atomic<int> n{0};
  return n;
}

int held_back(const char* what, size_t n, const char* why) {
  LOG_WARN("%s of %zu ids held back: %s", what, n, why);
  return plat::err::kCrtTryAgain;
}

// The gate of every deletion, asked by each round before it starts and by
// the transmitter before each send. A deletion goes only when no rebuild of
// the own catalogue is pending (the catalogue in place may be an empty
// stand-in that lists nothing the nodes' copy lists); when the catalogue
// asked is the own device's live one and its archive store, both open
// (another device's catalogue knows nothing of this device's chunks, a
// closed store knows nothing at all); and, for chunks, when none of its ids
// is being uploaded by a run (a block row is written only once the node
// has confirmed the chunk, so the catalogue cannot know of it yet).
// Otherwise the deletion waits, as one the node refused does, and asks the
// gate again at its next send. uploads_wait: a deletion sent again after a
// lost connection, whose uploads wait for its answer (else each waits for
// the other).
int gate(DeletionGuard& guard, const char* what, const std::vector<std::string>* chunk_ids, size_t n,
         bool uploads_wait) {
  const char* why = "";
  if (int rc = guard.gate(&why); rc != 0) {
    // The round's own swap is no problem: the transmitter says it waits.
    if (rc != kGateRoundRunning) held_back(what, n, why);
    return rc;
  }
  for (size_t i = 0; !uploads_wait && chunk_ids != nullptr && i < chunk_ids->size(); ++i) {
    uint8_t id[taskstore::kBlockHashLen];
    if (parse_id((*chunk_ids)[i], id) && guard.chunk_in_flight(id)) {
      return held_back(what, n, "a run uploads one of its chunks");
    }
  }
  return 0;
}

// Keeps the entries of list that check() finds unreferenced; 0 or the first
// failed check's code (list untouched).
template <typename T, typename Check>
int keep_unreferenced(std::vector<T>* list, Check check, size_t* dropped) {
  std::vector<T> kept;
  kept.reserve(list->size());
  for (const T& item : *list) {
    bool referenced = false;
    if (int rc = check(item, &referenced); rc != 0) return rc;
    if (!referenced) kept.push_back(item);
  }
  *dropped = list->size() - kept.size();
  list->swap(kept);
  return 0;
}

}  // namespace

int pass_chunk_deletion(DeletionGuard& guard, std::vector<std::string>* ids, size_t* dropped, bool lost_before) {
  *dropped = 0;
  if (int rc = gate(guard, "chunk deletion", ids, ids->size(), lost_before); rc != 0) return rc;
  return keep_unreferenced(
      ids, [&](const std::string& id, bool* ref) { return guard.chunk_referenced(id, ref); }, dropped);
}

int pass_index_deletion(DeletionGuard& guard, uint64_t version, std::vector<uint64_t>* filehashes, size_t* dropped) {
  *dropped = 0;
  if (int rc = gate(guard, "index deletion", nullptr, filehashes->size(), false); rc != 0) return rc;
  return keep_unreferenced(
      filehashes, [&](uint64_t h, bool* ref) { return guard.index_referenced(h, version, ref); }, dropped);
}

int catalogue_gate(const TaskStore& live, const TaskStore* archive, const std::string& own_dir, const char** why) {
  const char* reason = nullptr;
  int code = plat::err::kCrtTryAgain;
  bool pending = true;
  if (works_for_other_device(system_info.key_flags.load(std::memory_order_acquire))) {
    reason = "another device's catalogue is loaded";
  } else if (!live.is_open() || own_dir.empty() || without_slash(live.dir()) != without_slash(own_dir)) {
    reason = "the own device's catalogue is not the open live one";
  } else if (archive != nullptr && !archive->is_open() && deletion_round_running()) {
    reason = "the version deletion round has the archive store closed";
    code = kGateRoundRunning;
  } else if (archive != nullptr && !archive->is_open()) {
    reason = "the archive store is closed";
  } else if (taskstore::rebuild_mark_pending(own_dir, &pending) != 0 || pending) {
    reason = "a rebuild of the catalogue is pending";
  }
  if (why != nullptr) *why = reason != nullptr ? reason : "";
  return reason != nullptr ? code : 0;
}

DeletionRoundMark::DeletionRoundMark() { rounds_running().fetch_add(1, std::memory_order_acq_rel); }

DeletionRoundMark::~DeletionRoundMark() { rounds_running().fetch_sub(1, std::memory_order_acq_rel); }

bool deletion_round_running() { return rounds_running().load(std::memory_order_acquire) > 0; }

CatalogueDeletionGuard::CatalogueDeletionGuard()
    : live_(&taskstore::task_store), archive_(&taskstore::archive_task_store) {}

CatalogueDeletionGuard::CatalogueDeletionGuard(TaskStore* live, TaskStore* archive, std::string own_dir)
    : live_(live), archive_(archive), own_dir_(std::move(own_dir)) {}

int CatalogueDeletionGuard::gate(const char** why) {
  if (archive_ == nullptr) {
    if (why != nullptr) *why = "no archive store to ask";
    return plat::err::kCrtTryAgain;
  }
  return catalogue_gate(*live_, archive_, own_dir_.empty() ? system_info.data_dir : own_dir_, why);
}

bool CatalogueDeletionGuard::chunk_in_flight(const uint8_t* id) { return chunk_upload_in_flight(id); }

int CatalogueDeletionGuard::chunk_referenced(const std::string& hex_id, bool* referenced) {
  *referenced = false;
  uint8_t id[taskstore::kBlockHashLen];
  // A chunk id that is not 40 hexadecimal digits names no row we could ask for.
  if (!parse_id(hex_id, id)) return plat::err::kInvalidData;
  for (TaskStore* store : {live_, archive_}) {
    if (store == nullptr) continue;
    const int rc = block_row_in(*store, id, referenced);
    if (rc != 0 || *referenced) return rc;
  }
  return 0;
}

int CatalogueDeletionGuard::index_referenced(uint64_t filehash, uint64_t version, bool* referenced) {
  *referenced = false;
  for (TaskStore* store : {live_, archive_}) {
    if (store == nullptr) continue;
    const int rc = index_rows_in(*store, filehash, version, referenced);
    if (rc != 0 || *referenced) return rc;
  }
  return 0;
}

int CatalogueDeletionGuard::distrust_chunk(const std::string& hex_id, const char** why) {
  if (why != nullptr) *why = "";
  uint8_t id[taskstore::kBlockHashLen];
  if (!parse_id(hex_id, id)) return plat::err::kInvalidData;
  // Another device's catalogue names the same chunk ids (content hashes):
  // its rows are not this deletion's to change.
  if (const int rc = gate(why); rc != 0) return rc;
  for (TaskStore* store : {live_, archive_}) {
    if (const int rc = clear_cloud_copy_of_block(*store, id); rc != 0) return rc;
  }
  return 0;
}

TaskStore* CatalogueDeletionGuard::own_live() {
  const std::string own = own_dir_.empty() ? system_info.data_dir : own_dir_;
  return live_ != nullptr && without_slash(live_->dir()) == without_slash(own) ? live_ : nullptr;
}

int CatalogueDeletionGuard::keep_unsettled(taskstore::UnsettledDeletion& rec) {
  TaskStore* live = own_live();
  return live != nullptr ? live->add_unsettled_deletion(rec) : plat::err::kCrtTryAgain;
}

int CatalogueDeletionGuard::drop_unsettled(int64_t id) {
  TaskStore* live = own_live();
  return live != nullptr ? live->del_unsettled_deletion(id) : plat::err::kCrtTryAgain;
}

int CatalogueDeletionGuard::unsettled(std::vector<taskstore::UnsettledDeletion>* out) {
  out->clear();
  TaskStore* live = own_live();
  return live != nullptr ? live->get_unsettled_deletions(out) : plat::err::kCrtTryAgain;
}

int CatalogueDeletionGuard::set_unsettled_on_wire(int64_t id, bool on_wire) {
  TaskStore* live = own_live();
  return live != nullptr ? live->set_unsettled_on_wire(id, on_wire) : plat::err::kCrtTryAgain;
}

DeletionGuard& catalogue_deletion_guard() {
  static CatalogueDeletionGuard guard;
  return guard;
}

}  // namespace vantorel
