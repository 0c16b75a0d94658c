// Chunk synchroniser controls shared with the scheduler, which pauses the
// synchroniser while it checks or deletes local blocks.
#pragma once
#include <atomic>
#include <cstdint>

namespace vantorel {

// The pause request: set by chunk_sync_force_stop, cleared by the scheduler
// when its work is done.
extern std::atomic<uint8_t> chunk_sync_stop;

void chunk_sync_force_stop();

}  // namespace vantorel
