// TimerHeap: an indexed binary min-heap of one-shot timers on absolute
// deadlines (microseconds of the monotonic process clock). Ids are dense and
// a freed id is handed out again, last freed first; an id indexes its entry
// and its heap position directly, so add, remove, move and fire cost
// O(log n) without a search. Used by one thread only (its owner).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct TimerEntry {
  uint64_t due = 0;    // deadline, microseconds on now_mono_us
  uint64_t data = 0;   // user word (often a pointer)
  uint32_t value = 0;  // second user word
  int32_t type = 0;    // what the owner's on_timer switches on
};

class TimerHeap {
 public:
  uint32_t add(const TimerEntry& entry);
  void remove(uint32_t id);  // id must be live
  void update(uint32_t id);  // restores order after entry(id).due changed
  bool is_live(uint32_t id) const { return id < position_.size() && position_[id] >= 0; }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  TimerEntry& entry(uint32_t id) { return entries_[id]; }
  uint32_t top() const { return heap_.front(); }  // heap must not be empty
  uint64_t top_due() const { return entries_[heap_.front()].due; }
  // Takes the earliest timer out (freeing its id) and returns its id.
  uint32_t pop_top();

 private:
  bool earlier(size_t a, size_t b) const { return entries_[heap_[a]].due < entries_[heap_[b]].due; }
  void place(size_t pos, uint32_t id);
  void sift_up(size_t pos);
  void sift_down(size_t pos);
  void take_out(size_t pos);

  std::vector<TimerEntry> entries_;
  std::vector<uint32_t> heap_;
  std::vector<int32_t> position_;
  std::vector<uint32_t> free_ids_;
};

inline uint32_t timer_heap_add(TimerHeap& h, const TimerEntry& e) { return h.add(e); }
inline void timer_heap_remove(TimerHeap& h, uint32_t id) { h.remove(id); }
inline void timer_heap_update(TimerHeap& h, uint32_t id) { h.update(id); }
