// RefusalLog: the console's record of requests refused for want of trust.
// Another local account or a stranger on the network can send such
// requests as fast as the port answers them, so each one is no line of its
// own: the first refusal of an account (a local account by its uid, a peer
// elsewhere by its address) is logged at once, the ones that follow within
// kRefusalIntervalUs are counted, and the count is logged in one line once
// the interval is over. At most kRefusalKeyCap accounts are told apart; the
// rest share one count. Owned and used by the local control thread only.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vantorel {

constexpr uint64_t kRefusalIntervalUs = 60ull * 1000000;
constexpr size_t kRefusalKeyCap = 64;

class RefusalLog {
 public:
  // One refused request of who (the account or the address), for path.
  void refused(const std::string& who, int32_t path_hash, const char* path, uint64_t now_us);
  // Logs the counts of the intervals that are over and forgets them.
  void flush(uint64_t now_us);
  // When flush has something to do; UINT64_MAX when nothing is counted.
  uint64_t flush_due_us() const;
  // Refusals counted and not logged one by one, since the start.
  uint64_t held_total() const { return held_total_; }

 private:
  struct Tally {
    uint64_t since_us = 0;
    uint32_t held = 0;
  };
  static void log_held(const std::string& who, const Tally& t);

  std::unordered_map<std::string, Tally> tallies_;
  uint64_t held_total_ = 0;
};

}  // namespace vantorel
