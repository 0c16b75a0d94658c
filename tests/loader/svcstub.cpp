// A stand-in for a service program in the loader's tests: started without
// arguments it runs until SIGTERM. When a file "<its path>.stubborn" exists
// at its start it ignores SIGTERM, as a hung service would. It ends by
// itself after ten minutes, so a failed test leaves nothing running long.
#include <signal.h>
#include <unistd.h>

#include <string>

int main(int, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  if (access((path + ".stubborn").c_str(), F_OK) == 0) signal(SIGTERM, SIG_IGN);
  for (int i = 0; i < 600; ++i) sleep(1);
  return 0;
}
