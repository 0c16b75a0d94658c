// Ending what a test's installation runs. The loader, the update service and
// the backup service start one another, so a test that ends them one recorded
// pid at a time can miss one that another is starting right then, and leave
// it running after the test. A process is found by the path of the program
// it runs, inside the test's own installation directory: nothing another test
// or the machine runs is ever touched.
#pragma once
#include <string>
#include <vector>

namespace testsupport {

// Pids of the processes that run the program at exe (an absolute path).
std::vector<int> pids_running(const std::string& exe);

// Kills the loader, the update service and the backup service of
// install_dir, in that order (the starters first), until two passes in a row
// find none of them; false when some still ran after 120 seconds.
bool end_installation(const std::string& install_dir);

}  // namespace testsupport
