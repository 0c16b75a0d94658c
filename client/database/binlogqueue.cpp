/*
 * Passes names through the ring by moving two indexes: equal means empty, so one slot stays
 * unused, or a full ring would look empty.
 */
#include "client/database/binlogqueue.h"

#include <utility>

namespace vantorel {

bool BinlogQueue::push(std::string name) {
  if (full()) return false;
  slots_[write_] = std::move(name);
  write_ = step_down(write_);
  return true;
}

std::string BinlogQueue::pop() {
  if (empty()) return std::string();
  std::string name = std::move(slots_[read_]);
  slots_[read_].clear();
  read_ = step_down(read_);
  return name;
}

void BinlogQueue::clear() {
  for (std::string& s : slots_) s.clear();
  read_ = 0;
  write_ = 0;
}

}  // namespace vantorel
