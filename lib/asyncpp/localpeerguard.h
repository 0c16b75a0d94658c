// asyncpp::LocalPeerGuard: what this process sends out (logs and dumps,
// session tokens, account forms, backup data) reaches only peers the
// machine's administrator chose. A peer on this machine is whoever listens
// there first: any account may take a free port above 1023 on a loopback
// address. So an outgoing connection whose other end is on this machine
// carries nothing until the kernel says its listener belongs to root or to
// this process's own account; every network thread asks here once a connect
// is complete and before anything is written.
//
// The WARN line that names a refused holder comes at most once an hour for
// each address, port and holder, however often the connect is retried.
// Owned and used by one network thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace asyncpp {

constexpr uint64_t kLocalPeerWarnEveryUs = 3600ull * 1000000;
// Holders remembered for the hourly WARN line; the oldest makes room.
constexpr size_t kLocalPeerWarnKeys = 32;

class LocalPeerGuard {
 public:
  // 0 when the peer sock is connected to may be sent to: it is elsewhere, or
  // root or this process's account listens there. plat::err::kWsaAccess
  // when another account holds it or its owner cannot be told.
  int check(int sock);

 private:
  // True when the line about key may be logged at now_us.
  bool may_warn(const std::string& key, uint64_t now_us);

  struct Warned {
    std::string key;
    uint64_t at_us = 0;
  };
  std::vector<Warned> warned_;
};

}  // namespace asyncpp
