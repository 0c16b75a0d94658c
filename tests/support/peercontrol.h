// One command line to a simulated peer's control port (data nodes, the log
// and update servers): its answer line ("ok ..." or "err ..."), or "" when
// the peer cannot be reached or says nothing within the limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "tests/peers/common/peersocket.h"
#include "tests/support/boundedwait.h"

namespace testsupport {

inline std::string peer_command(uint16_t control_port, const std::string& line,
                                std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  peers::PeerConn conn;
  if (conn.connect_loopback(control_port, 10000) != 0 || conn.send_all(line + "\n") != 0) return std::string();
  std::string answer;
  wait_until(
      [&] {
        const size_t nl = conn.pending().find('\n');
        if (nl != std::string::npos) {
          answer = conn.pending().substr(0, nl);
          return true;
        }
        return !conn.fill(20);
      },
      limit);
  return answer;
}

}  // namespace testsupport
