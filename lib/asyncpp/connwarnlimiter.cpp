/*
 * Limits warning lines by a fixed time window: allow decides and counts, and roll, reached from
 * both allow and flush, reports the held-back count and opens the next window.
 */
#include "lib/asyncpp/connwarnlimiter.h"

#include <atomic>

#include "lib/common/logger.h"
#include "lib/common/processclock.h"

namespace asyncpp {

void ConnWarnLimiter::roll(uint64_t now) {
  if (now - window_start_ < kConnWarnWindowUs) return;
  if (held_in_window_ > 0) {
    LOG_WARN("%u repeated connection warnings held back in the last %u s", held_in_window_,
             static_cast<unsigned>(kConnWarnWindowUs / 1000000));
  }
  window_start_ = now;
  logged_in_window_ = 0;
  held_in_window_ = 0;
}

bool ConnWarnLimiter::allow(uint8_t* logged, uint8_t kind) {
  roll(now_mono_us.load(std::memory_order_relaxed));
  bool first = logged == nullptr || (*logged & kind) == 0;
  if (first && logged_in_window_ < kConnWarnBurst) {
    if (logged != nullptr) *logged |= kind;
    ++logged_in_window_;
    return true;
  }
  // A line held back by the burst limit leaves its kind unmarked, so that connection may still log
  // it in a later window.
  ++held_in_window_;
  ++held_total_;
  return false;
}

void ConnWarnLimiter::flush() {
  if (held_in_window_ > 0) roll(now_mono_us.load(std::memory_order_relaxed));
}

}  // namespace asyncpp
