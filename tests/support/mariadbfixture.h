// MariaDbServer: a private MariaDB server for one test, started on a data
// directory of its own in a temporary directory, listening on a unix socket
// there and on a free loopback port, with binary logs on. The system data
// directory every server starts from is made once per build directory
// (./mariadb-template below the test's working directory, under a lock) and
// copied, because making it takes seconds. The destructor stops the server
// and removes everything.
//
// The test user kUser with password kPassword (blanks, quotes and shell
// characters on purpose) has every privilege. exec() runs SQL as root over
// the socket with the server's own client, so a mistake in the code under
// test cannot hide in the fixture. The server's and exec()'s character set
// is utf8mb4, so four-byte characters are stored as the characters they are.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class MariaDbServer {
 public:
  static constexpr const char* kUser = "zt";
  static constexpr const char* kPassword = "p w\"$;x#";

  // binlog_format: "STATEMENT", "ROW" or "MIXED"; log_bin false starts the
  // server without binary logs. account: the local account the server runs
  // as (its directory becomes that account's); it listens as that account.
  explicit MariaDbServer(const std::string& binlog_format = "MIXED", bool log_bin = true,
                         const std::string& account = "root");
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // True when the server runs and the test user exists; else failure() says why.
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  uint16_t port() const { return port_; }
  const std::string& socket() const { return socket_; }
  // The data directory, ending in '/'.
  std::string datadir() const { return dir_.sub("data") + "/"; }
  // A directory for the test's own files (in the server's temporary directory).
  std::string scratch() const { return dir_.sub("scratch"); }

  // Stops the server as a shutdown does (true once it has ended), and starts
  // it again on the same data directory and port (true once it answers).
  bool stop();
  bool restart();

  // Runs statements as root; true on success. *out gets the rows, tab-separated.
  bool exec(const std::string& sql, std::string* out = nullptr) const;
  // The single value a query returns ("" on failure).
  std::string value(const std::string& sql) const;

 private:
  bool start(const std::string& binlog_format, bool log_bin);
  // Starts mariadbd on the data directory and port_; true once it answers.
  bool launch();

  TempDir dir_;
  std::string socket_;
  uint16_t port_ = 0;
  std::string binlog_format_;
  bool log_bin_ = true;
  std::string account_ = "root";
  std::unique_ptr<ChildProcess> server_;
  bool ok_ = false;
  std::string failure_;
};

// Backquotes an identifier for the fixture's own SQL.
std::string sql_ident(const std::string& name);

}  // namespace testsupport
