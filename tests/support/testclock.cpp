#include "tests/support/testclock.h"

#include <gtest/gtest.h>

#include <atomic>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> started{Clock::now().time_since_epoch().count()};

class DeadlineListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { started.store(Clock::now().time_since_epoch().count()); }
};

// Registered before main runs; this file is linked into every program that
// waits through the test kit, since every wait there asks remaining().
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new DeadlineListener);
  return true;
}();

}  // namespace

std::chrono::milliseconds remaining() {
  (void)registered;
  const Clock::time_point end =
      Clock::time_point(Clock::duration(started.load())) + std::chrono::seconds(kTestDeadlineSec);
  const Clock::time_point now = Clock::now();
  if (now >= end) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

std::chrono::milliseconds within(std::chrono::milliseconds limit) { return std::min(limit, remaining()); }

bool deadline_cuts(std::chrono::milliseconds limit) { return remaining() < limit; }

std::string bound_text(std::chrono::milliseconds limit) {
  if (deadline_cuts(limit)) return "the test's " + std::to_string(kTestDeadlineSec) + " s deadline";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace testsupport
