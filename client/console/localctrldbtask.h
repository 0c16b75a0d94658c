// The database-task commands of the local control API: look at the database
// server and the backup directory through the database thread (instances,
// databases with the task's choice marked, the directory check, a test
// connection), read the default dump directory, create a database task
// (registered first at the account web service), choose its databases, and
// read or change its connection settings and schedule.
//
// Every value that reaches a database tool or statement is checked on the
// way in: a host of letters, digits and ._:[]- only, user names, passwords,
// database names and paths without control bytes (quotes are fine: the
// engines quote every value they pass on), and dump directories the tools
// take (absolute, not "/", no "." or ".." part); a request that breaks this
// is a parameter error (100) and nothing is run. Stored passwords never
// travel back to the browser; a settings request changes only what it
// gives (an empty value keeps the stored one). task/db/set_db takes
// database tasks only. A task the catalogue cannot store is answered with
// the catalogue's error. Everything here runs on the local control thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/console/localctrlcmd.h"
#include "client/console/localctrltaskcommon.h"
#include "lib/asyncpp/threadmsg.h"

namespace vantorel {

class DbPContext;
namespace taskstore {
struct TaskRecord;
}

// Seconds a request to the database thread stays parked.
constexpr uint32_t kDbAnswerTimeout = 60;
// The parked task id of a test connection: no task's selection is marked.
constexpr uint64_t kNoTaskMarker = 1ull << 32;

// The connection and directory values the requests share.
struct DbConnParams {
  std::string rpc_user;
  std::string rpc_password;
  std::string rpc_path;
  std::string local_map_path;
  std::string db_cache;
  std::string instance;
  std::string user;
  std::string password;
  std::string host;
  int32_t port = 0;
  int32_t task_type = 0;
  int32_t stype = 0;
  // A SQL Server address given as host,port that cannot be taken (no port
  // number, or another port in the port key): why, answered as 22.
  std::string address_error;
  // Reads the keys that are there; false when a read value is refused by
  // the checks above (an empty host passes: it means this machine).
  bool read(LocalCtrlParams& params);
  // True when the address was taken; else code and msg say why.
  bool address_taken(int32_t* code, std::string* msg) const;

 private:
  void settle_sqlserver_address();
};

class LocalCtrlDBTaskGetInstanceCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  DbConnParams p;
};

class LocalCtrlDBTaskGetListCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  int32_t task_id = 0;
};

class LocalCtrlDBTaskPathCheckCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  DbConnParams p;
};

class LocalCtrlDBTaskGetCacheCmd : public LocalCtrlCmd {
 public:
  void to_json(JsonWriter* w) override;
};

class LocalCtrlDBTaskConnectCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  DbConnParams p;
};

class LocalCtrlDBTaskSelectCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;
  int32_t task_id = 0;
  std::vector<std::string> names;
};

class LocalCtrlDBTaskCreateCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  std::string task_name;
  DbConnParams p;
};

class LocalCtrlDBTaskGetSettingCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;
  int32_t task_id = 0;
  DbConnParams p;
};

// task/db/setting: changes what the request gives and keeps the rest; see
// process in the .cpp for the dump directory.
class LocalCtrlDBTaskSettingCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  int32_t task_id = 0;
  bool port_given = false;
  bool stype_given = false;
  DbConnParams p;
};

class LocalCtrlDBTaskGetSchemeCmd : public LocalCtrlTaskGetScheduleCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;
};

class LocalCtrlDBTaskSetSchemeCmd : public LocalCtrlTaskSetScheduleCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

// Answers of the database thread (149, 153, 155) and of the account service
// to a creation (112).
void lc_process_db_mount_path_resp(LocalCtrlThread& thread, ThreadMsg* msg);
void lc_process_db_instances_resp(LocalCtrlThread& thread, ThreadMsg* msg);
void lc_process_db_list_resp(LocalCtrlThread& thread, ThreadMsg* msg);
void lc_process_dbtask_new_resp(LocalCtrlThread& thread, ThreadMsg* msg);

// The database thread's request for a stored task: its engine, server,
// credentials and backup directory.
void fill_task_connection(const taskstore::TaskRecord& task, DbPContext* ctx);

// Appends the names of a '|'-joined list of hexadecimal names (set_db's
// namesHex; a name may hold a '|' there); 0, or 100 for a part that is no
// hexadecimal name or a list longer than kHexPathListMax.
int32_t decode_hex_names(const std::string& text, std::vector<std::string>* names);
// "list": each name as {"name"} (and "nameHex" for a name holding a '|' or
// bytes that are no UTF-8), with "checked" when chosen is given (true for
// the names in it).
void write_database_names(JsonWriter* w, const std::vector<std::string>& names,
                          const std::vector<std::string>* chosen);

// The form body of a creation; every value is URL-encoded.
std::string dbtask_create_body(const std::string& token, const std::string& device_id, const std::string& task_name,
                               int32_t task_type, const std::string& host, int32_t port);

}  // namespace vantorel
