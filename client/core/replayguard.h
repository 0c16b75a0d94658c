// The restore being applied to a task's database server: the dump import
// (on the database thread) or a point-in-time replay (on the scheduler's own
// thread). Either runs the server's client tool, and a stop must be able to
// end it from another thread: while the scheduler replays, its inbox waits.
//
// The scheduler opens the guard for the task before anything is applied and
// closes it once the restore's answer came. A stop of that task (the
// console's, or the scheduler's while the database thread imports) cuts it:
// the client running is ended by its pid, and the applying code, which asks
// was_cut() between its steps, applies nothing further. Each client the
// applying code starts is registered until it was waited for. Any thread.
#pragma once
#include <cstdint>

namespace vantorel::restoreguard {

// The scheduler: the restore of taskid is applied from now on; migration
// when it is one of a migration's restores (a stop of the migration cuts it).
void open(uint64_t taskid, bool migration);
// The scheduler, once the restore ended: a cut changes nothing from now on.
void close();
// The restore of taskid, when it is the one open, applies nothing further
// and its client is ended. True when it was open: its own answer then
// says how far it came.
bool cut(uint64_t taskid);
// cut() of the restore open when it is a migration's.
bool cut_migration();

// The applying thread: true once the restore open was cut.
bool was_cut();
// The applying thread, with each client it started: false (nothing kept)
// when the restore is cut already, and the caller ends the client itself.
bool client_started(int pid);
// The applying thread, once that client ended and before it is reaped: a
// cut ends it by its pid until then, never after.
void client_waited();

}  // namespace vantorel::restoreguard
