// ChildProcess: starts a program from an argument vector (no shell) with its
// standard output and error in a file, and lets a test signal it and wait
// for its end with a generous limit. The destructor kills a child still
// running, so no test leaves a process behind.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // env entries "NAME=value" are added to the test's own environment.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int signo);
  // Waits up to limit_ms, never past the test's deadline (a wait the
  // deadline ends fails the test); returns true when the child ended.
  // exit_code() is its exit status, or 128 + signal when a signal ended it.
  bool wait(int limit_ms);
  int exit_code() const { return exit_code_; }
  std::string output() const;  // standard output and error so far

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string output_path_;
  std::string name_;  // argv[0], for messages
};

// How long run_program waits at most; less when the test's deadline
// (testclock.h) comes first.
constexpr int kRunProgramLimitMs = 420000;

// Runs a program to its end and returns its exit code and output; -1 when it
// did not end within kRunProgramLimitMs or the test's deadline (it is killed then, and the output
// says so).
int run_program(const std::vector<std::string>& argv, const std::string& cwd, std::string* output);

}  // namespace testsupport
