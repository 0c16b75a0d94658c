/*
 * Turns configured SQL Server service names into server names, and reads the database list of one
 * server. The instance path runs from the ini file, or the presence of a local configuration file,
 * through service names to names under a prefix, and opens no connection. The database path takes
 * one session through create, open, query and close, and passes on the code of the step that
 * failed. Both paths append to the caller's vector.
 */
#include "client/database/sqlserverinfo.h"

#include <cstdio>

#include "client/core/systeminfo.h"
#include "lib/common/inifile.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {
namespace {

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The configured names; false when the key is absent.
bool read_service_key(const std::string& ini_path, std::vector<std::string>* services) {
  if (ini_path.empty()) return false;
  IniFile ini;
  // A file that does not load counts as an absent key, so the caller falls back to the local
  // installation check.
  if (ini.ini_load(ini_path.c_str()) != 0) return false;
  auto section = ini.sections().find("Database");
  if (section == ini.sections().end()) return false;
  auto key = section->second.find("SqlServerServices");
  if (key == section->second.end()) return false;
  const std::string& list = key->second;
  size_t start = 0;
  // The pass with start equal to the size covers an empty value or a trailing comma; blank names
  // drop out, so "A, ,B," gives A and B. An empty value still returns true and thereby suppresses
  // the fallback.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = trimmed(list.substr(start, end - start));
    if (!name.empty()) services->push_back(name);
    start = end + 1;
  }
  return true;
}

}  // namespace

void LogonImpersonation::logon(const std::string&, const std::string&, const std::string&) {}

std::string hresult_hex(int32_t code) {
  char buf[16];
  // The cast prints the bit pattern: -2147467259 gives 0x80004005, while 0 gives a plain 0 without
  // prefix.
  std::snprintf(buf, sizeof buf, "%#x", static_cast<unsigned>(static_cast<uint32_t>(code)));
  return buf;
}

std::vector<std::string> configured_sqlserver_services(const std::string& ini_path, const std::string& local_conf) {
  std::vector<std::string> services;
  if (read_service_key(ini_path, &services)) return services;
  if (!local_conf.empty() && plat::path_lookup(local_conf.c_str()) == 0) services.emplace_back("MSSQLSERVER");
  return services;
}

std::vector<std::string> sqlserver_instance_names(const std::vector<std::string>& services,
                                                  const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& s : services) {
    // Matching is case-sensitive. Under the prefix LOCALHOST, MSSQL$SQLEXPRESS gives
    // LOCALHOST\SQLEXPRESS, since the instance name starts at index 6, behind the '$'.
    if (s.compare(0, 5, "MSSQL") != 0) continue;
    if (s.size() > 5 && s[5] == '$') {
      names.push_back(prefix + "\\" + s.substr(6));
    } else if (s == "MSSQLSERVER") {
      names.push_back(prefix);
    }
  }
  return names;
}

int32_t get_sqlserver_instances(std::vector<std::string>* out, const std::string& host, const std::string& domain,
                                const std::string& user, const std::string& password) {
  bool remote = !host.empty() && !domain.empty() && !user.empty();
  LogonImpersonation as_user;
  if (remote) as_user.logon(user, domain, password);
  std::vector<std::string> names = sqlserver_instance_names(
      configured_sqlserver_services(system_info.ini_path, kLocalSqlServerConf), remote ? host : "LOCALHOST");
  out->insert(out->end(), names.begin(), names.end());
  return 0;
}

DbResult get_sqlserver_databases(const std::string& server, const std::string& user, const std::string& password,
                                 std::vector<std::string>* out) {
  std::unique_ptr<SqlServerSession> session = make_sqlserver_session();
  return get_sqlserver_databases(*session, server, user, password, out);
}

DbResult get_sqlserver_databases(SqlServerSession& session, const std::string& server, const std::string& user,
                                 const std::string& password, std::vector<std::string>* out) {
  SqlStatus s = session.create();
  // After a failed create nothing else may be called on the session, so this return skips close; a
  // failed open or query still reaches it.
  if (!s.ok()) return DbResult{s.code, "create connect instance fail #" + hresult_hex(s.code)};
  s = session.open(server, user, password);
  if (s.ok()) {
    SqlRows rows;
    s = session.query("SELECT Name FROM Master..SysDatabases", &rows);
    for (size_t i = 0; s.ok() && i < rows.rows.size(); ++i) {
      std::string name = rows.get(i, "Name");
      if (name != "tempdb") out->push_back(name);
    }
  }
  session.close();
  if (!s.ok()) return DbResult{s.code, s.text};
  return DbResult{};
}

}  // namespace vantorel
