#include "lib/platform/plat_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_spawn.h"

extern char** environ;

namespace plat {

namespace {

std::vector<char*> arg_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The caller's environment without its supervisor's notify socket: a
// started service must not report its states as the caller's.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
  }
  return env;
}

// What the two children of a detached start report on their shared pipe.
// The middle child and the program's own process both write, in either
// order, so every report is one tagged record (one write, well below
// PIPE_BUF, so never interleaved).
constexpr int32_t kStartedPid = 1;
constexpr int32_t kForkFailed = 2;
constexpr int32_t kExecFailed = 3;

void report_record(int fd, int32_t kind, int32_t value) {
  const int32_t report[2] = {kind, value};
  ssize_t w = write(fd, report, sizeof report);
  (void)w;
}

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void exec_in_child(char* const* args, char* const* envp, const char* cwd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  int err = 0;
  if (cwd[0] != '\0' && chdir(cwd) != 0) err = errno;
  if (err == 0) {
    execve(args[0], args, envp);
    err = errno;
  }
  report_record(report_fd, kExecFailed, err);
  _exit(127);
}

bool read_full(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

int spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int* pid) {
  *pid = -1;
  if (argv.empty() || argv[0].empty()) return 22;
  std::vector<char*> args = arg_pointers(argv);
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp = arg_pointers(env_text);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return map_errno(errno);
  pid_t first = fork();
  if (first < 0) {
    int err = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return map_errno(err);
  }
  if (first == 0) {
    close(pipe_fds[0]);
    setsid();
    // fork() would run the atfork handlers here, in a copy of a process
    // whose other threads are gone with whatever locks they held; _Fork
    // runs none and, unlike fork(), may be called here.
    pid_t second = _Fork();
    if (second < 0) {
      report_record(pipe_fds[1], kForkFailed, errno);
      _exit(1);
    }
    if (second > 0) {
      report_record(pipe_fds[1], kStartedPid, static_cast<int32_t>(second));
      _exit(0);
    }
    exec_in_child(args.data(), envp.data(), cwd.c_str(), pipe_fds[1]);
  }
  close(pipe_fds[1]);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends when the middle child has gone and the program's exec
  // closed its end (close-on-exec), or when either reported a failure.
  int32_t started = -1;
  int err = 0;
  int32_t record[2];
  while (read_full(pipe_fds[0], record, sizeof record)) {
    if (record[0] == kStartedPid) started = record[1];
    if (record[0] == kForkFailed || record[0] == kExecFailed) err = record[1];
  }
  close(pipe_fds[0]);
  if (err != 0) return map_errno(err);
  if (started <= 0) return 0x20000000 | ECHILD;
  *pid = started;
  return 0;
}

int spawn_and_wait(const std::vector<std::string>& argv, int* exit_status) {
  *exit_status = -1;
  if (argv.empty() || argv[0].empty()) return 22;
  const std::vector<std::string> env = child_environment();
  detail::SpawnSpec spec;
  spec.env = &env;
  spec.null_stdio = true;
  spec.keep_term_int = true;
  return detail::spawn_wait(argv, SpawnRedirects(), OutputSink(), spec, exit_status);
}

int spawn_and_wait_output(const std::vector<std::string>& argv, size_t limit, std::string* out, int* exit_status) {
  *exit_status = -1;
  out->clear();
  if (argv.empty() || argv[0].empty()) return 22;
  const std::vector<std::string> env = child_environment();
  detail::SpawnSpec spec;
  spec.env = &env;
  spec.keep_term_int = true;
  OutputSink keep = [out, limit](const char* data, size_t len) {
    if (out->size() < limit) out->append(data, len < limit - out->size() ? len : limit - out->size());
  };
  return detail::spawn_wait(argv, SpawnRedirects(), keep, spec, exit_status);
}

int exec_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return 22;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  return map_errno(errno);
}

bool process_runs_exe(int pid, const std::string& exe) {
  if (pid <= 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;  // gone, or a zombie
  std::string path(target, static_cast<size_t>(n));
  static const char kDeleted[] = " (deleted)";
  const size_t dl = sizeof kDeleted - 1;
  if (path.size() > dl && path.compare(path.size() - dl, dl, kDeleted) == 0) path.resize(path.size() - dl);
  if (path == exe) return true;
  // The recorded path may run through a symbolic link; the kernel's never does.
  char real[4096];
  return realpath(exe.c_str(), real) != nullptr && path == real;
}

int current_process_id() { return static_cast<int>(getpid()); }

bool running_as_administrator() { return geteuid() == 0; }

int signal_process(int pid, int signo) {
  if (pid <= 0) return 22;
  if (kill(pid, signo) == 0) return 0;
  return errno == ESRCH ? 1062 : map_errno(errno);
}

}  // namespace plat
