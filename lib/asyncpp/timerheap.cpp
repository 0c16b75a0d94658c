/*
 * Orders timer ids by deadline while the entries themselves stay put. heap_ holds the ids, and
 * position_ maps each id back to its heap slot, or to -1 once freed; place writes both so that
 * they agree. remove and pop_top both go through take_out.
 */
#include "lib/asyncpp/timerheap.h"

void TimerHeap::place(size_t pos, uint32_t id) {
  heap_[pos] = id;
  position_[id] = static_cast<int32_t>(pos);
}

void TimerHeap::sift_up(size_t pos) {
  while (pos > 0) {
    size_t parent = (pos - 1) / 2;
    if (!earlier(pos, parent)) break;
    uint32_t id = heap_[pos];
    place(pos, heap_[parent]);
    place(parent, id);
    pos = parent;
  }
}

void TimerHeap::sift_down(size_t pos) {
  for (;;) {
    size_t left = 2 * pos + 1;
    if (left >= heap_.size()) break;
    size_t child = left;
    if (left + 1 < heap_.size() && earlier(left + 1, left)) child = left + 1;
    if (!earlier(child, pos)) break;
    uint32_t id = heap_[pos];
    place(pos, heap_[child]);
    place(child, id);
    pos = child;
  }
}

uint32_t TimerHeap::add(const TimerEntry& entry) {
  uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
    entries_[id] = entry;
  } else {
    id = static_cast<uint32_t>(entries_.size());
    entries_.push_back(entry);
    position_.push_back(-1);
  }
  heap_.push_back(id);
  position_[id] = static_cast<int32_t>(heap_.size() - 1);
  sift_up(heap_.size() - 1);
  return id;
}

// Frees the id at pos and fills the hole with the heap's last id.
void TimerHeap::take_out(size_t pos) {
  uint32_t id = heap_[pos];
  position_[id] = -1;
  free_ids_.push_back(id);
  uint32_t last = heap_.back();
  heap_.pop_back();
  if (pos == heap_.size()) return;  // the removed id was the last one
  place(pos, last);
  // The moved id may come from another branch and be earlier than its new parent. With deadlines
  // 1, 10, 2, 11, 12, 3, removing 11 puts 3 below 10, so it must rise.
  if (pos > 0 && earlier(pos, (pos - 1) / 2)) sift_up(pos);
  else sift_down(pos);
}

void TimerHeap::remove(uint32_t id) { take_out(static_cast<size_t>(position_[id])); }

void TimerHeap::update(uint32_t id) {
  size_t pos = static_cast<size_t>(position_[id]);
  if (pos > 0 && earlier(pos, (pos - 1) / 2)) sift_up(pos);
  else sift_down(pos);
}

uint32_t TimerHeap::pop_top() {
  uint32_t id = heap_.front();
  take_out(0);
  // The entry's contents stay readable under this id until a later add reuses it.
  return id;
}
