#include "lib/common/processclock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Nothing ticks the clock: every reading comes from the system clocks, and a
// test's hold lasts until process_clock_refresh.
TEST(ProcessClock, ReadsTheSystemClocksUnlessHeld) {
  const uint64_t mono = now_mono_us.load();
  const uint64_t us = now_us.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(now_mono_us.load(), mono + 20000);
  EXPECT_GE(now_us.load(), us + 20000);
  // The two wall-clock forms name the same second (1601 to 1970: 11644473600 s).
  EXPECT_NEAR(static_cast<double>(now_us.load() / 1000000 - 11644473600ull), static_cast<double>(now_sec.load()), 1.0);

  now_mono_us.store(5);
  now_sec.fetch_add(100);
  EXPECT_TRUE(process_clock_held());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(now_mono_us.load(), 5u);
  now_mono_us.fetch_add(7);
  EXPECT_EQ(now_mono_us.load(), 12u);
  EXPECT_GE(now_sec.load(), static_cast<int64_t>(us / 1000000 - 11644473600ull) + 100);

  process_clock_refresh();
  EXPECT_FALSE(process_clock_held());
  EXPECT_GE(now_mono_us.load(), mono + 20000);
}

}  // namespace
