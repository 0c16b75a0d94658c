// Runs an installed zervaloader as an installer or a user would, with its
// standard output and error kept apart, standard input on /dev/null or
// closed, and the installation's service processes ended at the end. A run
// ends when the loader's output does: a guard the loader leaves behind keeps
// it open until its work is done.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/plat_process.h"
#include "tests/support/childguard.h"

namespace loadertest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  if (in) all << in.rdbuf();
  return all.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// argv[0] is a path; cwd the directory it runs in.
inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd, bool stdin_closed = false) {
  RunResult r;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  // Its standard error goes to a file of no name: nothing on disk to clean
  // up, and no directory whose mode or space it depends on.
  int err_fd = memfd_create("loader-stderr", MFD_CLOEXEC);
  if (err_fd < 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    r.err = std::string("memfd_create for the loader's standard error: ") + strerror(errno);
    return r;
  }
  testsupport::ChildGuard loader(testsupport::fork_child());
  if (loader.pid() == 0) {
    // A process group of its own, as a program started from a shell has: a
    // test may end the whole group (the loader and its guard) at once.
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (stdin_closed) {
      close(0);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int st = 0;
  if (loader.wait("the loader " + argv[0], &st)) r.status = testsupport::exit_code_of(st);
  lseek(err_fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
  close(err_fd);
  return r;
}

// The recorded pid of a service of the process backend when that process
// runs the service's program, else 0.
inline int service_pid(const std::string& install_dir, const std::string& name) {
  int pid = atoi(read_file(install_dir + "/services/" + name + ".pid").c_str());
  return plat::process_runs_exe(pid, install_dir + "/" + name) ? pid : 0;
}

// True when SIGTERM is in the process's signal mask of that name in /proc
// ("SigIgn:", "SigCgt:").
inline bool sigterm_in(int pid, const std::string& mask_name) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, mask_name.size(), mask_name) != 0) continue;
    unsigned long long mask = strtoull(line.c_str() + mask_name.size(), nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1u;
  }
  return false;
}

// True once the process ignores SIGTERM. A stand-in started "stubborn"
// ignores it only after its start-up: a stop sent before that would end it,
// so a test waits for this first.
inline bool ignores_sigterm(int pid) { return sigterm_in(pid, "SigIgn:"); }
// True once the process handles SIGTERM itself (a stand-in's "stopkill").
inline bool catches_sigterm(int pid) { return sigterm_in(pid, "SigCgt:"); }

// An installation in install_dir: the loader, the stub program in place of
// both services, and a configuration that controls them as processes.
inline void install_with_stubs(const std::string& install_dir) {
  namespace fs = std::filesystem;
  fs::copy_file(ZERVALOADER_PATH, install_dir + "/zervaloader");
  fs::copy_file(SVCSTUB_PATH, install_dir + "/zervaautoupdate");
  fs::copy_file(SVCSTUB_PATH, install_dir + "/zervasrv");
  fs::create_directory(install_dir + "/profiles");
  fs::create_directory(install_dir + "/resource");
  write_file(install_dir + "/profiles/zerva.ini", "[Autoupdate]\nServiceControl=process\n");
  write_file(install_dir + "/resource/lang", "fn=TestProduct\n");
}

}  // namespace loadertest
