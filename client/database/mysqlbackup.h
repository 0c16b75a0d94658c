// MySQL dump backups: one dump file per selected database (the database
// thread's backup request) or one dump of every database that also starts
// the server's binary logs afresh (the first step of a real-time backup,
// called by the scheduler on its own thread). Both first empty the dump
// directory, so that it holds only this run's files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "lib/common/fsutil.h"

namespace vantorel {

// Dumps each database (its routines and scheduled events included) into
// <dir><encode_dump_name(name)>.sql and appends
// one entry per database to results. The result is (0, "") when at least
// one database was dumped; a run that dumped none returns the first
// failure (or 22 for an empty list), so it never reads as a backup made.
// A database whose events the tool cannot dump (it fails on a name with a
// quote as on an unknown database) is dumped without them: its entry is 0
// with a text saying its events were not saved.
DbResult backupmysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                              const std::string& password, const std::string& dir,
                              const std::vector<std::string>& names, std::vector<DbResult>* results);

// Dumps every database with the binary-log position, routines, triggers
// and scheduled events into <dir>mysqlfull.sql; the server's older binary
// logs stay (another task's chain may need them). *binlog_file (the file
// name as the server gives it, without a directory, e.g. "mysql_bin.000002")
// and *position are where the dump's own binary log begins, read from the
// dump's "CHANGE MASTER" comment: the real-time chain starts there, not at
// whatever file is current once the dump has ended (the server may rotate
// in between). A dump without that comment is a failure. Either pointer may
// be null. When the dump with events fails as for an unknown database (the
// tool's failure on a database named with a quote that holds an event), it
// is made again without events and the events are added database by
// database: only the events the tool cannot dump are left out, and the
// result is then (0, a text naming their databases). Events that change
// while they are dumped make it try once more, then fail.
DbResult backupmysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password, const std::string& dir, std::string* binlog_file = nullptr,
                           uint64_t* position = nullptr);

// The binary-log file and position of a dump's "CHANGE MASTER TO
// MASTER_LOG_FILE='f', MASTER_LOG_POS=n;" line (commented out with "-- " by
// --master-data=2); false when the text holds none, or one whose file name
// holds a '/'.
bool parse_dump_binlog_position(const std::string& text, std::string* file, uint64_t* position);
// The same from the first 64 KiB of the dump file at path (a regular file
// only: anything else is never opened for long).
bool read_dump_binlog_position(const std::string& path, std::string* file, uint64_t* position);
// The same for the dump file name in the open directory dirfd, no link followed.
bool read_dump_binlog_position_at(FileHandle dirfd, const std::string& name, std::string* file, uint64_t* position);

// Tests only: hook runs after every full dump's tool has ended and before
// its position is read (a test rotates the binary log there). An empty
// function removes it.
void set_full_dump_hook(std::function<void()> hook);

// The full dump's name in the dump directory; the restore reads it back.
constexpr char kFullDumpName[] = "mysqlfull.sql";

// dir with '/' separators and one trailing '/'.
std::string with_slash(std::string dir);

}  // namespace vantorel
