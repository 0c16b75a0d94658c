// A stand-in for a service program in the loader's tests: started without
// arguments it runs until SIGTERM. When a file "<its path>.stubborn" exists
// at its start it ignores SIGTERM, as a hung service would. It ends by
// itself after ten minutes, so a failed test leaves nothing running long.
// When a file "<its path>.stopkill" exists as it gets SIGTERM, it removes
// the file, ends the process that sent the signal by SIGKILL (a loader
// killed just after it asked for the stop) and takes two seconds to end,
// as a service on its way down does.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

std::string stopkill;

void on_sigterm(int, siginfo_t* info, void*) {
  if (unlink(stopkill.c_str()) == 0) {
    kill(info->si_pid, SIGKILL);
    const timespec linger{2, 0};
    nanosleep(&linger, nullptr);
  }
  _exit(0);
}

}  // namespace

int main(int, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  stopkill = path + ".stopkill";
  if (access((path + ".stubborn").c_str(), F_OK) == 0) {
    signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigterm;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &sa, nullptr);
  }
  for (int i = 0; i < 600; ++i) sleep(1);
  return 0;
}
