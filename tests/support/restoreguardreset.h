// reset_restore_guard: the restore guard is the process's own, so a test
// that leaves a restore open or a stop unread (a fake scheduler never reads
// one) would cut the next test's restore. This brings it back to no restore
// open and no stop coming, as the scheduler would by answering and reading.
#pragma once
#include <cstdint>

#include "client/core/replayguard.h"

namespace testsupport {

inline void reset_restore_guard(uint64_t highest_taskid = 256) {
  namespace rg = vantorel::restoreguard;
  if (const rg::Token open = rg::current()) rg::close(open);
  // A restore opens cut while a stop of its task (or, for a migration's,
  // of the migration) is coming: read each such stop until none is left.
  const auto stop_comes = [](uint64_t taskid, bool migration) {
    const rg::Token probe = rg::open(taskid, migration);
    const bool cut = rg::was_cut(probe);
    rg::close(probe);
    return cut;
  };
  for (uint64_t id = 1; id <= highest_taskid; ++id) {
    while (stop_comes(id, false)) rg::stop_read(id);
  }
  // No task is left with a stop: a migration's restore is cut now only by a
  // stop of the migration.
  while (stop_comes(1, true)) rg::migration_stop_read();
}

}  // namespace testsupport
