#include "client/database/mysqlclient.h"

#include <errmsg.h>
#include <mysql.h>

#include <mutex>

namespace vantorel {
namespace {

constexpr unsigned kConnectTimeoutSec = 60;

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

bool is_lost_connection(unsigned err) { return err == CR_SERVER_GONE_ERROR || err == CR_OUT_OF_MEMORY || err == CR_SERVER_LOST; }

// The library sets itself up on first use; two threads doing that at once
// would race, so it is done once here.
void library_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

int32_t MysqlResult::store(MYSQL* handle) {
  free();
  res_ = mysql_store_result(handle);
  if (res_ == nullptr) return static_cast<int32_t>(mysql_errno(handle));
  rows = static_cast<int32_t>(mysql_num_rows(res_));
  fields = static_cast<int32_t>(mysql_num_fields(res_));
  return 0;
}

int32_t MysqlResult::fetch_row() {
  if (res_ == nullptr) return -1;
  row_ = mysql_fetch_row(res_);
  if (row_ == nullptr) return -1;
  lengths_ = mysql_fetch_lengths(res_);
  return 0;
}

std::string MysqlResult::get_field(int32_t i) const {
  if (row_ == nullptr || lengths_ == nullptr || i < 0 || i >= fields || row_[i] == nullptr) return std::string();
  return std::string(row_[i], lengths_[i]);
}

void MysqlResult::free() {
  if (res_ == nullptr) return;
  mysql_free_result(res_);
  res_ = nullptr;
  row_ = nullptr;
  lengths_ = nullptr;
  rows = 0;
  fields = 0;
}

MysqlClient::MysqlClient(const std::string& user, const std::string& password, const std::string& database,
                         const std::string& host, const std::string& unix_socket, int32_t port,
                         const std::string& charset, const std::string& init_command)
    : user_(user),
      password_(password),
      database_(database),
      host_(host),
      unix_socket_(unix_socket),
      port_(port),
      charset_(charset),
      init_command_(init_command) {
  library_init_once();
  handle_ = mysql_init(nullptr);
}

MysqlClient::~MysqlClient() {
  if (handle_ != nullptr) mysql_close(handle_);
}

void MysqlClient::reset_handle() {
  if (handle_ != nullptr) mysql_close(handle_);
  handle_ = mysql_init(nullptr);
}

int32_t MysqlClient::connect() {
  if (handle_ == nullptr) return CR_OUT_OF_MEMORY;  // mysql_init found no memory
  if (!charset_.empty()) mysql_options(handle_, MYSQL_SET_CHARSET_NAME, charset_.c_str());
  if (!init_command_.empty()) mysql_options(handle_, MYSQL_INIT_COMMAND, init_command_.c_str());
  unsigned timeout = kConnectTimeoutSec;
  mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my_bool reconnect = 1;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &reconnect);
  // A server must not make this client send local files.
  unsigned local_infile = 0;
  mysql_options(handle_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const char* host = or_null(host_);
  if (unix_socket_.empty() && port_ != 0 && (host_.empty() || host_ == "localhost")) {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(handle_, MYSQL_OPT_PROTOCOL, &protocol);
    host = "localhost";
  }
  MYSQL* ok = mysql_real_connect(handle_, host, or_null(user_), or_null(password_), or_null(database_),
                                 static_cast<unsigned>(port_), or_null(unix_socket_), CLIENT_FOUND_ROWS);
  return ok != nullptr ? 0 : static_cast<int32_t>(mysql_errno(handle_));
}

std::string MysqlClient::error() const { return handle_ != nullptr ? mysql_error(handle_) : "out of memory"; }

int32_t MysqlClient::errno_() const { return handle_ != nullptr ? static_cast<int32_t>(mysql_errno(handle_)) : CR_OUT_OF_MEMORY; }

int32_t MysqlClient::query(const std::string& statement) {
  if (handle_ == nullptr) return CR_OUT_OF_MEMORY;
  if (mysql_real_query(handle_, statement.data(), statement.size()) == 0) return 0;
  unsigned err = mysql_errno(handle_);
  if (!is_lost_connection(err)) return static_cast<int32_t>(err);
  reset_handle();
  if (handle_ == nullptr) return CR_OUT_OF_MEMORY;
  connect();  // its failure shows as the repeated statement's error
  if (mysql_real_query(handle_, statement.data(), statement.size()) == 0) return 0;
  return static_cast<int32_t>(mysql_errno(handle_));
}

int32_t MysqlClient::store_result(MysqlResult* result) {
  if (handle_ == nullptr || result->store(handle_) != 0) return -1;
  return result->rows;
}

int32_t MysqlClient::query_rows(const std::string& statement, MysqlResult* result) {
  return query(statement) == 0 ? store_result(result) : -1;
}

}  // namespace vantorel
