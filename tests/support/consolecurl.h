// Asks the local console on 127.0.0.1:port with curl, as a browser would;
// extra curl arguments (such as -d with a form) go before the URL.
//
// curl connects from 127.0.0.1, the console's own address, so it is only run
// once something listens on the port. The kernel gives successive connections
// to one address and port source ports in a walk over its whole range (a walk
// every network namespace shares), so polling a port nobody listens on
// sooner or later gets the port itself as the source: that connection reaches
// itself, and its time-wait keeps the service from listening there for a
// minute. The probe that decides connects from another loopback address.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/portprobe.h"

namespace testsupport {

// The whole answer, head and body; empty when nothing answered (nothing
// listens on the port, or the answer never came).
inline std::string console_curl(uint16_t port, const std::string& target, const std::vector<std::string>& args,
                                const std::string& cwd) {
  if (!loopback_port_answers(port)) return std::string();
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "-g", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  std::string out;
  run_program(argv, cwd, &out);
  return out;
}

// Waits until service listens on its console port: true once it does, false
// as soon as the service has ended (its exit code is then known) or when the
// limit passed first.
inline bool wait_console_listening(uint16_t port, ChildProcess& service,
                                   std::chrono::milliseconds limit = std::chrono::seconds(180)) {
  if (!service.started()) return false;
  bool listening = false;
  wait_until(
      [&] {
        listening = loopback_port_answers(port);
        if (listening || service.wait(0)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      },
      limit);
  return listening;
}

}  // namespace testsupport
