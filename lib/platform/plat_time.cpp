/*
 * Reads the system clocks, converts their seconds and nanoseconds to the units callers want, and
 * sleeps by way of nanosleep.
 */
#include "lib/platform/plat_time.h"

#include <sched.h>
#include <time.h>

namespace plat {

uint64_t wall_time_us_1601() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Unix second 0 becomes 11644473600000000.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL +
         kEpoch1601DeltaUs;
}

int64_t wall_time_sec() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

uint64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

void sleep_us(uint64_t us) {
  if (us == 0) {
    sched_yield();
    return;
  }
  struct timespec req;
  // 2500000 us splits into 2 s and 500000000 ns, as tv_nsec must stay below one second.
  req.tv_sec = static_cast<time_t>(us / 1000000ULL);
  req.tv_nsec = static_cast<long>((us % 1000000ULL) * 1000ULL);
  // An interrupted nanosleep stores the remaining time in req, so the retry sleeps only the rest.
  while (nanosleep(&req, &req) != 0) {
  }
}

void local_time(int64_t unix_sec, LocalTime* out) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tmv = {};
  localtime_r(&t, &tmv);
  out->year = tmv.tm_year + 1900;
  out->month = tmv.tm_mon + 1;
  out->day = tmv.tm_mday;
  out->hour = tmv.tm_hour;
  out->minute = tmv.tm_min;
  out->second = tmv.tm_sec;
  out->weekday = tmv.tm_wday;
}

// Widened first, since 5000000 ms times 1000 would overflow 32 bits.
void sleep_ms(uint32_t ms) { sleep_us(static_cast<uint64_t>(ms) * 1000ULL); }

}  // namespace plat
