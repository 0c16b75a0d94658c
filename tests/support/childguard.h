// ChildGuard: a process a test forked, ended when the guard goes, pass or
// fail: an assertion that returns early leaves no process behind to hold
// the test's output open. wait() reaps it within the test's deadline
// (testclock.h) and fails the test, naming what it waited for, when the
// child did not end by then; the child is killed and reaped either way.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/testclock.h"

namespace testsupport {

class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) { register_child(pid_); }
  ~ChildGuard() { end(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child ended by itself within limit (and the test's
  // deadline); *status is waitpid's. Otherwise the child is killed, the test
  // fails saying it waited for what, and false comes back.
  bool wait(const std::string& what, int* status = nullptr,
            std::chrono::milliseconds limit = std::chrono::seconds(kTestDeadlineSec)) {
    int st = 0;
    if (pid_ <= 0) return false;
    const Waiting waiting(what + " (pid " + std::to_string(pid_) + ")");
    const auto until = std::chrono::steady_clock::now() + within(limit);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        forget_child(pid_);
        pid_ = -1;
        if (status != nullptr) *status = st;
        return r > 0;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << what << " (pid " << pid_ << ") did not end within " << bound_text(limit) << "; killed";
    end();
    return false;
  }

  // Kills the child still running and reaps it.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_child(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The exit code of a waitpid status, 128 + the signal when one ended it.
inline int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace testsupport
