#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "lib/platform/plat_signals.h"
#include "tests/support/boundedwait.h"

namespace {

// Every control signal reaches the handler on the control thread; none of
// them ends the process (the test would not get to its expectations).
TEST(ControlSignals, EachIsReadByTheControlThreadInsteadOfEndingTheProcess) {
  std::mutex lock;
  std::vector<int> seen;
  plat::ControlSignalReader reader;
  ASSERT_EQ(reader.start([&](int signo) {
              std::lock_guard<std::mutex> hold(lock);
              seen.push_back(signo);
            }),
            0);
  const int signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT};
  for (int signo : signals) {
    ASSERT_EQ(kill(getpid(), signo), 0);
    EXPECT_TRUE(testsupport::wait_until([&] {
      std::lock_guard<std::mutex> hold(lock);
      return !seen.empty() && seen.back() == signo;
    })) << plat::signal_name(signo);
  }
  reader.stop();
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
