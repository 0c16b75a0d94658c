// The pieces of a detached start: a program started through a middle process
// that takes a new session and forks it, so it is neither the caller's child
// nor in its process group and outlives the caller. Used by spawn_detached
// and by the process service backend's start, which holds the program
// before its exec until its pid is recorded; nothing else calls these.
//
// The middle process and the program's own process report to the caller on
// one pipe, each report one tagged record written in one call (well below
// PIPE_BUF, so reports of the two never interleave). The caller may have
// threads: everything that runs in the children is async-signal-safe.
#pragma once
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {
namespace detail {

// Kinds of the records on the report pipe; the value is the program's pid
// or the errno of what failed.
enum DetachReport : int32_t { kDetachStartedPid = 1, kDetachForkFailed = 2, kDetachExecFailed = 3 };

// The caller's environment without its supervisor's notify socket: a
// started service must not report its states as the caller's.
std::vector<std::string> child_environment();

// Null-terminated pointers into strings, for exec; valid while they live.
std::vector<char*> exec_pointers(const std::vector<std::string>& strings);

void report_detached(int fd, int32_t kind, int32_t value);
// One whole record; false at the end of the pipe or on a read error.
bool read_detached_report(int fd, int32_t record[2]);

// What runs in the two children. in_middle (may be null) runs in the middle
// process before it takes a new session; in_program runs in the program's
// process and does not return (should it, the process exits 127). Both get
// context and must be async-signal-safe.
struct DetachedChildren {
  void (*in_middle)(void* context) = nullptr;
  void (*in_program)(void* context) = nullptr;
  void* context = nullptr;
};

// Forks the middle process, which reports the program's pid (or its failed
// fork) on report_fd and ends; returns once it has been reaped. 0, or the
// code of the caller's failed fork (nothing was started then).
int fork_detached(int report_fd, const DetachedChildren& children);

// The signals a started program begins with at their default disposition:
// every classic signal, since an ignored one is inherited across exec (the
// service ignores SIGPIPE, and whoever started it may have left SIGHUP or
// SIGQUIT ignored); SIGTERM, SIGINT, SIGQUIT and SIGHUP only when
// keep_term_int is false.
sigset_t child_default_signals(bool keep_term_int);
// In a forked child before its exec: an empty signal mask and those
// signals at their default. Async-signal-safe.
void reset_child_signals(bool keep_term_int);

// In the program's process: an empty signal mask, every signal at its
// default, standard descriptors on /dev/null, current directory cwd (when not empty),
// then the exec; a failure is reported on report_fd as kDetachExecFailed.
[[noreturn]] void exec_detached(char* const* args, char* const* envp, const char* cwd, int report_fd);

}  // namespace detail
}  // namespace plat
