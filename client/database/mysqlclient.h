// MysqlClient and MysqlResult: one connection to a MySQL or MariaDB server
// over the client library, and the stored result of one query read row by
// row with every column as a string. Both live on the stack of the one call
// that uses them (a listing, a variables question) and stay on its thread;
// nothing is pooled or shared. Dumps and restores do not come here: they run
// the server's own tools (mysqltool.h).
#pragma once
#include <cstdint>
#include <string>

struct st_mysql;
struct st_mysql_res;

namespace vantorel {
struct ConnectCheck;
}

namespace vantorel {

class MysqlResult {
 public:
  MysqlResult() = default;
  ~MysqlResult() { free(); }
  MysqlResult(const MysqlResult&) = delete;
  MysqlResult& operator=(const MysqlResult&) = delete;

  // Frees a result already held, then stores the connection's result. 0 with
  // rows and fields set; without a result set the connection's error number
  // (0 for a statement that produces none).
  int32_t store(st_mysql* handle);
  // 0 with the next row current; -1 when there is none.
  int32_t fetch_row();
  // Column i of the current row, binary-safe; SQL NULL reads as "". An
  // index outside the row reads as "" too.
  std::string get_field(int32_t i) const;
  void free();

  int32_t rows = 0;
  int32_t fields = 0;

 private:
  unsigned long* lengths_ = nullptr;
  st_mysql_res* res_ = nullptr;
  char** row_ = nullptr;
};

class MysqlClient {
 public:
  // Keeps the settings; does not connect. Empty strings go to the library
  // as "not given".
  MysqlClient(const std::string& user, const std::string& password, const std::string& database,
              const std::string& host, const std::string& unix_socket, int32_t port, const std::string& charset,
              const std::string& init_command);
  ~MysqlClient();
  MysqlClient(const MysqlClient&) = delete;
  MysqlClient& operator=(const MysqlClient&) = delete;

  // 0 when connected, else the library's error number. An empty host or
  // "localhost" with a port connects by TCP to that port: the library
  // would otherwise take the local socket and ignore the port. A TCP
  // connection to this machine is made only to a listener trusted as a
  // database server (dbserverguard.h): else plat::err::kWsaAccess, and
  // error() names the holder. The password goes only by a method that
  // never sends it in clear; a server asking for another is refused and
  // error() names the method it asked for.
  int32_t connect();
  std::string error() const;
  int32_t errno_() const;
  // Runs one statement; after a lost connection (2006, 2008, 2013) it
  // reconnects once (connect(), checks included) and runs it again. 0 or the library's error number.
  int32_t query(const std::string& statement);
  // -1 when storing failed, else the stored result's row count.
  int32_t store_result(MysqlResult* result);
  // The row count of a statement that ran, -1 when it failed (the callers'
  // pattern: query, then store_result).
  int32_t query_rows(const std::string& statement, MysqlResult* result);

 private:
  void reset_handle();
  // mysql_real_connect to host and port under check: for TCP the check of
  // the connection's holder before a byte goes out; for both, what the
  // server sent, to name a method it asked for and was refused.
  int32_t finish_connect(const char* host, uint16_t port, ConnectCheck* check);

  std::string user_;
  std::string password_;
  std::string database_;
  std::string host_;
  std::string unix_socket_;
  int32_t port_;
  std::string charset_;
  std::string init_command_;
  st_mysql* handle_ = nullptr;
  int32_t refused_ = 0;  // why the last connect was refused before the library ran
  std::string refused_text_;
};

}  // namespace vantorel
