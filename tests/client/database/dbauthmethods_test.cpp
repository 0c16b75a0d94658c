// What a server that asks for a given authentication method gets from the
// MySQL client and from the MySQL tools, and whether a tool's target is
// still the account that was checked when the tool connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include "client/database/mysqlclient.h"
#include "client/database/mysqltool.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/asnobody.h"
#include "tests/support/childguard.h"
#include "tests/support/mysqlwire.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;
using testsupport::mysql_packet;

const std::string kSecret = "s3cret-Pw";
const std::string kSalt = "abcdefghijklmnopqrst";
constexpr int kPeerWaitMs = 60000;

std::string greeting(const std::string& method) { return testsupport::mysql_greeting(method, kSalt); }

// One packet's payload, or false.
bool read_payload(int conn, std::string* payload) {
  std::string head;
  auto read_n = [conn](std::string* into, size_t n) {
    while (into->size() < n) {
      pollfd p{conn, POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, kPeerWaitMs) <= 0 || read(conn, &c, 1) != 1) return false;
      into->push_back(c);
    }
    return true;
  };
  if (!read_n(&head, 4)) return false;
  const size_t len = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8 |
                     static_cast<uint8_t>(head[2]) << 16;
  payload->clear();
  return read_n(payload, len);
}

bool send_all(int conn, const std::string& s) { return write(conn, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

enum class Ask {
  // Greets with caching_sha2_password, fails the fast path, asks for the
  // full authentication and offers its own RSA key when asked for one.
  kCachingSha2Full,
  // Greets with mysql_native_password, then switches to the pre-4.1 method.
  kOldPassword,
};

// The password as the client answered the full authentication: in clear,
// or encrypted under the stand-in's key (decrypted here with its private
// half, then unmasked with the salt).
std::string full_authentication(int conn, uint8_t seq) {
  if (!send_all(conn, mysql_packet(seq, std::string("\x01\x04", 2)))) return std::string();
  std::string answer;
  if (!read_payload(conn, &answer)) return std::string();
  if (answer != std::string("\x02", 1)) return answer;  // sent as it is
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return std::string();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* pem = nullptr;
  const long pem_len = BIO_get_mem_data(bio, &pem);
  const std::string offer = std::string("\x01", 1) + std::string(pem, static_cast<size_t>(pem_len));
  BIO_free(bio);
  std::string sealed;
  std::string opened;
  if (send_all(conn, mysql_packet(static_cast<uint8_t>(seq + 2), offer)) && read_payload(conn, &sealed)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t out_len = 512;
    std::string out(out_len, '\0');
    if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &out_len,
                         reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()) > 0) {
      for (size_t i = 0; i < out_len; ++i) opened.push_back(static_cast<char>(out[i] ^ kSalt[i % kSalt.size()]));
    }
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return opened;
}

// What the client answered to the method asked for, as the stand-in can
// read it (the empty answer is a refusal).
std::string talk(int conn, Ask ask) {
  if (!send_all(conn, mysql_packet(0, greeting(ask == Ask::kCachingSha2Full ? "caching_sha2_password"
                                                                       : "mysql_native_password")))) {
    return std::string();
  }
  std::string login;
  if (!read_payload(conn, &login)) return std::string();
  std::string answer;
  if (ask == Ask::kCachingSha2Full) {
    answer = full_authentication(conn, 2);
  } else if (send_all(conn, mysql_packet(2, std::string("\xFEmysql_old_password\0", 20) + kSalt.substr(0, 8) + '\0'))) {
    read_payload(conn, &answer);
  }
  send_all(conn, mysql_packet(9, "\xFF\x15\x04#28000Access denied"));
  return answer;
}

int listen_on(uint16_t port) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 8) != 0) {
    close(l);
    return -1;
  }
  return l;
}

// A one-connection stand-in in a child process (as root, or as 65534) on
// 127.0.0.1:port (0: any port); answer() ends it and returns what it got.
class StandIn {
 public:
  StandIn(bool as_nobody, Ask ask, uint16_t port = 0) {
    int report[2];
    if (pipe(report) != 0) return;
    child_ = std::make_unique<testsupport::ChildGuard>(testsupport::fork_child());
    if (child_->pid() == 0) {
      close(report[0]);
      if (as_nobody) testsupport::become_nobody();
      const int l = listen_on(port);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (l < 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) _exit(3);
      const uint16_t bound = ntohs(a.sin_port);
      if (write(report[1], &bound, sizeof bound) != sizeof bound) _exit(4);
      const int conn = accept(l, nullptr, nullptr);
      std::string got = conn >= 0 ? talk(conn, ask) : std::string();
      _exit(write(report[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 5);
    }
    close(report[1]);
    report_ = report[0];
    if (child_->pid() < 0 || read(report_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  uint16_t port() const { return port_; }

  // Once no one else will connect: a connection of our own, closed at once,
  // ends a wait for one that never came.
  void release() const {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(c);
  }

  std::string answer() {
    std::string got;
    pollfd p{report_, POLLIN, 0};
    char buf[4096];
    ssize_t n;
    while (poll(&p, 1, kPeerWaitMs) > 0 && (n = read(report_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    stop();
    return got;
  }

  void stop() {
    if (report_ >= 0) close(report_);
    report_ = -1;
    child_.reset();
  }

 private:
  std::unique_ptr<testsupport::ChildGuard> child_;
  int report_ = -1;
  uint16_t port_ = 0;
};

// The tool's exit status, or -1 when it was not started (*reason: why).
int run_dump(const std::string& tool, const MysqlOptionFile& options, std::string* reason = nullptr) {
  int status = 0;
  std::string why;
  plat::SpawnRedirects redirects;
  redirects.stderr_path = options.error_path();
  if (run_mysql_tool({tool, options.argument(), "--all-databases"}, redirects, &status, &why) != 0) status = -1;
  if (reason != nullptr) *reason = why;
  return status;
}

// A server the check lets through (root's listener here; any remote one)
// asks for a method the client answers: neither the client nor the dump
// tool may hand it the password, in clear or under a key it chose.
TEST(DbAuthMethods, NoServerRecoversThePasswordWhateverMethodItAsks) {
  if (geteuid() != 0) GTEST_SKIP() << "the server's listener is root's";
  const std::string tool = find_local_mysql_tool(MysqlTool::kDump);
  const struct {
    Ask ask;
    const char* name;
  } cases[] = {{Ask::kCachingSha2Full, "caching_sha2_password, full authentication"},
               {Ask::kOldPassword, "the pre-4.1 method"}};
  for (const auto& c : cases) {
    {
      StandIn server(false, c.ask);
      ASSERT_NE(0, server.port());
      MysqlClient client("root", kSecret, "", "127.0.0.1", "", server.port(), "utf8mb4", "");
      EXPECT_NE(0, client.connect()) << c.name;
      const std::string got = server.answer();
      EXPECT_EQ(std::string::npos, got.find(kSecret)) << "the client, " << c.name;
      if (c.ask == Ask::kOldPassword) {
        EXPECT_EQ("", got) << "the client answered " << c.name;
      }
    }
    if (tool.empty()) continue;
    StandIn server(false, c.ask);
    ASSERT_NE(0, server.port());
    MysqlOptionFile options;
    ASSERT_EQ(0, options.create("root", kSecret, "127.0.0.1", server.port()));
    EXPECT_NE(0, run_dump(tool, options));
    const std::string got = server.answer();
    // The tools answer the pre-4.1 method whatever their option file says:
    // a weak scramble over the server's salt, never the password itself.
    EXPECT_EQ(std::string::npos, got.find(kSecret)) << "the dump tool, " << c.name;
  }
}

// The option file is checked once, when made, and a restore runs its tools
// with it for as long as the restore lasts. The server's port changes hands
// in between (a restart, a crash): the next tool run goes to whoever holds
// it now.
TEST(DbAuthMethods, AToolRunLaterGoesOnlyToTheAccountChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  const std::string tool = find_local_mysql_tool(MysqlTool::kDump);
  if (tool.empty()) GTEST_SKIP() << "no dump tool";
  MysqlOptionFile options;
  uint16_t port = 0;
  {
    StandIn server(false, Ask::kCachingSha2Full);
    port = server.port();
    ASSERT_NE(0, port);
    ASSERT_EQ(0, options.create("root", kSecret, "127.0.0.1", port));
  }  // the server goes down
  // A method the tools answer, so that only a check before the run keeps
  // the squatter from an answer.
  StandIn squatter(true, Ask::kOldPassword, port);
  ASSERT_EQ(port, squatter.port());
  std::string reason;
  EXPECT_EQ(-1, run_dump(tool, options, &reason)) << "the tool was started";
  EXPECT_NE(std::string::npos, reason.find("65534")) << "the holder is not named: " << reason;
  squatter.release();
  const std::string got = squatter.answer();
  EXPECT_EQ("", got) << "uid 65534 got an answer from the dump tool";
  EXPECT_EQ(std::string::npos, got.find(kSecret)) << "uid 65534 got the password";
}

// The account's own option file (~/.my.cnf, read after the system's) names
// another port: the tool still goes only to the server checked.
TEST(DbAuthMethods, AnotherOptionFileCannotRedirectATool) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  const std::string tool = find_local_mysql_tool(MysqlTool::kDump);
  if (tool.empty()) GTEST_SKIP() << "no dump tool";
  StandIn server(false, Ask::kOldPassword);
  StandIn squatter(true, Ask::kOldPassword);
  ASSERT_NE(0, server.port());
  ASSERT_NE(0, squatter.port());
  testsupport::TempDir home;
  std::ofstream(home.sub(".my.cnf")) << "[client]\nhost=127.0.0.1\nport=" << squatter.port()
                                     << "\n[mysqldump]\nport=" << squatter.port() << "\n";
  MysqlOptionFile options;
  ASSERT_EQ(0, options.create("root", kSecret, "127.0.0.1", server.port()));
  int status = 0;
  std::string reason;
  plat::SpawnRedirects redirects;
  redirects.stderr_path = options.error_path();
  ASSERT_EQ(0, run_mysql_tool({tool, options.argument(), "--all-databases"}, redirects, &status, &reason,
                              {"HOME=" + home.path()}));
  squatter.release();
  EXPECT_EQ("", squatter.answer()) << "the account's option file sent the tool to uid 65534";
  server.release();
  EXPECT_NE("", server.answer()) << "the server checked was not asked";
}

}  // namespace
