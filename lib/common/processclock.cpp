#include "lib/common/processclock.h"

#include "lib/platform/plat_time.h"

// Set before other static objects, which may read the clock while they are built.
std::atomic<uint64_t> now_us __attribute__((init_priority(101))){plat::wall_time_us_1601()};
std::atomic<int64_t> now_sec __attribute__((init_priority(101))){plat::wall_time_sec()};
std::atomic<uint64_t> now_mono_us __attribute__((init_priority(101))){plat::monotonic_us()};

void process_clock_refresh() {
  now_us.store(plat::wall_time_us_1601(), std::memory_order_relaxed);
  now_sec.store(plat::wall_time_sec(), std::memory_order_relaxed);
  now_mono_us.store(plat::monotonic_us(), std::memory_order_relaxed);
}
