// Questions to a MySQL server about itself: its databases (for the
// database-task console) and its binary logging (the real-time backup's
// precondition and starting point). Each call makes its own connection;
// getmysqlbinlog may run on the database thread and the scheduler's thread
// at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "client/database/mysqlclient.h"

namespace vantorel {

// The advice returned when binary logging is off or cannot be read.
extern const char* const kBinlogAdvice;

// Every database of the server except information_schema and
// performance_schema, in the server's order, appended to names.
DbResult getmysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password, std::vector<std::string>* names);

// Checks that the server writes binary logs and gives the path of its
// current binary-log file and the position in it. The path comes from this
// server's own answers on every call (nothing is kept between calls).
DbResult getmysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password, std::string* binlog_file, uint64_t* position);

// True when the server's current binary-log file has a lower number than
// stored, the number a real-time chain of versions last reached: the server
// started its numbering again (RESET MASTER, a rebuilt server), so the
// chain cannot go on and the next run must be a full dump. Logged as a
// WARN. False when stored is negative (nothing reached yet), when the
// number did not go back, and when the server cannot be asked (the run's
// own questions then fail with the reason).
bool mysqlbinlogwentback(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                         int64_t stored);

// The value of the first "log-bin = value" line of an option file's text,
// or "" when there is none.
std::string log_bin_from_option_text(const std::string& text);

// Asks a statement that must answer exactly one row and fetches it. False
// with *fail set (the client's error number, -1 when the library has none,
// and its text or a text naming the statement) otherwise.
bool ask_one_row(MysqlClient& client, const std::string& statement, MysqlResult* res, DbResult* fail);

// The TRACE line of every MySQL operation; the password shows as stars.
void log_mysql_connection(const char* function, const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password);

}  // namespace vantorel
