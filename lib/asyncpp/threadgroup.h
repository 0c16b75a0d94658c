// ThreadGroup: a group of like threads sharing a 1024-slot inbox, addressed
// by its id (its position in the frame's group list). Group 0 holds the
// single threads of the service; its shared inbox is never used. A group
// owns its threads and deletes them with itself. Threads are added only
// during start-up, before the main loop runs.
#pragma once
#include <cstdint>
#include <vector>

#include "lib/asyncpp/threadmsgring.h"

namespace asyncpp {
class AsyncFrame;
class BaseThread;
}  // namespace asyncpp

class ThreadGroup {
 public:
  ThreadGroup(asyncpp::AsyncFrame* frame, uint16_t id);
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Registers thread (taking ownership); returns its index in the group.
  uint16_t add_thread(asyncpp::BaseThread* thread);
  // Wakes the sleeping threads of the group.
  void wake_all();
  // After a push into the group's inbox: wakes the threads that must look at
  // it; for threads that take group messages whenever they are awake, one
  // sleeper at most (BaseThread::wake_for_group_msg).
  void wake_one();

  GroupInbox inbox;
  std::vector<asyncpp::BaseThread*> threads;
  asyncpp::AsyncFrame* frame;
  uint16_t id;
};
