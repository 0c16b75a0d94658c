/*
 * Condenses repeated refusals into few log lines by keeping one tally per account in a map. The
 * refused method either opens a tally with a line of its own or counts into the running one. A
 * finished tally is logged by flush, or by the account's next refusal if that comes first.
 */
#include "client/console/localctrlrefusals.h"

#include "lib/common/logger.h"

namespace vantorel {

namespace {

const char kOtherPeers[] = "other peers";

}  // namespace

void RefusalLog::log_held(const std::string& who, const Tally& t) {
  if (t.held == 0) return;
  LOG_WARN("[WARN]:%u more requests of %s refused in %u s", t.held, who.c_str(),
           static_cast<unsigned>(kRefusalIntervalUs / 1000000));
}

void RefusalLog::refused(const std::string& who, int32_t path_hash, const char* path, uint64_t now_us) {
  // An account already in the map keeps its own tally even when the map is full. New ones then
  // fall to the shared key, so the map holds at most 65 entries: 64 accounts and the shared one.
  const std::string& key = tallies_.count(who) != 0 || tallies_.size() < kRefusalKeyCap ? who : kOtherPeers;
  auto it = tallies_.find(key);
  if (it != tallies_.end() && now_us - it->second.since_us < kRefusalIntervalUs) {
    ++it->second.held;
    ++held_total_;
    return;
  }
  if (it != tallies_.end()) log_held(key, it->second);
  tallies_[key] = Tally{now_us, 0};
  LOG_WARN("[WARN]:request authentication failed, cmd_hash = %d, cmd_path = %.*s, from %s", path_hash, 128, path,
           key.c_str());
}

void RefusalLog::flush(uint64_t now_us) {
  for (auto it = tallies_.begin(); it != tallies_.end();) {
    if (now_us - it->second.since_us < kRefusalIntervalUs) {
      ++it;
      continue;
    }
    log_held(it->first, it->second);
    it = tallies_.erase(it);
  }
}

uint64_t RefusalLog::flush_due_us() const {
  uint64_t due = UINT64_MAX;
  for (const auto& entry : tallies_) {
    if (entry.second.since_us + kRefusalIntervalUs < due) due = entry.second.since_us + kRefusalIntervalUs;
  }
  return due;
}

}  // namespace vantorel
