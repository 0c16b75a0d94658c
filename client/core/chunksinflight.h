// Chunk ids on their way between the client and the data nodes, in both
// directions, in one registry so that an upload and a deletion of the same
// id always see each other:
//  - uploads: the ids whose upload a run has started and whose block rows
//    are not written yet. A node may already hold such a chunk while the
//    catalogue has no row that says a version needs it, so the deletion
//    gate holds back every chunk deletion that names one. The chunk
//    processors register an id before its upload request goes out and
//    release it once the block rows of that store are written (or failed),
//    or when their run is cancelled.
//  - deletions: the ids of chunk deletions sent to a node and not answered
//    yet. A transmitter registers them before it asks the gate (which looks
//    at the uploads above) and keeps them until a node has answered the
//    deletion (a lost connection answers nothing: the node may still carry
//    out what it received); an upload of such an id waits until then, since
//    it may reach the node on another connection before the deletion does
//    and be deleted by it.
// Registering one side before looking at the other, under one mutex, means
// an upload that begins while a deletion is decided is seen by one of them.
//
// Any thread may call these; one mutex guards the counts of each id.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// Bytes of a chunk id.
constexpr size_t kInFlightIdSize = 20;

void chunk_upload_begins(const uint8_t* id);
void chunk_upload_settled(const uint8_t* id);
bool chunk_upload_in_flight(const uint8_t* id);
// Ids in flight now, each counted once.
size_t chunk_uploads_in_flight();

bool chunk_deletion_in_flight(const uint8_t* id);
// The same for an id as the node names it (40 hexadecimal digits); false
// for a text that is no chunk id.
bool chunk_deletion_in_flight(const std::string& hex_id);
// Ids being deleted now, each counted once.
size_t chunk_deletions_in_flight();

// The ids of one chunk deletion, registered as being deleted for the
// hold's lifetime (or until release). Texts that are no chunk id are
// skipped: a node deletes nothing under them that an upload could store.
class ChunkDeletionHold {
 public:
  ChunkDeletionHold() = default;
  explicit ChunkDeletionHold(const std::vector<std::string>& hex_ids);
  ~ChunkDeletionHold();
  ChunkDeletionHold(ChunkDeletionHold&& other) noexcept;
  ChunkDeletionHold& operator=(ChunkDeletionHold&& other) noexcept;
  ChunkDeletionHold(const ChunkDeletionHold&) = delete;
  ChunkDeletionHold& operator=(const ChunkDeletionHold&) = delete;

  void release();
  bool empty() const { return ids_.empty(); }

 private:
  std::vector<uint8_t> ids_;  // kInFlightIdSize bytes each
};

}  // namespace vantorel
