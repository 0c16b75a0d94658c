#include "lib/platform/plat_processguard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "lib/platform/plat_errors.h"

namespace plat {

namespace {

constexpr char kDismissed = 'd';

// The byte the creator sent, or 0 when its end closed without one.
char wait_for_creator(int fd) {
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// The kernel closes a dying process's descriptors one by one: the pipe may
// end before a lock the creator held is released. Its children are handed
// to another parent only after all of them are closed.
void wait_until_gone(pid_t creator) {
  const timespec pause{0, 10 * 1000 * 1000};
  while (getppid() == creator) nanosleep(&pause, nullptr);
}

[[noreturn]] void run_guard(pid_t creator, int read_fd, const std::function<void()>& on_abandoned) {
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  char c = wait_for_creator(read_fd);
  close(read_fd);
  if (c != kDismissed) wait_until_gone(creator);
  if (c != kDismissed && on_abandoned) on_abandoned();
  fflush(nullptr);
  // No destructors of the creator's objects: they belong to its process.
  _exit(0);
}

}  // namespace

ProcessGuard::~ProcessGuard() {
  if (fd_ >= 0) close(fd_);
}

int ProcessGuard::start(std::function<void()> on_abandoned) {
  if (pid_ > 0) return 0;
  int fds[2];
  // Close-on-exec: a program the creator runs (an unpacking tool that
  // outlives it) must not keep the guard waiting.
  if (pipe2(fds, O_CLOEXEC) != 0) return map_errno(errno);
  // What is buffered now is written once, not again by the guard.
  fflush(nullptr);
  const pid_t creator = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return map_errno(err);
  }
  if (pid == 0) {
    close(fds[1]);
    run_guard(creator, fds[0], on_abandoned);
  }
  close(fds[0]);
  pid_ = pid;
  fd_ = fds[1];
  return 0;
}

void ProcessGuard::dismiss() {
  if (fd_ < 0) return;
  ssize_t n = write(fd_, &kDismissed, 1);
  (void)n;
  close(fd_);
  fd_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace plat
