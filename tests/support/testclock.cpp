#include "tests/support/testclock.h"

#include "tests/support/plainonly.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> started{Clock::now().time_since_epoch().count()};
std::atomic<bool> in_test{false};

// The running test's name and what the kit waits for, for the watchdog.
std::mutex note_mutex;
std::string test_name;
std::string waiting_for;

// Registered children; a slot holds 0 when free.
constexpr int kChildSlots = 1024;
std::atomic<pid_t> children[kChildSlots];

// In a child of fork_child: the test program's pid.
pid_t fork_parent = 0;

Clock::time_point deadline_at() {
  return Clock::time_point(Clock::duration(started.load())) + std::chrono::seconds(test_deadline_sec());
}

class DeadlineListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> lock(note_mutex);
      test_name = std::string(info.test_suite_name()) + "." + info.name();
      waiting_for.clear();
    }
    started.store(Clock::now().time_since_epoch().count());
    in_test.store(true);
  }
  void OnTestEnd(const testing::TestInfo&) override { in_test.store(false); }
};

[[noreturn]] void deadline_reached() {
  {
    std::lock_guard<std::mutex> lock(note_mutex);
    std::fprintf(stderr, "%s: deadline of %d s reached; still running: %s\n", test_name.c_str(), test_deadline_sec(),
                 waiting_for.empty() ? "nothing the test kit waits for" : waiting_for.c_str());
  }
  std::vector<pid_t> killed;
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    killed.push_back(pid);
    std::fprintf(stderr, "  killed child %d\n", static_cast<int>(pid));
  }
  // Reaped here, not left to whoever adopts them; a child stuck in the
  // kernel is left after a while.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  for (pid_t pid : killed) {
    while (::waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

std::mutex watch_mutex;
std::condition_variable watch_wake;
bool watch_stop = false;
std::thread watch_thread;

void watch() {
  std::unique_lock<std::mutex> lock(watch_mutex);
  while (!watch_stop) {
    watch_wake.wait_for(lock, std::chrono::milliseconds(100));
    if (!watch_stop && in_test.load() && Clock::now() >= deadline_at()) deadline_reached();
  }
}

}  // namespace

int test_deadline_sec() {
  static const int sec = [] {
    const char* text = std::getenv("ZERVA_TEST_DEADLINE_SEC");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 && n < kTestDeadlineSec ? n : kTestDeadlineSec;
  }();
  return sec;
}

std::chrono::milliseconds remaining() {
  const Clock::time_point end = deadline_at();
  const Clock::time_point now = Clock::now();
  if (now >= end) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

std::chrono::milliseconds within(std::chrono::milliseconds limit) { return std::min(limit, remaining()); }

bool deadline_cuts(std::chrono::milliseconds limit) { return remaining() < limit; }

std::string bound_text(std::chrono::milliseconds limit) {
  if (deadline_cuts(limit)) return "the test's " + std::to_string(test_deadline_sec()) + " s deadline";
  return std::to_string(limit.count()) + " ms";
}

void register_child(pid_t pid) {
  if (pid <= 0) return;
  for (std::atomic<pid_t>& slot : children) {
    if (slot.load() == pid) return;  // fork_child and then a ChildGuard
  }
  for (std::atomic<pid_t>& slot : children) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void forget_child(pid_t pid) {
  if (pid <= 0) return;
  for (std::atomic<pid_t>& slot : children) {
    pid_t held = pid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

pid_t fork_child() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    fork_parent = parent;
    for (std::atomic<pid_t>& slot : children) slot.store(0);  // the parent's, not this one's
    arm_parent_death();
  } else {
    register_child(pid);
  }
  return pid;
}

void arm_parent_death() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (fork_parent != 0 && ::getppid() != fork_parent) ::_exit(1);
}

Waiting::Waiting(std::string what) {
  std::lock_guard<std::mutex> lock(note_mutex);
  previous_ = std::move(waiting_for);
  waiting_for = std::move(what);
}

Waiting::~Waiting() {
  std::lock_guard<std::mutex> lock(note_mutex);
  waiting_for = std::move(previous_);
}

Watchdog::Watchdog() {
  testing::UnitTest::GetInstance()->listeners().Append(new DeadlineListener);
  // The watchdog takes no signal: one a test sends to its own process (a
  // control signal its reader thread waits for) must not land here.
  // Under the sanitizers a second thread makes the tests' forks unsafe (a
  // child forked while it holds a sanitizer lock hangs), so there the
  // deadline bounds the kit's own waits only and ctest's limit the rest.
  if (sanitized_build()) return;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  watch_thread = std::thread(watch);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watch_stop = true;
  }
  watch_wake.notify_all();
  if (watch_thread.joinable()) watch_thread.join();
}

}  // namespace testsupport
