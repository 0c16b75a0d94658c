#include "client/core/replayguard.h"

#include <mutex>

#include "lib/platform/plat_spawn.h"

namespace vantorel::restoreguard {
namespace {

struct Guard {
  std::mutex lock;
  uint64_t taskid = 0;
  bool migration = false;
  bool cut = false;
  int pid = -1;
};

Guard& guard() {
  static Guard g;
  return g;
}

// With the lock held.
bool cut_locked(Guard& g) {
  g.cut = true;
  // The pid is dropped before its client is reaped: until then no other
  // process can have its number.
  if (g.pid > 0) plat::stop_program(g.pid);
  return true;
}

}  // namespace

void open(uint64_t taskid, bool migration) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  g.taskid = taskid;
  g.migration = migration;
  g.cut = false;
  g.pid = -1;
}

void close() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  g.taskid = 0;
  g.migration = false;
  g.cut = false;
}

bool cut(uint64_t taskid) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  return taskid != 0 && g.taskid == taskid && cut_locked(g);
}

bool cut_migration() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  return g.taskid != 0 && g.migration && cut_locked(g);
}

bool was_cut() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  return g.cut;
}

bool client_started(int pid) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  if (g.cut) return false;
  g.pid = pid;
  return true;
}

void client_waited() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  g.pid = -1;
}

}  // namespace vantorel::restoreguard
