/*
 * Receives database requests on the database thread, runs each one to its end and sends the same
 * context back as the answer. process_msg filters the message type and checks the context, a
 * handler picks the engine's function by db_type and stores its code and text in the context, and
 * answer then gives the context away. Requests of an unknown type or without a DbPContext are
 * logged and dropped with no answer. The constructor also looks up the MySQL and Oracle tool
 * directories, which are kept in two globals without a lock, so a DbProcessor has to be built
 * before other threads read them.
 */
#include "client/database/dbprocessor.h"

#include <cstdlib>

#include "client/database/mountpath.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlinfo.h"
#include "client/database/mysqlrestore.h"
#include "client/database/mysqltool.h"
#include "client/database/oraclerman.h"
#include "client/database/sqlserverbackup.h"
#include "client/database/sqlserverinfo.h"
#include "client/database/sqlserverrestore.h"
#include "client/core/msgtypes.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_spawn.h"

namespace vantorel {

std::string mysql_base_dir;
std::string oracle_bin_dir;

namespace {

const char* const kMysqlServerNames[] = {"mysqld", "mariadbd"};

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is also
// valid in the original text.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The pointer leads into one of the context's own strings: use it before either string changes or
// the context is handed on.
const char* server_name_of(const DbPContext& ctx) {
  return ctx.instance.empty() ? ctx.host.c_str() : ctx.instance.c_str();
}

// SQL Server has the server write to the directory as it sees it.
const std::string& sqlserver_dir(const DbPContext& ctx) {
  return ctx.rpc_path.empty() ? ctx.local_map_path : ctx.rpc_path;
}

void set_result(DbPContext* ctx, const DbResult& r) {
  ctx->result = r.code;
  ctx->message = r.message;
}

}  // namespace

std::string mysql_base_dir_of(const std::string& server_exe) {
  size_t slash = server_exe.rfind('/');
  // A slash at position 0 means the program lies directly in the root and has no directory above
  // its own; stopping here also keeps slash - 1 from wrapping around.
  if (slash == std::string::npos || slash == 0) return std::string();
  size_t parent = server_exe.rfind('/', slash - 1);
  if (parent == std::string::npos) return std::string();
  // For /usr/sbin/mysqld the last slash is at 9 and the one before it at 4, so base is "/usr/" and
  // the dump tool is looked for in /usr/bin/.
  std::string base = server_exe.substr(0, parent + 1);
  return trusted_dump_tool_in(base + "bin/").empty() ? std::string() : base;
}

std::string discover_mysql_base_dir() {
  std::vector<std::string> programs;
  int rc = plat::running_executables(&programs);
  // A failed listing is not fatal: the base directory just stays empty, as when no server runs.
  if (rc != 0) {
    LOG_WARN("list running programs fail: %d\n", rc);
    return std::string();
  }
  for (const std::string& exe : programs) {
    std::string name = base_name(exe);
    bool server = false;
    // The whole file name must match, so a wrapper such as mysqld_safe is not taken for the
    // server.
    for (const char* s : kMysqlServerNames) server = server || name == s;
    if (!server) continue;
    std::string base = mysql_base_dir_of(exe);
    if (!base.empty()) return base;
  }
  return std::string();
}

std::string discover_oracle_bin_dir(const char* oracle_home, const char* path) {
  if (oracle_home != nullptr) {
    std::string home = oracle_home;
    size_t start = home.find_first_not_of(" \t\r\n");
    // An ORACLE_HOME that is empty or all blanks counts as unset, and the search goes on in PATH.
    if (start != std::string::npos) {
      home = home.substr(start);
      if (home.back() != '/') home += '/';
      return home + "bin/";
    }
  }
  if (path == nullptr) return std::string();
  std::string all = path;
  // The search runs on a lowered copy, but the element is cut from the original, since directory
  // names are case-sensitive. With "/usr/bin:/u01/Oracle/product/19/bin" the hit is at 13, the
  // colon before it at 8, and the result is "/u01/Oracle/product/19/bin/".
  size_t hit = lower(all).find("/oracle/product/");
  if (hit == std::string::npos) return std::string();
  size_t begin = all.rfind(':', hit);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = all.find(':', hit);
  std::string dir = all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (dir.back() != '/') dir += '/';
  return dir;
}

void apply_server_name_rule(std::string* instance) {
  if (instance->empty()) {
    *instance = ".";
    return;
  }
  // Only the whole host: 127.0.0.12 or localhost2 name other machines.
  const bool whole_host =
      instance->size() == 9 || (instance->size() > 9 && ((*instance)[9] == '\\' || (*instance)[9] == ','));
  // Both spellings are nine characters long, so index 9 is the first character after the host: the
  // end, a backslash before an instance name, or a comma before a port.
  if (whole_host &&
      (lower(instance->substr(0, 9)) == "localhost" || instance->compare(0, 9, "127.0.0.1") == 0)) {
    instance->replace(0, 9, ".");
  }
}

DbProcessor::DbProcessor() {
  mysql_base_dir = discover_mysql_base_dir();
  oracle_bin_dir = discover_oracle_bin_dir(::getenv("ORACLE_HOME"), ::getenv("PATH"));
  LOG_INFO("mysql base dir:%s, oracle bin dir:%s", mysql_base_dir.c_str(), oracle_bin_dir.c_str());
}

void DbProcessor::answer(ThreadMsg* msg, uint32_t type) {
  // The payload, the context and their ownership kinds all go with the answer. The request's
  // fields must be cleared afterwards, or two messages would claim the same objects.
  frame()->send_resp_msg(type, msg->data, msg->data_len, msg->data_kind, msg->ctx_kind, *msg, this, msg->ctx,
                         msg->ctx_extra);
  // The answer owns them now (or the refused answer released them).
  msg->ctx = nullptr;
  msg->ctx_extra = 0;
  msg->data = nullptr;
  msg->data_len = 0;
  msg->data_kind = MSG_OWN_NONE;
  msg->ctx_kind = MSG_OWN_NONE;
}

void DbProcessor::process_msg(ThreadMsg* msg) {
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg->type), msg->from_group,
            msg->from_thread, msg->to_group, msg->to_thread);
  bool known = msg->type == MSG_TYPE_DBP_MOUNT_PATH || msg->type == MSG_TYPE_DBP_CHECK_BINLOG ||
               msg->type == MSG_TYPE_DBP_GET_INSTANCES || msg->type == MSG_TYPE_DBP_GET_DB_LIST ||
               msg->type == MSG_TYPE_DBP_DB_BACKUP || msg->type == MSG_TYPE_DBP_DB_RESTORE;
  if (!known) {
    LOG_WARN("recv error thread msg type:%d", static_cast<int>(msg->type));
    return;
  }
  // The ownership kind is tested first, because only a context marked as a virtual object may be
  // cast to MsgContext; the dynamic_cast then makes sure it really is a DbPContext.
  auto* ctx = msg->ctx != nullptr && msg->ctx_kind == MSG_OWN_VIRTUAL
                  ? dynamic_cast<DbPContext*>(static_cast<asyncpp::MsgContext*>(msg->ctx))
                  : nullptr;
  if (ctx == nullptr) {
    LOG_WARN("db request %u without context, from %hu:%hu", msg->type, msg->from_group, msg->from_thread);
    return;
  }
  // The default branch is the restore, which works only because the known test above admits no
  // other type. A type added there needs its own case here, or it would run as a restore.
  switch (msg->type) {
    case MSG_TYPE_DBP_MOUNT_PATH: process_MSG_TYPE_DBP_MOUNT_PATH(ctx); break;
    case MSG_TYPE_DBP_CHECK_BINLOG: process_MSG_TYPE_DBP_CHECK_BINLOG(ctx); break;
    case MSG_TYPE_DBP_GET_INSTANCES: process_MSG_TYPE_DBP_GET_INSTANCES(ctx); break;
    case MSG_TYPE_DBP_GET_DB_LIST: process_MSG_TYPE_DBP_GET_DB_LIST(ctx); break;
    case MSG_TYPE_DBP_DB_BACKUP: process_MSG_TYPE_DBP_DB_BACKUP(ctx); break;
    default: process_MSG_TYPE_DBP_DB_RESTORE(ctx); break;
  }
  // This has to be the last step: the handlers work on ctx, which no longer belongs to this thread
  // once the answer is sent. A backup request 156, for example, is answered as 157.
  answer(msg, msg->type + 1);
}

void DbProcessor::process_MSG_TYPE_DBP_MOUNT_PATH(DbPContext* ctx) {
  set_result(ctx, mountremotepath(ctx->local_map_path, ctx->user));
  LOG_INFO("mount path of %s@%s ret:%d[%s]", ctx->local_map_path.c_str(), ctx->rpc_path.c_str(), ctx->result,
           ctx->message.c_str());
}

void DbProcessor::process_MSG_TYPE_DBP_CHECK_BINLOG(DbPContext* ctx) {
  std::string file;
  uint64_t position = 0;
  // The log file and position are read only to prove that the server gives them; the answer
  // carries just the code and text.
  set_result(ctx, getmysqlbinlog(ctx->host, ctx->port, ctx->user, ctx->password, &file, &position));
  LOG_INFO("check binlog of %s@%s ret:%d[%s]", ctx->user.c_str(), ctx->host.c_str(), ctx->result,
           ctx->message.c_str());
}

void DbProcessor::process_MSG_TYPE_DBP_GET_INSTANCES(DbPContext* ctx) {
  switch (static_cast<DbType>(ctx->db_type)) {
    case DbType::kSqlServer:
      // This call returns a bare code, so message stays as the request brought it.
      ctx->result = get_sqlserver_instances(&ctx->databases, ctx->host, ctx->instance, ctx->user, ctx->password);
      break;
    case DbType::kMysql:
      ctx->result = plat::err::kCrtBadArgument;
      ctx->message = "os not support";
      break;
    default: ctx->result = plat::err::kCrtBadArgument; break;
  }
  LOG_INFO("get db instances of %s@%s ret:%d[%s]", ctx->user.c_str(), ctx->instance.c_str(), ctx->result,
           ctx->message.c_str());
}

void DbProcessor::process_MSG_TYPE_DBP_GET_DB_LIST(DbPContext* ctx) {
  switch (static_cast<DbType>(ctx->db_type)) {
    case DbType::kSqlServer:
      // The name is rewritten inside the context, so the log line and the answer show "." where
      // the sender wrote localhost or nothing.
      apply_server_name_rule(&ctx->instance);
      set_result(ctx, get_sqlserver_databases(ctx->instance, ctx->user, ctx->password, &ctx->databases));
      break;
    case DbType::kMysql:
      set_result(ctx, getmysqldatabases(ctx->host, ctx->port, ctx->user, ctx->password, &ctx->databases));
      break;
    default: ctx->result = plat::err::kCrtBadArgument; break;
  }
  LOG_INFO("get db list of %s@%s ret:%d[%s]", ctx->user.c_str(), server_name_of(*ctx), ctx->result,
           ctx->message.c_str());
}

void DbProcessor::process_MSG_TYPE_DBP_DB_BACKUP(DbPContext* ctx) {
  switch (static_cast<DbType>(ctx->db_type)) {
    case DbType::kSqlServer:
      apply_server_name_rule(&ctx->instance);
      // The directory here is the server's view of it, while the MySQL branch passes
      // local_map_path because the dump tool runs on this machine and its files are made here.
      set_result(ctx, backupsqlserverdatabases(ctx->instance, ctx->user, ctx->password, sqlserver_dir(*ctx),
                                               ctx->databases, ctx->backup_mode, &ctx->db_results));
      break;
    case DbType::kMysql:
      set_result(ctx, backupmysqldatabases(ctx->host, ctx->port, ctx->user, ctx->password, ctx->local_map_path,
                                           ctx->databases, &ctx->db_results));
      break;
    case DbType::kOracle:
      // Oracle gets only the directory and the mode: the host, the account and the list of
      // databases play no part, and db_results gets no entries.
      set_result(ctx, oraclerman(RmanOp::kBackup, ctx->local_map_path, ctx->backup_mode));
      break;
    default: ctx->result = plat::err::kCrtBadArgument; break;
  }
  LOG_INFO("backup db of %s@%s ret:%d[%s]", ctx->user.c_str(), server_name_of(*ctx), ctx->result,
           ctx->message.c_str());
}

void DbProcessor::process_MSG_TYPE_DBP_DB_RESTORE(DbPContext* ctx) {
  switch (static_cast<DbType>(ctx->db_type)) {
    case DbType::kSqlServer:
      apply_server_name_rule(&ctx->instance);
      // restore_time reaches only this engine; the MySQL and Oracle calls below do not take it.
      set_result(ctx, restoresqlserverdatabases(ctx->instance, ctx->user, ctx->password, sqlserver_dir(*ctx),
                                                ctx->databases, ctx->restore_time, &ctx->db_results));
      break;
    case DbType::kMysql:
      set_result(ctx, restoremysqldatabases(ctx->host, ctx->port, ctx->user, ctx->password, ctx->local_map_path,
                                            ctx->databases, &ctx->db_results));
      break;
    case DbType::kOracle: set_result(ctx, oraclerman(RmanOp::kRestore, ctx->local_map_path, 0)); break;
    default: ctx->result = plat::err::kCrtBadArgument; break;
  }
  LOG_INFO("restore db of %s@%s ret:%d[%s]", ctx->user.c_str(), ctx->host.c_str(), ctx->result,
           ctx->message.c_str());
}

}  // namespace vantorel
