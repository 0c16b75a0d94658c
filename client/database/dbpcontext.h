// The request context of the database thread and the result every database
// operation returns. A sender (the local control thread, the task
// scheduler) creates a DbPContext with every field zero or empty, fills the
// request fields and sends it with context ownership 3; the database thread
// answers with the same object, its result fields filled, and the receiver
// of the answer deletes it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

struct DbResult {
  int32_t code = 0;     // 0 success; else a system, client-library or tool code
  std::string message;  // the reason in words (UTF-8); empty on success
};

// Engines named by DbPContext::db_type.
enum class DbType : uint8_t { kMysql = 1, kSqlServer = 2, kOracle = 4 };

class DbPContext : public asyncpp::MsgContext {
 public:
  uint8_t db_type = 0;      // DbType
  uint8_t backup_mode = 0;  // backups: 0 full, 1 differential / incremental level 1
  uint16_t port = 0;        // MySQL TCP port; 0 the client's default
  int32_t result = 0;       // answer: the operation's code (22 for an engine this request has not)
  std::string message;      // answer: the operation's text
  std::string host;
  std::string instance;     // SQL Server server name ("host", "host\name" or ".")
  std::string user;
  std::string password;     // plain text in memory only; never logged
  std::string local_map_path;  // the backup directory as this machine sees it, ending in "/"
  std::vector<std::string> databases;  // request: names to handle; answer to 152/154: what was found
  std::vector<DbResult> db_results;    // answer to 156/158: one entry per database, in order handled
  std::string rpc_user;
  std::string rpc_password;
  std::string rpc_path;     // the backup directory as the database server sees it
  uint64_t restore_time = 0;  // restores: point in time, Unix seconds
};

}  // namespace vantorel
