// SqlServerSession: one connection to a SQL Server, as every SQL Server
// operation of the database thread uses it (the database list, the backup,
// the restore). One session lives on the stack of one call and stays on its
// thread; nothing is pooled or kept between calls.
//
// Results carry HRESULT-style codes, kept as their 32-bit values (0 is
// success; failures have the high bit set and print with "%x" as the
// system's texts show them), and the server's description in UTF-8.
//
// The production backend speaks TDS through FreeTDS db-lib
// (sqlserverfreetds.h); tests drive the engines with a scripted session.
// Statements are built by the callers with the quoting helpers below: no
// text from a request ever stands unquoted in a statement.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

// HRESULT values the engines report (the codes a Windows client of the
// same server would see for the same failure).
constexpr int32_t kSqlEFail = static_cast<int32_t>(0x80004005u);           // connection failed
constexpr int32_t kSqlEOutOfMemory = static_cast<int32_t>(0x8007000Eu);    // session not created
constexpr int32_t kSqlEErrorsInCommand = static_cast<int32_t>(0x80040E14u);  // the server refused a statement
constexpr int32_t kSqlEAuthFailed = static_cast<int32_t>(0x80040E4Du);     // login refused
constexpr int32_t kSqlETimeout = static_cast<int32_t>(0x80040E31u);        // a time-out expired
constexpr int32_t kSqlEAccessDenied = static_cast<int32_t>(0x80070005u);   // the server's port is not trusted

// What a session call answers: 0 and no text, or the failure.
struct SqlStatus {
  int32_t code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

// The rows of one query, every value as text (NULL reads as ""); date and
// time values as "YYYY-MM-DD HH:MM:SS.mmm" so that they compare as text.
class SqlRows {
 public:
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  // The value in column `name` (any case, as the server matches column
  // names) of row i; "" when either is missing.
  std::string get(size_t i, const std::string& name) const;
};

class SqlServerSession {
 public:
  virtual ~SqlServerSession() = default;

  // Readies the session object (no network yet). A failure means nothing
  // else may be called.
  virtual SqlStatus create() = 0;
  // Logs on to server ("host", "host\name", "host,port" or "." for this
  // machine) with SQL Server authentication; no database is named.
  virtual SqlStatus open(const std::string& server, const std::string& user, const std::string& password) = 0;
  // Seconds; the defaults are 15 for the log-on and 30 for a statement.
  virtual int32_t connection_timeout() const = 0;
  virtual int32_t command_timeout() const = 0;
  virtual void set_command_timeout(int32_t seconds) = 0;
  // Runs a statement that returns rows; rows of the first result set.
  virtual SqlStatus query(const std::string& sql, SqlRows* rows) = 0;
  // Runs a statement whose rows, if any, are not wanted.
  virtual SqlStatus execute(const std::string& sql) = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;
};

// A FreeTDS session (sqlserverfreetds.cpp), or what the installed factory makes.
std::unique_ptr<SqlServerSession> make_sqlserver_session();
// Tests drive the database thread with scripted sessions through this;
// nullptr puts the FreeTDS sessions back. Set while no request runs.
using SqlServerSessionFactory = std::unique_ptr<SqlServerSession> (*)();
void set_sqlserver_session_factory(SqlServerSessionFactory factory);

// [name] with every ']' doubled: a T-SQL identifier.
std::string sql_bracket_name(const std::string& name);
// N'text' with every '\'' doubled: a T-SQL Unicode string literal.
std::string sql_nstring(const std::string& text);

// The backup file of a database in dir (kept as the server spells it):
// dir, the name in the dump-file encoding, ".bak".
std::string sqlserver_backup_file(const std::string& dir, const std::string& name);

}  // namespace vantorel
