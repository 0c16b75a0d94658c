#include "tests/support/installprocesses.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/platform/plat_process.h"

namespace testsupport {

std::vector<int> pids_running(const std::string& exe) {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (plat::process_runs_exe(static_cast<int>(pid), exe)) pids.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  return pids;
}

bool end_installation(const std::string& install_dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int quiet = 0;
  while (quiet < 2) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    bool found = false;
    for (const char* name : {"zervaloader", "zervaautoupdate", "zervasrv"}) {
      for (int pid : pids_running(install_dir + "/" + name)) {
        kill(pid, SIGKILL);
        found = true;
      }
    }
    quiet = found ? 0 : quiet + 1;
    // A killed process lingers a moment, and a process forked just before
    // its parent was killed runs its parent's program until it starts its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testsupport
