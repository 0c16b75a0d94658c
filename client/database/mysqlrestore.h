// MySQL restores: the per-database dumps of a backup fed back to the server
// by its client tool (the database thread's restore request), and the
// point-in-time restore of a real-time task (called by the scheduler on its
// own thread): the full dump first, then every restored binary-log file in
// ascending number, each converted to SQL up to the stop time. Conversions
// run in parallel on worker threads; the converted files are applied one at
// a time, in order, and the first failure stops everything after it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"

namespace vantorel {

// Feeds <dir><encode_dump_name(name)>.sql to the server for each name and
// appends one entry per name to results. A name without such a dump file
// is refused (entry code 2). (0, "") whenever the loop was reached.
DbResult restoremysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& password, const std::string& dir,
                               const std::vector<std::string>& names, std::vector<DbResult>* results);

// Applies <dir>mysqlfull.sql, then converts and applies every file
// <binlog_base>.<digits> up to stop_time (Unix seconds, written in local
// time). binlog_base is a directory and the files' name without their
// number, for example <dir>binlog/mysql_bin. Workers: the chunk processor
// thread count of the settings plus the calling thread. The result is the
// first failure (a tool's exit status with its error text, -1 for a tool
// that could not start) or (0, "").
DbResult restoremysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password, const std::string& dir, const std::string& binlog_base,
                            int64_t stop_time);

// The numbers of the binary-log files in a listing: names that are
// name_prefix (for example "mysql_bin.") followed by digits only. Sets
// *first, *last and *digits (the width of the first one found); false when
// none matches.
bool scan_binlog_numbers(const std::vector<std::string>& names, const std::string& name_prefix, int32_t* first,
                         int32_t* last, int32_t* digits);

// The stop time as the binary-log tool takes it: local "YYYY-MM-DD hh:mm:ss".
std::string binlog_stop_text(int64_t stop_time);

}  // namespace vantorel
