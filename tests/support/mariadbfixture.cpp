/*
 * Runs a private mariadbd for a test and sends SQL to it with the command-line client. The
 * constructor copies a shared data directory, starts the server on it and creates the test user;
 * start() picks the port and launch() waits until a query is answered. server_ is null after
 * stop() or a failed launch, which is what restart() requires. The readiness check, the user setup
 * and value() all go through exec().
 */
#include "tests/support/mariadbfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>

#include "tests/support/boundedwait.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

const char kServer[] = "/usr/sbin/mariadbd";
const char kInstall[] = "/usr/bin/mariadb-install-db";
const char kClient[] = "/usr/bin/mariadb";
const char kRedoSize[] = "--innodb-log-file-size=8388608";

// A loopback port nobody listens on right now.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The port is released on return, so another process can take it before the server binds
  // it; start() tries again with a new one for that case.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The system data directory every test's server starts from, made once.
bool template_dir(std::string* path, std::string* failure) {
  std::string root = fs::absolute("mariadb-template").string();
  int lock = open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *failure = "cannot lock " + root + ".lock";
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = fs::exists(root + "/mysql");
  if (!ok) {
    std::error_code ec;
    // Built under another name and renamed when complete, so an interrupted install does not pass
    // for a template; its leftovers are removed on the next try.
    std::string part = root + ".part";
    fs::remove_all(part, ec);
    std::string output;
    int rc = run_program({kInstall, "--no-defaults", "--datadir=" + part, "--auth-root-authentication-method=normal",
                          "--skip-test-db", "--user=root", kRedoSize},
                         fs::current_path().string(), &output);
    if (rc == 0) {
      fs::rename(part, root, ec);
      ok = !ec;
    }
    if (!ok) *failure = "mariadb-install-db failed (" + std::to_string(rc) + "): " + output;
  }
  flock(lock, LOCK_UN);
  close(lock);
  *path = root;
  return ok;
}

// Makes dir and everything below it the account's, for a server run as it.
bool hand_over(const std::string& dir, const std::string& account) {
  const passwd* pw = getpwnam(account.c_str());
  if (pw == nullptr) return false;
  std::error_code ec;
  if (lchown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  }
  return !ec;
}

}  // namespace

std::string sql_ident(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

MariaDbServer::MariaDbServer(const std::string& binlog_format, bool log_bin, const std::string& account)
    : account_(account) {
  socket_ = dir_.sub("s.sock");
  // Both directories must exist before start(), which hands everything in dir_ to the account when
  // that is not root.
  fs::create_directory(scratch());
  fs::create_directory(dir_.sub("tmp"));
  ok_ = start(binlog_format, log_bin);
  if (!ok_) return;
  std::string user = "'" + std::string(kUser) + "'";
  // The text of kPassword as an SQL literal; the two must be changed together.
  std::string pw = "'p w\"$;x#'";
  ok_ = exec("CREATE USER " + user + "@'localhost' IDENTIFIED BY " + pw + "; CREATE USER " + user +
             "@'%' IDENTIFIED BY " + pw + "; GRANT ALL ON *.* TO " + user + "@'localhost' WITH GRANT OPTION; GRANT ALL ON *.* TO " +
             user + "@'%' WITH GRANT OPTION;");
  if (!ok_) failure_ = "cannot create the test user";
}

bool MariaDbServer::start(const std::string& binlog_format, bool log_bin) {
  std::string templ;
  if (!template_dir(&templ, &failure_)) return false;
  std::string data = dir_.sub("data");
  std::error_code ec;
  // Needs no lock: the template is not written again once it is complete.
  fs::copy(templ, data, fs::copy_options::recursive, ec);
  if (ec) {
    failure_ = "cannot copy " + templ + ": " + ec.message();
    return false;
  }
  binlog_format_ = binlog_format;
  log_bin_ = log_bin;
  if (account_ != "root" && !hand_over(dir_.path(), account_)) {
    failure_ = "cannot hand " + dir_.path() + " to " + account_;
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    if (launch()) return true;
  }
  return false;
}

bool MariaDbServer::launch() {
  const std::string data = dir_.sub("data");
  std::vector<std::string> argv{kServer,
                                "--no-defaults",
                                "--datadir=" + data,
                                "--socket=" + socket_,
                                "--port=" + std::to_string(port_),
                                "--bind-address=127.0.0.1",
                                "--user=" + account_,
                                "--pid-file=" + dir_.sub("server.pid"),
                                "--log-error=" + dir_.sub("server.err"),
                                "--innodb-buffer-pool-size=16777216",
                                kRedoSize,
                                "--skip-name-resolve",
                                "--tmpdir=" + dir_.sub("tmp"),
                                "--server-id=1",
                                "--character-set-server=utf8mb4",
                                "--collation-server=utf8mb4_general_ci",
                                "--binlog-format=" + binlog_format_};
  if (log_bin_) argv.push_back("--log-bin=" + data + "/mysql_bin");
  server_.reset(new ChildProcess(argv, dir_.path()));
  if (!server_->started()) {
    failure_ = "cannot start mariadbd";
    return false;
  }
  // Also stops when the server has ended, so a port already taken does not cost the full 120
  // seconds.
  bool up = wait_until([this] { return server_->wait(0) || exec("SELECT 1"); }, std::chrono::seconds(120));
  // The wait succeeds in both cases, so only a server still running counts as up.
  if (up && !server_->wait(0)) return true;
  server_.reset();
  std::string output;
  run_program({"/bin/cat", dir_.sub("server.err")}, dir_.path(), &output);
  failure_ = "mariadbd did not come up: " + output;
  return false;
}

bool MariaDbServer::stop() {
  if (!server_ || server_->wait(0)) return false;
  server_->signal(SIGTERM);
  const bool ended = server_->wait(120000);
  server_.reset();
  return ended;
}

// Needs server_ to be null, as stop() leaves it; launch() then reuses port_ and the binary log
// settings that start() stored.
bool MariaDbServer::restart() { return !server_ && launch(); }

MariaDbServer::~MariaDbServer() {
  // The server has to end before dir_ goes, since it works on files in there.
  if (server_ && !server_->wait(0)) {
    server_->signal(SIGTERM);
    server_->wait(120000);
  }
  server_.reset();
}

bool MariaDbServer::exec(const std::string& sql, std::string* out) const {
  // Through a file, not on the command line: the statements may hold the
  // test password, and tests look for it in every process's arguments.
  char name[64];
  // Shared by all servers of the process and atomic, so statements run at the same time get
  // different files.
  static std::atomic<unsigned> serial{0};
  snprintf(name, sizeof name, "stmt-%u.sql", serial.fetch_add(1));
  std::string path = dir_.sub(name);
  {
    std::ofstream file(path, std::ios::binary);
    file << sql << "\n";
  }
  std::string output;
  // --abort-source-on-error ends the script at the first failing statement, so the exit code
  // covers all of them; -N and -B leave plain tab-separated rows without column names.
  int rc = run_program({kClient, "--no-defaults", "--socket=" + socket_, "-uroot", "--default-character-set=utf8mb4",
                        "-N", "-B", "--abort-source-on-error", "-e", "source " + path},
                       dir_.path(), &output);
  std::remove(path.c_str());
  if (out != nullptr) *out = output;
  return rc == 0;
}

// Only line ends at the very end are cut: several rows stay joined by newlines, and an SQL NULL
// arrives as the text NULL. An empty result cannot be told from a failure.
std::string MariaDbServer::value(const std::string& sql) const {
  std::string out;
  if (!exec(sql, &out)) return std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
