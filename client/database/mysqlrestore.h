// MySQL restores: the per-database dumps of a backup fed back to the server
// by its client tool (the database thread's restore request), and the
// point-in-time restore of a real-time task (called by the scheduler on its
// own thread): the full dump first, then every restored binary-log file in
// ascending number, each converted to SQL up to the stop time. Conversions
// run in parallel on worker threads; the converted files are applied one at
// a time, in order, and the first failure stops everything after it.
// Both restores may be cut short by a stop (client/core/replayguard.h):
// the client running is ended, nothing further is applied, and the result
// (code 4) says what the server may hold.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"

namespace vantorel {

// Feeds <dir><encode_dump_name(name)>.sql to the server for each name, the
// mysql database last (its dump may rewrite the task's own account), and
// appends one entry per name to results, in that order. A name without
// such a dump file is refused (entry code 2). After the mysql database the
// server reads its accounts anew from the tables its dump rewrote (FLUSH
// PRIVILEGES, in the same client session). A
// table in one of those databases that its dump does not hold refuses the
// whole restore before anything is applied (183, naming the tables). Code 0
// whenever the loop was reached, with the note on the scheduled events the
// server held before and not after (events_removed_note; "" for none).
DbResult restoremysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& password, const std::string& dir,
                               const std::vector<std::string>& names, std::vector<DbResult>* results);

// Applies <dir>mysqlfull.sql, has the server read its accounts anew from
// the tables the dump rewrote (FLUSH PRIVILEGES: an account statement
// replayed after it meets the dump's accounts), then converts and applies every file
// <binlog_base>.<digits> up to stop_time (Unix seconds; the tool runs with
// TZ=UTC and gets UTC text). binlog_base is a directory and the files' name
// without their number, for example <dir>binlog/mysql_bin. When the dump
// names its binary-log position (parse_dump_binlog_position), the files
// begin with that one, converted from that position on; older ones are left
// out, and so are the files from the first one made earlier than the file
// before it on (copies of an older numbering, after a reset). Before
// anything is applied the files must follow each other without a gap (and
// begin with the dump's): else 2 and a text naming the missing file; and
// each must pass check_binlog_replay (the dump's position an event
// boundary, no name the tool's text cannot carry): else its code and text.
// A database or table on the server that the dump does not hold, or a
// view where it holds a table, refuses the restore before anything is
// applied: 183 and a text naming them (the
// dump drops and re-creates only what it holds, so such an object would
// keep its rows, or stop a replay that creates it again half-way).
// The dump, the accounts read anew and every file go through one session
// of the client tool, which was let in before the dump rewrote the
// accounts; the server's event scheduler is off meanwhile and put back as
// it was on every way out (both restores here). A failure once the server
// was touched names the step and what was applied before it, and its code
// is the server's error number (else 13). Workers: the chunk processor
// thread count of the settings plus the calling thread. The result is the
// first failure (with the tool's error text; -1 for a tool that could not
// start), or code 0 with the note on the scheduled events the server held
// before and not after (a backup that could not save some of them; "" for
// none).
DbResult restoremysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password, const std::string& dir, const std::string& binlog_base,
                            int64_t stop_time);
// The text (with 109) of a point-in-time restore stopped before it touched
// the server.
inline constexpr char kMysqlStoppedBeforeText[] = "the restore was stopped before anything was applied";

// The numbers of the binary-log files in a listing, ascending, each once:
// names that are name_prefix (for example "mysql_bin."; any case) followed
// by at most 9 digits. *digits: the width of the first one found.
std::vector<int32_t> binlog_numbers(const std::vector<std::string>& names, const std::string& name_prefix,
                                    int32_t* digits);
// The lowest and highest of them; false when none matches.
bool scan_binlog_numbers(const std::vector<std::string>& names, const std::string& name_prefix, int32_t* first,
                         int32_t* last, int32_t* digits);

// The stop time as the binary-log tool takes it when run with TZ=UTC:
// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string binlog_stop_text(int64_t stop_time);

}  // namespace vantorel
