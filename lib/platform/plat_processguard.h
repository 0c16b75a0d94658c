// ProcessGuard: a small process that outlives its creator to set right what
// the creator leaves half done when it is killed. start() forks the guard,
// which waits until the creator either calls dismiss() or ends; when the
// creator ended first (kill -9, the out-of-memory killer, a crash), the
// guard runs the given work, once the creator has gone entirely (its
// descriptors and locks released), and ends. The creator's end is seen by the
// kernel closing its end of a pipe, so no way of dying goes unnoticed.
//
// The guard stays in the creator's process group, so whatever ends the
// whole group (a power cut's equivalent) ends it too, but it ignores the
// signals a terminal sends the group (interrupt, quit, hang-up): a loader
// run by hand that is interrupted is still cleaned up after. The guard keeps
// the creator's standard descriptors, so whoever reads the creator's output
// to its end also waits for the guard's work.
//
// For single-threaded callers only: the guard runs the work in a fork of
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

  // Forks the guard; on_abandoned runs in it when this process ends before
  // dismiss(). 0, or the code of the failed pipe or fork.
  int start(std::function<void()> on_abandoned);
  // The work is done: the guard ends without acting; waits for its end.
  void dismiss();
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  int fd_ = -1;  // the write end; its close tells the guard this process ended
};

}  // namespace plat
