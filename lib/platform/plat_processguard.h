// ProcessGuard: small processes that outlive their creator to set right
// what the creator leaves half done when it is killed. start() forks two
// guards, which wait until the creator either calls dismiss() or ends; when
// the creator ended first (kill -9, the out-of-memory killer, a crash), one
// guard runs the given work, once the creator has gone entirely (its
// descriptors and locks released), and ends. The creator's end is seen by
// the kernel closing its end of a pipe, so no way of dying goes unnoticed.
//
// The two guards watch each other as they watch the creator: while the
// creator works, a guard that is ended is replaced by the other; while one
// runs the work, the other stands by and runs it again if the first is
// ended before it is done. So kills one after the other never leave the
// work undone; the work must therefore bear being run again after a cut.
//
// The guards stay in the creator's process group, so whatever ends the
// whole group (a power cut's equivalent) ends them too, but they ignore the
// signals a terminal sends the group (interrupt, quit, hang-up): a loader
// run by hand that is interrupted is still cleaned up after. The guards keep
// the creator's standard descriptors, so whoever reads the creator's output
// to its end also waits for the guards' work.
//
// The guards take a process name of their own, so that whoever ends the
// creator by its name (killall) does not end what sets its work right.
//
// For single-threaded callers only: the guards run the work in a fork of
// the caller, with everything it holds at start(), its descriptors included.
#pragma once
#include <functional>

namespace plat {

class ProcessGuard {
 public:
  ProcessGuard() = default;
  // Without dismiss() the guard acts: the creator gave up on its work.
  ~ProcessGuard();
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  // Forks the guards; on_abandoned runs in one of them when this process
  // ends before dismiss(); name: the guards' process name (at most 15
  // characters). 0, or the code of the failed pipe or fork.
  int start(std::function<void()> on_abandoned, const char* name);
  // The work is done: the guards end without acting; waits for the first.
  void dismiss();
  bool started() const { return pid_ > 0; }

  struct Shared;

 private:
  int pid_ = -1;
  int fd_ = -1;  // the write end; its close tells the guards this process ended
  Shared* shared_ = nullptr;
  std::function<void()> work_;
  const char* name_ = nullptr;
};

}  // namespace plat
