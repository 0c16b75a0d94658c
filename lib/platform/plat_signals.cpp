/*
 * Turns the control signals into handler calls on an ordinary thread, where the handler is not
 * limited to async-signal-safe calls. start() blocks the signals, opens a signalfd for them and an
 * eventfd for the end, and runs a loop polling both; stop() writes the eventfd, joins the thread
 * and closes both. Block the signals before creating other threads: a thread inherits its
 * creator's mask, and one left unblocked could take a signal by its default action.
 */
#include "lib/platform/plat_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_thread.h"

namespace plat {

namespace {
const int kControlSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

sigset_t control_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kControlSignals) sigaddset(&set, signo);
  return set;
}
}  // namespace

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGQUIT: return "SIGQUIT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void block_control_signals() {
  sigset_t set = control_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

void reopen_closed_std_fds() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, so going upwards it normally lands on fd itself: with
      // 0 open and 1 closed it returns 1, and no dup2 is needed.
      int nfd = open("/dev/null", O_RDWR);
      if (nfd >= 0 && nfd != fd) {
        dup2(nfd, fd);
        close(nfd);
      }
    }
  }
}

struct ControlSignalReader::Impl {
  int sfd = -1;
  int efd = -1;
  OsThread thread;
  std::function<void(int)> handler;

  void loop() {
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signals, so once stop() has written, a signal still pending is not
      // handed to the handler.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        struct signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          handler(static_cast<int>(info.ssi_signo));
        }
      }
    }
  }
};

ControlSignalReader::ControlSignalReader() : impl_(new Impl) {}

ControlSignalReader::~ControlSignalReader() { stop(); }

int ControlSignalReader::start(std::function<void(int)> handler) {
  if (impl_->sfd >= 0) return 170;
  block_control_signals();
  sigset_t set = control_set();
  impl_->sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (impl_->sfd < 0) return last_error();
  impl_->efd = eventfd(0, EFD_CLOEXEC);
  if (impl_->efd < 0) {
    int rc = last_error();
    close(impl_->sfd);
    impl_->sfd = -1;
    return rc;
  }
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  return impl_->thread.start([impl] { impl->loop(); }, "signals");
}

void ControlSignalReader::stop() {
  if (impl_->efd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(impl_->efd, &one, sizeof one);
    (void)n;
  }
  // The join comes before the closes, so the loop never polls a closed or reused descriptor
  // number.
  impl_->thread.join();
  if (impl_->sfd >= 0) close(impl_->sfd);
  if (impl_->efd >= 0) close(impl_->efd);
  // Back at -1, a repeated stop() skips the write and closes, and start() passes its check again.
  impl_->sfd = impl_->efd = -1;
}

}  // namespace plat
