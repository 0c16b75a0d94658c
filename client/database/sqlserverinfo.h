// What the console's database pages ask about SQL Server before a task is
// set up: the instances on a host (request 152) and the databases of one
// server (request 154).
//
// This machine has no service manager listing SQL Server services, so the
// service names come from the configuration file ([Database]
// SqlServerServices, comma-separated, for example
// "MSSQLSERVER,MSSQL$SQLEXPRESS"); without that key a local SQL Server
// installation (its configuration file) counts as the default instance.
// The names are turned into server names as the Windows service names are.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "client/database/sqlserversession.h"

namespace vantorel {

// Where a SQL Server installed on this machine keeps its configuration.
constexpr char kLocalSqlServerConf[] = "/var/opt/mssql/mssql.conf";

// Logs on as another user for the listing of a remote host's instances and
// reverts when it goes away. Windows impersonation has no counterpart here,
// so both do nothing; the call site stays where the logon belongs.
class LogonImpersonation {
 public:
  LogonImpersonation() = default;
  ~LogonImpersonation() { revert(); }
  LogonImpersonation(const LogonImpersonation&) = delete;
  LogonImpersonation& operator=(const LogonImpersonation&) = delete;
  void logon(const std::string& user, const std::string& domain, const std::string& password);
  void revert() {}
};

// The SQL Server service names the configuration offers: the key's names,
// else "MSSQLSERVER" when local_conf exists, else none.
std::vector<std::string> configured_sqlserver_services(const std::string& ini_path, const std::string& local_conf);

// Server names for service names, in order: "MSSQL$NAME" gives
// prefix\NAME, "MSSQLSERVER" the prefix alone; other names are skipped.
std::vector<std::string> sqlserver_instance_names(const std::vector<std::string>& services,
                                                  const std::string& prefix);

// The instances of host (empty: this machine). With host, domain and user
// given they are named after the host, else after "LOCALHOST". Returns 0.
int32_t get_sqlserver_instances(std::vector<std::string>* out, const std::string& host, const std::string& domain,
                                const std::string& user, const std::string& password);

// The databases of a server but tempdb, appended to out (what was read
// before a failure stays).
DbResult get_sqlserver_databases(const std::string& server, const std::string& user, const std::string& password,
                                 std::vector<std::string>* out);
DbResult get_sqlserver_databases(SqlServerSession& session, const std::string& server, const std::string& user,
                                 const std::string& password, std::vector<std::string>* out);

// "%#x" of an HRESULT, as the system's texts print it.
std::string hresult_hex(int32_t code);

}  // namespace vantorel
