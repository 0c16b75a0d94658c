/*
 * Starts other programs, connects their standard streams, waits for their end, and makes the
 * private files and directories handed to them. run_program and run_program_env fill a SpawnSpec
 * and go through spawn_wait, which forks when the child must die with its parent and uses
 * posix_spawn otherwise. Output that goes to a pipe is read to its end before the child is reaped.
 * start_program_fed returns while the child runs; the caller then writes with feed_program, closes
 * the input with close_fd and reaps with wait_program. Return codes tell whether the starting and
 * waiting worked, while the program's own result comes through exit_status.
 */
#include "lib/platform/plat_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/platform/plat_detach.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"

extern char** environ;

namespace plat {
namespace {

// Closes a descriptor on scope exit without disturbing errno.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from now on; the destructor then finds
  // -1 and does nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Owns the list of stream steps that posix_spawn carries out in the child. ok() must be true
// before get() is used, and only a list that was set up is destroyed.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Owns the spawn attributes under the same rule as FileActions: check ok() first, and destroy only
// what was initialised.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// An existing output file is emptied. O_NOFOLLOW makes the open fail when the last part of the
// path is a symbolic link, so the link's target is never truncated.
constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;

// An empty mask and default dispositions: the service blocks SIGTERM and
// SIGINT, and a child would inherit that.
int prepare_attr(SpawnAttr& attr, bool keep_term_int) {
  sigset_t none;
  sigemptyset(&none);
  const sigset_t defaults = detail::child_default_signals(keep_term_int);
  int rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // Without these flags posix_spawn would ignore the mask and the signal set stored above.
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc;
}

// Only records the open, which happens in the child; a path that cannot be opened therefore shows
// up as an error of posix_spawn, not here. An empty path means /dev/null.
int add_open(FileActions& fa, int target, const std::string& path, int flags) {
  return posix_spawn_file_actions_addopen(fa.get(), target, path.empty() ? "/dev/null" : path.c_str(), flags,
                                          0600);
}

// Folds both kinds of ending into one number, as shells do: exit(3) gives 3, and death by SIGKILL
// (9) gives 137. A program that itself exits with 137 looks the same.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Passes on pieces of up to 4096 bytes as they come, cut at no particular place and without an
// ending zero. With no sink the output is still read and dropped, since a child facing a full pipe
// would block. A read error ends the loop just as the end of file does.
void drain(int fd, const OutputSink& on_output) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (on_output) on_output(buf, static_cast<size_t>(got));
  }
}

int wait_child(pid_t pid, int* exit_status) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    // *exit_status is left as it was here, which is why the public functions set it to -1
    // beforehand.
    return last_error();
  }
  *exit_status = decode_status(status);
  return 0;
}

// Standard output to its file or to a pipe read by the caller, standard
// error to its file or /dev/null. An errno value on failure.
int open_outputs(FileActions& fa, const SpawnRedirects& redirects, Fd* out_read, Fd* out_write) {
  int rc = 0;
  // A descriptor wins over a path, and only when neither is given is a pipe made.
  if (redirects.stdout_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(fa.get(), redirects.stdout_fd, 1);
  } else if (redirects.stdout_path.empty()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    out_read->reset(fds[0]);
    out_write->reset(fds[1]);
    // The dup2 is carried out later, at the spawn, so the write end goes back to the caller and
    // must stay open until then. The copy on descriptor 1 survives the exec, while the CLOEXEC
    // original does not.
    rc = posix_spawn_file_actions_adddup2(fa.get(), out_write->get(), 1);
  } else {
    rc = add_open(fa, 1, redirects.stdout_path, kOutputFlags);
  }
  return rc != 0 ? rc
                 : add_open(fa, 2, redirects.stderr_path, redirects.stderr_path.empty() ? O_WRONLY : kOutputFlags);
}

// The result points into texts, which must outlive it and stay unchanged. The closing null is the
// end mark that exec expects.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  // The test for a regular file matters because a directory one may enter also passes X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Splits PATH at the colons and gives each directory a closing slash. Empty and relative entries
// are dropped, so the current directory is not searched through them: "/usr/bin::bin:/opt/x/"
// gives "/usr/bin/" and "/opt/x/".
std::vector<std::string> path_dirs() {
  std::vector<std::string> dirs;
  const char* path = ::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir.back() == '/' ? dir : dir + "/");
    start = end + 1;
  }
  return dirs;
}

// One standard stream of a child started by fork: a descriptor of the
// caller's, or a path opened in the child.
struct StreamPlan {
  // Zero or above is used as it stands; -1 means that path is opened with flags.
  int fd = -1;
  const char* path = "/dev/null";
  int flags = O_RDONLY;
};

// The same streams as the spawn's file actions; an errno value on failure.
int plan_streams(const SpawnRedirects& redirects, const detail::SpawnSpec& spec, StreamPlan plan[3], Fd* out_read,
                 Fd* out_write) {
  // The paths already default to /dev/null, so only the flags change. Redirects are ignored in
  // this case and no pipe is made.
  if (spec.null_stdio) {
    for (int i = 0; i < 3; ++i) plan[i].flags = O_RDWR;
    return 0;
  }
  if (redirects.stdin_fd >= 0) {
    plan[0].fd = redirects.stdin_fd;
  } else if (!redirects.stdin_path.empty()) {
    // The plan keeps pointers into the strings of redirects, which must therefore live until the
    // child has been forked.
    plan[0].path = redirects.stdin_path.c_str();
  }
  if (redirects.stdout_fd >= 0) {
    plan[1].fd = redirects.stdout_fd;
  } else if (redirects.stdout_path.empty()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    out_read->reset(fds[0]);
    out_write->reset(fds[1]);
    plan[1].fd = out_write->get();
  } else {
    plan[1].path = redirects.stdout_path.c_str();
    plan[1].flags = kOutputFlags;
  }
  plan[2].flags = O_WRONLY;
  if (!redirects.stderr_path.empty()) {
    plan[2].path = redirects.stderr_path.c_str();
    plan[2].flags = kOutputFlags;
  }
  return 0;
}

// In the forked child: async-signal-safe calls only. Never returns.
[[noreturn]] void exec_child(pid_t parent, const StreamPlan plan[3], bool keep_term_int, char* const* args,
                             char* const* envp, int report_fd) {
  // Holds the first failure. Each later step runs only while it is 0, so the parent is told the
  // original cause.
  int err = 0;
  // Ended with the thread that waits for it: a service killed outright
  // leaves no tool applying half a restore.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  // The parent may have ended between the fork and the prctl, in which case no death signal would
  // come any more. A changed parent id shows this, and the child gives up.
  if (err == 0 && ::getppid() != parent) err = ESRCH;
  for (int target = 0; target < 3 && err == 0; ++target) {
    int fd = plan[target].fd;
    if (fd < 0) fd = ::open(plan[target].path, plan[target].flags | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
    } else if (fd == target) {
      // dup2 onto the same number does nothing and would leave a CLOEXEC flag set, so the stream
      // would vanish at the exec; the flag is cleared directly instead.
      if (::fcntl(fd, F_SETFD, 0) != 0) err = errno;
    } else {
      if (::dup2(fd, target) < 0) err = errno;
      // Only a descriptor opened here is closed; one from the plan is the caller's.
      if (plan[target].fd < 0) ::close(fd);
    }
  }
  if (err == 0) {
    // Runs last, just before the exec, so that the new program starts with the signal state set up
    // for a child.
    detail::reset_child_signals(keep_term_int);
    ::execve(args[0], args, envp);
    // Reached only when execve failed, as it does not return on success.
    err = errno;
  }
  // So few bytes go into a pipe in one piece, so the parent reads either the whole number or
  // nothing.
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Starts the child by fork so that it can be tied to this process's life
// (posix_spawn cannot set the parent-death signal). An errno value when it
// could not start (the exec's own failure included), with *pid reaped.
int fork_dying_with_parent(const SpawnRedirects& redirects, const detail::SpawnSpec& spec, char* const* args,
                           char* const* envp, Fd* out_read, pid_t* pid) {
  StreamPlan plan[3];
  Fd out_write;
  int rc = plan_streams(redirects, spec, plan, out_read, &out_write);
  if (rc != 0) return rc;
  int fds[2];
  // This pipe tells a failed start from a good one. When the exec works, CLOEXEC closes the
  // child's end and the parent reads 0 bytes. When the program is missing, the child writes ENOENT
  // (2), the parent reads a full int, reaps the child and returns 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd report_read(fds[0]);
  Fd report_write(fds[1]);
  // Taken before the fork, so the child has the number to compare its getppid() with.
  const pid_t parent = ::getpid();
  *pid = ::fork();
  if (*pid < 0) return errno;
  if (*pid == 0) exec_child(parent, plan, spec.keep_term_int, args, envp, report_write.get());
  // The parent's own write end must go before the read below, or that read would never see the end
  // of the pipe.
  report_write.reset();
  out_write.reset();  // the child holds the only write end: its end is our end of file
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof err)) return 0;  // the exec closed the pipe: started
  int status = 0;
  // The child is ending on its own after its report; reaping it here leaves no zombie, and callers
  // must not wait for it again.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  out_read->reset();
  return err != 0 ? err : EIO;
}

}  // namespace

// argv[0] must be a path, for example one from find_program, as the exec does not search PATH. A
// program that runs and exits with 1 still gives a return of 0, with *exit_status 1.
int run_program(const std::vector<std::string>& argv, const SpawnRedirects& redirects, const OutputSink& on_output,
                int* exit_status) {
  *exit_status = -1;
  if (argv.empty() || argv[0].empty()) return 87;
  detail::SpawnSpec spec;
  spec.die_with_parent = true;
  return detail::spawn_wait(argv, redirects, on_output, spec, exit_status);
}

int run_program_env(const std::vector<std::string>& argv, const SpawnRedirects& redirects,
                    const OutputSink& on_output, const std::vector<std::string>& set, int* exit_status) {
  *exit_status = -1;
  if (argv.empty() || argv[0].empty()) return 87;
  std::vector<std::string> env;
  // Each entry must be "NAME=value" with a name that is not empty; "NAME=" is accepted and sets an
  // empty value. One bad entry refuses the whole call before anything is started.
  for (const std::string& s : set) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return 87;
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    size_t name_len = eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool replaced = false;
    for (const std::string& s : set) {
      // Both the length and the letters of the name must match. For "PATH=/bin" in set, an
      // inherited "PATH=/usr/bin" has name_len 4 and is left out, while "PATHX=1" has 5 and stays.
      replaced = replaced || (s.find('=') == name_len && s.compare(0, name_len, *e, name_len) == 0);
    }
    if (!replaced) env.push_back(*e);
  }
  env.insert(env.end(), set.begin(), set.end());
  detail::SpawnSpec spec;
  // Only a pointer is stored; env outlives its use because spawn_wait returns after the child has
  // ended.
  spec.env = &env;
  spec.die_with_parent = true;
  return detail::spawn_wait(argv, redirects, on_output, spec, exit_status);
}

int detail::spawn_wait(const std::vector<std::string>& argv, const SpawnRedirects& redirects,
                       const OutputSink& on_output, const SpawnSpec& spec, int* exit_status) {
  if (spec.die_with_parent) {
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp;
    if (spec.env != nullptr) envp = pointers(*spec.env);
    Fd out_read;
    pid_t pid = -1;
    const int rc = fork_dying_with_parent(redirects, spec, args.data(), spec.env != nullptr ? envp.data() : environ,
                                          &out_read, &pid);
    if (rc != 0) return map_errno(rc);
    // Reading comes before waiting: a child with more output than the pipe holds would block, and
    // a wait begun first would never return. The reading also lasts as long as a process started
    // by the child keeps the pipe open.
    if (out_read.get() >= 0) drain(out_read.get(), on_output);
    return wait_child(pid, exit_status);
  }
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return 8;
  int rc = prepare_attr(attr, spec.keep_term_int);
  Fd out_read;
  Fd out_write;
  if (spec.null_stdio) {
    // All three streams are opened on /dev/null and the redirects are not looked at.
    for (int fd = 0; fd <= 2 && rc == 0; ++fd) rc = add_open(fa, fd, std::string(), O_RDWR);
  } else {
    if (rc == 0) {
      rc = redirects.stdin_fd >= 0 ? posix_spawn_file_actions_adddup2(fa.get(), redirects.stdin_fd, 0)
                                   : add_open(fa, 0, redirects.stdin_path, O_RDONLY);
    }
    rc = rc != 0 ? rc : open_outputs(fa, redirects, &out_read, &out_write);
  }
  if (rc != 0) return map_errno(rc);

  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp;
  if (spec.env != nullptr) envp = pointers(*spec.env);
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno, so rc itself is mapped.
  rc = posix_spawn(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(),
                   spec.env != nullptr ? envp.data() : environ);
  if (rc != 0) return map_errno(rc);
  out_write.reset();  // the child holds the only write end: its end is our end of file
  if (out_read.get() >= 0) drain(out_read.get(), on_output);
  return wait_child(pid, exit_status);
}

// Returns once the program runs. The caller then owns *input_fd, whose closing is the program's
// end of input, and *pid, which has to be reaped. The child is killed when the thread that called
// this ends, so that thread must outlive the program's work.
int start_program_fed(const std::vector<std::string>& argv, const SpawnRedirects& redirects, int* pid,
                      int* input_fd) {
  *pid = -1;
  *input_fd = -1;
  if (argv.empty() || argv[0].empty()) return 87;
  // Output must have a place to go, because nobody here would read a pipe while the caller is busy
  // feeding the input.
  if (redirects.stdout_fd < 0 && redirects.stdout_path.empty()) return 87;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  SpawnRedirects fed = redirects;
  // Takes precedence over any stdin_path that came with the redirects.
  fed.stdin_fd = read_end.get();
  std::vector<char*> args = pointers(argv);
  detail::SpawnSpec spec;
  spec.die_with_parent = true;
  Fd out_read;
  pid_t child = -1;
  const int rc = fork_dying_with_parent(fed, spec, args.data(), environ, &out_read, &child);
  if (rc != 0) return map_errno(rc);
  // The child holds the only read end: once it ends, a write fails.
  read_end.reset();
  *pid = child;
  *input_fd = write_end.release();
  return 0;
}

int feed_program(int input_fd, const char* data, size_t len) {
  // A reader that is gone raises SIGPIPE at the writer: held blocked on
  // this thread for the write, and taken away if it came.
  sigset_t pipe_only;
  sigset_t saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  sigset_t pending;
  sigemptyset(&pending);
  // Pending SIGPIPEs merge into one, so it is noted whether one stood before the write; that one
  // is not ours to take away.
  const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  int rc = 0;
  while (len > 0) {
    const ssize_t put = ::write(input_fd, data, len);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      rc = errno == EPIPE ? err::kBrokenPipe : last_error();
      break;
    }
    // A pipe may take less than was offered, so the loop goes on with the rest; len 0 writes
    // nothing and returns 0.
    data += put;
    len -= static_cast<size_t>(put);
  }
  if (rc == err::kBrokenPipe && !was_pending) {
    // A zero time-out takes the signal if it is there and does not wait for it.
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  // Restored only after the signal was taken, or it would be delivered at this point.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return rc;
}

void stop_program(int pid) {
  // The check keeps out 0 and -1, which kill() takes as the caller's process group and as every
  // process it may signal. The killed child still has to be reaped.
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

int wait_program(int pid, int* exit_status) {
  *exit_status = -1;
  return wait_child(static_cast<pid_t>(pid), exit_status);
}

// Waits for the end but leaves the child unreaped (WNOWAIT). Its pid cannot be given to another
// process meanwhile, and wait_program can still fetch the status.
int await_program_end(int pid) {
  siginfo_t info;
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return last_error();
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Takes the first match in the order of dirs. An empty entry stands for the directories of PATH;
// others are put before the name as they are and so must end in '/'. A name with a slash is
// refused, and 2 is returned when nothing matches, with *path untouched.
int find_program(const std::vector<std::string>& dirs, const std::string& name, std::string* path) {
  if (name.empty() || name.find('/') != std::string::npos) return 87;
  for (const std::string& dir : dirs) {
    std::vector<std::string> candidates = dir.empty() ? path_dirs() : std::vector<std::string>{dir};
    for (const std::string& d : candidates) {
      std::string full = d + name;
      if (is_executable_file(full)) {
        *path = full;
        return 0;
      }
    }
  }
  return 2;
}

int running_executables(std::vector<std::string>* paths) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return last_error();
  while (struct dirent* e = ::readdir(proc)) {
    // Process directories are named by their number; the other entries of /proc are skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;  // gone, a kernel thread, or not ours to see
    // readlink adds no ending zero, so the length it returned marks the end.
    std::string exe(target, static_cast<size_t>(n));
    // The kernel adds this 10-character ending when the program's file was removed, so the path no
    // longer names the running program.
    if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) continue;
    // Added to what the caller's list already holds; a program running twice appears twice.
    paths->push_back(exe);
  }
  ::closedir(proc);
  return 0;
}

int make_private_dir(const std::string& prefix, std::string* path) {
  std::string templ = prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a buffer it may change.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return last_error();
  *path = buf.data();
  return 0;
}

// Puts data into a memory file that other processes can open by path, such as "/proc/1234/fd/7".
// The path holds this process's number because "self" would mean the reader. It works only while
// *fd stays open, which the caller owns.
int make_process_file(const std::string& data, int* fd, std::string* path) {
  *fd = -1;
  path->clear();
  Fd made(static_cast<int>(::memfd_create("zervadb", MFD_CLOEXEC)));
  if (made.get() < 0) return last_error();
  // A new anonymous file is 0777: the tools ignore an option file others
  // could write.
  if (::fchmod(made.get(), 0600) != 0) return last_error();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(made.get(), data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
    done += static_cast<size_t>(put);
  }
  *path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(made.get());
  *fd = made.release();
  return 0;
}

int write_private_file(const std::string& path, const std::string& data) {
  // O_EXCL makes the call fail when the path already exists, so an existing file is never written
  // to.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return last_error();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace plat
