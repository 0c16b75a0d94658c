// MySQL dump backups: one dump file per selected database (the database
// thread's backup request) or one dump of every database that also starts
// the server's binary logs afresh (the first step of a real-time backup,
// called by the scheduler on its own thread). Both first empty the dump
// directory, so that it holds only this run's files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"

namespace vantorel {

// Dumps each database into <dir><encode_dump_name(name)>.sql and appends
// one entry per database to results. The result is (0, "") when at least
// one database was dumped; a run that dumped none returns the first
// failure (or 22 for an empty list), so it never reads as a backup made.
DbResult backupmysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                              const std::string& password, const std::string& dir,
                              const std::vector<std::string>& names, std::vector<DbResult>* results);

// Dumps every database with the binary-log position into <dir>mysqlfull.sql
// and has the server delete its older binary logs.
DbResult backupmysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password, const std::string& dir);

// The full dump's name in the dump directory; the restore reads it back.
constexpr char kFullDumpName[] = "mysqlfull.sql";

// dir with '/' separators and one trailing '/'.
std::string with_slash(std::string dir);

}  // namespace vantorel
