#include "lib/platform/plat_processguard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "lib/platform/plat_errors.h"

namespace plat {

// What the creator and both guards share (one anonymous shared page).
struct ProcessGuard::Shared {
  std::atomic<int> dismissed{0};
  std::atomic<int> done{0};   // the work ran to its end
  std::atomic<int> actor{0};  // the guard that runs the work, 0 before
};

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// What a guard watches: the creator (the read end of its pipe, which ends
// when the creator does or dismisses, and its pidfd, which becomes readable
// only once it has gone entirely, its descriptors and locks released) and
// its partner, the other guard.
struct Watch {
  int creator_pipe = -1;
  int creator_pidfd = -1;
  int partner_pidfd = -1;
  pid_t partner_child = -1;  // the partner when this guard forked it (to reap it)
  ProcessGuard::Shared* shared = nullptr;
  const std::function<void()>* work = nullptr;
  const char* name = nullptr;
};

// Blocks until fd is readable (or ends); false when it cannot be polled.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// True when the process of the pidfd has ended.
bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void reap_partner(Watch& w) {
  if (w.partner_child > 0) {
    while (waitpid(w.partner_child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  w.partner_child = -1;
  if (w.partner_pidfd >= 0) close(w.partner_pidfd);
  w.partner_pidfd = -1;
}

[[noreturn]] void guard_main(Watch w);

// A new partner for this guard, watching the creator and this guard; false
// when it could not be forked (this guard then watches alone).
bool spawn_partner(Watch& w) {
  const int self = open_pidfd(getpid());
  if (self < 0) return false;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    Watch child = w;
    if (child.partner_pidfd >= 0) close(child.partner_pidfd);
    child.partner_pidfd = self;
    child.partner_child = -1;
    guard_main(child);
  }
  close(self);
  if (pid < 0) return false;
  w.partner_pidfd = open_pidfd(pid);
  w.partner_child = pid;
  return true;
}

[[noreturn]] void end_guard() {
  fflush(nullptr);
  // No destructors of the creator's objects: they belong to its process.
  _exit(0);
}

// The creator ended without dismissing: one guard runs the work, the other
// stands by and runs it again when the first is ended before it is done.
[[noreturn]] void act_or_stand_by(Watch& w) {
  wait_readable(w.creator_pidfd);
  for (;;) {
    int none = 0;
    if (w.shared->actor.compare_exchange_strong(none, getpid())) break;
    if (w.shared->actor.load() == getpid()) break;
    // Without a partner the actor is unknown: run the work (it bears a rerun).
    if (w.partner_pidfd < 0) {
      w.shared->actor.store(getpid());
      break;
    }
    wait_readable(w.partner_pidfd);
    reap_partner(w);
    if (w.shared->done.load()) end_guard();
    // The partner was ended in the middle of the work: this guard takes it
    // over, with a new partner to stand by for it in turn.
    w.shared->actor.store(getpid());
  }
  // A partner ended before (in the same moment as the creator, say) is
  // replaced before the work begins.
  if (w.partner_pidfd >= 0 && ended(w.partner_pidfd)) reap_partner(w);
  if (w.partner_pidfd < 0) spawn_partner(w);
  (*w.work)();
  w.shared->done.store(1);
  end_guard();
}

[[noreturn]] void guard_main(Watch w) {
  if (w.name != nullptr) prctl(PR_SET_NAME, w.name, 0, 0, 0);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  for (;;) {
    pollfd p[2] = {{w.creator_pipe, POLLIN, 0}, {w.partner_pidfd, POLLIN, 0}};
    int n = poll(p, w.partner_pidfd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (w.shared->dismissed.load()) end_guard();
    if (n < 0 || p[0].revents != 0) act_or_stand_by(w);
    if (p[1].revents != 0) {
      // The partner was ended while the creator works: another takes its place.
      reap_partner(w);
      spawn_partner(w);
    }
  }
}

}  // namespace

ProcessGuard::~ProcessGuard() {
  if (fd_ >= 0) close(fd_);
  if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
}

int ProcessGuard::start(std::function<void()> on_abandoned, const char* name) {
  if (pid_ > 0) return 0;
  work_ = std::move(on_abandoned);
  name_ = name;
  void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return map_errno(errno);
  shared_ = new (page) Shared();
  const int creator_pidfd = open_pidfd(getpid());
  if (creator_pidfd < 0) return map_errno(errno);
  int fds[2];
  // Close-on-exec: a program the creator runs (an unpacking tool that
  // outlives it) must not keep the guards waiting.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    close(creator_pidfd);
    return map_errno(err);
  }
  // What is buffered now is written once, not again by a guard.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    close(creator_pidfd);
    return map_errno(err);
  }
  if (pid == 0) {
    close(fds[1]);
    Watch w;
    w.creator_pipe = fds[0];
    w.creator_pidfd = creator_pidfd;
    w.shared = shared_;
    w.work = &work_;
    w.name = name_;
    // The second guard, so that a kill of either one leaves the other.
    spawn_partner(w);
    guard_main(w);
  }
  close(fds[0]);
  close(creator_pidfd);
  pid_ = pid;
  fd_ = fds[1];
  return 0;
}

void ProcessGuard::dismiss() {
  if (fd_ < 0) return;
  shared_->dismissed.store(1);
  close(fd_);
  fd_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace plat
