#include "tests/support/childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testclock.h"

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::vector<std::string>& env) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zerva-child-XXXXXX").string();
  int out = mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) throw std::runtime_error("ChildProcess: cannot create " + tmpl + ": " + std::strerror(errno));
  output_path_ = tmpl;
  name_ = argv.empty() ? std::string() : argv[0];
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  for (const std::string& e : env) env_text.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  std::string old_cwd = std::filesystem::current_path();
  // posix_spawn has no portable chdir action in this glibc; change around it.
  std::filesystem::current_path(cwd);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  register_child(pid_);
  std::filesystem::current_path(old_cwd);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && exit_code_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  forget_child(pid_);
  unlink(output_path_.c_str());
}

void ChildProcess::signal(int signo) {
  if (pid_ > 0 && exit_code_ < 0) kill(pid_, signo);
}

bool ChildProcess::wait(int limit_ms) {
  if (exit_code_ >= 0) return true;
  const std::chrono::milliseconds limit(limit_ms);
  const bool cut = deadline_cuts(limit);
  auto until = std::chrono::steady_clock::now() + within(limit);
  const Waiting waiting(name_ + " (pid " + std::to_string(pid_) + ")");
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      forget_child(pid_);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (cut) ADD_FAILURE() << name_ << " (pid " << pid_ << ") still ran at the test's " << test_deadline_sec() << " s deadline";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(output_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_program(const std::vector<std::string>& argv, const std::string& cwd, std::string* output) {
  ChildProcess child(argv, cwd);
  if (!child.started()) return -1;
  // A safety net only: a whole backup by the driver program can take minutes
  // on a loaded machine, and a program killed here reads as a failure. It
  // ends well before ctest's own limit for a test (scripts/test), so that the
  // test still reports what the program printed.
  // Each call draws from the test's deadline too, so a test that runs
  // programs one after another still ends before ctest's limit.
  const std::string bound = bound_text(std::chrono::milliseconds(kRunProgramLimitMs));
  if (!child.wait(kRunProgramLimitMs)) {
    child.signal(SIGKILL);  // reaped as child goes
    if (output) *output = child.output() + "\n[" + argv[0] + " did not end within " + bound + "; killed]\n";
    return -1;
  }
  if (output) *output = child.output();
  return child.exit_code();
}

}  // namespace testsupport
