// SQL Server backups for the database thread's backup request: the server
// writes one backup file per database into dir (as the server sees it).
// Mode 0 re-initialises each file with a full backup; mode 1 appends a
// differential backup when the file still belongs to the server's current
// chain of full backups, and falls back to full backups otherwise.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "client/database/sqlserversession.h"

namespace vantorel {

// One entry per database in results. The result is the connection's:
// {HRESULT, ""} when the session cannot be made, {HRESULT, description}
// when the log-on fails (no entries then), else {0, ""}; the backups'
// own outcomes are only in results.
DbResult backupsqlserverdatabases(const std::string& server, const std::string& user, const std::string& password,
                                  const std::string& dir, const std::vector<std::string>& names, uint8_t mode,
                                  std::vector<DbResult>* results);
DbResult backupsqlserverdatabases(SqlServerSession& session, const std::string& server, const std::string& user,
                                  const std::string& password, const std::string& dir,
                                  const std::vector<std::string>& names, uint8_t mode,
                                  std::vector<DbResult>* results);

// The command time-out of backup and restore statements, seconds.
constexpr int32_t kSqlServerLongCommandTimeout = 18000;

}  // namespace vantorel
