// vantorel::DbProcessor: the one thread of the backup service that talks to
// database servers. It answers the path check (148), the binary-log check
// (150), the instance list (152), the database list (154), the backup (156)
// and the restore (158), each carried by a DbPContext, with the request's id
// plus one and the same context holding the result. Every request runs to
// its end on this thread (a backup may take hours), so later requests wait
// in the inbox meanwhile.
//
// Its constructor finds the MySQL and Oracle tool directories once, before
// any thread runs; mysql_base_dir and oracle_bin_dir are only read after.
#pragma once
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "lib/asyncpp/basethread.h"

namespace vantorel {

// The MySQL installation directory of a server running on this machine
// (its tools are in "bin/" below it), ending in '/'; empty when none.
extern std::string mysql_base_dir;
// The Oracle "bin" directory, ending in '/'; empty when none.
extern std::string oracle_bin_dir;

class DbProcessor : public asyncpp::BaseThread {
 public:
  DbProcessor();
  void process_msg(ThreadMsg* msg) override;

 private:
  void process_MSG_TYPE_DBP_MOUNT_PATH(DbPContext* ctx);
  void process_MSG_TYPE_DBP_CHECK_BINLOG(DbPContext* ctx);
  void process_MSG_TYPE_DBP_GET_INSTANCES(DbPContext* ctx);
  void process_MSG_TYPE_DBP_GET_DB_LIST(DbPContext* ctx);
  void process_MSG_TYPE_DBP_DB_BACKUP(DbPContext* ctx);
  void process_MSG_TYPE_DBP_DB_RESTORE(DbPContext* ctx);
  // Hands the request's context, payload and words back to the sender
  // under type and leaves the request owning nothing.
  void answer(ThreadMsg* msg, uint32_t type);
};

// The MySQL base directory for a running server program: the directory
// above the one that holds the server, when its "bin/" holds a dump tool
// that only root can change (trusted_dump_tool_in: anyone may run a program
// named mariadbd, and the tools beside it run as root). Empty otherwise.
std::string mysql_base_dir_of(const std::string& server_exe);
// Finds mysql_base_dir among running programs (mysqld, mariadbd), whoever
// runs them: the first whose base directory mysql_base_dir_of accepts.
std::string discover_mysql_base_dir();
// The Oracle bin directory from ORACLE_HOME, else from the PATH element
// that holds "/oracle/product/" (any case); empty otherwise.
std::string discover_oracle_bin_dir(const char* oracle_home, const char* path);

// The SQL Server server name as the server wants it: empty becomes ".",
// a leading "LOCALHOST" (any case) or "127.0.0.1" becomes ".".
void apply_server_name_rule(std::string* instance);

}  // namespace vantorel
