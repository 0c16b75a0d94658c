// The test's clock: every test has kTestDeadlineSec from its start, and each
// step that waits (a child, a program, a condition, a run) takes the least
// of its own bound and remaining(). So neither one wait nor a sum of them
// runs into ctest's --timeout (600 s in scripts/test, 900 s in CI's
// sanitized run): a hung test reports what it waited for instead of being
// killed without a word.
#pragma once
#include <chrono>
#include <string>

namespace testsupport {

// The whole budget of one test, below the smallest ctest --timeout; the
// layout check (tests/layout/test-bounds) reads this line.
constexpr int kTestDeadlineSec = 540;

// What is left of the running test's budget, zero once it is spent. The
// clock starts with each test (a GoogleTest listener); outside a test it
// runs from the program's start.
std::chrono::milliseconds remaining();

// The least of limit and remaining().
std::chrono::milliseconds within(std::chrono::milliseconds limit);

// True when within(limit) was cut by the test's deadline, not limit.
bool deadline_cuts(std::chrono::milliseconds limit);

// "the test's 540 s deadline" or "<n> ms", for messages on a wait that ended.
std::string bound_text(std::chrono::milliseconds limit);

}  // namespace testsupport
