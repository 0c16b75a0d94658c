// Tells a simulated peer that the process that started it is gone, so a peer
// whose test died does not outlive it.
#pragma once
#include <sys/types.h>

namespace peers {

class ParentWatch {
 public:
  ParentWatch();
  // True once the parent ended (the peer was handed to another process).
  bool gone() const;

 private:
  pid_t parent_;
};

}  // namespace peers
