/*
 * Starts a program as a grandchild of the caller. fork_detached forks the middle process, which
 * forks again, reports the outcome and exits, while in_program carries on in the second child and
 * can end in exec_detached. The caller learns the pid or the failure from the report pipe through
 * read_detached_report. The environment and pointer arrays allocate memory, so they have to be
 * built before the fork.
 */
#include "lib/platform/plat_detach.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "lib/platform/plat_errors.h"

extern char** environ;

namespace plat {
namespace detail {

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 14 characters include the '=', so a longer variable name that merely begins the same way
    // is kept.
    if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
  }
  return env;
}

std::vector<char*> exec_pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void report_detached(int fd, int32_t kind, int32_t value) {
  const int32_t record[2] = {kind, value};
  ssize_t w = write(fd, record, sizeof record);
  (void)w;
}

bool read_detached_report(int fd, int32_t record[2]) {
  size_t got = 0;
  while (got < 2 * sizeof(int32_t)) {
    // A read may return part of the 8-byte record: after 3 bytes, the next one asks for 5 at
    // offset 3.
    ssize_t r = read(fd, reinterpret_cast<char*>(record) + got, 2 * sizeof(int32_t) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int fork_detached(int report_fd, const DetachedChildren& children) {
  pid_t first = fork();
  if (first < 0) return map_errno(errno);
  if (first == 0) {
    if (children.in_middle != nullptr) children.in_middle(children.context);
    // The program is forked after this, so it is in the new session without leading it and cannot
    // pick up a controlling terminal by opening one.
    setsid();
    // fork() would run the atfork handlers here, in a copy of a process
    // whose other threads are gone with whatever locks they held; _Fork
    // runs none and, unlike fork(), may be called here.
    pid_t second = _Fork();
    if (second < 0) {
      report_detached(report_fd, kDetachForkFailed, errno);
      // _exit, not exit: the caller's atexit handlers and copied stdio buffers must not run or be
      // flushed here.
      _exit(1);
    }
    if (second > 0) {
      report_detached(report_fd, kDetachStartedPid, static_cast<int32_t>(second));
      _exit(0);
    }
    children.in_program(children.context);
    _exit(127);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // 0 says only that the first fork worked; a failed second fork shows up in the report alone.
  return 0;
}

sigset_t child_default_signals(bool keep_term_int) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // The loader's guard ignores what a terminal sends its group; the
    // service control it runs must outlive those signals as well.
    if (keep_term_int && (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT || sig == SIGHUP)) continue;
    sigaddset(&defaults, sig);
  }
  return defaults;
}

void reset_child_signals(bool keep_term_int) {
  const sigset_t defaults = child_default_signals(keep_term_int);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < 32; ++sig) {
    if (sigismember(&defaults, sig) == 1) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  // Unblocked last, so a pending signal meets the default action and not a handler inherited from
  // the caller.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_detached(char* const* args, char* const* envp, const char* cwd, int report_fd) {
  reset_child_signals(false);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // If a standard descriptor was closed, open may have returned 0, 1 or 2 itself, and closing
    // that would undo the redirection.
    if (null_fd > 2) close(null_fd);
  }
  int err = 0;
  if (cwd[0] != '\0' && chdir(cwd) != 0) err = errno;
  if (err == 0) {
    execve(args[0], args, envp);
    err = errno;
  }
  report_detached(report_fd, kDetachExecFailed, err);
  _exit(127);
}

}  // namespace detail
}  // namespace plat
