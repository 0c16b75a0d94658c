// The process clock: written by the main loop every 10 ms (and at static
// initialisation), read by every thread without a lock.
//   now_us       microseconds since 1601-01-01 UTC (the form stored records use)
//   now_sec      seconds since 1970-01-01 UTC
//   now_mono_us  monotonic microseconds; timer deadlines are kept on it so a
//                step of the wall clock neither fires nor stalls timers
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> now_us;
extern std::atomic<int64_t> now_sec;
extern std::atomic<uint64_t> now_mono_us;

// Reads the system clocks into the three globals.
void process_clock_refresh();
