// Starting other programs. A program always starts from an argument vector,
// never through a shell, so nothing from outside can turn into a command.
// Started programs get an empty blocked-signal mask (the caller blocks its
// control signals in every thread) and standard descriptors on /dev/null.
// Processes are addressed by pid only; nothing here finds one by name.
// Any thread may call these.
#pragma once
#include <string>
#include <vector>

namespace plat {

// Starts argv[0] (a path) detached from the caller: double fork and a new
// session, so it is neither the caller's child nor in its process group and
// outlives it; current directory cwd. *pid is the started process.
// 0, or the Windows code of the failed fork or exec (2: no such program).
int spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int* pid);

// Runs argv[0] (a path) and waits for its end. *exit_status is its exit
// status, or 128 + the signal that ended it. 0 or the code of a failed start.
int spawn_and_wait(const std::vector<std::string>& argv, int* exit_status);

// spawn_and_wait with standard output kept: at most limit bytes of it go to
// *out (the rest is read and dropped); standard input and error on /dev/null.
int spawn_and_wait_output(const std::vector<std::string>& argv, size_t limit, std::string* out, int* exit_status);

// Replaces the calling process with argv[0] (a path) and argv, the same pid
// and environment; descriptors marked close-on-exec are closed. Returns only
// when the exec failed, with its code.
int exec_program(const std::vector<std::string>& argv);

// True when pid is a live (not zombie) process whose executable is exe. A
// program replaced on disk while it runs still counts as that program.
bool process_runs_exe(int pid, const std::string& exe);

// The calling process's id.
int current_process_id();

// True when the process runs with the rights to install and control the
// system's services (effective user root).
bool running_as_administrator();

// Sends signo to pid. 0, or 1062 when no such process (Windows: the
// service is not active), or the mapped error.
int signal_process(int pid, int signo);

}  // namespace plat
