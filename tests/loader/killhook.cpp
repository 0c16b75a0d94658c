// Linked only into the programs built for the update tests
// (zervaloader_testkey, zervaautoupdate_testkey): with
// ZERVA_TEST_KILL_AT_STEP=N in the environment the program ends by SIGKILL
// at the N-th install step, before the N-th change of the installation or
// of its install journal, as kill -9 or a power cut would end it there.
#include <signal.h>

#include <cstdlib>

#include "autoupdate/installjournal.h"

namespace {

long kill_at = 0;
long steps = 0;

void count_step() {
  if (++steps == kill_at) raise(SIGKILL);
}

struct InstallHook {
  InstallHook() {
    const char* at = getenv("ZERVA_TEST_KILL_AT_STEP");
    if (at == nullptr || atol(at) <= 0) return;
    kill_at = atol(at);
    // The programs it starts count their own steps, or none.
    unsetenv("ZERVA_TEST_KILL_AT_STEP");
    vantorel::install_step_hook = count_step;
  }
} install_hook;

}  // namespace
