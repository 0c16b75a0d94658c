/*
 * One process-wide record, behind one mutex, holds the latest restore, the pid of its client and
 * the stops announced but not yet read. The scheduler opens and closes restores, the applying
 * thread registers its clients and asks whether it was cut, and stops arrive from other threads.
 * Tokens tie each call to its restore, so a late call from an older one changes nothing.
 */
#include "client/core/replayguard.h"

#include <list>
#include <mutex>
#include <utility>

#include "lib/platform/plat_spawn.h"

namespace vantorel::restoreguard {
namespace {

struct Guard {
  std::mutex lock;
  Token token = 0;        // the latest restore opened
  // Tokens count up from here and skip 0 on wrapping, because 0 means none.
  Token last_token = 0;
  bool open = false;      // its answer has not come
  uint64_t taskid = 0;    // 0: no stop reaches it
  bool migration = false;
  // Closing sets this too; only open() clears it.
  bool cut = false;
  int pid = -1;
  uint64_t last_key = 0;
  std::list<std::pair<uint64_t, uint64_t>> coming;  // (key, taskid), in the order sent
};

Guard& guard() {
  static Guard g;
  return g;
}

// With the lock held.
bool cut_locked(Guard& g) {
  // Set even when no pid is known: a client started but not yet registered is then refused by
  // client_started().
  g.cut = true;
  // The pid is dropped before its client is reaped: until then no other
  // process can have its number.
  if (g.pid > 0) plat::stop_program(g.pid);
  return true;
}

// The mark of a stop of the migration: no task has this id.
constexpr uint64_t kMigrationMark = ~uint64_t{0};

bool stop_coming_locked(const Guard& g, uint64_t taskid) {
  for (const auto& mark : g.coming) {
    if (mark.second == taskid) return true;
  }
  return false;
}

}  // namespace

Token open(uint64_t taskid, bool migration) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  if (++g.last_token == 0) g.last_token = 1;
  g.token = g.last_token;
  g.open = true;
  g.taskid = taskid;
  g.migration = migration;
  // A restore with taskid 0 never starts cut, and the migration's mark counts only for a restore
  // that belongs to one.
  g.cut = taskid != 0 && (stop_coming_locked(g, taskid) || (migration && stop_coming_locked(g, kMigrationMark)));
  g.pid = -1;
  return g.token;
}

void close(Token token) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  // A token from an earlier restore must not close the one open now.
  if (token == 0 || token != g.token) return;
  g.open = false;
  g.taskid = 0;
  g.migration = false;
  // Whatever of it still runs applies nothing more.
  g.cut = true;
}

bool give_up(Token token) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  if (token == 0 || token != g.token || !g.open) return false;
  cut_locked(g);
  // With the task and migration cleared, the cut functions no longer match this restore, though
  // open stays true.
  g.taskid = 0;
  g.migration = false;
  return true;
}

bool busy() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  return g.open;
}

bool cut(uint64_t taskid) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  // The order matters: cut_locked() acts as soon as it is reached, so it stands behind every
  // condition.
  return taskid != 0 && g.open && g.taskid == taskid && cut_locked(g);
}

bool cut_migration() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  return g.open && g.taskid != 0 && g.migration && cut_locked(g);
}

uint64_t stop_coming(uint64_t taskid) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  if (++g.last_key == 0) g.last_key = 1;
  // Each stop gets its own mark, even when one for the same task is already waiting.
  g.coming.emplace_back(g.last_key, taskid);
  return g.last_key;
}

void stop_not_sent(uint64_t key) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  g.coming.remove_if([key](const std::pair<uint64_t, uint64_t>& m) { return m.first == key; });
}

bool cut_for_stop(uint64_t key) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  for (const auto& mark : g.coming) {
    if (mark.first != key) continue;
    if (mark.second == kMigrationMark) return g.open && g.taskid != 0 && g.migration && cut_locked(g);
    return mark.second != 0 && g.open && g.taskid == mark.second && cut_locked(g);
  }
  // The mark is gone, so the stop was read or withdrawn, and a restore opened since then is left
  // alone.
  return false;
}

void stop_read(uint64_t taskid) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  for (auto it = g.coming.begin(); it != g.coming.end(); ++it) {
    // One read removes one mark, the oldest. With keys 4 and 5 both for task 7, reading a stop
    // erases 4, and a restore of task 7 still starts cut because of 5.
    if (it->second == taskid) {
      g.coming.erase(it);
      return;
    }
  }
}

uint64_t migration_stop_coming() { return stop_coming(kMigrationMark); }

void migration_stop_read() { stop_read(kMigrationMark); }

Token current() {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  return g.open ? g.token : 0;
}

bool was_cut(Token token) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  // Token 0 is never cut, which lets work outside a restore run through the same checks.
  return token != 0 && (token != g.token || g.cut);
}

bool client_started(Token token, int pid) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  if (token == 0) return true;  // no restore open: nothing cuts it
  if (token != g.token || g.cut) return false;
  // Only one pid is kept, so a client has to be waited for before the next one is registered.
  g.pid = pid;
  return true;
}

void client_waited(Token token) {
  Guard& g = guard();
  std::lock_guard<std::mutex> held(g.lock);
  if (token != 0 && token == g.token) g.pid = -1;
}

}  // namespace vantorel::restoreguard
