#pragma once
// A writer process killed in the middle of its work, for tests of what a
// kill -9 keeps. The child runs prepare() once, then step(0), step(1), ...
// and reports each finished step through a pipe; the parent kills it with
// SIGKILL once more than kill_after steps were reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "tests/support/childguard.h"

namespace testsupport {

struct KilledWriter {
  int64_t last = -1;  // the last step reported, those reported while the kill was on its way too
  int status = 0;     // from waitpid: signalled unless the child ended by itself
  bool started = false;
};

// Exit codes of a child that ends by itself: 2 prepare failed, 3 a step
// failed, 4 the report could not be written.
inline KilledWriter run_writer_until_killed(int64_t kill_after, const std::function<bool()>& prepare,
                                            const std::function<bool(int64_t)>& step) {
  KilledWriter out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  ChildGuard child(fork_child());
  if (child.pid() < 0) {
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (child.pid() == 0) {
    close(fds[0]);
    if (!prepare()) _exit(2);
    for (int64_t i = 0;; ++i) {
      if (!step(i)) _exit(3);
      if (write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
    }
  }
  out.started = true;
  close(fds[1]);
  int64_t got = 0;
  while (got <= kill_after && read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) out.last = got;
  kill(child.pid(), SIGKILL);
  while (read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) out.last = got;
  child.wait("the writer being killed", &out.status);
  close(fds[0]);
  return out;
}

}  // namespace testsupport
