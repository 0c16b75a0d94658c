// The MySQL engine against a private MariaDB server: the client wrapper,
// the database list and binary-log check, dumps and restores through the
// database thread's messages, and the point-in-time restore.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "client/database/dbprocessor.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlclient.h"
#include "client/database/mysqlinfo.h"
#include "client/database/mysqlrestore.h"
#include "client/core/msgtypes.h"
#include "client/core/replayguard.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_time.h"
#include "tests/support/asnobody.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/mariadbfixture.h"
#include "tests/support/plainonly.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace {

using namespace vantorel;
using testsupport::MariaDbServer;
namespace fs = std::filesystem;

const std::string kUser = MariaDbServer::kUser;
const std::string kPassword = MariaDbServer::kPassword;
const std::string kOddDb = "a;touch X\"'";
// Four-byte UTF-8: an emoji and a CJK extension B character.
const std::string kWide = "\xF0\x9F\x98\x80\xF0\xA0\x80\x80";

// Never throws: a /proc entry whose process ends while it is read fails the
// read (ESRCH), which a stream iterator would raise as an exception.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  return out;
}

// Every regular file below dir whose bytes hold text.
std::vector<std::string> files_holding(const std::string& dir, const std::string& text) {
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && read_all(it->path().string()).find(text) != std::string::npos) {
      hits.push_back(it->path().string());
    }
  }
  return hits;
}

// Looks at every process's command line until stopped; counts the ones
// that showed the password.
class CommandLineWatch {
 public:
  explicit CommandLineWatch(std::string secret) : secret_(std::move(secret)), thread_([this] { run(); }) {}
  ~CommandLineWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int hits() const { return hits_; }
  int looks() const { return looks_; }

 private:
  void run() {
    while (!done_) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string args = read_all(e.path().string() + "/cmdline");
        for (char& c : args) {
          if (c == '\0') c = ' ';
        }
        if (args.find(secret_) != std::string::npos) ++hits_;
      }
      ++looks_;
    }
  }
  std::string secret_;
  std::atomic<bool> done_{false};
  std::atomic<int> hits_{0};
  std::atomic<int> looks_{0};
  std::thread thread_;
};

class MysqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.failure();
    saved_install_dir = system_info.install_dir;
    saved_threads = system_info.chunk_thread_num;
    fs::create_directories(install.sub("install"));
    system_info.install_dir = install.sub("install") + "/";
  }
  void TearDown() override {
    system_info.install_dir = saved_install_dir;
    system_info.chunk_thread_num = saved_threads;
  }

  DbPContext* request() {
    auto* ctx = new DbPContext;
    ctx->db_type = 1;
    ctx->host = "127.0.0.1";
    ctx->port = server.port();
    ctx->user = kUser;
    ctx->password = kPassword;
    return ctx;
  }

  // Sends one request to the database thread as the scheduler does and
  // pumps it to its answer; the context stays the test's.
  std::unique_ptr<DbPContext> ask(testsupport::ThreadKit& kit, uint32_t type, DbPContext* ctx) {
    testsupport::FakeThread* sched = kit.fake(0, taskschedular_thread_id);
    EXPECT_TRUE(kit.frame().send_msg(type, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0, dbprocessor_thread_id,
                                     sched, true, static_cast<asyncpp::MsgContext*>(ctx), 0));
    kit.pump_all();
    ThreadMsg* answer = sched->first(type + 1);
    EXPECT_NE(nullptr, answer);
    if (answer == nullptr) return nullptr;
    answer->ctx = nullptr;  // the test takes the context
    answer->ctx_kind = MSG_OWN_NONE;
    sched->received.clear();
    return std::unique_ptr<DbPContext>(ctx);
  }

  std::string checksum(const std::string& db, const std::string& table) {
    std::string out;
    EXPECT_TRUE(server.exec("CHECKSUM TABLE " + testsupport::sql_ident(db) + "." + table, &out)) << out;
    return out;
  }

  MariaDbServer server;
  testsupport::TempDir install;
  std::string saved_install_dir;
  int32_t saved_threads = 0;
};

TEST_F(MysqlServer, ClientConnectsByTcpReadsNullAndSurvivesOneLostConnection) {
  for (const char* host : {"", "localhost"}) {
    MysqlClient client(kUser, kPassword, "", host, "", server.port(), "utf8", "");
    ASSERT_EQ(0, client.connect()) << host << ": " << client.error();
    MysqlResult res;
    ASSERT_EQ(1, client.query_rows("SELECT host, NULL FROM information_schema.processlist WHERE id = CONNECTION_ID()",
                                   &res));
    ASSERT_EQ(0, res.fetch_row());
    EXPECT_EQ(0u, res.get_field(0).rfind("127.0.0.1:", 0)) << "'" << host << "' with a port is TCP, not the socket";
    EXPECT_EQ("", res.get_field(1));
    EXPECT_EQ("", res.get_field(7)) << "outside the row";
    EXPECT_EQ(-1, res.fetch_row());
    EXPECT_EQ(0, client.query_rows("DO 1", &res)) << "no result set, no error";
  }

  MysqlClient wrong(kUser, "nope", "", "127.0.0.1", "", server.port(), "utf8", "");
  EXPECT_EQ(1045, wrong.connect());
  EXPECT_NE("", wrong.error());

  MysqlClient client(kUser, kPassword, "", "127.0.0.1", "", server.port(), "utf8", "");
  ASSERT_EQ(0, client.connect());
  MysqlResult res;
  ASSERT_EQ(1, client.query_rows("SELECT CONNECTION_ID()", &res));
  ASSERT_EQ(0, res.fetch_row());
  std::string first_id = res.get_field(0);
  res.free();
  ASSERT_TRUE(server.exec("KILL " + first_id));
  ASSERT_EQ(1, client.query_rows("SELECT CONNECTION_ID()", &res)) << client.error();
  ASSERT_EQ(0, res.fetch_row());
  EXPECT_NE(first_id, res.get_field(0)) << "a new connection answered";
}

TEST_F(MysqlServer, ListsDatabasesAndChecksBinaryLogsThroughTheThread) {
  ASSERT_TRUE(server.exec("CREATE DATABASE sales; CREATE DATABASE " + testsupport::sql_ident(kOddDb)));
  testsupport::ThreadKit kit;
  kit.install(0, dbprocessor_thread_id, new DbProcessor);

  DbPContext* list = request();
  list->host = "";  // with the port: TCP
  auto listed = ask(kit, MSG_TYPE_DBP_GET_DB_LIST, list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(0, listed->result) << listed->message;
  std::vector<std::string> names = listed->databases;
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{kOddDb, "mysql", "sales", "sys"}), names);

  auto binlog = ask(kit, MSG_TYPE_DBP_CHECK_BINLOG, request());
  ASSERT_TRUE(binlog);
  EXPECT_EQ(0, binlog->result) << binlog->message;
  EXPECT_EQ("", binlog->message);

  std::string file;
  uint64_t position = 0;
  DbResult r = getmysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, &file, &position);
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ(server.datadir() + "mysql_bin.000001", file);
  EXPECT_GT(position, 0u);

  DbPContext* bad = request();
  bad->password = "wrong";
  auto refused = ask(kit, MSG_TYPE_DBP_GET_DB_LIST, bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(1045, refused->result);
  EXPECT_NE("", refused->message);
}

TEST(MysqlServerNoBinlog, BinlogCheckGivesTheAdvice) {
  MariaDbServer server("MIXED", false);
  ASSERT_TRUE(server.ok()) << server.failure();
  std::string file;
  uint64_t position = 0;
  DbResult r = getmysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, &file, &position);
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ(kBinlogAdvice, r.message);
  EXPECT_EQ(178u, r.message.size());
}

TEST_F(MysqlServer, DumpsAndRestoresOddNamesWithoutShowingThePassword) {
  ASSERT_TRUE(server.exec("CREATE DATABASE sales; CREATE TABLE sales.t (id INT PRIMARY KEY, v VARCHAR(20));"
                          "INSERT INTO sales.t VALUES (1, 'one " + kWide + "'), (2, 'two'), (3, NULL);"
                          "CREATE DATABASE " + testsupport::sql_ident(kOddDb) + "; CREATE TABLE " +
                          testsupport::sql_ident(kOddDb) + ".u (x INT, " + testsupport::sql_ident("n 名") +
                          " TEXT); INSERT INTO " + testsupport::sql_ident(kOddDb) + ".u VALUES (5, '" + kWide + "'), (6, 'x');"));
  std::string sales_sum = checksum("sales", "t");
  std::string odd_sum = checksum(kOddDb, "u");
  const std::string dump = server.scratch() + "/dump/";
  fs::create_directories(dump);
  std::ofstream(dump + "stale.sql") << "DROP DATABASE sales;";

  testsupport::ThreadKit kit;
  kit.install(0, dbprocessor_thread_id, new DbProcessor);
  DbPContext* backup = request();
  backup->local_map_path = dump;
  backup->databases = {"sales", kOddDb};
  CommandLineWatch watch(kPassword);
  auto done = ask(kit, MSG_TYPE_DBP_DB_BACKUP, backup);
  watch.stop();
  ASSERT_TRUE(done);
  EXPECT_EQ(0, done->result) << done->message;
  ASSERT_EQ(2u, done->db_results.size());
  for (const DbResult& r : done->db_results) EXPECT_EQ(0, r.code) << r.message;
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dump)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{kOddDb + ".sql", "sales.sql"}), files) << "the stale file is gone";
  std::string odd_dump = read_all(dump + kOddDb + ".sql");
  EXPECT_NE(std::string::npos, odd_dump.find("INSERT INTO `u` VALUES")) << odd_dump;
  for (const std::string& dir : {dump, system_info.install_dir, server.scratch(), fs::current_path().string()}) {
    EXPECT_FALSE(fs::exists(dir + "/X")) << dir;
  }
  EXPECT_GT(watch.looks(), 0);
  EXPECT_EQ(0, watch.hits()) << "the password showed on a command line";
  EXPECT_EQ(std::vector<std::string>{}, files_holding(system_info.install_dir, kPassword));

  ASSERT_TRUE(server.exec("DROP DATABASE sales; DROP DATABASE " + testsupport::sql_ident(kOddDb)));
  DbPContext* restore = request();
  restore->local_map_path = dump;
  restore->databases = {"sales", kOddDb, "never_dumped"};
  auto restored = ask(kit, MSG_TYPE_DBP_DB_RESTORE, restore);
  ASSERT_TRUE(restored);
  EXPECT_EQ(0, restored->result) << restored->message;
  ASSERT_EQ(3u, restored->db_results.size());
  EXPECT_EQ(0, restored->db_results[0].code) << restored->db_results[0].message;
  EXPECT_EQ(0, restored->db_results[1].code) << restored->db_results[1].message;
  EXPECT_EQ(plat::err::kFileNotFound, restored->db_results[2].code) << "no dump of that name in this version";
  EXPECT_EQ(sales_sum, checksum("sales", "t"));
  EXPECT_EQ(odd_sum, checksum(kOddDb, "u"));
  EXPECT_EQ("one " + kWide, server.value("SELECT v FROM sales.t WHERE id = 1"));
  EXPECT_EQ(kWide, server.value("SELECT `n 名` FROM " + testsupport::sql_ident(kOddDb) + ".u WHERE x = 5"));
}

// A dump directory whose parent another account controls: after root made
// it, that account swaps it for one of its own with a FIFO at the dump's
// name and reads from it. The dump is refused there: nothing of the
// database reaches the reader, and no tool hangs on the FIFO.
TEST_F(MysqlServer, ADumpDirectorySwappedByAnotherAccountIsRefused) {
  ASSERT_TRUE(server.exec("CREATE DATABASE secretdb; CREATE TABLE secretdb.t (v VARCHAR(20));"
                          "INSERT INTO secretdb.t VALUES ('hidden-value');"));
  ASSERT_EQ(0, ::chmod(install.path().c_str(), 0755));
  const std::string home = install.sub("home");
  const std::string dump = home + "/7";
  fs::create_directories(dump);
  ASSERT_EQ(0, ::chmod(dump.c_str(), 0700));
  ASSERT_EQ(0, ::chown(home.c_str(), testsupport::kNobodyUid, testsupport::kNobodyUid));
  const std::string fifo = dump + "/secretdb.sql";
  ASSERT_EQ(0, testsupport::as_nobody([&] {
              return ::rename(dump.c_str(), (dump + ".root").c_str()) == 0 && ::mkdir(dump.c_str(), 0777) == 0 &&
                             ::mkfifo(fifo.c_str(), 0666) == 0
                         ? 0
                         : 1;
            }));
  // The other account's reader: its end of the FIFO is open (without
  // waiting for a writer) before the dump runs, and it reads what came once
  // the test closes `go`. Exit 1 when the database's rows reached it.
  int ready[2];
  int go[2];
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
  testsupport::ChildGuard reader(testsupport::fork_child());
  if (reader.pid() == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    testsupport::become_nobody();
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const char opened = fd >= 0 ? 1 : 0;
    if (::write(ready[1], &opened, 1) != 1) ::_exit(2);
    char ignored = 0;
    while (::read(go[0], &ignored, 1) > 0) {
    }
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::_exit(got.find("hidden-value") != std::string::npos ? 1 : 0);
  }
  ASSERT_GT(reader.pid(), 0);
  ::close(ready[1]);
  ::close(go[0]);
  char opened = 0;
  const ssize_t told = ::read(ready[0], &opened, 1);
  ::close(ready[0]);
  if (told != 1 || opened != 1) ::close(go[1]);
  ASSERT_TRUE(told == 1 && opened == 1) << "the reader could not open the FIFO";

  testsupport::ThreadKit kit;
  kit.install(0, dbprocessor_thread_id, new DbProcessor);
  DbPContext* backup = request();
  backup->local_map_path = dump + "/";
  backup->databases = {"secretdb"};
  auto done = ask(kit, MSG_TYPE_DBP_DB_BACKUP, backup);
  ::close(go[1]);
  int status = 0;
  ASSERT_TRUE(reader.wait("the other account's reader of the FIFO", &status));
  ASSERT_TRUE(done);
  EXPECT_NE(0, done->result) << done->message;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the dump reached the other account's reader";
  EXPECT_TRUE(fs::is_empty(dump + ".root"));
}

TEST_F(MysqlServer, ADumpOfNothingIsNoBackupAndAFailedRestoreSaysWhy) {
  ASSERT_TRUE(server.exec("CREATE DATABASE sales"));
  const std::string dump = server.scratch() + "/dump/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  DbResult r = backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"gone"}, &results);
  EXPECT_NE(0, r.code) << "no database was dumped";
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code) << "a dropped database is no failure of its own";
  EXPECT_NE(std::string::npos, results[0].message.find("Unknown database")) << results[0].message;
  EXPECT_FALSE(fs::exists(dump + "gone.sql"));
  results.clear();
  EXPECT_EQ(plat::err::kCrtBadArgument, backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {}, &results).code);
  EXPECT_EQ(plat::err::kCrtBadArgument, backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, "/", {"sales"}, &results).code);
  EXPECT_EQ(plat::err::kCrtBadArgument, backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, "rel/", {"sales"}, &results).code);

  std::ofstream(dump + "sales.sql") << "CREATE TABLE sales.t (x INT);\nTHIS IS NOT SQL;\n";
  results.clear();
  r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"sales"}, &results);
  EXPECT_EQ(0, r.code);
  ASSERT_EQ(1u, results.size());
  // The server's error, not the tool's exit status 1 (which reads as a
  // lack of the service's rights).
  EXPECT_EQ(1064, results[0].code);
  EXPECT_NE(std::string::npos, results[0].message.find("ERROR 1064")) << results[0].message;
}

// Seven updates, one binary-log file each, with event times far apart: the
// restore up to a time between the sixth and seventh must leave the digits
// 1 to 6 exactly, whatever order the four workers finish in.
class PointInTime : public ::testing::TestWithParam<const char*> {
 protected:
  PointInTime() : server(GetParam()) {}
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.failure();
    saved_install_dir = system_info.install_dir;
    saved_threads = system_info.chunk_thread_num;
    fs::create_directories(install.sub("install"));
    system_info.install_dir = install.sub("install") + "/";
    system_info.chunk_thread_num = 3;
  }
  void TearDown() override {
    system_info.install_dir = saved_install_dir;
    system_info.chunk_thread_num = saved_threads;
  }

  // The real-time backup: a full dump, then the updates; the restore
  // directory gets the dump and every binary-log file.
  void back_up(int64_t base_time) {
    ASSERT_TRUE(server.exec("CREATE DATABASE pitr; CREATE TABLE pitr.t (id INT PRIMARY KEY, v BIGINT, s VARCHAR(40));"
                            "INSERT INTO pitr.t VALUES (1, 0, '" + kWide + "')"));
    const std::string dump = server.scratch() + "/dump/";
    fs::create_directories(dump);
    DbResult r = backupmysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, dump);
    ASSERT_EQ(0, r.code) << r.message;
    // As the real-time backup does: the binary logs from the one current
    // after the dump on. The server may keep older ones a while (until its
    // storage engine has checkpointed them); they predate the dump.
    std::string current;
    uint64_t position = 0;
    r = getmysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, &current, &position);
    ASSERT_EQ(0, r.code) << r.message;
    const std::string first_kept = current.substr(current.rfind('/') + 1);
    for (int k = 1; k <= 7; ++k) {
      const std::string tail = std::to_string(k) + (k == 2 ? kWide : "");
      ASSERT_TRUE(server.exec("SET timestamp = " + std::to_string(base_time + 100 * k) + "; UPDATE pitr.t SET v = v * 10 + " +
                              std::to_string(k) + ", s = CONCAT(s, '" + tail + "'); FLUSH BINARY LOGS"));
    }
    restore_dir = server.scratch() + "/restore/";
    fs::create_directories(restore_dir + "binlog");
    fs::copy_file(dump + "mysqlfull.sql", restore_dir + "mysqlfull.sql");
    for (auto& e : fs::directory_iterator(server.datadir())) {
      std::string name = e.path().filename().string();
      if (name.rfind("mysql_bin.", 0) == 0 && (name >= first_kept || name == "mysql_bin.index")) {
        fs::copy_file(e.path(), restore_dir + "binlog/" + name);
      }
    }
    // Left over from an earlier restore: neither may be applied.
    std::ofstream(restore_dir + "binlog/mysql_bin.000099.sql") << "UPDATE pitr.t SET v = -1;\n";
    std::ofstream(restore_dir + "stale.sql") << "UPDATE pitr.t SET v = -2;\n";
    ASSERT_TRUE(server.exec("DROP DATABASE pitr"));
  }

  std::vector<std::string> binlog_files() {
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(restore_dir + "binlog")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789", 10) == std::string::npos && name.rfind("mysql_bin.", 0) == 0) {
        files.push_back(e.path().string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  MariaDbServer server;
  testsupport::TempDir install;
  std::string restore_dir;
  std::string saved_install_dir;
  int32_t saved_threads = 0;
};

TEST_P(PointInTime, AppliesTheFilesInOrderUpToTheStopTime) {
  const int64_t base = plat::wall_time_sec() + 100000;
  ASSERT_NO_FATAL_FAILURE(back_up(base));
  ASSERT_GE(binlog_files().size(), 7u);
  DbResult r = restoremysqlbinlog("", server.port(), kUser, kPassword, restore_dir, restore_dir + "binlog/mysql_bin",
                                  base + 650);
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ("123456", server.value("SELECT v FROM pitr.t"));
  EXPECT_EQ(kWide + "12" + kWide + "3456", server.value("SELECT s FROM pitr.t"));
  EXPECT_FALSE(fs::exists(restore_dir + "mysqlfull.sql")) << "applied files are deleted";
  EXPECT_TRUE(fs::exists(restore_dir + "stale.sql"));
  EXPECT_EQ(std::vector<std::string>{}, files_holding(system_info.install_dir, kPassword));
}

TEST_P(PointInTime, ACorruptFileStopsTheRestoreBeforeTheFilesAfterIt) {
  const int64_t base = plat::wall_time_sec() + 100000;
  ASSERT_NO_FATAL_FAILURE(back_up(base));
  std::vector<std::string> files = binlog_files();
  ASSERT_GE(files.size(), 7u);
  // The file that holds the fourth update: cut in the middle of its events.
  std::string fourth = files[files.size() - 5];
  fs::resize_file(fourth, fs::file_size(fourth) - 20);
  DbResult r = restoremysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, restore_dir,
                                  restore_dir + "binlog/mysql_bin", base + 10000);
  EXPECT_NE(0, r.code);
  EXPECT_NE("", r.message);
  EXPECT_EQ("123", server.value("SELECT v FROM pitr.t")) << r.message;
}

// The binary-log tool ends with status 0 after an event it cannot read and
// leaves out the rest of the file: a changed byte in the backup's copy must
// stop the restore, and say so, rather than replay the files after it over
// the gap (or replay the changed event as if it were whole).
TEST_P(PointInTime, ADamagedEventStopsTheRestoreAndSaysSo) {
  const int64_t base = plat::wall_time_sec() + 100000;
  ASSERT_NO_FATAL_FAILURE(back_up(base));
  std::vector<std::string> files = binlog_files();
  ASSERT_GE(files.size(), 7u);
  const std::string fourth = files[files.size() - 5];
  std::string bytes = read_all(fourth);
  // The event before the commit (the last XID event) holds the fourth update.
  size_t at = 4;
  size_t update = 0;
  size_t previous = 0;
  while (at + 19 <= bytes.size()) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const size_t size = h[9] | h[10] << 8 | h[11] << 16 | static_cast<size_t>(h[12]) << 24;
    if (size < 19) break;
    if (h[4] == 16) update = previous;
    previous = at;
    at += size;
  }
  ASSERT_NE(0u, update);
  bytes[update + 19 + 4] ^= 0x55;
  std::ofstream(fourth, std::ios::binary | std::ios::trunc) << bytes;
  DbResult r = restoremysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, restore_dir,
                                  restore_dir + "binlog/mysql_bin", base + 10000);
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find(fs::path(fourth).filename().string())) << r.message;
  EXPECT_EQ("123", server.value("SELECT v FROM pitr.t")) << r.message;
}

INSTANTIATE_TEST_SUITE_P(BinlogFormats, PointInTime, ::testing::Values("STATEMENT", "ROW"));

// Two servers on one machine: each one's binary log is named under its own
// data directory, whichever was asked first and however often.
TEST(MysqlServers, EachServerNamesItsOwnBinaryLog) {
  MariaDbServer a;
  MariaDbServer b;
  ASSERT_TRUE(a.ok()) << a.failure();
  ASSERT_TRUE(b.ok()) << b.failure();
  ASSERT_TRUE(b.exec("FLUSH BINARY LOGS"));
  for (int round = 0; round < 2; ++round) {
    for (const MariaDbServer* s : {&a, &b}) {
      std::string file;
      uint64_t position = 0;
      DbResult r = getmysqlbinlog("127.0.0.1", s->port(), kUser, kPassword, &file, &position);
      ASSERT_EQ(0, r.code) << r.message;
      EXPECT_EQ(s->datadir() + (s == &a ? "mysql_bin.000001" : "mysql_bin.000002"), file);
    }
  }
}

TEST_F(MysqlServer, ABinaryLogNumberGoingBackEndsTheChain) {
  ASSERT_TRUE(server.exec("FLUSH BINARY LOGS; FLUSH BINARY LOGS"));  // the current file is 3
  const struct {
    int64_t stored;
    bool went_back;
  } cases[] = {{-1, false}, {0, false}, {2, false}, {3, false}, {4, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.went_back, mysqlbinlogwentback("127.0.0.1", server.port(), kUser, kPassword, c.stored)) << c.stored;
  }
  ASSERT_TRUE(server.exec("RESET MASTER"));
  EXPECT_TRUE(mysqlbinlogwentback("127.0.0.1", server.port(), kUser, kPassword, 3));
  EXPECT_FALSE(mysqlbinlogwentback("127.0.0.1", server.port(), kUser, kPassword, 1));
  EXPECT_FALSE(mysqlbinlogwentback("127.0.0.1", server.port(), kUser, "wrong", 3)) << "no answer is no verdict";
}

// The dump as the real-time backup makes it, a rotation of the binary log
// right after it, and the binary logs copied as a restore walk leaves them.
class BinlogChain : public MysqlServer {
 protected:
  // Dumps every database with the hook in place; the dump's own file and
  // position come back.
  void dump(const std::function<void()>& hook) {
    dump_dir = server.scratch() + "/dump/";
    fs::create_directories(dump_dir);
    set_full_dump_hook(hook);
    DbResult r = backupmysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, dump_dir, &dump_file, &dump_position);
    set_full_dump_hook(nullptr);
    ASSERT_EQ(0, r.code) << r.message;
  }
  // The dump and every binary-log file from the dump's own on.
  void copy_for_restore() {
    restore_dir = server.scratch() + "/restore/";
    fs::create_directories(restore_dir + "binlog");
    fs::copy_file(dump_dir + kFullDumpName, restore_dir + kFullDumpName);
    for (auto& e : fs::directory_iterator(server.datadir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("mysql_bin.", 0) == 0 && name >= dump_file) fs::copy_file(e.path(), restore_dir + "binlog/" + name);
    }
  }
  DbResult restore(int64_t stop) {
    return restoremysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, restore_dir,
                              restore_dir + "binlog/mysql_bin", stop);
  }
  std::string dump_dir;
  std::string restore_dir;
  std::string dump_file;
  uint64_t dump_position = 0;
};

// A rotation between the end of the dump and the question for the current
// file: the chain still begins with the dump's own file, so the row written
// there comes back; a file before the dump's is never read.
TEST_F(BinlogChain, StartsAtTheDumpsOwnFileWhateverRotatesAfterIt) {
  ASSERT_TRUE(server.exec("CREATE DATABASE chain; CREATE TABLE chain.t (id INT PRIMARY KEY, s VARCHAR(20));"
                          "INSERT INTO chain.t VALUES (1, '" + kWide + "')"));
  ASSERT_NO_FATAL_FAILURE(dump([this] {
    ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (2, 'in " + kWide + "'); FLUSH BINARY LOGS"));
  }));
  std::string current;
  uint64_t position = 0;
  DbResult r = getmysqlbinlog("127.0.0.1", server.port(), kUser, kPassword, &current, &position);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(0u, dump_file.rfind("mysql_bin.", 0)) << dump_file;
  EXPECT_LT(dump_file, current.substr(current.rfind('/') + 1)) << "the dump's file, not the current one";
  EXPECT_GT(dump_position, 0u);
  ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (3, 'after')"));
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  const int32_t dump_number = std::stoi(dump_file.substr(10));
  ASSERT_GT(dump_number, 1);
  char older[32];
  snprintf(older, sizeof older, "mysql_bin.%06d", dump_number - 1);
  std::ofstream(restore_dir + "binlog/" + older) << "older than the dump: never converted";
  ASSERT_TRUE(server.exec("DROP DATABASE chain"));
  r = restore(plat::wall_time_sec() + 100000);
  ASSERT_EQ(0, r.code) << r.message;
  std::string rows;
  ASSERT_TRUE(server.exec("SELECT id, s FROM chain.t ORDER BY id", &rows));
  EXPECT_EQ("1\t" + kWide + "\n2\tin " + kWide + "\n3\tafter\n", rows);
}

// A file missing inside the chain is found before anything is applied.
TEST_F(BinlogChain, AMissingFileIsRefusedBeforeAnythingIsApplied) {
  ASSERT_TRUE(server.exec("CREATE DATABASE chain; CREATE TABLE chain.t (id INT PRIMARY KEY)"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (" + std::to_string(id) + "); FLUSH BINARY LOGS"));
  }
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(restore_dir + "binlog")) {
    if (e.path().extension() != ".index") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 4u);
  fs::remove(files[1]);
  ASSERT_TRUE(server.exec("DROP DATABASE chain"));
  DbResult r = restore(plat::wall_time_sec() + 100000);
  EXPECT_EQ(plat::err::kFileNotFound, r.code);
  EXPECT_NE(std::string::npos, r.message.find(fs::path(files[1]).filename().string())) << r.message;
  EXPECT_EQ("", server.value("SHOW DATABASES LIKE 'chain'")) << "not even the dump was applied";
  EXPECT_TRUE(fs::exists(restore_dir + kFullDumpName));
}

// After a reset the new chain's files take the old numbers one by one; the
// version still holds the old numbering's higher numbers beside them. The
// replay ends with the new chain's newest file and never applies the old
// events on top of it.
TEST_F(BinlogChain, CopiesOfAnOlderNumberingAfterTheChainAreLeftOut) {
  ASSERT_TRUE(server.exec("CREATE DATABASE chain; CREATE TABLE chain.t (id INT PRIMARY KEY)"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  for (int id = 1; id <= 4; ++id) {
    ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (" + std::to_string(id) + "); FLUSH BINARY LOGS"));
  }
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  // One second on, so that the new numbering's files are made later than the old ones.
  const int64_t old_made = plat::wall_time_sec();
  ASSERT_TRUE(testsupport::wait_until([&] { return plat::wall_time_sec() > old_made; }));
  ASSERT_TRUE(server.exec("RESET MASTER; DELETE FROM chain.t; INSERT INTO chain.t VALUES (10)"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (11)"));
  fs::copy_file(dump_dir + kFullDumpName, restore_dir + kFullDumpName, fs::copy_options::overwrite_existing);
  std::vector<std::string> newer;
  for (auto& e : fs::directory_iterator(server.datadir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("mysql_bin.", 0) != 0 || name.find("index") != std::string::npos || name < dump_file) continue;
    fs::copy_file(e.path(), restore_dir + "binlog/" + name, fs::copy_options::overwrite_existing);
    newer.push_back(name);
  }
  ASSERT_FALSE(newer.empty());
  int older_beyond = 0;
  for (auto& e : fs::directory_iterator(restore_dir + "binlog")) {
    const std::string name = e.path().filename().string();
    if (std::find(newer.begin(), newer.end(), name) == newer.end() && name > dump_file) ++older_beyond;
  }
  ASSERT_GT(older_beyond, 0) << "copies of the old numbering beyond the new chain";
  ASSERT_TRUE(server.exec("DROP DATABASE chain"));
  DbResult r = restore(plat::wall_time_sec() + 100000);
  ASSERT_EQ(0, r.code) << r.message;
  std::string rows;
  ASSERT_TRUE(server.exec("SELECT id FROM chain.t ORDER BY id", &rows));
  EXPECT_EQ("10\n11\n", rows);
}

// A clock that steps back between two rotations after the dump makes a
// file older than the one before it, yet later than the dump: it is the
// chain's, and its rows come back.
TEST_F(BinlogChain, AFileMadeAfterTheDumpStaysInTheChainWhenTheClockStepsBack) {
  ASSERT_TRUE(server.exec("CREATE DATABASE chain; CREATE TABLE chain.t (id INT PRIMARY KEY)"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  const int64_t now = plat::wall_time_sec();
  ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (1); SET timestamp = " + std::to_string(now + 1000) +
                          "; FLUSH BINARY LOGS; INSERT INTO chain.t VALUES (2); SET timestamp = " +
                          std::to_string(now + 500) + "; FLUSH BINARY LOGS; INSERT INTO chain.t VALUES (3)"));
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  ASSERT_TRUE(server.exec("DROP DATABASE chain"));
  DbResult r = restore(now + 100000);
  ASSERT_EQ(0, r.code) << r.message;
  std::string rows;
  ASSERT_TRUE(server.exec("SELECT id FROM chain.t ORDER BY id", &rows));
  EXPECT_EQ("1\n2\n3\n", rows);
}

// What the replay will need is checked before the server is touched: a
// dump whose position falls inside an event (the file of that number is
// another one, after a reset) and a table whose name holds a line break
// (the binary-log tool writes it into a comment line) are refused with the
// reason, and the rows the server holds stay as they are.
TEST_F(BinlogChain, AReplayThatCannotWorkIsRefusedBeforeTheServerIsTouched) {
  const std::string broken = testsupport::sql_ident("odd\nname");
  const struct {
    const char* name;
    bool inside_event;
    bool line_break;
    const char* says;
  } cases[] = {
      {"a position inside an event", true, false, "is not where an event"},
      {"a table name with a line break", false, true, "line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.exec("DROP DATABASE IF EXISTS chain; CREATE DATABASE chain;"
                            "CREATE TABLE chain.t (id INT PRIMARY KEY); INSERT INTO chain.t VALUES (1);"
                            "CREATE TABLE chain." + broken + " (id INT PRIMARY KEY)"));
    fs::remove_all(server.scratch() + "/dump");
    fs::remove_all(server.scratch() + "/restore");
    ASSERT_NO_FATAL_FAILURE(dump(nullptr));
    ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (2)"));
    if (c.line_break) {
      ASSERT_TRUE(server.exec("SET SESSION binlog_format = 'ROW'; INSERT INTO chain." + broken + " VALUES (7)"));
    }
    ASSERT_NO_FATAL_FAILURE(copy_for_restore());
    if (c.inside_event) {
      std::string text = read_all(restore_dir + kFullDumpName);
      const std::string at = "MASTER_LOG_POS=" + std::to_string(dump_position) + ";";
      const size_t found = text.find(at);
      ASSERT_NE(std::string::npos, found);
      text.replace(found, at.size(), "MASTER_LOG_POS=" + std::to_string(dump_position + 1) + ";");
      std::ofstream(restore_dir + kFullDumpName, std::ios::binary | std::ios::trunc) << text;
    }
    ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (3)"));
    DbResult r = restore(plat::wall_time_sec() + 100000);
    EXPECT_EQ(plat::err::kCrtBadArgument, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.says)) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("nothing was restored")) << r.message;
    std::string rows;
    ASSERT_TRUE(server.exec("SELECT id FROM chain.t ORDER BY id", &rows));
    EXPECT_EQ("1\n2\n3\n", rows) << "the server was not touched";
  }
}

// The server still holds objects made after the full dump (before the
// moment asked for, or after it): the dump drops and re-creates only what
// it holds, so they would keep their rows beside the replayed ones, or stop
// the replay half-way. The restore is refused up front, naming them, and
// the server keeps every row it had; once they are dropped, the restore
// gives the moment exactly. Event times are set, so T lies between them.
TEST_F(BinlogChain, ObjectsTheDumpDoesNotHoldAreRefusedBeforeTheServerIsTouched) {
  const struct {
    const char* name;
    const char* before_t;  // after the dump, before the moment
    const char* after_t;
    const char* names;     // what the refusal names
    const char* drop;      // what the user drops before the restore that works ("" when nothing)
    const char* rows;      // a query of the restored moment, and its answer
    const char* at_t;
  } cases[] = {
      {"a table made after the dump", "CREATE TABLE shop.applog (msg VARCHAR(20)); INSERT INTO shop.applog VALUES "
       "('a'),('b'),('c')", "INSERT INTO shop.applog VALUES ('d'),('e')", "table `shop`.`applog`",
       "DROP TABLE shop.applog", "SELECT GROUP_CONCAT(msg ORDER BY msg) FROM shop.applog", "a,b,c"},
      {"a database made after the dump", "CREATE DATABASE newdb; CREATE TABLE newdb.t (id INT); INSERT INTO newdb.t "
       "VALUES (1); FLUSH BINARY LOGS", "INSERT INTO newdb.t VALUES (2)", "database `newdb`", "DROP DATABASE newdb",
       "SELECT GROUP_CONCAT(id) FROM newdb.t", "1"},
      {"a renamed table", "RENAME TABLE shop.r TO shop.r2; FLUSH BINARY LOGS", "", "table `shop`.`r2`", "", "", ""},
      {"a database named with a quote", "CREATE DATABASE `new\"db2`", "", "database `new\"db2`", "", "", ""},
      {"objects made after the moment", "", "CREATE TABLE shop.late (id INT); CREATE DATABASE later",
       "database `later`, table `shop`.`late`", "DROP TABLE shop.late; DROP DATABASE later",
       "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 'late'", "0"},
  };
  const int64_t t = plat::wall_time_sec() + 1000;
  auto at = [](int64_t when, const std::string& sql) {
    return sql.empty() ? std::string() : "SET timestamp = " + std::to_string(when) + "; " + sql + "; SET timestamp = DEFAULT";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.exec("DROP DATABASE IF EXISTS shop; DROP DATABASE IF EXISTS newdb; DROP DATABASE IF EXISTS "
                            "`new\"db2`; DROP DATABASE IF EXISTS later; CREATE DATABASE shop;"
                            "CREATE TABLE shop.t (id INT PRIMARY KEY); INSERT INTO shop.t VALUES (1); CREATE TABLE shop.r (id INT)"));
    fs::remove_all(server.scratch() + "/dump");
    fs::remove_all(server.scratch() + "/restore");
    ASSERT_NO_FATAL_FAILURE(dump(nullptr));
    const std::string before = at(t - 10, c.before_t);
    const std::string after = at(t + 10, c.after_t);
    ASSERT_TRUE(server.exec(at(t - 10, "INSERT INTO shop.t VALUES (2)") + (before.empty() ? "" : "; " + before)));
    ASSERT_TRUE(server.exec(at(t + 10, "INSERT INTO shop.t VALUES (3)") + (after.empty() ? "" : "; " + after)));
    ASSERT_NO_FATAL_FAILURE(copy_for_restore());
    const std::string held = server.value("SELECT COUNT(*) FROM information_schema.TABLES");
    DbResult r = restore(t);
    EXPECT_EQ(plat::err::kAlreadyExists, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.names)) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("nothing was restored")) << r.message;
    EXPECT_EQ("1,2,3", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t")) << "the server was not touched";
    EXPECT_EQ(held, server.value("SELECT COUNT(*) FROM information_schema.TABLES"));
    if (*c.drop == '\0') continue;
    ASSERT_TRUE(server.exec(c.drop));
    r = restore(t);
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ("1,2", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"));
    EXPECT_EQ(c.at_t, server.value(c.rows));
  }
}

// A table replaced by a view after the dump: the dump's DROP TABLE leaves
// the view in place and its CREATE TABLE would stop on the name half-way
// through the server. Refused up front, naming it, and the server is not
// touched. The reverse needs no refusal: the dump drops a table of the
// view's name before it makes the view, and the replay makes the table.
TEST_F(BinlogChain, ATableReplacedByAViewSinceTheDumpIsRefusedBeforeTheServerIsTouched) {
  const struct {
    const char* name;
    const char* at_dump;
    const char* change;
    const char* refused;  // what the refusal names; nullptr: restored
  } cases[] = {
      {"a table replaced by a view", "CREATE TABLE shop.conv (id INT)",
       "DROP TABLE shop.conv; CREATE VIEW shop.conv AS SELECT id FROM shop.t WHERE id < 3",
       "view `shop`.`conv` (a table in the dump)"},
      {"a view replaced by a table", "CREATE VIEW shop.conv AS SELECT id FROM shop.t",
       "DROP VIEW shop.conv; CREATE TABLE shop.conv (id INT); INSERT INTO shop.conv VALUES (7)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.exec(std::string("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; CREATE TABLE shop.t (id "
                                        "INT PRIMARY KEY); INSERT INTO shop.t VALUES (1); CREATE TABLE shop.a (id INT); ") +
                            c.at_dump));
    fs::remove_all(server.scratch() + "/dump");
    fs::remove_all(server.scratch() + "/restore");
    ASSERT_NO_FATAL_FAILURE(dump(nullptr));
    ASSERT_TRUE(server.exec(std::string("INSERT INTO shop.t VALUES (2); INSERT INTO shop.a VALUES (5); ") + c.change));
    ASSERT_NO_FATAL_FAILURE(copy_for_restore());
    const std::string kinds = "SELECT GROUP_CONCAT(TABLE_NAME, ':', TABLE_TYPE ORDER BY TABLE_NAME) FROM "
                              "information_schema.TABLES WHERE TABLE_SCHEMA = 'shop'";
    const std::string held = server.value(kinds);
    ASSERT_TRUE(server.exec("DELETE FROM shop.a"));
    DbResult r = restore(plat::wall_time_sec() + 100000);
    EXPECT_EQ(held, server.value(kinds));
    if (c.refused == nullptr) {
      ASSERT_EQ(0, r.code) << r.message;
      EXPECT_EQ("5", server.value("SELECT GROUP_CONCAT(id) FROM shop.a"));
      EXPECT_EQ("7", server.value("SELECT GROUP_CONCAT(id) FROM shop.conv"));
      continue;
    }
    EXPECT_EQ(plat::err::kAlreadyExists, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.refused)) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("nothing was restored")) << r.message;
    EXPECT_EQ("NULL", server.value("SELECT GROUP_CONCAT(id) FROM shop.a")) << "the server was not touched";
  }
}

// No event fires while a restore applies anything: one that fired between
// the dump and the replay would add rows the replay adds again (a duplicate
// key half-way), and one the replay re-creates would run a second time.
// What the applying session sees of the scheduler is kept in a table; the
// scheduler runs again afterwards, on success and on failure alike.
TEST_F(BinlogChain, EventsDoNotRunWhileTheRestoreAppliesAndRunAgainAfterIt) {
  const struct {
    const char* name;
    const char* appended;  // to the dump, after the statement that looks
    bool restored;
    const char* scheduler;  // before the restore, and after it
  } cases[] = {
      {"a restore that works", "", true, "ON"},
      {"a restore that fails", "INSERT INTO shop.nowhere VALUES (1);\n", false, "ON"},
      {"a scheduler that was off", "", true, "OFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.exec(std::string("SET GLOBAL event_scheduler = ") + c.scheduler +
                            "; DROP DATABASE IF EXISTS shop; CREATE DATABASE shop;"
                            "CREATE TABLE shop.seen (state VARCHAR(20)); CREATE TABLE shop.t (id INT PRIMARY KEY);"
                            "INSERT INTO shop.t VALUES (1)"));
    fs::remove_all(server.scratch() + "/dump");
    fs::remove_all(server.scratch() + "/restore");
    ASSERT_NO_FATAL_FAILURE(dump(nullptr));
    ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (2)"));
    ASSERT_NO_FATAL_FAILURE(copy_for_restore());
    std::ofstream(restore_dir + kFullDumpName, std::ios::app)
        << "INSERT INTO shop.seen VALUES (@@GLOBAL.event_scheduler);\n" << c.appended;
    DbResult r = restore(plat::wall_time_sec() + 100000);
    if (c.restored) {
      ASSERT_EQ(0, r.code) << r.message;
      EXPECT_EQ("1,2", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"));
      EXPECT_EQ("OFF", server.value("SELECT GROUP_CONCAT(state) FROM shop.seen"));
    } else {
      EXPECT_NE(0, r.code);
    }
    EXPECT_EQ(c.scheduler, server.value("SELECT @@GLOBAL.event_scheduler"));
  }
}

// The task's password changed after the dump: the dump puts the accounts
// back as they were, and a connection opened after it with the password
// the task now has would be refused with the dump applied and the replay
// not. The restore applies both in one session: it completes, and the
// account's password is the one it had at the moment asked for.
TEST_F(BinlogChain, APasswordChangedAfterTheDumpDoesNotStopTheReplay) {
  const std::string changed = "n3w pass'";
  const struct {
    const char* name;
    int64_t change_at;  // from the moment
    bool new_password_at_t;
  } cases[] = {
      {"changed before the moment", -10, true},
      {"changed after the moment", 10, false},
  };
  const int64_t t = plat::wall_time_sec() + 1000;
  auto logs_in = [this](const std::string& password) {
    MysqlClient client(kUser, password, "", "127.0.0.1", "", server.port(), "utf8mb4", "");
    return client.connect() == 0;
  };
  auto set_password = [this](const std::string& password, const std::string& prefix) {
    const std::string user = "'" + kUser + "'";
    std::string pw = "'";
    for (char ch : password) pw += ch == '\'' ? std::string("''") : std::string(1, ch);
    pw += "'";
    return server.exec(prefix + "ALTER USER " + user + "@'localhost' IDENTIFIED BY " + pw + "; ALTER USER " + user +
                       "@'%' IDENTIFIED BY " + pw + "; SET timestamp = DEFAULT");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_password(kPassword, ""));
    ASSERT_TRUE(server.exec("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY "
                            "KEY); INSERT INTO shop.t VALUES (1)"));
    fs::remove_all(server.scratch() + "/dump");
    fs::remove_all(server.scratch() + "/restore");
    ASSERT_NO_FATAL_FAILURE(dump(nullptr));
    ASSERT_TRUE(server.exec("SET timestamp = " + std::to_string(t - 20) + "; INSERT INTO shop.t VALUES (2)"));
    ASSERT_TRUE(set_password(changed, "SET timestamp = " + std::to_string(t + c.change_at) + "; "));
    ASSERT_TRUE(server.exec("SET timestamp = " + std::to_string(t + 20) + "; INSERT INTO shop.t VALUES (3)"));
    ASSERT_NO_FATAL_FAILURE(copy_for_restore());
    DbResult r = restoremysqlbinlog("127.0.0.1", server.port(), kUser, changed, restore_dir,
                                    restore_dir + "binlog/mysql_bin", t);
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ("1,2", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"));
    EXPECT_EQ(c.new_password_at_t, logs_in(changed));
    EXPECT_EQ(!c.new_password_at_t, logs_in(kPassword));
  }
}

// A restore that fails says which step it failed in, what is applied
// before it, and the server's error as its code: the dump itself, or a
// replayed file after a whole dump.
TEST_F(BinlogChain, AFailedStepIsNamedWithTheServersError) {
  const struct {
    const char* name;
    const char* appended;  // to the dump
    int32_t code;
    const char* says;
  } cases[] = {
      {"in the dump", "INSERT INTO shop.nowhere VALUES (1);\n", 1146, "applying the full dump "},
      {"in the replay", "INSERT INTO shop.t VALUES (2);\n", 1062,
       "failed (the full dump and the files before it are applied): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.exec("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY "
                            "KEY); INSERT INTO shop.t VALUES (1)"));
    fs::remove_all(server.scratch() + "/dump");
    fs::remove_all(server.scratch() + "/restore");
    ASSERT_NO_FATAL_FAILURE(dump(nullptr));
    ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (2)"));
    ASSERT_NO_FATAL_FAILURE(copy_for_restore());
    std::ofstream(restore_dir + kFullDumpName, std::ios::app) << c.appended;
    DbResult r = restore(plat::wall_time_sec() + 100000);
    EXPECT_EQ(c.code, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.says)) << r.message;
  }
}

// The process of a point-in-time restore (the service) killed outright
// while the replay's client waits for a lock: the client ends with it.
TEST_F(BinlogChain, TheReplaysClientDoesNotOutliveAServiceKilledOutright) {
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY); INSERT INTO shop.t VALUES (1)"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (2)"));
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  MysqlClient holder(kUser, kPassword, "", "127.0.0.1", "", server.port(), "utf8mb4", "");
  ASSERT_EQ(0, holder.connect());
  ASSERT_EQ(0, holder.query("LOCK TABLES shop.t READ"));
  testsupport::ChildGuard service_guard(testsupport::fork_child());
  const pid_t service = service_guard.pid();
  ASSERT_GE(service, 0);
  if (service == 0) {
    restore(plat::wall_time_sec() + 100000);
    ::_exit(0);
  }
  // The tools the restore started: its client, whose dump waits, and any
  // binary-log conversion still running.
  const auto tools_of_service = [&] {
    std::vector<int> tools;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string stat = read_all(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      int ppid = 0;
      char state = 0;
      if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == service) tools.push_back(std::atoi(e.path().filename().c_str()));
    }
    return tools;
  };
  const bool waiting = testsupport::wait_until([&] {
    return server.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table "
                        "metadata lock'") == "1";
  });
  const std::vector<int> tools = tools_of_service();
  ASSERT_EQ(0, ::kill(service, SIGKILL));
  int status = 0;
  ASSERT_TRUE(service_guard.wait("the killed restore", &status));
  const auto ended = [](int pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // Gone, or a zombie its new parent has not reaped yet.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  const bool gone = testsupport::wait_until([&] { return std::all_of(tools.begin(), tools.end(), ended); });
  for (int pid : tools) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
  ASSERT_EQ(0, holder.query("UNLOCK TABLES"));
  ASSERT_TRUE(waiting) << "the restore never waited for the lock";
  ASSERT_FALSE(tools.empty()) << "no client of the restore found";
  EXPECT_TRUE(gone) << "a tool of the restore outlived the service";
}

// A moment before the full dump was made: the dump already holds what
// came after it, and stopping the replay there takes nothing out. Refused,
// and the server keeps its rows.
TEST_F(BinlogChain, AMomentBeforeTheFullDumpIsRefused) {
  ASSERT_TRUE(server.exec("CREATE DATABASE chain; CREATE TABLE chain.t (id INT PRIMARY KEY); INSERT INTO chain.t "
                          "VALUES (1), (2)"));
  const int64_t moment = plat::wall_time_sec();
  ASSERT_TRUE(server.exec("DELETE FROM chain.t WHERE id = 1"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  ASSERT_TRUE(server.exec("INSERT INTO chain.t VALUES (3)"));
  DbResult r = restore(moment);
  EXPECT_EQ(plat::err::kFileNotFound, r.code) << r.message;
  EXPECT_NE(std::string::npos, r.message.find("not before the moment")) << r.message;
  EXPECT_EQ("2,3", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM chain.t"));
}

// The point-in-time replay reads its dump and binary-log copies only from
// the directories it checked: 65534, owning the directory above them, keeps
// exchanging root's restore directory with one of its own whose "full dump"
// is SQL of its choosing; the replay (as the database's administrator) must
// never apply it. The exchanger keeps a core busy for the whole run; the
// sanitizers see nothing here that the point-in-time tests run under them
// do not (the same replay, from a directory left alone), so this race runs
// in the plain build only.
TEST_F(BinlogChain, APointInTimeReplayReadsOnlyTheDirectoryItChecked) {
  if (testsupport::sanitized_build()) {
    GTEST_SKIP() << "plain build only: the sanitized point-in-time tests run the same replay";
  }
  ASSERT_TRUE(server.exec("DROP DATABASE IF EXISTS chain; CREATE DATABASE chain;"
                          "CREATE TABLE chain.t (id INT PRIMARY KEY); INSERT INTO chain.t VALUES (1);"));
  fs::remove_all(server.scratch() + "/dump");
  fs::remove_all(server.scratch() + "/restore");
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  ASSERT_EQ(0, ::chmod(install.path().c_str(), 0755));
  const std::string home = install.sub("home");
  fs::create_directories(home);
  ASSERT_EQ(0, ::chown(home.c_str(), testsupport::kNobodyUid, testsupport::kNobodyUid));
  const std::string mine = home + "/restore";
  fs::rename(restore_dir, mine);
  ASSERT_EQ(0, ::chmod(mine.c_str(), 0700));
  restore_dir = mine + "/";
  const std::string evil = home + "/evil";
  ASSERT_EQ(0, testsupport::as_nobody([&] {
              if (::mkdir(evil.c_str(), 0755) != 0 || ::mkdir((evil + "/binlog").c_str(), 0755) != 0) return 1;
              std::ofstream(evil + "/" + kFullDumpName) << "CREATE DATABASE IF NOT EXISTS chosen_by_65534;\n";
              return 0;
            }));
  // The exchanger: root's directory and the account's swap names as fast as
  // they can, for at most a minute.
  testsupport::ChildGuard flipper(testsupport::fork_child());
  if (flipper.pid() == 0) {
    testsupport::become_nobody();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && ::access((home + "/stop").c_str(), F_OK) != 0) {
      ::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE);
    }
    ::_exit(0);
  }
  ASSERT_GT(flipper.pid(), 0);
  auto applied = [&] {
    std::string out;
    return server.exec("SHOW DATABASES LIKE 'chosen_by_65534'", &out) && out.find("chosen_by_65534") != std::string::npos;
  };
  int tries = 0;
  // A race the account wins now and then (the check sees root's directory,
  // a later open the account's): enough replays make a pass by luck unlikely.
  for (; tries < 400 && !applied(); ++tries) restore(plat::wall_time_sec() + 100000);
  testsupport::as_nobody([&] { return ::close(::open((home + "/stop").c_str(), O_CREAT | O_WRONLY, 0600)); });
  int status = 0;
  flipper.wait("the exchanger of the restore directory", &status);
  EXPECT_FALSE(applied()) << "after " << tries << " replays, 65534's SQL was applied by the replay";
}

// Scheduled events come back with their database, in both dump modes (the
// real-time mode's is tested with the scheduler's chain).
TEST_F(MysqlServer, ScheduledEventsComeBackWithTheirDatabase) {
  ASSERT_TRUE(server.exec("CREATE DATABASE cal; CREATE TABLE cal.t (id INT);"
                          "CREATE EVENT cal.tidy ON SCHEDULE EVERY 1 DAY DO DELETE FROM cal.t WHERE id < 0"));
  const std::string dump = server.scratch() + "/events/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  DbResult r = backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"cal"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_TRUE(server.exec("DROP DATABASE cal"));
  results.clear();
  r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"cal"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code) << results[0].message;
  EXPECT_EQ("tidy", server.value("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'cal'"));
}

// The dump tool cannot dump the events of a database named with a quote
// and answers as for a database that is gone: that database is dumped
// without its events (and says so), never left out; the others keep theirs.
TEST_F(MysqlServer, ADatabaseNamedWithAQuoteIsDumpedWithoutItsEventsNotLeftOut) {
  ASSERT_TRUE(server.exec("CREATE DATABASE `a'b`; CREATE TABLE `a'b`.t (id INT); INSERT INTO `a'b`.t VALUES (5);"
                          "CREATE EVENT `a'b`.e ON SCHEDULE EVERY 1 DAY DO DELETE FROM `a'b`.t WHERE id < 0;"
                          "CREATE DATABASE cal; CREATE EVENT cal.tidy ON SCHEDULE EVERY 1 DAY DO DO 1"));
  const std::string dump = server.scratch() + "/quoted/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  DbResult r = backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"a'b", "cal"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_NE(std::string::npos, results[0].message.find("events")) << results[0].message;
  ASSERT_TRUE(server.exec("DROP DATABASE `a'b`; DROP DATABASE cal"));
  results.clear();
  r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"a'b", "cal"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(0, results[0].code) << results[0].message;
  EXPECT_EQ(0, results[1].code) << results[1].message;
  EXPECT_EQ("5", server.value("SELECT id FROM `a'b`.t"));
  EXPECT_EQ("tidy", server.value("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'cal'"));
}

// A table made in a restored database after its dump would keep its rows
// beside the restored ones: the restore is refused before any database is
// put back, and names it. Other databases' tables are not its concern.
TEST_F(MysqlServer, ATableTheDatabasesDumpDoesNotHoldRefusesTheRestore) {
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT); INSERT INTO shop.t VALUES (1);"
                          "CREATE DATABASE crm; CREATE TABLE crm.c (id INT)"));
  const std::string dump = server.scratch() + "/extra/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  ASSERT_EQ(0, backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"shop", "crm"}, &results).code);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (2); CREATE TABLE shop.later (id INT); CREATE DATABASE other"));
  results.clear();
  DbResult r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"crm", "shop"}, &results);
  EXPECT_EQ(plat::err::kAlreadyExists, r.code) << r.message;
  EXPECT_NE(std::string::npos, r.message.find("table `shop`.`later`")) << r.message;
  EXPECT_EQ(std::string::npos, r.message.find("other")) << r.message;
  EXPECT_TRUE(results.empty());
  EXPECT_EQ("1,2", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"));
  ASSERT_TRUE(server.exec("DROP TABLE shop.later"));
  r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"crm", "shop"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ("1", server.value("SELECT GROUP_CONCAT(id) FROM shop.t"));
}

// The dump of the mysql database puts the account tables back; the server
// must then go by them, not by the accounts it had read before.
TEST_F(MysqlServer, ARestoredMysqlDatabaseLetsInOnlyTheAccountsItHolds) {
  const std::string dump = server.scratch() + "/accounts/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  DbResult r = backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"mysql"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_TRUE(server.exec("CREATE USER 'late'@'localhost' IDENTIFIED BY 'pw'"));
  results.clear();
  r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"mysql"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code) << results[0].message;
  EXPECT_FALSE(server.exec("SHOW GRANTS FOR 'late'@'localhost'")) << "an account the dump does not hold";
  EXPECT_TRUE(server.exec("CREATE USER 'late'@'localhost'"));
}

// The dump of the mysql database puts the task's own account back with the
// password it had then: a database restored with it must not be locked out
// by that (the mysql database comes last, whatever the order asked).
TEST_F(MysqlServer, ARestoredMysqlDatabaseDoesNotLockOutTheDatabasesRestoredWithIt) {
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY); INSERT INTO shop.t VALUES (1)"));
  const std::string dump = server.scratch() + "/both/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  DbResult r = backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"mysql", "shop"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  const std::string changed = "changed-pw";
  ASSERT_TRUE(server.exec("ALTER USER '" + kUser + "'@'localhost' IDENTIFIED BY '" + changed + "'; ALTER USER '" +
                          kUser + "'@'%' IDENTIFIED BY '" + changed + "'; INSERT INTO shop.t VALUES (2)"));
  results.clear();
  r = restoremysqldatabases("127.0.0.1", server.port(), kUser, changed, dump, {"mysql", "shop"}, &results);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(2u, results.size());
  for (const DbResult& one : results) EXPECT_EQ(0, one.code) << one.message;
  EXPECT_EQ("1", server.value("SELECT GROUP_CONCAT(id) FROM shop.t"));
  MysqlClient client(kUser, kPassword, "", "127.0.0.1", "", server.port(), "utf8mb4", "");
  EXPECT_EQ(0, client.connect()) << "the account as the dump holds it";
}

// A stop while a database's dump waits for a lock another session holds:
// its client and its statement on the server end, and no database after it
// is touched; each one's entry says so.
TEST_F(MysqlServer, AStopEndsTheDumpBeingAppliedAndTouchesNoDatabaseAfterIt) {
  ASSERT_TRUE(server.exec("CREATE DATABASE a; CREATE TABLE a.t (id INT); INSERT INTO a.t VALUES (1);"
                          "CREATE DATABASE b; CREATE TABLE b.t (id INT); INSERT INTO b.t VALUES (1);"));
  const std::string dump = server.scratch() + "/ab/";
  fs::create_directories(dump);
  std::vector<DbResult> results;
  ASSERT_EQ(0, backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"a", "b"}, &results).code);
  ASSERT_TRUE(server.exec("INSERT INTO a.t VALUES (2); INSERT INTO b.t VALUES (2)"));
  MysqlClient holder(kUser, kPassword, "", "127.0.0.1", "", server.port(), "utf8mb4", "");
  ASSERT_EQ(0, holder.connect());
  ASSERT_EQ(0, holder.query("LOCK TABLES a.t READ"));
  const auto waiters = [&] {
    return server.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table "
                        "metadata lock'");
  };
  constexpr uint64_t kTask = 7;
  const restoreguard::Token token = restoreguard::open(kTask, false);
  bool blocked = false;
  bool ended = false;
  std::thread stopper([&] {
    blocked = testsupport::wait_until([&] { return waiters() == "1"; });
    if (blocked) {
      restoreguard::cut(kTask);
      ended = testsupport::wait_until([&] { return waiters() == "0"; });
    }
    // A restore the stop did not end is let go, so the test ends.
    if (!ended) holder.query("UNLOCK TABLES");
  });
  results.clear();
  const DbResult r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {"a", "b"}, &results);
  stopper.join();
  restoreguard::close(token);
  ASSERT_EQ(0, holder.query("UNLOCK TABLES"));
  ASSERT_TRUE(blocked) << "the restore never waited for the lock";
  EXPECT_TRUE(ended) << "the dump's statement still waits for the lock";
  EXPECT_EQ(0, r.code) << r.message;
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(plat::err::kRunStopped, results[0].code);
  EXPECT_NE(std::string::npos, results[0].message.find("may hold a part of it")) << results[0].message;
  EXPECT_EQ(plat::err::kRunStopped, results[1].code);
  EXPECT_NE(std::string::npos, results[1].message.find("was not restored")) << results[1].message;
  EXPECT_EQ("1,2", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM a.t"));
  EXPECT_EQ("1,2", server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM b.t"));
}

// Each statement of sql through a prepared statement built from hex: the
// fixture's client would turn a CR LF inside a quoted name into LF.
bool exec_raw(const MariaDbServer& server, const std::vector<std::string>& sql, std::string* out = nullptr) {
  std::string text;
  for (const std::string& one : sql) {
    std::string hex;
    char byte[3];
    for (unsigned char c : one) {
      snprintf(byte, sizeof byte, "%02X", c);
      hex += byte;
    }
    text += "SET @s = CONVERT(X'" + hex + "' USING utf8mb4); PREPARE p FROM @s; EXECUTE p; DEALLOCATE PREPARE p;";
  }
  return server.exec(text, out);
}

// A database whose name holds a line break is dumped and restored as that
// database, never into another one: the client reads the dump line by line,
// and without its binary mode drops the CR of a CR LF inside a quoted name.
TEST_F(MysqlServer, ADatabaseNamedWithALineBreakComesBackIntoItselfOnly) {
  const struct {
    const char* label;
    std::string name;
  } cases[] = {{"LF", "keep\nsub"},
               {"CR LF beside the LF one", "keep\r\nsub"},
               {"CR", "keep\rsub"},
               {"statement after the break", "keep\nDROP DATABASE keep;"}};
  ASSERT_TRUE(server.exec("CREATE DATABASE keep; CREATE TABLE keep.t (id INT); INSERT INTO keep.t VALUES (100), (101)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string odd = testsupport::sql_ident(c.name);
    ASSERT_TRUE(exec_raw(server, {"CREATE DATABASE " + odd, "CREATE TABLE " + odd + ".t (id INT)",
                                  "INSERT INTO " + odd + ".t VALUES (1)"}));
    const std::string dump = server.scratch() + "/linebreak/";
    fs::remove_all(dump);
    fs::create_directories(dump);
    std::vector<DbResult> results;
    DbResult r = backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {c.name}, &results);
    ASSERT_EQ(0, r.code) << r.message;
    ASSERT_TRUE(exec_raw(server, {"UPDATE " + odd + ".t SET id = 2"}));
    results.clear();
    r = restoremysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dump, {c.name}, &results);
    ASSERT_EQ(0, r.code) << r.message;
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(0, results[0].code) << results[0].message;
    std::string rows;
    ASSERT_TRUE(exec_raw(server, {"SELECT id FROM " + odd + ".t"}, &rows));
    EXPECT_EQ("1\n", rows) << "the restore went elsewhere";
    ASSERT_TRUE(server.exec("SELECT id FROM keep.t ORDER BY id", &rows));
    EXPECT_EQ("100\n101\n", rows) << "another database was touched";
  }
  EXPECT_EQ("5", server.value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'keep%'"))
      << "no restore made a database of its own";
}

// Europe/Berlin falls back from 03:00 summer time to 02:00 at 01:00 UTC on
// 2027-10-31, so local 02:50 comes twice. T is the first one (00:50 UTC); an
// update at 01:20 UTC reads 02:20 locally, before T's local text, and must
// still be left out.
TEST_F(BinlogChain, StopsExactlyAtTInTheRepeatedHour) {
  const char* old_tz = getenv("TZ");
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const int64_t t = 1824943800;  // 2027-10-31 00:50:00 UTC
  ASSERT_TRUE(server.exec("CREATE DATABASE chain; CREATE TABLE chain.t (id INT PRIMARY KEY, v INT);"
                          "INSERT INTO chain.t VALUES (1, 0)"));
  ASSERT_NO_FATAL_FAILURE(dump(nullptr));
  ASSERT_TRUE(server.exec("SET timestamp = " + std::to_string(t - 600) + "; UPDATE chain.t SET v = 1;"
                          "SET timestamp = " + std::to_string(t + 1800) + "; UPDATE chain.t SET v = 2;"
                          "FLUSH BINARY LOGS"));
  ASSERT_NO_FATAL_FAILURE(copy_for_restore());
  ASSERT_TRUE(server.exec("DROP DATABASE chain"));
  DbResult r = restore(t);
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ("1", server.value("SELECT v FROM chain.t"));
}

// Two runs at once (the database thread's and the scheduler's) each read
// their own tool's error text, and no error file is left behind.
TEST_F(MysqlServer, RunsAtOnceReadTheirOwnErrorText) {
  std::atomic<int> crossed{0};
  auto runner = [&](const std::string& name) {
    const std::string dir = server.scratch() + "/" + name + "/";
    fs::create_directories(dir);
    for (int i = 0; i < 10; ++i) {
      std::vector<DbResult> results;
      backupmysqldatabases("127.0.0.1", server.port(), kUser, kPassword, dir, {name}, &results);
      if (results.size() != 1 || results[0].message.find("'" + name + "'") == std::string::npos) ++crossed;
    }
  };
  std::thread a(runner, "gone_a");
  std::thread b(runner, "gone_b");
  a.join();
  b.join();
  EXPECT_EQ(0, crossed.load());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(system_info.install_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{}, left) << "the error files were the run's own";
}

}  // namespace
