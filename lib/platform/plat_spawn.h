// Starting outside programs (the database tools) and what they need around
// them. A program always starts from an argument vector with posix_spawn,
// never through a shell, so no argument is ever read as shell syntax; its
// standard streams are redirected by file actions. The child starts with an
// empty signal mask and default dispositions for SIGPIPE, SIGTERM and
// SIGINT (the service blocks the control signals and ignores SIGPIPE in
// every thread, and a tool must not inherit either). Descriptors of the
// service are close-on-exec, so the child sees only its three streams.
//
// Secrets never go on a command line (every user can read it in /proc):
// they go into an option file written by write_private_file into a
// directory made by make_private_dir.
//
// Every function returns 0 or a Windows-convention code (plat_errors.h) and
// may run on any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

struct SpawnRedirects {
  // Standard input read from this file; empty: /dev/null.
  std::string stdin_path;
  // Standard output written to this file (created or emptied, mode 0600, a
  // symbolic link as the last component is refused); empty: a pipe whose
  // text goes to the output callback of run_program.
  std::string stdout_path;
  // Standard error written to this file (as stdout_path); empty: /dev/null.
  std::string stderr_path;
  // A descriptor the caller opened (relative to a directory it checked) for
  // standard input or output; it takes the place of the path, so the child
  // resolves no name at all. -1: the path (or its default) applies.
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Called with each piece of standard output as it arrives (not split at
// lines, not terminated).
using OutputSink = std::function<void(const char* data, size_t len)>;

// Runs argv[0] (a path; no PATH search) with argv, waits for its end and
// puts its exit status in *exit_status: the program's exit code, or 128 +
// the signal number when a signal ended it. Returns 0 when the program ran
// (whatever its status), else the code of why it could not start (2 when
// the program or an input file is missing, 5 when it is not executable, 87
// for an empty argv). Output that no sink takes is read and dropped, so
// the child never blocks on a full pipe. The program never outlives the
// calling thread: a caller killed outright takes it along.
int run_program(const std::vector<std::string>& argv, const SpawnRedirects& redirects, const OutputSink& on_output,
                int* exit_status);
// run_program with the caller's environment changed by set: each
// "NAME=value" text replaces the variable of that name (or adds it), so a
// tool can be given, say, TZ=UTC without touching the caller's own
// environment. 87 for a text without '=' or with an empty name.
int run_program_env(const std::vector<std::string>& argv, const SpawnRedirects& redirects,
                    const OutputSink& on_output, const std::vector<std::string>& set, int* exit_status);

// A program started with its standard input a pipe the caller writes into
// (feed_program), for a run fed piece by piece: one session of a tool that
// must not end between the pieces. Standard output and error go where
// redirects say; give them files (stdout_path or stdout_fd), since no one
// reads a pipe here. The program is killed when the calling thread ends,
// and it must be waited for by wait_program on that thread. 0 with *pid and
// *input_fd (close-on-exec; close it to end the input), else why it could
// not start.
int start_program_fed(const std::vector<std::string>& argv, const SpawnRedirects& redirects, int* pid,
                      int* input_fd);
// Writes all of data to a fed program's input: 0, or 109 once the program
// no longer reads it (it ended), without a SIGPIPE whatever the process's
// signal dispositions.
int feed_program(int input_fd, const char* data, size_t len);
// Ends a program start_program_fed started at once (SIGKILL), whatever
// part of its input it holds; wait_program still reaps it.
void stop_program(int pid);
// Waits for a program start_program_fed started: 0 with *exit_status as
// run_program gives it.
int wait_program(int pid, int* exit_status);
// Waits until that program ended without reaping it: its pid names it,
// and nothing else, until wait_program. 0, or an error code.
int await_program_end(int pid);
// Closes a descriptor a function here gave.
void close_fd(int fd);

namespace detail {

// The start and wait that run_program and spawn_and_wait (plat_process.h)
// share; argv must not be empty.
struct SpawnSpec {
  // The child's environment as "NAME=value" texts; nullptr: the caller's.
  const std::vector<std::string>* env = nullptr;
  // All three standard streams on /dev/null, read-write (redirects unused).
  bool null_stdio = false;
  // SIGTERM, SIGINT and the terminal's SIGQUIT and SIGHUP keep their
  // inherited dispositions; every other signal starts at its default.
  bool keep_term_int = false;
  // The child is killed when the thread that started it ends (with the
  // whole process: a kill -9, a crash, a stop that does not wait for it).
  bool die_with_parent = false;
};
int spawn_wait(const std::vector<std::string>& argv, const SpawnRedirects& redirects, const OutputSink& on_output,
               const SpawnSpec& spec, int* exit_status);

}  // namespace detail

// The first of dirs (each ending in '/', or empty meaning "search PATH")
// that holds an executable regular file `name`, as a full path in *path.
// 2 when none does.
int find_program(const std::vector<std::string>& dirs, const std::string& name, std::string* path);

// Executable paths of the running processes that this user may see
// (programs replaced on disk since their start are left out).
int running_executables(std::vector<std::string>* paths);

// Makes a new directory with a unique name that begins with prefix (for
// example "/tmp/zervadb."), mode 0700, and gives its path (no trailing '/').
int make_private_dir(const std::string& prefix, std::string* path);

// A file holding data that lives only as long as this process: anonymous
// (no name in any directory, so nothing is left behind by a process killed
// outright), mode 0600, close-on-exec. *path names it for a program this
// process starts ("/proc/<pid>/fd/<n>"), as long as *fd stays open; close
// it with close_fd. 0 or the code.
int make_process_file(const std::string& data, int* fd, std::string* path);

// Writes data to a new file at path with mode 0600 whatever the umask;
// fails (183) when the name exists, so nothing already there is followed or
// reused.
int write_private_file(const std::string& path, const std::string& data);

}  // namespace plat
