/*
 * Serves the console's requests about database tasks: finding instances and databases, testing a
 * connection or a share, choosing databases, creating a task, and reading or changing its settings
 * and schedule. A command reads its parameters, then either works on the catalogue through
 * task_store and replies at once, or parks the request under an id and leaves the work to another
 * thread. The lc_process functions find the parked request again by that id when the result
 * message arrives. A create asks the account service first and stores the local task once that has
 * agreed. Commands using DbConnParams must pass address_taken before they use its fields.
 */
#include "client/console/localctrldbtask.h"

#include <algorithm>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlhexname.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltaskreads.h"
#include "client/console/localctrlthread.h"
#include "client/database/dbrequestcheck.h"
#include "client/database/dbpcontext.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/restoretarget.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::TaskRecord;
using taskstore::task_store;

namespace {

constexpr int32_t kSameHostCode = 10;
// Compared with a new task's ttype to pick its first tistate.
constexpr int32_t kOracleType = 4;
const char* const kSameHostMsg = "暂时不支持同主机创建多实例";
// Goes unchanged into the strategy of a new database task, and comes back as schedData while the
// task keeps it.
const char* const kNewDbTaskStrategy = "1000000|0100";

// Reads a task; a missing task is no error (the record stays empty).
bool read_task(int32_t task_id, TaskRecord* task, int32_t* code, std::string* msg, const char* error_line) {
  *task = TaskRecord();
  // The reset above wipes whatever the caller's record held, so the id has to be set after it;
  // get_task looks the task up by this id and fills in the rest.
  task->taskid = task_id_u64(task_id);
  // write_catalogue_error is given no result code and depends on the recorded error. Clearing it
  // first keeps the failure of an earlier call from being reported for this one.
  taskstore::last_db_error = {};
  if (task_store.get_task(*task) == 0) return true;
  write_catalogue_error(code, msg);
  LOG_ERROR("%s", error_line);
  return false;
}

// A read task record that names a stored task (a missing one reads empty).
bool task_exists(const TaskRecord& task) { return !task.taskname.empty() || task.servertaskid != 0; }

// The answer to a change of a task that does not exist; returns 0 for process.
int32_t missing_task(int32_t* code, std::string* msg) {
  write_missing_task(code, msg);
  return 0;
}

// A dump directory given in a request: empty (not given), or one that the
// database tools take (absolute, not "/", no "." or ".." part) outside the
// installation directory, also where its links lead: the dumps hold whole
// databases, and the installation's pages are served to anyone.
bool dump_dir_param_ok(const std::string& path) {
  // The form of the path is checked first, so the installation test is reached only by a path that
  // the database tools would take.
  return path.empty() || (db_backup_path_valid(path) && !path_in_installation(path, system_info.install_dir));
}

// Parks the request and hands ctx to the database thread as `type`; 112, or
// 0 with code 1 when it could not be sent (then nothing stays parked).
int32_t send_db_request(LocalCtrlThread& thread, LocalCtrlMsgCtx* parked, uint32_t type, DbPContext* ctx,
                        int32_t* code, std::string* msg) {
  // Until park_request is called both objects belong to this function, which is why both are
  // deleted when there is no id. After it the pending map holds parked, and nothing here may
  // delete it directly.
  const uint64_t id = thread.make_request_id();
  if (id == 0) {
    delete parked;
    delete ctx;
    *code = 1;
    *msg = kLcMsgSendFail;
    return 0;
  }
  // Parked before the message is sent, so that the id already leads to a request when the answer
  // comes back.
  thread.park_request(id, parked, kDbAnswerTimeout);
  // The context travels as its asyncpp::MsgContext base, and answered_ctx undoes the cast through
  // the same base. Change the two together. The request id goes along as the extra word that the
  // handlers read with msg_extra_word.
  if (thread.send_to_thread(type, dbprocessor_thread_id, static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL,
                            static_cast<uint32_t>(id))) {
    return plat::err::kCrtInProgress;
  }
  // The caller replies with code 1 right away. An entry left in the map would still be there for
  // the time-out, which would answer the same request again.
  thread.remove_pending_request(id);
  *code = 1;
  *msg = kLcMsgSendFail;
  return 0;
}

// Copies the fields of the network share. The path check sends nothing else, and the instance
// search adds only the database type.
void fill_rpc(const DbConnParams& p, DbPContext* ctx) {
  ctx->local_map_path = p.local_map_path;
  ctx->rpc_user = p.rpc_user;
  ctx->rpc_password = p.rpc_password;
  ctx->rpc_path = p.rpc_path;
}

const DbPContext* answered_ctx(const ThreadMsg& msg) {
  return static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
}

// An empty password stays empty: in a settings request it keeps the stored one.
std::string password_param(LocalCtrlParams& params, const char* name) {
  const std::string scrambled = params.get_param_string(name);
  return scrambled.empty() ? scrambled : unscramble_password_param(scrambled);
}

}  // namespace

// Splits text at each '|' and appends the decoded names to what the list already holds, so
// LocalCtrlDBTaskSelectCmd can add them to its plain ones. On an error the names decoded so far
// stay in the list, and the caller has to drop the request.
int32_t decode_hex_names(const std::string& text, std::vector<std::string>* names) {
  if (text.size() > kHexPathListMax) return kLcParamError;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t bar = text.find('|', pos);
    if (bar == std::string::npos) bar = text.size();
    std::string name;
    if (bar > pos && decode_hex_path(text.substr(pos, bar - pos), &name) != 0) return kLcParamError;
    // An empty part counts as a name when a '|' follows it, but not at the end of the text.
    // "61||62" gives three names with the middle one empty; "61|" gives one, because the last
    // round has pos and bar both at 3, the text's size; an empty text gives none.
    if (bar > pos || bar < text.size()) names->push_back(name);
    pos = bar + 1;
  }
  return 0;
}

// With chosen null the entries carry no "checked" key, as for instances, where nothing can have
// been selected yet. Otherwise a name counts as checked when it equals a stored one byte for byte,
// so a difference in case leaves it unchecked.
void write_database_names(JsonWriter* w, const std::vector<std::string>& names,
                          const std::vector<std::string>* chosen) {
  json_write_key(w, "list", 4);
  json_begin_array(w);
  for (const std::string& n : names) {
    json_begin_object(w);
    write_key_text(w, "name", n);
    // A '|' would split the name in set_db's list, and bytes that are no
    // UTF-8 would not come back as themselves: such a name also goes out
    // in hexadecimal, the form set_db takes back as namesHex.
    if (n.find('|') != std::string::npos || !name_is_plain_utf8(n)) write_hex_key(w, "nameHex", n);
    if (chosen != nullptr) write_key_bool(w, "checked", std::find(chosen->begin(), chosen->end(), n) != chosen->end());
    json_end_object(w);
  }
  write_array_end(w);
}

// Builds the connection of a stored task. The catalogue has one backuppath for both kinds of dump
// place, so local_map_path receives a plain local dump directory too; an empty rpc_path is what
// tells that case from a mapped share.
void fill_task_connection(const TaskRecord& task, DbPContext* ctx) {
  ctx->db_type = static_cast<uint8_t>(task.ttype & 0xFF);
  ctx->host = task.host;
  ctx->port = task.port;
  ctx->instance = task.instance;
  ctx->user = task.username;
  ctx->password = task.password;
  ctx->local_map_path = task.backuppath;
  ctx->rpc_user = task.rpcusername;
  ctx->rpc_password = task.rpcpassword;
  ctx->rpc_path = task.rpcpath;
}

// ---------------------------------------------------------------- checks

bool DbConnParams::read(LocalCtrlParams& params) {
  rpc_user = params.get_param_string("rpcUserName");
  rpc_password = password_param(params, "rpcPassword");
  rpc_path = params.get_param_string("rpcPath");
  local_map_path = params.get_param_string("localMapPath");
  db_cache = params.get_param_string("dbCache");
  instance = params.get_param_string("instance");
  user = params.get_param_string("userName");
  password = password_param(params, "password");
  host = params.get_param_string("host");
  // A port past 32 bits would wrap to one that looks valid.
  uint64_t port_value = 0;
  // A value above 65535 or one that is no number is refused here, before the cast to 32 bits. Zero
  // stands for no port given.
  if (params.get_param_uint("port", 65535, &port_value) != 0) return false;
  port = static_cast<int32_t>(port_value);
  task_type = params.get_param_int("taskType");
  stype = params.get_param_int("stype");
  // Must run before the checks below: it takes ",port" off the host, so that db_host_valid sees
  // the bare host, and it may fill instance, which then passes db_text_valid like a typed one. A
  // contradiction found here does not make read fail; it waits in address_error, so that the reply
  // can carry a text instead of the bare parameter error.
  if (task_type == static_cast<int32_t>(DbType::kSqlServer) && port >= 0 && port <= 65535) settle_sqlserver_address();
  if (!host.empty() && !db_host_valid(host)) return false;
  for (const std::string* t : {&rpc_user, &rpc_password, &rpc_path, &local_map_path, &db_cache, &instance, &user,
                               &password}) {
    if (!db_text_valid(*t)) return false;
  }
  return port >= 0 && port <= 65535;
}

// SQL Server's own tools name a server "host,port": the port comes there
// or in the port key, and where both give one they must agree. The server
// name, which every SQL Server connection reads (and checks the listener
// of), is made from host and port when no instance is named.
void DbConnParams::settle_sqlserver_address() {
  // For example, host "db1,1433" without a port becomes host "db1", port 1433 and, when no
  // instance was named, instance "db1,1433". The same host with port 1500 sets address_error, and
  // with port 1433 it is accepted.
  const size_t comma = host.rfind(',');
  if (comma != std::string::npos) {
    const std::string digits = host.substr(comma + 1);
    const bool number =
        !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    // At most five digits get this far, so std::stol cannot overflow or throw. Text that is no
    // number becomes 0 and falls under the same refusal as port 0; "99999" converts and is refused
    // as too large.
    const int32_t value = number ? static_cast<int32_t>(std::stol(digits)) : 0;
    if (value <= 0 || value > 65535) {
      address_error = "host " + host + ": the part after ',' must be a port number from 1 to 65535";
    } else if (port != 0 && port != value) {
      address_error = "host " + host + " and port " + std::to_string(port) + " name two different ports";
    }
    // The host itself is checked as any other.
    host.erase(comma);
    // The host has lost its comma even on this path, so the comma itself does not make the later
    // host check fail and hide the more exact text in address_error.
    if (!address_error.empty()) return;
    port = value;
  }
  // No host is this machine, as for every other database request.
  const std::string server = host.empty() && port != 0 ? std::string("127.0.0.1") : host;
  if (instance.empty() && !server.empty()) instance = port != 0 ? server + "," + std::to_string(port) : server;
}

// True means the address was accepted. Otherwise code and msg are filled and process has to return
// 0, so that the refusal is written at once.
bool DbConnParams::address_taken(int32_t* code, std::string* msg) const {
  if (address_error.empty()) return true;
  *code = plat::err::kCrtBadArgument;
  *msg = address_error;
  return false;
}

// ---------------------------------------------------------------- 21

int32_t LocalCtrlDBTaskGetInstanceCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  return p.read(params) ? 0 : kLcParamError;
}

int32_t LocalCtrlDBTaskGetInstanceCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  if (!p.address_taken(&code, &msg)) return 0;
  auto* ctx = new DbPContext;
  ctx->db_type = static_cast<uint8_t>(p.task_type & 0xFF);
  fill_rpc(p, ctx);
  // A plain LocalCtrlMsgCtx is enough, since the handler of this answer looks at no task field.
  return send_db_request(thread, new LocalCtrlMsgCtx(conn), MSG_TYPE_DBP_GET_INSTANCES, ctx, &code, &msg);
}

// ---------------------------------------------------------------- 22

int32_t LocalCtrlDBTaskGetListCmd::parse_url(LocalCtrlParams& params) {
  task_id = params.get_param_int("taskId");
  return 0;
}

int32_t LocalCtrlDBTaskGetListCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  TaskRecord task;
  if (!read_task(task_id, &task, &code, &msg, "[FILE_TASK_UPDATE_SETTING]: get_task() calling failed")) return 0;
  auto* ctx = new DbPContext;
  fill_task_connection(task, ctx);
  auto* parked = new LocalCtrlTaskMsgCtx(conn);
  // Leads lc_process_db_list_resp to the databases already chosen for this task, which it marks in
  // the list.
  parked->task_id = task_id_u64(task_id);
  return send_db_request(thread, parked, MSG_TYPE_DBP_GET_DB_LIST, ctx, &code, &msg);
}

// ---------------------------------------------------------------- 23

int32_t LocalCtrlDBTaskPathCheckCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  return p.read(params) ? 0 : kLcParamError;
}

int32_t LocalCtrlDBTaskPathCheckCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  if (!p.address_taken(&code, &msg)) return 0;
  auto* ctx = new DbPContext;
  fill_rpc(p, ctx);
  auto* parked = new LocalCtrlTaskMsgCtx(conn);
  parked->task_id = 0;
  return send_db_request(thread, parked, MSG_TYPE_DBP_MOUNT_PATH, ctx, &code, &msg);
}

// ---------------------------------------------------------------- 24

void LocalCtrlDBTaskGetCacheCmd::to_json(JsonWriter* w) {
  // Code 0 is written whatever the command's own code is.
  write_reply_head(w, 0, kLcMsgSuccess);
  // The same directory a new task falls back on when its request gives neither rpcPath nor
  // dbCache.
  write_key_text(w, "dbCache", system_info.dump_dir);
  write_reply_end(w);
}

// ---------------------------------------------------------------- 25

int32_t LocalCtrlDBTaskConnectCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  if (!p.read(params)) return kLcParamError;
  // A connection test needs a user name. The other commands that read these fields accept an empty
  // one.
  return p.user.empty() ? kLcParamError : 0;
}

int32_t LocalCtrlDBTaskConnectCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  if (!p.address_taken(&code, &msg)) return 0;
  auto* ctx = new DbPContext;
  ctx->db_type = static_cast<uint8_t>(p.task_type & 0xFF);
  ctx->host = p.host.empty() ? std::string("127.0.0.1") : p.host;
  // read has already held the port to 0 through 65535, so the mask loses nothing.
  ctx->port = static_cast<uint16_t>(p.port & 0xFFFF);
  ctx->instance = p.instance;
  ctx->user = p.user;
  ctx->password = p.password;
  fill_rpc(p, ctx);
  auto* parked = new LocalCtrlTaskMsgCtx(conn);
  // The test sends the same message as the database list, and the answers come to one handler. The
  // marker in task_id is how that handler knows there is no stored task to look up.
  parked->task_id = kNoTaskMarker;
  return send_db_request(thread, parked, MSG_TYPE_DBP_GET_DB_LIST, ctx, &code, &msg);
}

// ---------------------------------------------------------------- answers of the database thread

void lc_process_db_mount_path_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const DbPContext* ctx = answered_ctx(*msg);
  if (ctx == nullptr) return;
  // The mount result is passed on as it came: its code and message, with an empty "data".
  thread.answer_parked(msg_extra_word(*msg), [&](JsonWriter* w) { write_common_reply(w, ctx->result, ctx->message); });
}

void lc_process_db_instances_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const DbPContext* ctx = answered_ctx(*msg);
  if (ctx == nullptr) return;
  thread.answer_parked(msg_extra_word(*msg), [&](JsonWriter* w) {
    write_reply_head(w, ctx->result, ctx->message);
    write_database_names(w, ctx->databases, nullptr);
    write_reply_end(w);
  });
}

void lc_process_db_list_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const DbPContext* ctx = answered_ctx(*msg);
  const uint64_t id = msg_extra_word(*msg);
  // The cast gives null when the id has no parked request any more or has one of another kind, and
  // the late answer is then dropped.
  auto* parked = dynamic_cast<LocalCtrlTaskMsgCtx*>(thread.find_pending_request(id));
  if (ctx == nullptr || parked == nullptr) return;
  // A real task id comes from a 32-bit parameter, so bits in the upper half mean the marker of the
  // connection test. That test wants to know just whether the connection worked, so the names are
  // left out.
  if ((parked->task_id >> 32) != 0) {
    thread.answer_parked(id, [&](JsonWriter* w) { write_common_reply(w, ctx->result, ctx->message); });
    return;
  }
  std::vector<std::string> chosen;
  // Failing to read the earlier choice does not spoil the list: the names still go out, all
  // unchecked. The clear removes what a partial read may have left.
  if (!read_chosen_paths(parked->task_id, &chosen)) chosen.clear();
  thread.answer_parked(id, [&](JsonWriter* w) {
    write_reply_head(w, ctx->result, ctx->message);
    write_database_names(w, ctx->databases, &chosen);
    write_reply_end(w);
  });
}

// ---------------------------------------------------------------- 26

int32_t LocalCtrlDBTaskSelectCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  const std::string text = params.get_param_string("names");
  const std::string hex = params.get_param_string("namesHex");
  // Either form of the list will do, and both may be given together: the plain names come first
  // and the hexadecimal ones are appended.
  if (task_id == 0 || (text.empty() && hex.empty())) return kLcParamError;
  names = split_fields(text, '|');
  if (!hex.empty() && decode_hex_names(hex, &names) != 0) return kLcParamError;
  for (const std::string& n : names) {
    if (!db_text_valid(n)) return kLcParamError;
  }
  return 0;
}

// Stores the names first and changes the task's state afterwards, so a task whose names could not
// be stored keeps the state it had.
int32_t LocalCtrlDBTaskSelectCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord task;
  if (!read_task(task_id, &task, &code, &msg, "[FILE_TASK_CREATE]: get_task() calling failed")) return 0;
  // Only a database task's chosen "paths" are database names: a file task's
  // directories (or a task that does not exist) are no business of this route.
  if (!task_exists(task) || !is_database_task_type(task.ttype)) {
    code = kLcParamError;
    return 0;
  }
  int count = static_cast<int>(names.size());
  taskstore::last_db_error = {};
  const int rc = task_store.add_taskfile_set(task_id_u64(task_id), names.data(), &count);
  if (rc != 0) {
    write_catalogue_failure(rc, &code, &msg);
    LOG_ERROR("[FILE_TASK_CREATE]: add_taskfile() calling failed");
    return 0;
  }
  // A record may count as existing by its servertaskid alone; one without a name is not rewritten.
  if (!task.taskname.empty()) {
    // The state an Oracle task starts with. Tasks of other types start at 2 and reach 0 here, once
    // their databases have been stored.
    task.tistate = 0;
    const int switched = task_store.update_task(task);
    if (switched != 0) {
      write_catalogue_failure(switched, &code, &msg);
      LOG_ERROR("[FILE_TASK_CREATE]: update_task() calling failed");
    }
  }
  return 0;
}

// The reply is made from code alone, so the texts that process puts into msg do not reach the
// console by this route.
void LocalCtrlDBTaskSelectCmd::to_json(JsonWriter* w) { write_code_reply(w, code); }

// ---------------------------------------------------------------- 27

std::string dbtask_create_body(const std::string& token, const std::string& device_id, const std::string& task_name,
                               int32_t task_type, const std::string& host, int32_t port) {
  // The account service gets the task's name, type, host and port. Database and share passwords,
  // user names and paths are not part of the body; they wait in the parked request. The text
  // values are URL-encoded, because a '&' or '=' in a task name would otherwise split the form.
  return "method=zrv.task.createdbtask&token=" + url_encode(token) + "&device_id=" + url_encode(device_id) +
         "&task_name=" + url_encode(task_name) + "&dtype=" + std::to_string(task_type) + "&dhost=" + url_encode(host) +
         "&dport=" + std::to_string(port);
}

int32_t LocalCtrlDBTaskCreateCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_name = params.get_param_string("taskName");
  if (task_name.empty() || !db_text_valid(task_name)) return kLcParamError;
  if (!p.read(params)) return kLcParamError;
  return dump_dir_param_ok(p.local_map_path) && dump_dir_param_ok(p.db_cache) ? 0 : kLcParamError;
}

namespace {

// One task per database host and type. Fills code and msg and returns
// false when the catalogue holds one for host already, or when its tasks
// cannot be read (then a new task cannot be known to be the only one).
bool host_is_free(const std::string& host, int32_t task_type, int32_t* code, std::string* msg) {
  // The comparison is of exact text and ignores the port. SQL Server hosts "db1,1433" and
  // "db1,1500" have both been cut to "db1" by then, so the second create is refused with code 10.
  // "db1" under another task type is free.
  uint32_t n = 0;
  taskstore::set_last_db_error(0, "");
  int rc = task_store.get_tasknum(&n);
  if (rc == 0 && n == 0) return true;
  std::vector<TaskRecord> tasks(n);
  int count = static_cast<int>(n);
  // count goes in as the room in the array and comes back as the number of records. When
  // get_tasknum failed, this call is skipped and its error is the one reported.
  if (rc == 0) rc = task_store.get_tasks(tasks.data(), &count);
  if (rc != 0) {
    write_catalogue_failure(rc, code, msg);
    return false;
  }
  // Bounded by both numbers, so a count larger than the array cannot lead past its end.
  for (int i = 0; i < count && i < static_cast<int>(n); ++i) {
    const TaskRecord& t = tasks[static_cast<size_t>(i)];
    if (t.host == host && t.ttype == task_type) {
      *code = kSameHostCode;
      *msg = kSameHostMsg;
      return false;
    }
  }
  return true;
}

}  // namespace

// Makes the refusals that need no account service first, then parks everything the task will
// consist of. Nothing is stored in the catalogue here; that is left to lc_process_dbtask_new_resp.
int32_t LocalCtrlDBTaskCreateCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // Its restores and migrations make a directory of the name, as a file task's do.
  if (task_name_refused(task_name)) {
    code = kLcParamError;
    msg = kLcMsgBadTaskName;
    return 0;
  }
  if (!p.address_taken(&code, &msg)) return 0;
  if (!host_is_free(p.host, p.task_type, &code, &msg)) return 0;
  auto* parked = new LocalCtrlTaskMsgCtx(conn);
  parked->task_type = p.task_type;
  // The slot numbers are an agreement with lc_process_dbtask_new_resp, which reads the same ones
  // back; slot 1 is not filled. Moving a value means changing both functions.
  parked->task_text[0] = task_name;
  parked->task_text[2] = p.instance;
  parked->task_text[3] = p.user;
  parked->task_text[4] = p.password;
  parked->task_text[5] = p.host;
  parked->task_text[6] = p.rpc_user;
  parked->task_text[7] = p.rpc_password;
  parked->task_text[8] = p.rpc_path;
  parked->task_text[9] = p.local_map_path;
  parked->task_text[10] = p.db_cache;
  parked->task_port = p.port;
  parked->task_db_type = p.task_type;
  parked->task_stype = p.stype;
  const uint64_t id = park_task_request(thread, parked);
  if (id == 0) {
    code = 1;
    msg = kLcMsgSendFail;
    return 0;
  }
  send_task_account_request(thread, dbtask_create_body(system_info.get_session_token(), system_info.device_id,
                                                       task_name, p.task_type, p.host, p.port),
                            MSG_TYPE_LMGR_DBTASK_NEW_RESP, id);
  return plat::err::kCrtInProgress;
}

// Goes from the cheapest test to the final one: the request still waits, the answer is readable,
// the service agreed, the host is still free. Then the record is built from the parked values and
// stored. Each way out after the first test answers the request, so the console is not left to
// wait for the time-out.
void lc_process_dbtask_new_resp(LocalCtrlThread& thread, ThreadMsg* msg) {
  const uint64_t id = msg_extra_word(*msg);
  auto* parked = dynamic_cast<LocalCtrlTaskMsgCtx*>(thread.find_pending_request(id));
  if (parked == nullptr) return;
  const TaskAccountAnswer answer = read_task_account_answer(*msg, "DBTASK_CREATE_RESP");
  if (!answer.ok) {
    thread.answer_parked(id, [](JsonWriter* w) { write_common_reply(w, kLcBadAnswerCode, kLcMsgBadAnswer); });
    return;
  }
  if (answer.code != 0) {
    thread.answer_parked(id, [&](JsonWriter* w) { write_common_reply(w, answer.code, answer.msg); });
    return;
  }
  // Two creates for one host may both have passed the first check while
  // they waited for the account service: the store decides, once.
  int32_t refused = 0;
  std::string refused_text;
  if (!host_is_free(parked->task_text[5], parked->task_type, &refused, &refused_text)) {
    LOG_WARN("[DBTASK_CREATE_RESP]: another task for this host was stored meanwhile, server task %llu not stored",
             static_cast<unsigned long long>(answer.server_task_id));
    thread.answer_parked(id, [&](JsonWriter* w) { write_common_reply(w, refused, refused_text); });
    return;
  }
  TaskRecord rec;
  rec.servertaskid = answer.server_task_id;
  rec.ttype = parked->task_type;
  rec.createtime = static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed));
  rec.taskname = parked->task_text[0];
  // Slot 8 is rpcPath, and it decides what backuppath means: with a share it is the place the
  // share is mapped at, even if that is empty; without one it is dbCache, or the default
  // directory. A localMapPath sent without an rpcPath is not used.
  if (!parked->task_text[8].empty()) {
    rec.backuppath = parked->task_text[9];
  } else if (!parked->task_text[10].empty()) {
    rec.backuppath = parked->task_text[10];
  } else {
    rec.backuppath = system_info.dump_dir;
  }
  rec.strategy = kNewDbTaskStrategy;
  rec.stype = parked->task_stype;
  rec.tistate = rec.ttype == kOracleType ? 0 : 2;
  rec.instance = parked->task_text[2];
  rec.host = parked->task_text[5];
  rec.port = static_cast<uint16_t>(parked->task_port & 0xFFFF);
  rec.username = parked->task_text[3];
  rec.password = parked->task_text[4];
  rec.rpcusername = parked->task_text[6];
  rec.rpcpassword = parked->task_text[7];
  rec.rpcpath = parked->task_text[8];
  int count = 1;
  taskstore::set_last_db_error(0, "");
  const int rc = task_store.add_task(&rec, &count);
  // Success takes all three: no error, one record counted, and an id given to it. The id is needed
  // for the reply below.
  if (rc != 0 || count != 1 || rec.taskid == 0) {
    LOG_ERROR("[FILE_TASK_CREATE]: add_task() calling failed");
    // No task was stored: the answer carries the catalogue's error.
    int32_t failed = 0;
    std::string text;
    // rc may be 0 when the count or the id is what failed; 1 is passed instead, so that the
    // failure is not handed on as a result of 0.
    write_catalogue_failure(rc != 0 ? rc : 1, &failed, &text);
    thread.answer_parked(id, [&](JsonWriter* w) { write_common_reply(w, failed, text); });
    return;
  }
  // The reply is written from rec and answer alone, which are local to this function and do not
  // depend on the parked request.
  thread.answer_parked(id, [&](JsonWriter* w) {
    write_reply_head(w, 0, answer.msg);
    const std::string local_text = std::to_string(rec.taskid);
    json_write_key(w, "taskId", 6);
    json_append(w, local_text.data(), static_cast<uint32_t>(local_text.size()));
    // An unsigned number, as the console pages read it.
    const std::string server_text = std::to_string(rec.servertaskid);
    json_write_key(w, "serverTid", 9);
    json_append(w, server_text.data(), static_cast<uint32_t>(server_text.size()));
    write_reply_end(w);
  });
}

// ---------------------------------------------------------------- 28

int32_t LocalCtrlDBTaskGetSettingCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  return task_id == 0 ? kLcParamError : 0;
}

int32_t LocalCtrlDBTaskGetSettingCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord task;
  if (!read_task(task_id, &task, &code, &msg, "[DB_TASK_GET_SETTING]: get_task() calling failed")) return 0;
  p.rpc_user = task.rpcusername;
  p.rpc_path = task.rpcpath;
  // The reverse of the choice made at creation: a task with an rpcPath shows backuppath as
  // localMapPath, and one without shows it as dbCache. The other field stays empty.
  if (!task.rpcpath.empty()) {
    p.local_map_path = task.backuppath;
  } else {
    p.db_cache = task.backuppath;
  }
  p.instance = task.instance;
  p.user = task.username;
  p.host = task.host;
  p.port = task.port;
  p.stype = task.stype;
  // The stored passwords stay here: the page shows them as set or not.
  return 0;
}

void LocalCtrlDBTaskGetSettingCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  write_key_text(w, "rpcUserName", p.rpc_user);
  // When the page sends this empty value back in a settings request, LocalCtrlDBTaskSettingCmd
  // keeps the stored password, so saving an unchanged page does not erase it. The database
  // password below works the same way.
  write_key_text(w, "rpcPassword", std::string());
  write_key_text(w, "rpcPath", p.rpc_path);
  write_key_text(w, "localMapPath", p.local_map_path);
  write_key_text(w, "dbCache", p.db_cache);
  write_key_text(w, "instance", p.instance);
  write_key_text(w, "userName", p.user);
  write_key_text(w, "password", std::string());
  write_key_text(w, "host", p.host);
  json_write_key_int(w, "port", p.port);
  json_write_key_int(w, "stype", p.stype);
  write_reply_end(w);
}

// ---------------------------------------------------------------- 29

int32_t LocalCtrlDBTaskSettingCmd::parse_url(LocalCtrlParams& params) {
  LocalCtrlCmd::parse_url(params);
  task_id = params.get_param_int("taskId");
  if (task_id == 0) return kLcParamError;
  // The parsed number cannot tell a missing port from port 0, so presence is taken from the raw
  // text: "port=0" sets the stored port to 0, while leaving the key out keeps it. The same goes
  // for stype.
  port_given = !params.get_param_string("port").empty();
  stype_given = !params.get_param_string("stype").empty();
  if (!p.read(params)) return kLcParamError;
  return dump_dir_param_ok(p.local_map_path) && dump_dir_param_ok(p.db_cache) ? 0 : kLcParamError;
}

// Changes the record it has just read and writes it back whole, so fields not touched here, such
// as strategy and tistate, keep their values. The request's host is not copied: the task keeps the
// host that was checked for uniqueness when it was created.
int32_t LocalCtrlDBTaskSettingCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  if (!p.address_taken(&code, &msg)) return 0;
  TaskRecord task;
  if (!read_task(task_id, &task, &code, &msg, "[DB_TASK_UPDATE_SETTING]: get_task() calling failed")) return 0;
  // A missing task has no row to change: no success either.
  if (!task_exists(task)) return missing_task(&code, &msg);
  // What the request leaves out (or empty) keeps its stored value. The place
  // of the dumps changes only when the request names one: a share (rpcPath,
  // mapped at localMapPath) or a local directory (dbCache).
  if (!p.rpc_path.empty()) {
    // A share wins when the request names both places; dbCache is then not looked at.
    task.rpcpath = p.rpc_path;
    if (!p.local_map_path.empty()) task.backuppath = p.local_map_path;
  } else if (!p.db_cache.empty()) {
    // A non-empty rpcpath marks a share wherever the record is read. Left in place, it would make
    // the new local directory appear as the mapping of the old share.
    task.rpcpath.clear();
    task.backuppath = p.db_cache;
  }
  // For the text fields empty means unchanged, so this route can replace a stored user, password
  // or instance but cannot blank it.
  if (!p.rpc_user.empty()) task.rpcusername = p.rpc_user;
  if (!p.rpc_password.empty()) task.rpcpassword = p.rpc_password;
  if (!p.instance.empty()) task.instance = p.instance;
  if (!p.user.empty()) task.username = p.user;
  if (!p.password.empty()) task.password = p.password;
  if (port_given) task.port = static_cast<uint16_t>(p.port & 0xFFFF);
  if (stype_given) task.stype = p.stype;
  const int rc = task_store.update_task(task);
  if (rc != 0) {
    write_catalogue_failure(rc, &code, &msg);
    LOG_ERROR("[DB_TASK_UPDATE_SETTING]: update_task() calling failed");
  }
  return 0;
}

// ---------------------------------------------------------------- 30, 31

int32_t LocalCtrlDBTaskGetSchemeCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord task;
  if (!read_task(task_id, &task, &code, &msg, "[FILE_TASK_UPDATE_SETTING]: get_task() calling failed")) return 0;
  // The schedule type is the same stype field that the create and settings commands write, so a
  // change made there shows up here as well.
  sched_type = task.stype;
  sched_data = task.strategy;
  return 0;
}

void LocalCtrlDBTaskGetSchemeCmd::to_json(JsonWriter* w) {
  write_reply_head(w, code, msg);
  json_write_key_int(w, "schedType", sched_type);
  write_key_text(w, "schedData", sched_data);
  write_reply_end(w);
}

int32_t LocalCtrlDBTaskSetSchemeCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  TaskRecord task;
  if (!read_task(task_id, &task, &code, &msg, "[FILE_TASK_UPDATE_SETTING]: get_task() calling failed")) return 0;
  if (!task_exists(task)) return missing_task(&code, &msg);
  // apply works on the local copy. When it refuses, the function returns before update_task and
  // the stored schedule stays as it was.
  code = apply(&task);
  if (code != 0) {
    msg = kLcMsgParamError;
    return 0;
  }
  const int rc = task_store.update_task(task);
  if (rc != 0) {
    write_catalogue_failure(rc, &code, &msg);
    LOG_ERROR("[DB_TASK_SET_SCHEME]: update_task() calling failed");
  }
  return 0;
}

}  // namespace vantorel
