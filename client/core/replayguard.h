// The restore being applied to a task's database server: the dump import
// (on the database thread) or a point-in-time replay (on the scheduler's own
// thread). Either runs the server's client tool, and a stop must be able to
// end it from another thread: while the scheduler replays, its inbox waits.
//
// The scheduler opens a restore before anything is applied and gets its
// token; the restore stays open until its answer came, and no other restore
// opens meanwhile (busy()). A stop of that task (the console's, or the
// scheduler's while the database thread imports) cuts it: the client running
// is ended by its pid, and the applying code, which asks was_cut() between
// its steps, applies nothing further. Each client the applying code starts
// is registered with its restore's token until it was waited for; a token
// that is not the restore's latest is cut, so an import left over from an
// ended run never reaches a later restore. Any thread.
//
// A stop is marked coming before the console sends it, so a restore of
// that task opened before the scheduler read the stop starts cut, and the
// console's cut after the send reaches only the restore its own stop was for.
#pragma once
#include <cstdint>

namespace vantorel::restoreguard {

using Token = uint64_t;  // 0: none

// The scheduler: the restore of taskid is applied from now on; migration
// when it is one of a migration's restores (a stop of the migration cuts
// it). It starts cut while a stop of taskid is coming.
Token open(uint64_t taskid, bool migration);
// The scheduler, once the restore's answer came: nothing of it is cut
// from now on, and the next restore may open.
void close(Token token);
// The scheduler, when a restore's run ended without its answer: the
// restore is cut and no stop reaches it any more; it stays open (busy())
// until its answer comes.
// True when it was open.
bool give_up(Token token);
// True while a restore is open: its answer has not come.
bool busy();
// The restore of taskid, when it is the one open, applies nothing further
// and its client is ended. True when it was open: its own answer then
// says how far it came.
bool cut(uint64_t taskid);
// cut() of the restore open when it is a migration's.
bool cut_migration();

// The console, before it sends a stop of taskid: the key of its mark.
uint64_t stop_coming(uint64_t taskid);
// The console, when that stop could not be sent.
void stop_not_sent(uint64_t key);
// The console, once that stop is sent: cut(taskid) while the scheduler has
// not read it yet (after that, the scheduler's own cut stands for it).
bool cut_for_stop(uint64_t key);
// The scheduler, when it reads a stop of taskid.
void stop_read(uint64_t taskid);
// The same for a stop of the migration, which reaches its restores.
uint64_t migration_stop_coming();
void migration_stop_read();

// The applying thread, as it begins: the token of the restore open (0:
// none, and nothing cuts what it applies).
Token current();
// The applying thread: true once its restore was cut (or is not the
// latest any more).
bool was_cut(Token token);
// The applying thread, with each client it started: false (nothing kept)
// when the restore is cut already, and the caller ends the client itself.
bool client_started(Token token, int pid);
// The applying thread, once that client ended and before it is reaped: a
// cut ends it by its pid until then, never after.
void client_waited(Token token);

}  // namespace vantorel::restoreguard
