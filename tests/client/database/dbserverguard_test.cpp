// A database password goes only to a database server: a local port held by
// another account gets no byte of a log-on, from the MySQL client, the
// MySQL tools or the SQL Server client; a server that asks for the password
// in clear does not get it, whoever holds its port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/systeminfo.h"
#include "client/database/dbpcontext.h"
#include "client/database/dbserverguard.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlclient.h"
#include "client/database/mysqlrestore.h"
#include "client/database/mysqltool.h"
#include "client/database/sqlserverfreetds.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_peeruser.h"
#include "tests/support/asnobody.h"
#include "tests/support/logcapture.h"
#include "tests/support/mariadbfixture.h"
#include "tests/support/mysqlwire.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;
using testsupport::mysql_packet;

const std::string kSecret = "s3cret-Pw";

// Every wait of the stand-in for its peer is bounded by this, far above any
// scheduling delay; the verdict never depends on it.
constexpr int kPeerWaitMs = 120000;

// A server greeting that offers mysql_native_password.
std::string greeting() { return testsupport::mysql_greeting("mysql_native_password", "abcdefghijklmnopqrst"); }

// Reads what arrives on conn until the peer closes it (or the bound passes).
void read_all(int conn, std::string* got) {
  char buf[4096];
  for (;;) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) return;
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return;
    got->append(buf, static_cast<size_t>(n));
  }
}

// Reads one whole packet of the MySQL protocol into got.
bool read_packet(int conn, std::string* got) {
  const size_t start = got->size();
  auto want = [&]() -> size_t {
    if (got->size() - start < 4) return 4;
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>((*got)[start + i])); };
    return 4 + (byte(0) | byte(1) << 8 | byte(2) << 16);
  };
  while (got->size() - start < want()) {
    pollfd p{conn, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, kPeerWaitMs) <= 0 || read(conn, &c, 1) != 1) return false;
    got->push_back(c);
  }
  return true;
}

enum class Speak { kNothing, kMysqlClearText };

// Who holds the stand-in's listener and who accepts on it.
enum class Holder {
  kRoot,
  kNobody,
  // Root's listener, accepted on by 65534: a socket handed on to (or
  // inherited by) another account's process.
  kRootListenerNobodyAccepts,
};

// A stand-in for a database server in a child process: it listens on
// 127.0.0.1, greets every client as told and keeps all it receives.
// finish() tells it to stop and returns what it received.
class StandIn {
 public:
  StandIn(Holder holder, Speak speak) {
    int report[2];
    int control[2];
    if (pipe(report) != 0) return;
    if (pipe(control) != 0) {
      close(report[0]);
      close(report[1]);
      return;
    }
    const int l = holder == Holder::kNobody ? -1 : listen_loopback();
    child_.emplace(testsupport::fork_child());
    if (child_->pid() == 0) {
      close(report[0]);
      close(control[1]);
      if (holder != Holder::kRoot) testsupport::become_nobody();
      _exit(serve(l >= 0 ? l : listen_loopback(), speak, report[1], control[0]));
    }
    if (l >= 0) close(l);
    close(report[1]);
    close(control[0]);
    report_ = report[0];
    control_ = control[1];
    if (child_->pid() < 0 || read(report_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~StandIn() {
    if (control_ >= 0) close(control_);
    if (report_ >= 0) close(report_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  uint16_t port() const { return port_; }

  std::string finish() {
    close(control_);
    control_ = -1;
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(report_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    if (child_) child_->wait("the stand-in server");
    return got;
  }

 private:
  static void talk(int conn, Speak speak, std::string* got) {
    if (speak == Speak::kMysqlClearText) {
      const std::string hello = mysql_packet(0, greeting());
      if (write(conn, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return;
      if (!read_packet(conn, got)) return;
      const std::string ask = mysql_packet(2, std::string("\xFE") + "mysql_clear_password" + '\0');
      if (write(conn, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return;
      // A client that answers anything is refused, as a server would.
      if (read_packet(conn, got)) {
        const std::string no = mysql_packet(4, std::string("\xFF\x15\x04#28000Access denied"));
        if (write(conn, no.data(), no.size()) != static_cast<ssize_t>(no.size())) return;
      }
    }
    read_all(conn, got);
  }

  static int listen_loopback() {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 8) != 0) {
      close(l);
      return -1;
    }
    return l;
  }

  static int serve(int l, Speak speak, int report, int control) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (l < 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 3;
    const uint16_t port = ntohs(a.sin_port);
    if (write(report, &port, sizeof port) != sizeof port) return 4;
    std::string got;
    for (;;) {
      pollfd p[2] = {{l, POLLIN, 0}, {control, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) return 5;
      if (p[0].revents != 0) {
        const int conn = accept(l, nullptr, nullptr);
        if (conn >= 0) {
          talk(conn, speak, &got);
          close(conn);
        }
        continue;
      }
      if (p[1].revents != 0) break;
    }
    return write(report, got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 6;
  }

  std::optional<testsupport::ChildGuard> child_;
  int report_ = -1;
  int control_ = -1;
  uint16_t port_ = 0;
};

// Sets [Database] ServerAccounts for one test.
class ServerAccounts {
 public:
  explicit ServerAccounts(const std::string& names) : before_(system_info.db_server_accounts) {
    system_info.db_server_accounts = names;
  }
  ~ServerAccounts() { system_info.db_server_accounts = before_; }

 private:
  std::string before_;
};

std::string nobody_name() { return plat::account_name(65534); }

TEST(DbServerAccounts, RootOwnUsualAndNamedAccountsOnly) {
  uint32_t mysql_uid = 0;
  const bool has_mysql = plat::account_uid("mysql", &mysql_uid) == 0 && mysql_uid != 0;
  const std::string nobody = nobody_name();
  ASSERT_FALSE(nobody.empty());
  const struct {
    DbServerKind kind;
    uint32_t uid;
    std::string accounts;
    bool trusted;
  } cases[] = {
      {DbServerKind::kMysql, 0, "", true},
      {DbServerKind::kSqlServer, plat::current_user_id(), "", true},
      {DbServerKind::kMysql, 65534, "", false},
      {DbServerKind::kMysql, 65534, "daemon, " + nobody + ",bin", true},
      {DbServerKind::kSqlServer, 65534, "no-such-account", false},
      {DbServerKind::kMysql, 65534, nobody + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trusted, trusted_db_server_uid(c.kind, c.uid, c.accounts)) << c.uid << " [" << c.accounts << "]";
  }
  if (has_mysql) {
    EXPECT_TRUE(trusted_db_server_uid(DbServerKind::kMysql, mysql_uid, ""));
    // Not every system account: the SQL Server's is another one.
    EXPECT_FALSE(trusted_db_server_uid(DbServerKind::kSqlServer, mysql_uid, ""));
  }
}

// What db-lib is given: the address checked, and the port checked.
TEST(DbServerGuard, SqlServerNamesBecomeTheAddressAndPortChecked) {
  const struct {
    const char* server;
    int32_t rc;
    const char* target;
  } cases[] = {
      {"192.0.2.1", 0, "192.0.2.1:1433"},
      {"192.0.2.1,1500", 0, "192.0.2.1:1500"},
      {"192.0.2.1\\SALES", 0, "192.0.2.1\\SALES"},
      {"192.0.2.1,70000", plat::err::kCrtBadArgument, ""},
      {"192.0.2.1,", plat::err::kCrtBadArgument, ""},
      // On this machine the port is named, and its holder must be known.
      {".\\SQLEXPRESS", plat::err::kCrtBadArgument, ""},
  };
  for (const auto& c : cases) {
    std::string target;
    std::string why;
    EXPECT_EQ(c.rc, freetds_checked_target(c.server, &target, &why)) << c.server << ": " << why;
    EXPECT_EQ(c.target, c.rc == 0 ? target : std::string(c.target)) << c.server;
    EXPECT_EQ(c.rc != 0, !why.empty()) << c.server;
  }
}

// The case: an ordinary account holds the MySQL port and asks for
// the password in clear. The client, the tools' option file and the SQL
// Server client all refuse before connecting; the answer names the holder.
TEST(DbServerGuard, AnotherAccountsListenerGetsNoByteOfALogOn) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  StandIn squatter(Holder::kNobody, Speak::kMysqlClearText);
  ASSERT_NE(0, squatter.port());
  const std::string holder = "uid 65534 (" + nobody_name() + ")";
  testsupport::LogCapture log;
  for (const char* host : {"127.0.0.1", "localhost", ""}) {
    MysqlClient client("root", kSecret, "", host, "", squatter.port(), "utf8mb4", "");
    EXPECT_EQ(plat::err::kWsaAccess, client.connect()) << host;
    EXPECT_NE(std::string::npos, client.error().find(holder)) << client.error();
  }
  MysqlOptionFile options;
  EXPECT_EQ(plat::err::kWsaAccess, options.create("root", kSecret, "127.0.0.1", squatter.port()));
  EXPECT_NE(std::string::npos, options.refusal().find(holder)) << options.refusal();
  {
    FreetdsSession session;
    ASSERT_TRUE(session.create().ok());
    const SqlStatus s = session.open("127.0.0.1," + std::to_string(squatter.port()), "sa", kSecret);
    EXPECT_EQ(kSqlEAccessDenied, s.code);
    EXPECT_NE(std::string::npos, s.text.find(holder)) << s.text;
  }
  EXPECT_EQ("", squatter.finish());
  // Five refusals of one holder of one port: one WARN line says so.
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find(holder); at != std::string::npos; at = text.find(holder, at + 1)) ++lines;
  EXPECT_EQ(1u, lines) << text;
}

// The listener is root's, but another account accepts and greets: the
// client looks again once greeted, and sends nothing.
TEST(DbServerGuard, TheAccountThatAcceptedDecidesNotTheListeners) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  StandIn handed_on(Holder::kRootListenerNobodyAccepts, Speak::kMysqlClearText);
  ASSERT_NE(0, handed_on.port());
  MysqlClient client("root", kSecret, "", "127.0.0.1", "", handed_on.port(), "utf8mb4", "");
  EXPECT_EQ(plat::err::kWsaAccess, client.connect());
  EXPECT_NE(std::string::npos, client.error().find("uid 65534")) << client.error();
  EXPECT_EQ("", handed_on.finish());
}

// Named in the setting, the same account is a database server: the log-on
// goes out, but the switch to the clear-text method is refused and named,
// by the client and by the dump tool.
TEST(DbServerGuard, ANamedAccountIsAskedButTheClearTextSwitchIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  ServerAccounts named(nobody_name());
  StandIn server(Holder::kNobody, Speak::kMysqlClearText);
  ASSERT_NE(0, server.port());
  {
    MysqlClient client("root", kSecret, "", "127.0.0.1", "", server.port(), "utf8mb4", "");
    EXPECT_NE(0, client.connect());
    EXPECT_NE(std::string::npos, client.error().find("'mysql_clear_password'")) << client.error();
  }

  const std::string tool = find_local_mysql_tool(MysqlTool::kDump);
  if (!tool.empty()) {
    MysqlOptionFile options;
    ASSERT_EQ(0, options.create("root", kSecret, "127.0.0.1", server.port()));
    int status = 0;
    std::string reason;
    plat::SpawnRedirects redirects;
    redirects.stderr_path = options.error_path();
    ASSERT_EQ(0, run_mysql_tool({tool, options.argument(), "--all-databases"}, redirects, &status, &reason));
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, read_mysql_error_file(options.error_path()).find("mysql_clear_password"))
        << read_mysql_error_file(options.error_path());
  }
  const std::string got = server.finish();
  EXPECT_NE(std::string::npos, got.find("root")) << "the log-on went out";
  EXPECT_EQ(std::string::npos, got.find(kSecret));
}

// A real server run as the database account backs up and restores as one
// run as root does; run as another account it is refused, naming it, until
// the setting names that account.
TEST(DbServerGuardMariaDb, TheServersAccountIsTrustedAnotherOnlyOnceNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  uint32_t mysql_uid = 0;
  std::vector<std::string> accounts = {nobody_name()};
  if (plat::account_uid("mysql", &mysql_uid) == 0) accounts.insert(accounts.begin(), "mysql");
  for (const std::string& account : accounts) {
    SCOPED_TRACE(account);
    testsupport::MariaDbServer server("MIXED", false, account);
    ASSERT_TRUE(server.ok()) << server.failure();
    ASSERT_TRUE(server.exec("CREATE DATABASE sales; CREATE TABLE sales.t (id INT PRIMARY KEY); INSERT INTO sales.t "
                            "VALUES (1), (2);"));
    testsupport::TempDir dumps;
    const std::string dir = dumps.path() + "/";
    const std::string user = testsupport::MariaDbServer::kUser;
    const std::string password = testsupport::MariaDbServer::kPassword;
    std::vector<DbResult> results;
    std::unique_ptr<ServerAccounts> named;
    if (account != "mysql") {
      const DbResult refused = backupmysqldatabases("127.0.0.1", server.port(), user, password, dir, {"sales"}, &results);
      EXPECT_EQ(plat::err::kWsaAccess, refused.code);
      EXPECT_NE(std::string::npos, refused.message.find("(" + account + ")")) << refused.message;
      named = std::make_unique<ServerAccounts>(account);
      results.clear();
    }
    const DbResult backup = backupmysqldatabases("127.0.0.1", server.port(), user, password, dir, {"sales"}, &results);
    ASSERT_EQ(0, backup.code) << backup.message;
    ASSERT_EQ(1u, results.size());
    ASSERT_EQ(0, results[0].code) << results[0].message;
    ASSERT_TRUE(server.exec("DROP DATABASE sales"));
    results.clear();
    const DbResult restore = restoremysqldatabases("127.0.0.1", server.port(), user, password, dir, {"sales"}, &results);
    ASSERT_EQ(0, restore.code) << restore.message;
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(0, results[0].code) << results[0].message;
    EXPECT_EQ("2", server.value("SELECT COUNT(*) FROM sales.t"));
  }
}

}  // namespace
