// asyncpp::SelSelector: the readiness poll of a network thread. It keeps an
// interest word per socket (1 readable, 2 writable) and, once per pass of
// the thread's loop, asks the kernel without waiting which sockets are
// ready, then calls the thread's handlers. Built on poll(2), so descriptors
// above 1023 work. At most 64 sockets are asked for each kind of event per
// pass; the pass starts at a random entry and the sets are filled from
// there, so every socket gets its turn. Used by its owning thread only.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/platform/plat_socket.h"

namespace asyncpp {

class NetBaseThread;

constexpr uint32_t kSelSetSize = 64;

class SelSelector {
 public:
  // Registers sock with the interest its state calls for (3 established,
  // 1 listening, 2 connecting); 22 for another state, -1 when sock is
  // already registered (a pending removal of sock is cancelled instead).
  int32_t add_fd(int sock, uint8_t state);
  // Sets the interest word, creating the entry when missing.
  void set_interest(int sock, uint8_t interest);
  // One pass without waiting; wants: bit 0 reading, bit 1 writing allowed.
  // Returns bytes moved plus events handled (0 = nothing happened).
  int32_t poll(NetBaseThread* thread, uint32_t wants);
  // Sleeps up to timeout_ms until a registered socket is ready for what
  // wants allows or extra_fd becomes readable. Handles nothing.
  // Without a limit when timeout_ms is negative.
  void wait(uint32_t wants, int extra_fd, int timeout_ms);
  // True when a registered socket has an interest in any of the bits.
  bool interested(uint8_t interest) const;

  std::unordered_map<int, uint8_t> fds;
  std::vector<int> removed;

 private:
  void drop_removed();

  std::vector<int> order_;
  std::vector<plat::PollFd> set_;
  std::vector<uint32_t> serials_;
};

}  // namespace asyncpp
