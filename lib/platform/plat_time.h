// Clocks and sleeping. The wall clock is read in the two forms that stored
// records use (microseconds since 1601-01-01 and Unix seconds); timer
// deadlines use the monotonic clock so that a step of the wall clock does not
// stall them. Any thread may call these.
#pragma once
#include <cstdint>

namespace plat {

// Microseconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpoch1601DeltaUs = 11644473600ULL * 1000000ULL;

uint64_t wall_time_us_1601();   // wall clock, microseconds since 1601-01-01 UTC
int64_t wall_time_sec();        // wall clock, seconds since 1970-01-01 UTC
uint64_t monotonic_us();        // monotonic clock, microseconds since an arbitrary point
void sleep_ms(uint32_t ms);     // 0 yields the processor
void sleep_us(uint64_t us);

// Calendar fields of a moment in local time (the process's TZ rules).
struct LocalTime {
  int year;    // e.g. 2026
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60
  int weekday; // 0-6, 0 = Sunday
};
void local_time(int64_t unix_sec, LocalTime* out);

}  // namespace plat
