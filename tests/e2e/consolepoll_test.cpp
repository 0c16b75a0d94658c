// Polling the console of a service that is not listening yet must leave the
// port free for it. The kernel walks successive connections to one address
// and port through its source ports, so a poll from the console's own address
// meets the port itself as its source sooner or later; narrowing the source
// ports of the test's network namespace to the console port makes that the
// first connection instead of one in thousands.
#include <gtest/gtest.h>

#include "tests/support/consolecurl.h"
#include "tests/support/sourceports.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::in_own_network_namespace;
using testsupport::loopback_listen_result;
using testsupport::NarrowSourcePorts;

constexpr uint16_t kConsolePort = 40000;

TEST(ConsolePollE2E, AskingAConsoleNobodyListensOnLeavesItsPortFree) {
  if (!in_own_network_namespace()) GTEST_SKIP() << "needs a network namespace of its own (run it through ctest)";
  NarrowSourcePorts narrowed(kConsolePort);
  ASSERT_TRUE(narrowed.ok());
  testsupport::TempDir dir;
  EXPECT_EQ("", testsupport::console_curl(kConsolePort, "/sysinfo/get", {}, dir.path()));
  EXPECT_EQ(0, loopback_listen_result(kConsolePort)) << "the poll left the console port taken";
}

}  // namespace
