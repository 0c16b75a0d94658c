// The chunk ids whose upload a run has started and whose block rows are not
// written yet. A node may already hold such a chunk while the catalogue has
// no row that says a version needs it, so the deletion gate holds back every
// chunk deletion that names one. The chunk processors register an id before
// its upload request goes out and release it once the block rows of that
// store are written (or failed), or when their run is cancelled.
//
// Any thread may call these; one mutex guards the count of each id.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vantorel {

// Bytes of a chunk id.
constexpr size_t kInFlightIdSize = 20;

void chunk_upload_begins(const uint8_t* id);
void chunk_upload_settled(const uint8_t* id);
bool chunk_upload_in_flight(const uint8_t* id);
// Ids in flight now, each counted once.
size_t chunk_uploads_in_flight();

}  // namespace vantorel
