/*
 * Keeps the group's threads in the order they were added, so a thread's index is its position in
 * the vector.
 */
#include "lib/asyncpp/threadgroup.h"

#include "lib/asyncpp/basethread.h"

ThreadGroup::ThreadGroup(asyncpp::AsyncFrame* owner, uint16_t group_id) : frame(owner), id(group_id) {}

ThreadGroup::~ThreadGroup() {
  for (asyncpp::BaseThread* thread : threads) delete thread;
  threads.clear();
}

uint16_t ThreadGroup::add_thread(asyncpp::BaseThread* thread) {
  thread->index = static_cast<uint16_t>(threads.size());
  thread->group = this;
  threads.push_back(thread);
  return thread->index;
}

void ThreadGroup::wake_all() {
  for (asyncpp::BaseThread* thread : threads) thread->wake();
}

// Asks the threads in index order and stops at the first that reports true.
void ThreadGroup::wake_one() {
  for (asyncpp::BaseThread* thread : threads) {
    if (thread->wake_for_group_msg()) return;
  }
}
