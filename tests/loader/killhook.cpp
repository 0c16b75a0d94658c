// Linked only into the programs built for the update tests
// (zervaloader_testkey, zervaautoupdate_testkey): with
// ZERVA_TEST_KILL_AT_STEP=N in the environment the program ends by SIGKILL
// at the N-th install step, before the N-th change of the installation or
// of its install journal, as kill -9 would end it there; the loader's guard
// outlives it. With ZERVA_TEST_CUT_AT_STEP=N the program's whole process
// group ends there, the guard included, as a power cut would end them (the
// test starts the program as the leader of a group of its own). With
// ZERVA_TEST_KILL_GUARD_ONCE=<path> the first process the program forked (a
// guard of the loader) to reach an install step ends there by SIGKILL, the
// file at path telling the others that this was done.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "autoupdate/installjournal.h"

namespace {

long kill_at = 0;
long steps = 0;
bool whole_group = false;
pid_t counting = 0;
std::string guard_marker;

void count_step() {
  // A process the program forks (the loader's guard) counts none.
  if (getpid() != counting) {
    if (guard_marker.empty()) return;
    const int fd = open(guard_marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    raise(SIGKILL);
  }
  if (kill_at == 0 || ++steps != kill_at) return;
  if (whole_group && getpgrp() == getpid()) kill(0, SIGKILL);
  raise(SIGKILL);
}

long step_from(const char* name) {
  const char* at = getenv(name);
  long n = at != nullptr ? atol(at) : 0;
  // The programs it starts count their own steps, or none.
  unsetenv(name);
  return n > 0 ? n : 0;
}

struct InstallHook {
  InstallHook() {
    long kill = step_from("ZERVA_TEST_KILL_AT_STEP");
    long cut = step_from("ZERVA_TEST_CUT_AT_STEP");
    const char* marker = getenv("ZERVA_TEST_KILL_GUARD_ONCE");
    if (marker != nullptr) guard_marker = marker;
    unsetenv("ZERVA_TEST_KILL_GUARD_ONCE");
    if (kill == 0 && cut == 0 && guard_marker.empty()) return;
    whole_group = cut != 0;
    kill_at = whole_group ? cut : kill;
    counting = getpid();
    vantorel::install_step_hook = count_step;
  }
} install_hook;

}  // namespace
