/*
 * Starts programs from argument vectors and asks the kernel about processes by pid. The functions
 * that start or exec a program refuse an empty vector or an empty argv[0] with 22 before doing
 * anything else. A detached start learns its outcome through a close-on-exec pipe, on which the
 * children report a pid or an errno. The waiting starts build a SpawnSpec and leave the work to
 * detail::spawn_wait, differing in where the program's output goes. The /proc link of a pid tells
 * which executable it runs.
 */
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

#include "lib/platform/plat_detach.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_spawn.h"

namespace plat {

namespace {

// What the detached start's children need, all made before the fork.
struct DetachedStart {
  std::vector<char*> args;
  std::vector<char*> envp;
  const char* cwd;
  int report_read;
  int report_write;
};

void close_report_read(void* context) { close(static_cast<DetachedStart*>(context)->report_read); }

void exec_started(void* context) {
  const auto* start = static_cast<DetachedStart*>(context);
  detail::exec_detached(start->args.data(), start->envp.data(), start->cwd, start->report_write);
}

}  // namespace

// *pid is -1 on every failure, because it is set only after the whole report has been read without
// an error.
int spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int* pid) {
  *pid = -1;
  if (argv.empty() || argv[0].empty()) return 22;
  // Held in a local because start keeps bare pointers: this text, argv and cwd must stay alive
  // until fork_detached returns.
  const std::vector<std::string> env_text = detail::child_environment();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return map_errno(errno);
  DetachedStart start{detail::exec_pointers(argv), detail::exec_pointers(env_text), cwd.c_str(), pipe_fds[0],
                      pipe_fds[1]};
  detail::DetachedChildren children;
  children.in_middle = close_report_read;
  children.in_program = exec_started;
  children.context = &start;
  const int rc = detail::fork_detached(pipe_fds[1], children);
  // Must come before the read loop: while this process holds a write end, the pipe never ends and
  // the loop would block.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return rc;
  }
  // The pipe ends when the middle child has gone and the program's exec
  // closed its end (close-on-exec), or when either reported a failure.
  int32_t started = -1;
  int err = 0;
  int32_t record[2];
  while (detail::read_detached_report(pipe_fds[0], record)) {
    if (record[0] == detail::kDetachStartedPid) started = record[1];
    if (record[0] == detail::kDetachForkFailed || record[0] == detail::kDetachExecFailed) err = record[1];
  }
  close(pipe_fds[0]);
  // Tested before the pid, since a pid may have been reported for a child whose exec then failed.
  if (err != 0) return map_errno(err);
  // Reached when the pipe ended with neither a failure nor a usable pid in it.
  if (started <= 0) return 0x20000000 | ECHILD;
  *pid = started;
  return 0;
}

int spawn_and_wait(const std::vector<std::string>& argv, int* exit_status) {
  *exit_status = -1;
  if (argv.empty() || argv[0].empty()) return 22;
  const std::vector<std::string> env = detail::child_environment();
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
  const std::vector<std::string> env = detail::child_environment();
  detail::SpawnSpec spec;
  spec.env = &env;
  spec.keep_term_int = true;
  OutputSink keep = [out, limit](const char* data, size_t len) {
    // With limit 10 and 8 bytes kept, a chunk of 5 adds 2; later chunks add nothing. The size test
    // first keeps the unsigned subtraction from wrapping.
    if (out->size() < limit) out->append(data, len < limit - out->size() ? len : limit - out->size());
  };
  return detail::spawn_wait(argv, SpawnRedirects(), keep, spec, exit_status);
}

int exec_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return 22;
  std::vector<char*> args;
  // The pointers borrow argv's strings, so argv must not change before execv.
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
  // readlink writes no terminating null, so the length comes from n alone.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;  // gone, or a zombie
  std::string path(target, static_cast<size_t>(n));
  static const char kDeleted[] = " (deleted)";
  const size_t dl = sizeof kDeleted - 1;
  // "/opt/a (deleted)" has 16 characters, the suffix 10, which leaves "/opt/a".
  if (path.size() > dl && path.compare(path.size() - dl, dl, kDeleted) == 0) path.resize(path.size() - dl);
  if (path == exe) return true;
  // The recorded path may run through a symbolic link; the kernel's never does.
  char real[4096];
  return realpath(exe.c_str(), real) != nullptr && path == real;
}

int current_process_id() { return static_cast<int>(getpid()); }

bool running_as_administrator() { return geteuid() == 0; }

int signal_process(int pid, int signo) {
  // kill takes 0 and negative numbers as process groups or, for -1, as every process it may
  // signal, so they are refused.
  if (pid <= 0) return 22;
  if (kill(pid, signo) == 0) return 0;
  return errno == ESRCH ? 1062 : map_errno(errno);
}

}  // namespace plat
