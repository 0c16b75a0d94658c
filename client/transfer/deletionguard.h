// DeletionGuard: whether the live catalogue references a chunk or an index
// object again. A deletion goes out long after the round that decided it
// (nodes that refuse it, a dropped connection, the back-off), and a backup
// in between may have stored the same chunk again under the same id; so the
// transmitter asks this at every send and drops what is referenced.
//
// CatalogueDeletionGuard asks the service's live and archive stores. Any
// thread may call it: every call runs on the caller's thread.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

namespace taskstore {
class TaskStore;
}

class DeletionGuard {
 public:
  virtual ~DeletionGuard() = default;
  // 0 with *referenced, or the code of a read that failed (then nothing
  // may be deleted). hex_id: the chunk id as the node names it.
  virtual int chunk_referenced(const std::string& hex_id, bool* referenced) = 0;
  // The index object of filehash stored under version.
  virtual int index_referenced(uint64_t filehash, uint64_t version, bool* referenced) = 0;
};

class CatalogueDeletionGuard : public DeletionGuard {
 public:
  // Null: the service's own store. An archive store that is not open is not
  // asked; a live one that is not open (or failed) answers with its error.
  CatalogueDeletionGuard(taskstore::TaskStore* live, taskstore::TaskStore* archive);
  int chunk_referenced(const std::string& hex_id, bool* referenced) override;
  int index_referenced(uint64_t filehash, uint64_t version, bool* referenced) override;

 private:
  taskstore::TaskStore* live_;
  taskstore::TaskStore* archive_;
};

// The guard of the service's stores.
DeletionGuard& catalogue_deletion_guard();

}  // namespace vantorel
