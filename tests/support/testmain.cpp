// The main of every test program: GoogleTest's, with the per-test deadline
// enforced by the watchdog (testclock.h).
#include <gtest/gtest.h>

#include "tests/support/testclock.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testsupport::Watchdog watchdog;
  return RUN_ALL_TESTS();
}
