// The FreeTDS db-lib backend of SqlServerSession: TDS 7.4 with UTF-8 as
// the client character set, SQL Server authentication. db-lib reports
// errors through process-wide handlers; they reach the session whose call
// is running on the same thread, so sessions on different threads never
// see each other's errors. db-lib's statement time-out is process-wide too:
// each statement sets it afresh from its own session.
#pragma once
#include <cstdint>
#include <string>

#include "client/database/sqlserversession.h"

struct tds_dblib_loginrec;
struct tds_dblib_dbprocess;

namespace vantorel {

class FreetdsSession : public SqlServerSession {
 public:
  FreetdsSession() = default;
  ~FreetdsSession() override;
  FreetdsSession(const FreetdsSession&) = delete;
  FreetdsSession& operator=(const FreetdsSession&) = delete;

  SqlStatus create() override;
  SqlStatus open(const std::string& server, const std::string& user, const std::string& password) override;
  int32_t connection_timeout() const override { return login_timeout_; }
  int32_t command_timeout() const override { return command_timeout_; }
  void set_command_timeout(int32_t seconds) override { command_timeout_ = seconds; }
  SqlStatus query(const std::string& sql, SqlRows* rows) override;
  SqlStatus execute(const std::string& sql) override;
  bool is_open() const override;
  void close() override;

  // Called by the db-lib handlers while a call of this session runs.
  void note_library_error(int dberr, int oserr, const char* text, const char* os_text);
  void note_server_message(int msgno, int severity, const char* text);

 private:
  SqlStatus run(const std::string& sql, SqlRows* rows);
  SqlStatus failure(int32_t fallback_code, const char* fallback_text);

  tds_dblib_loginrec* login_ = nullptr;
  tds_dblib_dbprocess* proc_ = nullptr;
  int32_t login_timeout_ = 15;
  int32_t command_timeout_ = 30;
  SqlStatus error_;  // the first error of the running call
};

// The server name as db-lib finds it: "." (this machine) becomes
// 127.0.0.1 and a ",port" suffix ":port"; "host\name" stays.
std::string freetds_server_name(const std::string& server);

// What db-lib is to connect to for server, once the listener there may be
// sent the log-on (dbserverguard.h): the checked numeric address with the
// name's ":port" or "\instance" (":1433" when it names neither). 0, kWsaAccess with *why naming the
// holder, 22 for a bad port or an instance name on this machine (whose port
// would come from whoever answers the browser port), or the resolver's code.
int32_t freetds_checked_target(const std::string& server, std::string* target, std::string* why);

}  // namespace vantorel
