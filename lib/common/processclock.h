// The process clock: three readings of the system clocks that every thread
// takes without a lock.
//   now_us       microseconds since 1601-01-01 UTC (the form stored records use)
//   now_sec      seconds since 1970-01-01 UTC
//   now_mono_us  monotonic microseconds; timer deadlines are kept on it so a
//                step of the wall clock neither fires nor stalls timers
//
// Each load reads the system clock (a few tens of nanoseconds), so the clock
// is exact for every reader without any thread ticking it; idle threads can
// sleep until their next deadline. A test may hold a reading still with
// store or fetch_add; it stays held until process_clock_refresh().
#pragma once
#include <atomic>
#include <cstdint>

uint64_t process_clock_read_us();
int64_t process_clock_read_sec();
uint64_t process_clock_read_mono_us();

// Number of readings held still by a test; idle waits look at it so that
// a deadline on a held clock does not become a sleep in real time.
extern std::atomic<int> process_clock_holds;

template <typename T, T (*Read)()>
class ProcessClockReading {
 public:
  constexpr ProcessClockReading() = default;
  ProcessClockReading(const ProcessClockReading&) = delete;
  ProcessClockReading& operator=(const ProcessClockReading&) = delete;

  T load(std::memory_order = std::memory_order_seq_cst) const {
    if (held_.load(std::memory_order_acquire)) return value_.load(std::memory_order_relaxed);
    return Read();
  }
  // Holds the reading at value (tests only).
  void store(T value, std::memory_order = std::memory_order_seq_cst) {
    value_.store(value, std::memory_order_relaxed);
    if (!held_.exchange(true, std::memory_order_release)) process_clock_holds.fetch_add(1);
  }
  // Holds the reading at its present value plus delta (tests only).
  T fetch_add(T delta, std::memory_order = std::memory_order_seq_cst) {
    T old = load();
    store(static_cast<T>(old + delta));
    return old;
  }
  // Back to the system clock.
  void release() {
    if (held_.exchange(false, std::memory_order_release)) process_clock_holds.fetch_sub(1);
  }

 private:
  std::atomic<T> value_{0};
  std::atomic<bool> held_{false};
};

extern ProcessClockReading<uint64_t, process_clock_read_us> now_us;
extern ProcessClockReading<int64_t, process_clock_read_sec> now_sec;
extern ProcessClockReading<uint64_t, process_clock_read_mono_us> now_mono_us;

// The monotonic clock in whole seconds, for deadlines that count seconds
// and must not move with a step of the wall clock. Offset far from 0, so
// that a reading soon after boot is never taken for "not yet".
inline int64_t process_clock_mono_sec() {
  return static_cast<int64_t>(now_mono_us.load(std::memory_order_relaxed) / 1000000u) + (int64_t{1} << 30);
}

// Ends every hold: the three readings follow the system clocks again.
void process_clock_refresh();

inline bool process_clock_held() { return process_clock_holds.load(std::memory_order_relaxed) != 0; }
