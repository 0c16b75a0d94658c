#include "client/database/mysqlclient.h"

#include <errmsg.h>
#include <mysql.h>

#include <mutex>

#include "client/database/dbserverguard.h"
#include "lib/platform/plat_peeruser.h"
#include "lib/platform/plat_socket.h"

namespace vantorel {

// The TCP connect under way on a thread. Its other end is looked up at the
// library's first wait that finds it connected (before a byte is read),
// and again once the server's greeting was read (before a byte is sent):
// the greeting comes from whoever accepted the connection, and that
// account, not the listener's, reads what the client sends.
struct ConnectCheck {
  MYSQL* handle = nullptr;
  bool tcp = false;  // a unix socket's holder is not looked up
  bool checked = false;    // at a wait
  bool confirmed = false;  // after the greeting
  int32_t refused = 0;
  std::string why;
  std::string read;  // what the server sent during the log-on, for the method it asked for
};

namespace {

constexpr unsigned kConnectTimeoutSec = 60;
constexpr size_t kLogOnBytesKept = 64 * 1024;

// The authentication methods this client answers: none of them puts the
// password on the wire in clear (mysql_clear_password and dialog do, and
// the pre-4.1 method sends a hash as good as the password). Not
// caching_sha2_password: over a link without TLS its full authentication
// encrypts the password under a key the server itself hands over.
constexpr char kAllowedAuth[] = "mysql_native_password,client_ed25519";

thread_local ConnectCheck* running_check = nullptr;

void look_up(ConnectCheck* check, int sock) {
  if (check->refused == 0) check->refused = check_db_connection(DbServerKind::kMysql, sock, &check->why);
}

// The library's wait for a socket (poll). A connect under way or refused
// has no other end to look up yet: the first wait that finds it connected
// looks.
int wait_io(my_socket sock, my_bool is_read, int timeout_ms) {
  plat::PollFd p{sock, static_cast<int16_t>(is_read != 0 ? plat::kPollRead : plat::kPollWrite), 0};
  int ready = 0;
  if (plat::poll_sockets(&p, 1, timeout_ms, &ready) != 0) return -1;
  ConnectCheck* check = running_check;
  if (check != nullptr && check->tcp && ready > 0 && !check->checked && !check->confirmed &&
      plat::socket_connected(sock)) {
    check->checked = true;
    look_up(check, sock);
  }
  return check != nullptr && check->refused != 0 ? -1 : ready;
}

}  // namespace

// The library's own hook on every read and write of every connection
// (exported, not declared in its headers). mode 0 is a read.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback)(int mode, MYSQL* mysql, const unsigned char* buffer,
                                                          size_t length));

namespace {

// The server's greeting is read before the client sends anything: the
// connection is looked up then, and one that fails is shut down, so the
// library's first write sends nothing.
void on_transfer(int mode, MYSQL* mysql, const unsigned char* buffer, size_t length) {
  ConnectCheck* check = running_check;
  if (check == nullptr || check->handle != mysql || mode != 0) return;
  // A failed read comes as (size_t)-1.
  if (static_cast<ssize_t>(length) > 0 && check->read.size() + length <= kLogOnBytesKept) {
    check->read.append(reinterpret_cast<const char*>(buffer), length);
  }
  if (!check->tcp || check->confirmed) return;
  check->confirmed = true;
  const int sock = static_cast<int>(mysql_get_socket(mysql));
  look_up(check, sock);
  if (check->refused != 0) plat::shutdown_socket(sock);
}

// The last authentication method the server asked for during the log-on:
// the greeting's, or that of its last switch request (0xFE, the name).
std::string asked_method(const std::string& read) {
  std::string method;
  size_t at = 0;
  bool first = true;
  while (at + 4 <= read.size()) {
    const size_t len = static_cast<uint8_t>(read[at]) | static_cast<uint8_t>(read[at + 1]) << 8 |
                       static_cast<uint8_t>(read[at + 2]) << 16;
    if (at + 4 + len > read.size()) break;
    const std::string payload = read.substr(at + 4, len);
    at += 4 + len;
    if (first) {
      first = false;
      // The greeting ends with its method's name and a NUL.
      const size_t end = payload.size() > 0 && payload.back() == '\0' ? payload.size() - 1 : payload.size();
      const size_t begin = payload.rfind('\0', end == 0 ? 0 : end - 1);
      if (payload.size() > 0 && payload[0] == 10 && begin != std::string::npos) {
        method = payload.substr(begin + 1, end - begin - 1);
      }
    } else if (!payload.empty() && static_cast<uint8_t>(payload[0]) == 0xFE) {
      method = payload.substr(1, payload.find('\0', 1) - 1);
    }
  }
  return method;
}

// Sets running_check for the connect under way on this thread.
class CheckScope {
 public:
  explicit CheckScope(ConnectCheck* check) : previous_(running_check) { running_check = check; }
  ~CheckScope() { running_check = previous_; }
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  ConnectCheck* previous_;
};

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

bool is_lost_connection(unsigned err) { return err == CR_SERVER_GONE_ERROR || err == CR_OUT_OF_MEMORY || err == CR_SERVER_LOST; }

// The library sets itself up on first use; two threads doing that at once
// would race, so it is done once here.
void library_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    ma_pvio_register_callback(1, on_transfer);
  });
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
  refused_ = 0;
  refused_text_.clear();
  if (handle_ == nullptr) return CR_OUT_OF_MEMORY;  // mysql_init found no memory
  if (!charset_.empty()) mysql_options(handle_, MYSQL_SET_CHARSET_NAME, charset_.c_str());
  if (!init_command_.empty()) mysql_options(handle_, MYSQL_INIT_COMMAND, init_command_.c_str());
  unsigned timeout = kConnectTimeoutSec;
  mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // The library's own reconnect would reach the server again without the
  // check below; query() reconnects through connect() instead.
  my_bool reconnect = 0;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &reconnect);
  // A server must not make this client send local files.
  unsigned local_infile = 0;
  mysql_options(handle_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(handle_, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth);
  const bool local_name = host_.empty() || host_ == "localhost";
  ConnectCheck check;
  // The server's unix socket: what the library takes for "localhost"
  // without a port, or when a socket is named.
  if (local_name && (port_ == 0 || !unix_socket_.empty())) return finish_connect(or_null(host_), 0, &check);
  const uint16_t port = static_cast<uint16_t>(port_ != 0 ? port_ : MYSQL_PORT);
  std::string addr;
  refused_ = check_db_server(DbServerKind::kMysql, local_name ? "localhost" : host_, port, &addr, &refused_text_,
                             true);
  if (refused_ != 0) return refused_;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(handle_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(handle_, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&wait_io));
  check.tcp = true;
  return finish_connect(addr.c_str(), port, &check);
}

int32_t MysqlClient::finish_connect(const char* host, uint16_t port, ConnectCheck* check) {
  MYSQL* ok = nullptr;
  check->handle = handle_;
  {
    CheckScope scope(check);
    ok = mysql_real_connect(handle_, host, or_null(user_), or_null(password_), or_null(database_), port,
                            or_null(unix_socket_), CLIENT_FOUND_ROWS);
  }
  if (check->refused != 0) {
    refused_ = check->refused;
    refused_text_ = check->why;
    reset_handle();
    return refused_;
  }
  if (ok != nullptr) return 0;
  const int32_t err = static_cast<int32_t>(mysql_errno(handle_));
  if (err == CR_PLUGIN_NOT_ALLOWED) {
    // The library's own text does not name the method reliably.
    const std::string method = asked_method(check->read);
    refused_ = err;
    refused_text_ = "the server asked for the authentication method " +
                    (method.empty() ? std::string("(unnamed)") : "'" + method + "'") +
                    ", which this client does not answer: it may send the password in clear (allowed: " +
                    kAllowedAuth + ")";
  }
  return err;
}

std::string MysqlClient::error() const {
  if (refused_ != 0) return refused_text_;
  return handle_ != nullptr ? mysql_error(handle_) : "out of memory";
}

int32_t MysqlClient::errno_() const {
  if (refused_ != 0) return refused_;
  return handle_ != nullptr ? static_cast<int32_t>(mysql_errno(handle_)) : CR_OUT_OF_MEMORY;
}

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
