// ConnWarnLimiter: keeps the WARN lines that peers can provoke (a full send
// list, a reset, a cut-short request, a failing accept) from filling the
// disk. Each kind of line is logged at most once per connection, and at most
// kConnWarnBurst such lines per 10 s per network thread; every line held
// back is counted and the count is reported in one summary line once the
// 10 s are over. Owned and used by one network thread only.
#pragma once
#include <cstdint>

namespace asyncpp {

// Kinds of per-connection lines; a connection keeps the kinds it has logged
// as bits of one byte.
enum : uint8_t {
  CONN_WARN_SEND_FULL = 1,
  CONN_WARN_STATE = 2,
  CONN_WARN_IO = 4,       // a send or receive failed
  CONN_WARN_EVENT = 8,    // the error report of a connection
  CONN_WARN_INCOMPLETE = 16,
};

constexpr uint64_t kConnWarnWindowUs = 10000000;
constexpr uint32_t kConnWarnBurst = 20;

class ConnWarnLimiter {
 public:
  // True when a line of this kind may be logged now. logged is the
  // connection's record of kinds already logged (null for lines of the
  // thread itself, which only the thread-wide limit holds back).
  bool allow(uint8_t* logged, uint8_t kind);
  // Logs the count of held-back lines once their 10 s are over; called on
  // every pass of the thread's loop.
  void flush();
  // Lines held back since the thread started.
  uint64_t held_total() const { return held_total_; }
  // When flush() has a summary to log (on now_mono_us); UINT64_MAX when none.
  uint64_t flush_due_us() const { return held_in_window_ > 0 ? window_start_ + kConnWarnWindowUs : UINT64_MAX; }

 private:
  void roll(uint64_t now);

  uint64_t window_start_ = 0;
  uint32_t logged_in_window_ = 0;
  uint32_t held_in_window_ = 0;
  uint64_t held_total_ = 0;
};

}  // namespace asyncpp
