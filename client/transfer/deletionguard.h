// The deletion gate: whether a deletion of chunks or index objects on the
// data nodes may go now, and which of its ids the catalogue references
// again. A deletion goes out long after the round that decided it (nodes
// that refuse it, a dropped connection, the back-off), and meanwhile a
// backup may have stored the same chunk again under the same id, another
// device's catalogue may be loaded, or the catalogue may be a stand-in that
// waits for its rebuild. Every deletion round asks the gate before it
// starts and the transmitter asks it before every send of a deletion.
//
// CatalogueDeletionGuard asks the service's stores (or those a test names).
// Any thread may call it: every call runs on the caller's thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/catalogue/unsettleddeletion.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace taskstore {
class TaskStore;
}

class DeletionGuard {
 public:
  virtual ~DeletionGuard() = default;
  // 0 when deletions may go now, else the code they wait with; *why (may
  // be null) names the reason.
  virtual int gate(const char** why) = 0;
  // Whether a run's upload of the chunk is in flight (its rows not written yet).
  virtual bool chunk_in_flight(const uint8_t* id) = 0;
  // 0 with *referenced, or the code of a read that failed (then nothing
  // may be deleted). hex_id: the chunk id as the node names it.
  virtual int chunk_referenced(const std::string& hex_id, bool* referenced) = 0;
  // The index object of filehash stored under version.
  virtual int index_referenced(uint64_t filehash, uint64_t version, bool* referenced) = 0;
  // A chunk a node may have deleted although the catalogue references it:
  // its block rows stay (the versions that list it need them to be
  // restored) but no longer count it as stored on the nodes, so the next
  // run that meets it stores it again. Written only to the catalogue the
  // gate passes (the own device's); 0, or the code of the gate (*why, may be
  // null, names its reason) or of the first read or write that failed:
  // the caller keeps the id to try again.
  virtual int distrust_chunk(const std::string& hex_id, const char** why) = 0;
  // The chunk deletions lost with their connection and not accepted by a
  // node since, kept across a restart: stored (rec.id set), removed once
  // settled, and read at start. 0 or the code (the caller tries again
  // later). A guard without a catalogue keeps nothing.
  virtual int keep_unsettled(taskstore::UnsettledDeletion& rec) {
    (void)rec;
    return 0;
  }
  virtual int drop_unsettled(int64_t id) {
    (void)id;
    return 0;
  }
  virtual int unsettled(std::vector<taskstore::UnsettledDeletion>* out) {
    out->clear();
    return 0;
  }
  virtual int set_unsettled_on_wire(int64_t id, bool on_wire) {
    (void)id;
    (void)on_wire;
    return 0;
  }
};

// The code of a gate shut only because a version deletion round has the
// archive store closed for its own swap: the round working as it should, so
// a deletion held back by it just waits for the round's end.
constexpr int kGateRoundRunning = plat::err::kCrtBusy;

// Marks a version deletion round's swap of the archive store, for its
// lifetime (made before the store is detached, gone after it is attached
// again). Any thread.
class DeletionRoundMark {
 public:
  DeletionRoundMark();
  ~DeletionRoundMark();
  DeletionRoundMark(const DeletionRoundMark&) = delete;
  DeletionRoundMark& operator=(const DeletionRoundMark&) = delete;
};
bool deletion_round_running();

// The gate of a chunk deletion: 0 with the ids the catalogue references
// again taken out of *ids (their number in *dropped), or the code with
// which the whole deletion waits (ids untouched).
// lost_before: the deletion went out before and its connection was lost
// unanswered; its ids have counted as being deleted ever since, so every
// upload of them begun since waits for it and none reached the node: the
// uploads in flight do not hold it back (they wait for its answer).
int pass_chunk_deletion(DeletionGuard& guard, std::vector<std::string>* ids, size_t* dropped,
                        bool lost_before = false);
// The same for index objects of one version.
int pass_index_deletion(DeletionGuard& guard, uint64_t version, std::vector<uint64_t>* filehashes, size_t* dropped);

// The catalogue part of the gate, for a deletion round that has detached
// the archive store for its own swap (archive null) and for the guard.
// own_dir: the own device's catalogue directory.
int catalogue_gate(const taskstore::TaskStore& live, const taskstore::TaskStore* archive, const std::string& own_dir,
                   const char** why);

class CatalogueDeletionGuard : public DeletionGuard {
 public:
  // The service's stores, the own directory being system_info.data_dir.
  CatalogueDeletionGuard();
  // A test's stores (archive null: none; the gate then stays shut); own_dir
  // the live store's own directory.
  CatalogueDeletionGuard(taskstore::TaskStore* live, taskstore::TaskStore* archive, std::string own_dir);
  int gate(const char** why) override;
  bool chunk_in_flight(const uint8_t* id) override;
  int chunk_referenced(const std::string& hex_id, bool* referenced) override;
  int index_referenced(uint64_t filehash, uint64_t version, bool* referenced) override;
  int distrust_chunk(const std::string& hex_id, const char** why) override;
  // In the own device's live catalogue only (another device's may be
  // loaded: its rows are not this device's deletions).
  int keep_unsettled(taskstore::UnsettledDeletion& rec) override;
  int drop_unsettled(int64_t id) override;
  int unsettled(std::vector<taskstore::UnsettledDeletion>* out) override;
  int set_unsettled_on_wire(int64_t id, bool on_wire) override;

 private:
  // The live store when it is the own device's, else null.
  taskstore::TaskStore* own_live();
  taskstore::TaskStore* live_;
  taskstore::TaskStore* archive_;
  std::string own_dir_;  // empty: system_info.data_dir
};

// The guard of the service's stores.
DeletionGuard& catalogue_deletion_guard();

}  // namespace vantorel
