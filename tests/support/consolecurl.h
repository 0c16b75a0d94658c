// Asks the local console on 127.0.0.1:port with curl, as a browser would;
// extra curl arguments (such as -d with a form) go before the URL.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"

namespace testsupport {

// The whole answer, head and body; empty when nothing answered.
inline std::string console_curl(uint16_t port, const std::string& target, const std::vector<std::string>& args,
                                const std::string& cwd) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "-g", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  std::string out;
  run_program(argv, cwd, &out);
  return out;
}

}  // namespace testsupport
