// The task whose point-in-time restore the scheduler's own thread is
// applying to its database server (0: none). The scheduler sets it around
// the replay; the console reads it to refuse a stop that no thread could
// act on until the replay is over.
#pragma once
#include <atomic>
#include <cstdint>

namespace vantorel {

extern std::atomic<uint64_t> replaying_task;

}  // namespace vantorel
