/*
 * Ties each process-wide reading to the platform clock it falls back on when not held, and defines
 * the hold count they share.
 */
#include "lib/common/processclock.h"

#include "lib/platform/plat_time.h"

uint64_t process_clock_read_us() { return plat::wall_time_us_1601(); }
int64_t process_clock_read_sec() { return plat::wall_time_sec(); }
uint64_t process_clock_read_mono_us() { return plat::monotonic_us(); }

// Constant-initialised, so static objects built before these may read them.
std::atomic<int> process_clock_holds{0};
ProcessClockReading<uint64_t, process_clock_read_us> now_us;
ProcessClockReading<int64_t, process_clock_read_sec> now_sec;
ProcessClockReading<uint64_t, process_clock_read_mono_us> now_mono_us;

// Releasing a reading that is not held leaves process_clock_holds alone, so repeated calls cannot
// drive it below zero.
void process_clock_refresh() {
  now_us.release();
  now_sec.release();
  now_mono_us.release();
}
