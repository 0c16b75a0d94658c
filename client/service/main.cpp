// zervasrv: with any argument it prints its version and ends; without one it
// runs as the service in the foreground until SIGTERM or SIGINT.
#include <cstdio>

#include "client/service/version.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_signals.h"

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    printf("zervasrv %s\n", vantorel::kVersionText);
    return 0;
  }
  plat::reopen_closed_std_fds();
  plat::ignore_sigpipe();
  plat::block_stop_signals();
  plat::StopSignalReader signals;
  int rc = signals.start([](int signo) {
    LOG_WARN("stop, signal:%d", signo);
    asyncpp::async_frame.request_stop();
  });
  if (rc != 0) return rc;
  asyncpp::async_frame_run();
  return 0;
}
