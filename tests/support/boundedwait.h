// wait_until: polls a condition until it holds or a generous limit passes.
// Tests use it instead of an unbounded spin, so a fault shows up as a failed
// expectation rather than a hung test. The limit is a safety net, never the
// verdict: a condition that should hold at once still gets the whole limit.
// Most conditions wait for another process or thread to act, and on a loaded
// machine a peer can go unscheduled for half a minute: the default is far
// above that. No wait runs past the test's deadline (testclock.h): one that
// the deadline ends fails the test, saying so.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/testclock.h"

namespace testsupport {

// Returns true as soon as pred() holds, false when limit passed first.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const bool cut = deadline_cuts(limit);
  const auto deadline = std::chrono::steady_clock::now() + within(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (pred()) return true;
      if (cut) ADD_FAILURE() << "wait_until: a condition still did not hold at the test's " << kTestDeadlineSec
                             << " s deadline";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace testsupport
