// The test's clock: every test has kTestDeadlineSec from its start, and each
// step that waits (a child, a program, a condition, a run) takes the least
// of its own bound and remaining(). A watchdog thread (started by the test
// programs' main, testmain.cpp) enforces the deadline whatever the test
// waits on: when it passes, it prints the test's name and what the kit was
// waiting for, kills every child registered here and ends the program with
// exit code 1. So no hang runs into ctest's --timeout (600 s in
// scripts/test, 900 s in CI's sanitized run) without a word.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// The whole budget of one test, below the smallest ctest --timeout; the
// layout check (tests/layout/test-bounds) reads this line.
constexpr int kTestDeadlineSec = 540;

// The deadline in force: kTestDeadlineSec, or ZERVA_TEST_DEADLINE_SEC when
// that is set to fewer seconds (a longer one is ignored).
int test_deadline_sec();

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

// Children of the test program: the watchdog kills (SIGKILL, by pid) every
// child registered when the deadline passes. ChildGuard, ChildProcess and
// fork_child register theirs; forget_child once it is reaped.
void register_child(pid_t pid);
void forget_child(pid_t pid);

// fork() for a test: the child is registered, and in the child the kernel
// is asked to kill it when the test program ends (it ends at once when the
// program already did). Use it as ChildGuard child(fork_child()).
pid_t fork_child();

// In a child of fork_child after a change of uid or gid (which clears the
// request): asks again to be killed with the test program.
void arm_parent_death();

// What the kit waits for while one is in scope; the watchdog's message
// names the innermost.
class Waiting {
 public:
  explicit Waiting(std::string what);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::string previous_;
};

// Starts the watchdog and the per-test clock; the test programs' main holds
// one for the run (testmain.cpp).
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace testsupport
