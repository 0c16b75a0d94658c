// A program that installs the service's crash filter and then crashes on
// purpose, so a test can look at the dump it leaves beside itself.
#include <csignal>

#include "client/service/client.h"

int main() {
  vantorel::install_crash_filter();
  std::raise(SIGSEGV);
  return 0;
}
