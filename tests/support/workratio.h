// least_thread_seconds: the calling thread's processor time for a piece of
// work, the least of a few runs. Tests that guard against work that grows
// faster than its input compare two such figures taken side by side (a
// hostile input against a benign one, or an input against a fraction of
// itself), never one figure against fixed seconds: a machine's speed is no
// constant, and the least of several runs drops what a busy machine adds.
#pragma once
#include <time.h>

#include <algorithm>

namespace testsupport {

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// prepare() builds a fresh input for each run (not measured); work(input)
// is measured.
template <typename Prepare, typename Work>
double least_thread_seconds(int runs, Prepare prepare, Work work) {
  double least = 0;
  for (int i = 0; i < runs; ++i) {
    auto input = prepare();
    const double t0 = thread_seconds();
    work(input);
    const double took = thread_seconds() - t0;
    least = i == 0 ? took : std::min(least, took);
  }
  return least;
}

}  // namespace testsupport
