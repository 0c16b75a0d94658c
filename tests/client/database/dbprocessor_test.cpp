// The database thread's dispatch without a server: every request is
// answered with its id plus one and everything it carried, the SQL Server
// requests reach the server named by the request (none listens there),
// unknown messages go unanswered; and the rules that
// need no server (server names, tool directories, the path check).
#include "client/database/dbprocessor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/database/mountpath.h"
#include "client/database/mysqltool.h"
#include "client/database/sqlserversession.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_spawn.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace {

using namespace vantorel;

struct Answer {
  int32_t result = -99;
  std::string message;
  std::vector<std::string> databases;
};

class DbThread : public ::testing::Test {
 protected:
  void SetUp() override {
    db = kit.install(0, dbprocessor_thread_id, new DbProcessor);
    console = kit.fake(0, localctrl_thread_id);
  }

  // Sends a request as the console does (request id in the payload field,
  // a word in the context word) and returns the answer's context, checking
  // that everything came back as sent.
  Answer ask(uint32_t type, DbPContext* ctx, uint32_t request_id = 4711) {
    Answer out;
    EXPECT_TRUE(kit.frame().send_msg(type, data_from_code(static_cast<int32_t>(request_id)), 0,
                                     MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0, dbprocessor_thread_id, console, true,
                                     static_cast<asyncpp::MsgContext*>(ctx), 99));
    kit.pump_all();
    ThreadMsg* answer = console->first(type + 1);
    if (answer == nullptr) {
      ADD_FAILURE() << "no answer " << type + 1;
      return out;
    }
    EXPECT_EQ(static_cast<void*>(ctx), answer->ctx);
    EXPECT_EQ(MSG_OWN_VIRTUAL, answer->ctx_kind);
    EXPECT_EQ(99, answer->ctx_extra);
    EXPECT_EQ(static_cast<int32_t>(request_id), msg_result(*answer));
    out.result = ctx->result;
    out.message = ctx->message;
    out.databases = ctx->databases;
    console->received.clear();
    return out;
  }

  DbPContext* request(uint8_t type) {
    auto* ctx = new DbPContext;
    ctx->db_type = type;
    return ctx;
  }

  testsupport::ThreadKit kit;
  DbProcessor* db = nullptr;
  testsupport::FakeThread* console = nullptr;
};

TEST_F(DbThread, AnswersEachRequestWithItsIdPlusOne) {
  testsupport::TempDir tmp;
  DbPContext* mount = request(2);
  mount->local_map_path = tmp.path() + "/";
  Answer a = ask(MSG_TYPE_DBP_MOUNT_PATH, mount);
  EXPECT_EQ(0, a.result) << a.message;

  Answer mysql_instances = ask(MSG_TYPE_DBP_GET_INSTANCES, request(1));
  EXPECT_EQ(plat::err::kCrtBadArgument, mysql_instances.result);
  EXPECT_EQ("os not support", mysql_instances.message);
  Answer oracle_instances = ask(MSG_TYPE_DBP_GET_INSTANCES, request(4));
  EXPECT_EQ(plat::err::kCrtBadArgument, oracle_instances.result);
  EXPECT_EQ("", oracle_instances.message);

  for (uint32_t type : {MSG_TYPE_DBP_GET_DB_LIST, MSG_TYPE_DBP_DB_BACKUP, MSG_TYPE_DBP_DB_RESTORE}) {
    Answer other = ask(type, request(3));
    EXPECT_EQ(plat::err::kCrtBadArgument, other.result) << type;
    DbPContext* sqlserver = request(2);
    sqlserver->instance = "127.0.0.1,1";  // nothing listens there
    sqlserver->databases = {"sales"};
    Answer a = ask(type, sqlserver);
    EXPECT_EQ(kSqlEFail, a.result) << type << " " << a.message;
    EXPECT_NE("", a.message);
  }
  for (uint32_t type : {MSG_TYPE_DBP_DB_BACKUP, MSG_TYPE_DBP_DB_RESTORE}) {
    Answer oracle = ask(type, request(4));  // reaches the engine: no backup directory
    EXPECT_EQ(plat::err::kCrtBadArgument, oracle.result) << type;
    EXPECT_NE(std::string::npos, oracle.message.find("invalid backup directory")) << oracle.message;
  }
}

TEST_F(DbThread, CheckBinlogIsAnsweredWith151AndOnlyAResult) {
  DbPContext* ctx = request(1);
  ctx->host = "127.0.0.1";
  ctx->port = 1;  // nothing listens there
  ctx->user = "u";
  Answer a = ask(MSG_TYPE_DBP_CHECK_BINLOG, ctx);
  EXPECT_TRUE(a.result == 2002 || a.result == 2003) << a.result << " " << a.message;  // cannot connect
  EXPECT_NE(std::string::npos, a.message.find("127.0.0.1")) << a.message;
  EXPECT_TRUE(a.databases.empty());
}

TEST_F(DbThread, DropsMessagesThatAreNoRequest) {
  for (uint32_t type : {static_cast<uint32_t>(MSG_TYPE_DBP_MOUNT_PATH_RESP), 200u}) {
    ASSERT_TRUE(kit.frame().send_msg(type, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0, dbprocessor_thread_id,
                                     console, true, static_cast<asyncpp::MsgContext*>(new DbPContext), 0));
  }
  kit.pump_all();
  EXPECT_TRUE(console->received.empty());
}

TEST_F(DbThread, RunsOnItsOwnThread) {
  kit.start(db);
  auto* ctx = request(9);
  ASSERT_TRUE(kit.frame().send_msg(MSG_TYPE_DBP_DB_BACKUP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0,
                                   dbprocessor_thread_id, console, true, static_cast<asyncpp::MsgContext*>(ctx), 0));
  ASSERT_TRUE(testsupport::wait_until([&] {
    kit.pump(console);
    return console->count(MSG_TYPE_DBP_DB_BACKUP_RESP) == 1;
  }));
  EXPECT_EQ(plat::err::kCrtBadArgument, ctx->result);
}

TEST(ServerNameRule, LocalNamesBecomeTheDot) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},
               {"localhost\\SQL2008", ".\\SQL2008"},
               {"LocalHost", "."},
               {"127.0.0.1,1433", ".,1433"},
               {"dbhost\\SQL2008", "dbhost\\SQL2008"},
               {"127.0.0.2", "127.0.0.2"},
               {"127.0.0.12,1433", "127.0.0.12,1433"},
               {"localhost2\\SQL2008", "localhost2\\SQL2008"}};
  for (const Case& c : cases) {
    std::string name = c.in;
    apply_server_name_rule(&name);
    EXPECT_EQ(c.out, name) << c.in;
  }
}

TEST(ToolDirs, OracleFromHomeOrPathAndMysqlBesideItsServer) {
  EXPECT_EQ("/u01/app/oracle/bin/", discover_oracle_bin_dir("  /u01/app/oracle", nullptr));
  EXPECT_EQ("/u01/app/Oracle/Product/19c/bin/",
            discover_oracle_bin_dir(nullptr, "/usr/bin:/u01/app/Oracle/Product/19c/bin:/bin"));
  EXPECT_EQ("", discover_oracle_bin_dir("   ", "/usr/bin:/bin"));

  // The system's own server: its tools are root's alone.
  EXPECT_EQ("/usr/", mysql_base_dir_of("/usr/sbin/mariadbd"));
  EXPECT_EQ("", mysql_base_dir_of("mariadbd"));
}

// Anyone may start a program named mariadbd, and the tools found beside it
// run as root: a tree another user owns (here nobody, when root runs the
// test; the test's own user otherwise) is never taken, from the running
// server's directory, the base directory or PATH.
TEST(ToolDirs, AToolTreeThatAnotherUserCanChangeIsSkipped) {
  testsupport::TempDir tmp;
  const std::string base = tmp.path() + "/";
  ASSERT_EQ(0, mkdir(tmp.sub("sbin").c_str(), 0755));
  ASSERT_EQ(0, mkdir(tmp.sub("bin").c_str(), 0755));
  std::filesystem::copy_file("/bin/sleep", tmp.sub("sbin/mariadbd"));
  for (const char* tool : {"bin/mysqldump", "bin/mariadb-dump", "bin/mysql"}) {
    std::ofstream(tmp.sub(tool)) << "#!/bin/sh\ntouch " << tmp.sub("ran") << "\n";
    ASSERT_EQ(0, chmod(tmp.sub(tool).c_str(), 0755));
  }
  std::vector<std::string> argv{tmp.sub("sbin/mariadbd"), "60"};
  if (geteuid() == 0) {
    for (const char* name : {"", "/sbin", "/bin", "/sbin/mariadbd", "/bin/mysqldump", "/bin/mariadb-dump", "/bin/mysql"}) {
      ASSERT_EQ(0, chown((tmp.path() + name).c_str(), 65534, 65534)) << name;
    }
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  testsupport::ChildProcess fake(argv, "/");
  ASSERT_TRUE(fake.started());
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::vector<std::string> running;
    plat::running_executables(&running);
    return std::find(running.begin(), running.end(), tmp.sub("sbin/mariadbd")) != running.end();
  }, std::chrono::seconds(120))) << fake.output();

  testsupport::LogCapture log;
  EXPECT_EQ("", mysql_base_dir_of(tmp.sub("sbin/mariadbd")));
  EXPECT_NE(base, discover_mysql_base_dir());
  EXPECT_TRUE(log.contains(tmp.sub("bin/mysqldump") + " skipped")) << log.text();

  const std::string saved_base = mysql_base_dir;
  const std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  mysql_base_dir = base;
  setenv("PATH", (tmp.sub("bin") + ":" + saved_path).c_str(), 1);
  for (MysqlTool tool : {MysqlTool::kDump, MysqlTool::kClient}) {
    const std::string found = find_local_mysql_tool(tool);
    EXPECT_EQ(std::string::npos, found.find(tmp.path())) << found;
    if (!found.empty()) {
      EXPECT_EQ(0, plat::root_controlled(found, nullptr)) << found;
    }
  }
  mysql_base_dir = saved_base;
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("ran")));
}

TEST(MountPath, ChecksThatTheDirectoryTakesAFile) {
  testsupport::TempDir tmp;
  EXPECT_EQ(0, mountremotepath(tmp.path() + "//", "u").code);
  EXPECT_EQ(std::vector<std::string>{}, tmp.names()) << "the test file is gone";
  EXPECT_EQ(0, mountremotepath(tmp.path() + "\\", "u").code) << "'\\' reads as '/'";

  DbResult missing = mountremotepath(tmp.sub("missing/"), "u");
  EXPECT_EQ(plat::err::kFileNotFound, missing.code);
  EXPECT_NE("", missing.message);
  std::ofstream(tmp.sub("file")) << "x";
  EXPECT_EQ(plat::err::kPathNotFound, mountremotepath(tmp.sub("file/dir/"), "u").code) << "a path through a file";
  // A directory where the test file's name is taken by a directory.
  mkdir(tmp.sub("busy").c_str(), 0700);
  mkdir(tmp.sub("busy/_zervatestfile_").c_str(), 0700);
  EXPECT_NE(0, mountremotepath(tmp.sub("busy"), "u").code);
  // A link left under the test file's name is never written through: the
  // file it names is not made (by root, anywhere the link points).
  mkdir(tmp.sub("linked").c_str(), 0700);
  ASSERT_EQ(0, symlink(tmp.sub("made_through_link").c_str(), tmp.sub("linked/_zervatestfile_").c_str()));
  EXPECT_EQ(0, mountremotepath(tmp.sub("linked"), "u").code);
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("made_through_link")));

  DbResult net = mountremotepath("//fileserver/share/db/", "u");
  EXPECT_EQ(plat::err::kNotSupported, net.code);
  EXPECT_NE(std::string::npos, net.message.find("mount it")) << net.message;
  EXPECT_EQ(plat::err::kCrtBadArgument, mountremotepath(tmp.path() + "/../x/", "u").code);
  EXPECT_EQ(plat::err::kNoUnicodeTranslation, mountremotepath(tmp.path() + "/\xff/", "u").code);
}

TEST(MountPath, LengthLimitCountsUtf16Units) {
  std::string at_limit = "/" + std::string(259, 'a');  // 260 units: checked, not refused
  EXPECT_NE(plat::err::kCrtTooBig, mountremotepath(at_limit, "u").code);
  EXPECT_EQ(plat::err::kCrtTooBig, mountremotepath(at_limit + "b", "u").code);
  EXPECT_EQ("path too long", mountremotepath(at_limit + "b", "u").message);
  std::string chinese = "/";
  for (int i = 0; i < 259; ++i) chinese += "库";  // 3 bytes, 1 unit each
  EXPECT_NE(plat::err::kCrtTooBig, mountremotepath(chinese, "u").code);
  EXPECT_EQ(2, utf16_length("\xf0\x9f\x98\x80"));  // outside the BMP: a pair
  EXPECT_EQ(-1, utf16_length("\xc0\x80"));         // overlong
}

}  // namespace
