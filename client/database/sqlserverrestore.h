// SQL Server restores for the database thread's restore request, after the
// scheduler has brought the backup files back into dir. For each database
// the last backup set of its file that finished by the requested point in
// time is chosen; the full set and, when the choice is a differential set,
// that set too are restored over the live database, which is taken
// offline first and set online again afterwards, also after a failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "client/database/sqlserversession.h"

namespace vantorel {

// The set of a backup file to restore.
struct BackupSetChoice {
  int32_t backup_type = 0;
  int32_t position = 0;
  uint64_t backup_size = 0;
};

// A point in time as the server's header shows finish times (local
// calendar time, "YYYY-MM-DD HH:MM:SS.mmm"); an invalid one admits every
// set.
struct RestorePoint {
  std::string text;
  bool valid = false;
};
RestorePoint restore_point_of(uint64_t unix_sec);

// Reads the header of one backup file. 0 with *choice the last set that
// finished by the point; -1 with *message "restore set empty" when none
// did; 1 with *failure set when the header could not be read.
int32_t getsqlserverrestoreinfo(SqlServerSession& session, const std::string& file, const RestorePoint& point,
                                BackupSetChoice* choice, std::string* message, SqlStatus* failure);

// One entry per database in results. The result's code is -1 when the last
// database had no set to restore, else 0, or the connection's failure; its
// message is "restore set empty" once any database had none.
DbResult restoresqlserverdatabases(const std::string& server, const std::string& user, const std::string& password,
                                   const std::string& dir, const std::vector<std::string>& names,
                                   uint64_t restore_time, std::vector<DbResult>* results);
DbResult restoresqlserverdatabases(SqlServerSession& session, const std::string& server, const std::string& user,
                                   const std::string& password, const std::string& dir,
                                   const std::vector<std::string>& names, uint64_t restore_time,
                                   std::vector<DbResult>* results);

}  // namespace vantorel
