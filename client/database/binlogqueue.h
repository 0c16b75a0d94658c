// The ring of converted binary-log files waiting to be applied, in the
// order they must be applied. 32 slots, of which at most 31 hold a name,
// so conversion runs at most that many files ahead of application and the
// disk space of converted files stays bounded. Not locked: its one user
// (the point-in-time restore) holds its own lock around every call.
#pragma once
#include <string>

namespace vantorel {

class BinlogQueue {
 public:
  static constexpr int kSlots = 32;

  // False when full.
  bool push(std::string name);
  // The oldest name; "" when empty.
  std::string pop();
  bool empty() const { return read_ == write_; }
  bool full() const { return step_down(write_) == read_; }
  void clear();

 private:
  // Both indexes move downward: after slot 0 comes slot 31.
  static int step_down(int i) { return i == 0 ? kSlots - 1 : i - 1; }

  std::string slots_[kSlots];
  int read_ = 0;
  int write_ = 0;
};

}  // namespace vantorel
