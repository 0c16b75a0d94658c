// Database-task commands over the real local control thread with a real
// catalogue: the checks on values bound for the database tools, the
// requests to the database thread and their answers, and the settings
// routes that never hand a stored password back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/console/localctrldbtask.h"
#include "client/console/localctrlfiletask.h"
#include "client/database/dbpcontext.h"
#include "client/database/dbrequestcheck.h"
#include "lib/common/urlcode.h"
#include "tests/client/console/taskconsoleharness.h"
#include "tests/support/consolepassword.h"
#include "tests/support/tempdir.h"

namespace testsupport {
namespace {

using testsupport::scrambled_password;
using vantorel::DbPContext;

// Fixture in which a fake stands where the database thread would be, so a test plays that thread
// by hand. A test that needs a database answer starts the request with curl_async, takes the
// resulting message with wait_msg, inspects it through ctx_of, replies with db_answer and reads
// the HTTP body with finish. Commands that are answered at once go through the blocking curl
// instead.
class DbTaskRouteTest : public TaskConsoleTest {
 protected:
  void SetUp() override {
    TaskConsoleTest::SetUp();
    dbp = kit.fake(0, vantorel::dbprocessor_thread_id);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use dbp
    // without checking it again.
    ASSERT_NE(nullptr, dbp);
  }

  // Goes back through MsgContext because that is the pointer type a context is sent as, see
  // db_answer; casting straight to DbPContext would go wrong if the base did not sit at offset
  // zero. Nothing checks the type at run time, so pass only messages that carry a DbPContext. The
  // result is borrowed from the message.
  static const DbPContext* ctx_of(const ThreadMsg* m) {
    return static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(m->ctx));
  }

  // Answers a request of the database thread as it does: the same ids, a context with the results.
  bool db_answer(const ThreadMsg& request, int32_t result, const std::string& message,
                 const std::vector<std::string>& databases = {}) {
    // Nothing here deletes the context: it is sent as MSG_OWN_VIRTUAL and belongs to the message
    // from then on, so do not touch it after send_msg.
    auto* ctx = new DbPContext;
    ctx->result = result;
    ctx->message = message;
    ctx->databases = databases;
    // The answer's type is the request's type plus one, a rule the message numbering has to keep.
    // Passing ctx_extra back unchanged ties the answer to the HTTP request that is still waiting
    // for it.
    return kit.frame().send_msg(request.type + 1, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0,
                                vantorel::localctrl_thread_id, dbp, true, static_cast<asyncpp::MsgContext*>(ctx),
                                request.ctx_extra);
  }

  FakeThread* dbp = nullptr;
};

// Calls the two checks directly, without threads or HTTP. A host is held to a narrow set of
// characters, while free text such as a password may hold quotes, shell characters or nothing at
// all and is refused for control characters.
TEST(DbTaskPieces, HostAndTextChecks) {
  for (const char* good : {"127.0.0.1", "db-1.example.org", "[::1]", "fe80::1", "_x"}) {
    EXPECT_TRUE(vantorel::db_host_valid(good)) << good;
  }
  // The list holds std::string rather than char pointers so that the last entry keeps its embedded
  // zero byte: with length 3 the check sees all of it, where a C string would end at the valid
  // "h".
  for (const std::string& bad : {std::string(), std::string("db host"), std::string("h;rm"), std::string("h'"),
                                 std::string("h/x"), std::string(254, 'a'), std::string("h\0x", 3)}) {
    EXPECT_FALSE(vantorel::db_host_valid(bad)) << bad;
  }
  // The length limit from both sides: 253 characters pass here, 254 were refused above.
  EXPECT_TRUE(vantorel::db_host_valid(std::string(253, 'a')));
  for (const char* good : {"p@ss w\\rd;$(x)", "", "a'b", "a\"b", "a`b c;d", "O'Brien"}) {
    EXPECT_TRUE(vantorel::db_text_valid(good)) << good;
  }
  // Both ends of the control range are covered: 0x01, tab and newline below the space, and 0x7f
  // above the printable characters.
  for (const char* bad : {"a\nb", "a\tb", "a\x7f", "a\x01"}) {
    EXPECT_FALSE(vantorel::db_text_valid(bad)) << bad;
  }
}

// Each request must get the same parameter error, and neither the database thread nor the account
// service may hear of it. The task created first shows that a refused set_db leaves the old
// selection in place.
TEST_F(DbTaskRouteTest, HostileValuesAreRefusedAndNothingRuns) {
  const uint64_t id = add_task(1, 0, {"a"});
  const std::string tid = std::to_string(id);
  // The bad characters are percent-encoded, so the checks have to work on the decoded value: %0A
  // arrives as a newline, %27 as a quote, %3B as a semicolon. A missing userName on connect is
  // refused like a malformed one, and so are a relative dump directory, the root directory and a
  // path with a ".." step.
  const std::vector<std::string> targets = {
      "/task/db/connect?userName=root&host=db%20host",
      "/task/db/connect?userName=ro%0Aot&host=h",
      "/task/db/connect?userName=root&host=h%27",
      "/task/db/connect?userName=root&host=" + std::string(254, 'a'),
      "/task/db/connect?host=h",
      "/task/db/connect?userName=root&localMapPath=%2Fa%0Ab",
      "/task/db/connect?userName=root&password=" + url_encode(scrambled_password("p\rw")),
      "/task/db/connect?userName=root&port=70000",
      // 2^32 + 3306 would wrap to a port that looks fine.
      "/task/db/connect?userName=root&port=4294970602",
      "/task/db/connect?userName=root&port=0xCEA",
      "/task/db/checkpath?rpcPath=%7Fx",
      "/task/db/get_db_instance?rpcUserName=a%01b",
      "/task/db/set_db?taskId=" + tid + "&names=a%09b",
      "/task/db/create?taskName=x&host=h%3Brm",
      "/task/db/create?taskName=x&host=h&dbCache=relative%2Fdir",
      "/task/db/setting?taskId=" + tid + "&userName=a%1Bb",
      "/task/db/setting?taskId=" + tid + "&dbCache=%2F",
      "/task/db/setting?taskId=" + tid + "&localMapPath=%2Fa%2F..%2Fetc",
  };
  for (const std::string& t : targets) {
    EXPECT_EQ(common_reply(100, "请求参数错误!"), curl(t).body) << t;
  }
  // Both queues are pumped before received is read, so that a message still on its way would be
  // counted.
  kit.pump(dbp);
  kit.pump(login);
  EXPECT_TRUE(dbp->received.empty());
  EXPECT_TRUE(login->received.empty());
  EXPECT_EQ(std::vector<std::string>{"a"}, chosen(id));
}

// A task name a restore could not use as one directory is refused as a file
// task's is, before the account service hears of the task.
TEST_F(DbTaskRouteTest, CreateRefusesNamesARestoreCannotUse) {
  // Besides separators and the two dot names, a name of 256 characters is refused. Each gets the
  // task name's own message rather than the general parameter error, so a caller can tell which
  // field to change.
  for (const std::string& name : {std::string("a/b"), std::string(".."), std::string("."), std::string("a\\b"),
                                  std::string(256, 'n')}) {
    EXPECT_EQ(common_reply(100, vantorel::kLcMsgBadTaskName),
              curl("/task/db/create?taskName=" + url_encode(name) + "&host=db1&taskType=1").body)
        << name.size();
  }
  kit.pump(login);
  EXPECT_TRUE(login->received.empty());
  // The refusal also leaves the catalogue without a task.
  EXPECT_EQ(0u, vantorel::taskstore::task_store.get_tasknum());
}

// The dump directory is where a backup writes its dumps (and a restore in
// place puts them back): never among the service's own files, where the
// pages are served to anyone.
TEST_F(DbTaskRouteTest, DumpDirectoriesInTheInstallationAreRefused) {
  testsupport::TempDir inst;
  std::filesystem::create_directories(inst.sub("web"));
  // install_dir is global to the process, so it is put back at the end for the tests that follow.
  // The checks in between are EXPECTs, which let the body run on to that line; an ASSERT here
  // would return early and leave the temporary path behind.
  const std::string saved = vantorel::system_info.install_dir;
  vantorel::system_info.install_dir = inst.path();
  const uint64_t id = add_task(1, 0, {"shop"});
  const std::string tid = std::to_string(id);
  // Three depths: the installation itself, a directory that exists in it, and web/dumps, which
  // this test never creates. The last one shows that a path is refused for where it lies, even if
  // it does not exist yet.
  for (const std::string& dir : {inst.path(), inst.sub("web"), inst.sub("web/dumps")}) {
    EXPECT_EQ(common_reply(100, "请求参数错误!"),
              curl("/task/db/setting?taskId=" + tid + "&dbCache=" + url_encode(dir)).body)
        << dir;
    // The same directories through the other route and the other field: localMapPath on create is
    // held to the same rule as dbCache on setting.
    EXPECT_EQ(common_reply(100, "请求参数错误!"),
              curl("/task/db/create?taskName=x&host=h&taskType=1&localMapPath=" + url_encode(dir)).body)
        << dir;
  }
  EXPECT_EQ("", task(id).backuppath);
  kit.pump(login);
  EXPECT_TRUE(login->received.empty());
  vantorel::system_info.install_dir = saved;
}

// No host is sent, so the request must name 127.0.0.1. The password leaves the client scrambled
// and must reach the database thread in plain form.
TEST_F(DbTaskRouteTest, ConnectAsksTheDatabaseThreadAboutThisMachine) {
  // The HTTP reply cannot come before the test has answered the database request, so a blocking
  // curl here would wait forever for its own test.
  auto child = curl_async("/task/db/connect", {"-d", "userName=root", "-d", "password=" + url_encode(scrambled_password("pw")),
                                               "-d", "port=3307", "-d", "taskType=1"});
  ThreadMsg* req = wait_msg(dbp, MSG_TYPE_DBP_GET_DB_LIST);
  ASSERT_NE(nullptr, req);
  const DbPContext* ctx = ctx_of(req);
  EXPECT_EQ(1, ctx->db_type);
  EXPECT_EQ("127.0.0.1", ctx->host);
  EXPECT_EQ(3307, ctx->port);
  EXPECT_EQ("root", ctx->user);
  EXPECT_EQ("pw", ctx->password);
  // The failing answer carries a database name on purpose: the exact comparison below shows that
  // with a non-zero result the code and message are passed on and the list is dropped.
  ASSERT_TRUE(db_answer(*req, 1045, "Access denied for user 'root'", {"mysql"}));
  EXPECT_EQ(common_reply(1045, "Access denied for user 'root'"), finish(*child).body);
}

// A SQL Server is named host,port as its own tools name it, or by host and
// port apart; the server name the database thread connects to (and checks
// the listener of) carries both. Two ports, or no port after the comma, are
// answered at once and nothing is asked.
TEST_F(DbTaskRouteTest, ASqlServerIsNamedByHostCommaPortOrByHostAndPort) {
  // With neither a comma nor a port, port stays 0 and the server name is the bare host. An empty
  // host before the comma becomes 127.0.0.1. Naming the same port twice is accepted, 1433 against
  // 1500 is not. A given instance is used as the server name as it stands, while host and port
  // still come from the host field. Port 0, 65536, "x1" and an empty port are refused.
  const struct {
    std::string query;
    std::string host;
    uint16_t port;
    std::string server;  // empty: refused with 22
  } cases[] = {
      {"host=127.0.0.1%2C1433", "127.0.0.1", 1433, "127.0.0.1,1433"},
      {"host=localhost%2C1433", "localhost", 1433, "localhost,1433"},
      {"host=127.0.0.1&port=1500", "127.0.0.1", 1500, "127.0.0.1,1500"},
      {"host=127.0.0.1%2C1500&port=1500", "127.0.0.1", 1500, "127.0.0.1,1500"},
      {"host=db1", "db1", 0, "db1"},
      {"host=%2C1500", "127.0.0.1", 1500, "127.0.0.1,1500"},
      {"host=127.0.0.1%2C1433&instance=.%2C1500", "127.0.0.1", 1433, ".,1500"},
      {"host=127.0.0.1%2C1433&port=1500", "", 0, ""},
      {"host=127.0.0.1%2C0", "", 0, ""},
      {"host=127.0.0.1%2C65536", "", 0, ""},
      {"host=127.0.0.1%2Cx1", "", 0, ""},
      {"host=127.0.0.1%2C", "", 0, ""},
  };
  // Counts the requests that should have reached the database thread. wait_msg is asked for that
  // many, so each round gets its own message and not one from an earlier case; refused cases do
  // not raise the count.
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string target = "/task/db/connect?userName=sa&taskType=2&" + c.query;
    if (c.server.empty()) {
      const std::string body = curl(target).body;
      // Finding the text at position 0 means the body begins with it. The compared part stops
      // after the comma because the port text differs from case to case.
      EXPECT_EQ(0u, body.find("{\"code\":22,\"msg\":\"host 127.0.0.1,")) << body;
      continue;
    }
    auto child = curl_async(target);
    ThreadMsg* req = wait_msg(dbp, MSG_TYPE_DBP_GET_DB_LIST, ++asked);
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(c.host, ctx_of(req)->host);
    EXPECT_EQ(c.port, ctx_of(req)->port);
    EXPECT_EQ(c.server, ctx_of(req)->instance);
    ASSERT_TRUE(db_answer(*req, 0, ""));
    EXPECT_EQ(0u, finish(*child).body.find("{\"code\":0,"));
  }
  // Every command that reads an address refuses a bad one alike.
  for (const char* cmd : {"get_db_instance", "checkpath"}) {
    const std::string body = curl(std::string("/task/db/") + cmd + "?taskType=2&host=127.0.0.1%2C0").body;
    EXPECT_EQ(0u, body.find("{\"code\":22,\"msg\":\"host 127.0.0.1,")) << cmd << ": " << body;
  }
  // Other engines take no comma in a host.
  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/db/connect?userName=root&taskType=1&host=h%2C3306").body);
  kit.pump(dbp);
  // The seven accepted cases account for all list requests; one sent for a refused address would
  // show up as an extra.
  EXPECT_EQ(asked, dbp->count(MSG_TYPE_DBP_GET_DB_LIST));
}

// The request names just the task, so credentials and dump directory come from the stored record.
// Names are compared whole: "ab" stays unchecked although "a" is selected, and the selected "b" is
// not listed because the server did not report it.
TEST_F(DbTaskRouteTest, DatabaseListMarksTheTaskSelectionExactly) {
  const uint64_t id = add_task(1, 0, {"a", "b"});
  vantorel::taskstore::TaskRecord t = task(id);
  t.host = "127.0.0.1";
  t.username = "u";
  t.password = "stored";
  t.backuppath = "/dumps";
  ASSERT_EQ(0, vantorel::taskstore::task_store.update_task(t));

  auto child = curl_async("/task/db/get_db_list?taskId=" + std::to_string(id));
  ThreadMsg* req = wait_msg(dbp, MSG_TYPE_DBP_GET_DB_LIST);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ("stored", ctx_of(req)->password);
  EXPECT_EQ("/dumps", ctx_of(req)->local_map_path);
  ASSERT_TRUE(db_answer(*req, 0, "", {"a", "ab", "c"}));
  EXPECT_EQ("{\"code\":0,\"msg\":\"\",\"data\":{\"list\":[{\"name\":\"a\",\"checked\":true},"
            "{\"name\":\"ab\",\"checked\":false},{\"name\":\"c\",\"checked\":false}]}}",
            finish(*child).body);
}

// Stored passwords must not come back in plain form or as base64, for the database login and the
// share alike. The second half changes settings without sending passwords and checks that the
// stored ones survive.
TEST_F(DbTaskRouteTest, SettingsNeverHandStoredPasswordsBack) {
  const uint64_t id = add_task(1, 2);
  vantorel::taskstore::TaskRecord t = task(id);
  t.host = "10.0.0.5";
  t.username = "u";
  t.password = "secret-pw";
  t.rpcusername = "su";
  t.rpcpassword = "share-pw";
  t.rpcpath = "//srv/share";
  t.backuppath = "/mnt/share";
  ASSERT_EQ(0, vantorel::taskstore::task_store.update_task(t));
  const std::string tid = std::to_string(id);

  const std::string body = curl("/task/db/get_setting?taskId=" + tid).body;
  EXPECT_EQ(std::string::npos, body.find("secret")) << body;
  EXPECT_EQ(std::string::npos, body.find(vantorel::base64_encode_string("secret-pw"))) << body;
  EXPECT_EQ(std::string::npos, body.find(vantorel::base64_encode_string("share-pw"))) << body;
  // With a share path set, the one stored backuppath is reported as localMapPath and dbCache stays
  // empty. The slashes appear as \/ because the reply escapes them in JSON.
  EXPECT_NE(std::string::npos, body.find("\"localMapPath\":\"\\/mnt\\/share\",\"dbCache\":\"\"")) << body;

  // An empty password keeps the stored one; the host is fixed at creation.
  EXPECT_EQ(common_reply(0, "操作成功."),
            curl("/task/db/setting", {"-d", "taskId=" + tid, "-d", "userName=v", "-d", "host=other", "-d",
                                      "rpcPath=//srv/share2", "-d", "localMapPath=/mnt/new", "-d", "port=3308"})
                .body);
  t = task(id);
  EXPECT_EQ("v", t.username);
  EXPECT_EQ("secret-pw", t.password);
  EXPECT_EQ("share-pw", t.rpcpassword);
  EXPECT_EQ("//srv/share2", t.rpcpath);
  EXPECT_EQ("10.0.0.5", t.host);
  EXPECT_EQ("/mnt/new", t.backuppath);
  EXPECT_EQ(3308, t.port);
  // The counterpart of the empty password: one that is sent replaces the stored one, after being
  // unscrambled.
  curl("/task/db/setting", {"-d", "taskId=" + tid, "-d", "userName=v", "-d", "password=" + url_encode(scrambled_password("new"))});
  EXPECT_EQ("new", task(id).password);
}

TEST_F(DbTaskRouteTest, SelectionAndSchedule) {
  const uint64_t id = add_task(1, 2);
  const std::string tid = std::to_string(id);
  // %7C is the separator '|'. "a|b|" gives two names, so the empty piece after a trailing
  // separator is dropped, whereas "|a" below keeps its empty first piece and gives "" and "a".
  EXPECT_EQ("{\"code\":0,\"data\":{}}", curl("/task/db/set_db?taskId=" + tid + "&names=a%7Cb%7C").body);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), chosen(id));
  EXPECT_EQ(0, task(id).tistate);
  curl("/task/db/set_db?taskId=" + tid + "&names=%7Ca");
  EXPECT_EQ((std::vector<std::string>{"", "a"}), chosen(id));
  // A name holding the list's '|' travels in hexadecimal.
  EXPECT_EQ("{\"code\":0,\"data\":{}}", curl("/task/db/set_db?taskId=" + tid + "&namesHex=617C62%7C63").body);
  EXPECT_EQ((std::vector<std::string>{"a|b", "c"}), chosen(id));
  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/db/set_db?taskId=" + tid + "&namesHex=6%7C63").body);
  EXPECT_EQ((std::vector<std::string>{"a|b", "c"}), chosen(id));

  EXPECT_EQ(common_reply(0, "操作成功."),
            curl("/task/db/set_backup?taskId=" + tid + "&schedType=2&schedData=0111110%7C2300").body);
  const std::string schedule = "{\"code\":0,\"msg\":\"" + json_escaped("操作成功.") +
                               "\",\"data\":{\"schedType\":2,\"schedData\":\"0111110|2300\"}}";
  EXPECT_EQ(schedule, curl("/task/db/get_backup?taskId=" + tid).body);
  // Left out, the schedule stays.
  EXPECT_EQ(common_reply(0, "操作成功."), curl("/task/db/set_backup?taskId=" + tid).body);
  EXPECT_EQ(schedule, curl("/task/db/get_backup?taskId=" + tid).body);
  // Setting the type to 0 changes stype alone; the schedule text remains stored.
  curl("/task/db/set_backup?taskId=" + tid + "&schedType=0");
  EXPECT_EQ(0, task(id).stype);
  EXPECT_EQ("0111110|2300", task(id).strategy);
}

// The rule covers host and task type together: with a type 1 task on db1, another type 1 is
// refused, but the type 2 task created below goes through.
TEST_F(DbTaskRouteTest, CreateRefusesASecondInstanceOnTheSameHost) {
  const std::string saved_dump_dir = vantorel::system_info.dump_dir;
  // The create below names no dump directory, so the stored task must fall back to this one, which
  // lies under the test's temporary directory.
  vantorel::system_info.dump_dir = tmp.sub("dumpdir");
  const uint64_t first = add_task(1, 0);
  vantorel::taskstore::TaskRecord t = task(first);
  t.host = "db1";
  ASSERT_EQ(0, vantorel::taskstore::task_store.update_task(t));
  EXPECT_EQ(common_reply(10, "暂时不支持同主机创建多实例"), curl("/task/db/create?taskName=x&host=db1&taskType=1").body);

  auto child = curl_async("/task/db/create", {"-d", "taskName=shop", "-d", "host=db1", "-d", "taskType=2", "-d",
                                              "userName=sa", "-d", "password=" + url_encode(scrambled_password("pw")), "-d",
                                              "port=1433", "-d", "stype=1"});
  ThreadMsg* req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST);
  ASSERT_NE(nullptr, req);
  // Create asks the account service for a task id before it stores anything. The context holds the
  // response type the answer must come back as, and the message's extra word tells the control
  // thread which waiting request it belongs to.
  EXPECT_EQ(MSG_TYPE_LMGR_DBTASK_NEW_RESP, word_from_ctx(req->ctx));
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_DBTASK_NEW_RESP, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"task_id\":77}}",
                           msg_extra_word(*req)));
  const std::string body = finish(*child).body;
  EXPECT_NE(std::string::npos, body.find("\"serverTid\":77}")) << body;
  // Relies on the catalogue numbering its tasks consecutively. This local id is separate from the
  // 77 given by the account service, which is kept in servertaskid.
  const vantorel::taskstore::TaskRecord made = task(first + 1);
  EXPECT_EQ(77u, made.servertaskid);
  EXPECT_EQ(2, made.ttype);
  EXPECT_EQ("db1", made.host);
  EXPECT_EQ("pw", made.password);
  EXPECT_EQ(vantorel::system_info.dump_dir, made.backuppath);
  EXPECT_EQ(2, made.tistate);
  EXPECT_EQ(1, made.stype);
  vantorel::system_info.dump_dir = saved_dump_dir;
}

// Two creates for one host at once both pass the first check while they wait
// for the account service; the one answered second is not stored.
TEST_F(DbTaskRouteTest, TwoCreatesAtOnceStoreOneTaskForTheHost) {
  const std::vector<std::string> form = {"-d", "host=db9", "-d", "taskType=1", "-d", "userName=root", "-d",
                                         "password=" + url_encode(scrambled_password("pw")), "-d", "port=3306"};
  std::vector<std::string> first_args = {"-d", "taskName=a"};
  first_args.insert(first_args.end(), form.begin(), form.end());
  std::vector<std::string> second_args = {"-d", "taskName=b"};
  second_args.insert(second_args.end(), form.begin(), form.end());
  auto first = curl_async("/task/db/create", first_args);
  ThreadMsg* a = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, 1);
  ASSERT_NE(nullptr, a);
  const uint32_t a_id = msg_extra_word(*a);  // read before more messages move the list
  // Sent while the first create is still unanswered, so the catalogue holds no task for db9 yet
  // and the early check lets this one through as well. Answering the first before this line would
  // no longer test the second check.
  auto second = curl_async("/task/db/create", second_args);
  ThreadMsg* b = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, 2);
  ASSERT_NE(nullptr, b);
  const uint32_t b_id = msg_extra_word(*b);
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_DBTASK_NEW_RESP, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"task_id\":81}}", a_id));
  EXPECT_NE(std::string::npos, finish(*first).body.find("\"serverTid\":81}"));
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_DBTASK_NEW_RESP, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"task_id\":82}}", b_id));
  EXPECT_EQ(common_reply(10, "暂时不支持同主机创建多实例"), finish(*second).body);
  EXPECT_EQ(1u, vantorel::taskstore::task_store.get_tasknum());
}

// Quotes and backquotes are the engines' business: they reach them unchanged.
TEST_F(DbTaskRouteTest, QuotesReachTheEnginesAsTheyAre) {
  // Mixes both kinds of quote, a backquote, a semicolon and a shell substitution, so any escaping
  // or stripping along the way would change the compared text.
  const std::string pw = "p'w\"`x; $(y)";
  auto child = curl_async("/task/db/connect", {"-d", "userName=" + url_encode("O'Brien"), "-d",
                                               "password=" + url_encode(scrambled_password(pw)), "-d", "taskType=1"});
  ThreadMsg* req = wait_msg(dbp, MSG_TYPE_DBP_GET_DB_LIST);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ("O'Brien", ctx_of(req)->user);
  EXPECT_EQ(pw, ctx_of(req)->password);
  ASSERT_TRUE(db_answer(*req, 0, ""));
  EXPECT_EQ(0u, finish(*child).body.find("{\"code\":0,"));

  const uint64_t id = add_task(1, 2);
  const std::string tid = std::to_string(id);
  // Within the list '|' alone separates, so the space, semicolon and quotes stay inside their
  // names and three names result.
  EXPECT_EQ("{\"code\":0,\"data\":{}}", curl("/task/db/set_db?taskId=" + tid + "&names=" + url_encode("a`b c;d|O'Brien|\"q\"")).body);
  EXPECT_EQ((std::vector<std::string>{"a`b c;d", "O'Brien", "\"q\""}), chosen(id));
  EXPECT_EQ(common_reply(0, "操作成功."),
            curl("/task/db/setting", {"-d", "taskId=" + tid, "-d", "userName=" + url_encode("it's`me"), "-d",
                                      "password=" + url_encode(scrambled_password(pw))})
                .body);
  EXPECT_EQ("it's`me", task(id).username);
  EXPECT_EQ(pw, task(id).password);
}

// A file task's directories are no database names.
TEST_F(DbTaskRouteTest, SetDbTakesDatabaseTasksOnly) {
  const uint64_t files = add_task(0, 0, {"/srv/data"});
  // A file task and a task id that does not exist get the same answer. The first must keep its
  // directories, the second must not gain a selection.
  for (const std::string& target : {"/task/db/set_db?taskId=" + std::to_string(files) + "&names=foo%7C..%2Fetc",
                                    std::string("/task/db/set_db?taskId=999&names=foo")}) {
    EXPECT_EQ("{\"code\":100,\"data\":{}}", curl(target).body) << target;
  }
  EXPECT_EQ(std::vector<std::string>{"/srv/data"}, chosen(files));
  EXPECT_TRUE(chosen(999).empty());
  // The database types set_db accepts, in contrast to type 0 of the file task above.
  for (int32_t type : {1, 2, 4}) {
    const uint64_t db = add_task(type, 2);
    EXPECT_EQ("{\"code\":0,\"data\":{}}", curl("/task/db/set_db?taskId=" + std::to_string(db) + "&names=shop").body);
    EXPECT_EQ(std::vector<std::string>{"shop"}, chosen(db)) << type;
  }
}

// A settings request changes what it gives; what it leaves out stays.
TEST_F(DbTaskRouteTest, SettingKeepsWhatTheRequestLeavesOut) {
  const uint64_t id = add_task(1, 0, {"shop"});
  vantorel::taskstore::TaskRecord t = task(id);
  t.backuppath = "/dumps";
  t.stype = 4;
  t.port = 3307;
  t.username = "u";
  t.password = "pw";
  t.instance = "i1";
  ASSERT_EQ(0, vantorel::taskstore::task_store.update_task(t));
  const std::string tid = std::to_string(id);
  const std::string ok = common_reply(0, "操作成功.");

  EXPECT_EQ(ok, curl("/task/db/setting?taskId=" + tid + "&userName=v").body);
  t = task(id);
  EXPECT_EQ("/dumps", t.backuppath);
  EXPECT_EQ(4, t.stype);
  EXPECT_EQ(3307, t.port);
  EXPECT_EQ("v", t.username);
  EXPECT_EQ("pw", t.password);
  EXPECT_EQ("i1", t.instance);
  EXPECT_EQ("", t.rpcpath);

  // A zero that is sent counts as a value: stype and port become 0 here, while the request before
  // left both out and they kept 4 and 3307.
  EXPECT_EQ(ok, curl("/task/db/setting?taskId=" + tid + "&dbCache=%2Fdumps2&stype=0&port=0").body);
  t = task(id);
  EXPECT_EQ("/dumps2", t.backuppath);
  EXPECT_EQ(0, t.stype);
  EXPECT_EQ(0, t.port);
  // A share, then back to a local directory.
  EXPECT_EQ(ok, curl("/task/db/setting?taskId=" + tid + "&rpcPath=%2F%2Fsrv%2Fs&localMapPath=%2Fmnt%2Fs").body);
  t = task(id);
  EXPECT_EQ("//srv/s", t.rpcpath);
  EXPECT_EQ("/mnt/s", t.backuppath);
  // An rpcPath that is sent empty clears the share, unlike one left out. Without a share the
  // directory comes from dbCache, and the empty localMapPath must not overwrite it.
  EXPECT_EQ(ok, curl("/task/db/setting?taskId=" + tid + "&rpcPath=&dbCache=%2Fd3&localMapPath=").body);
  t = task(id);
  EXPECT_EQ("", t.rpcpath);
  EXPECT_EQ("/d3", t.backuppath);
  EXPECT_EQ("v", t.username);
}

// The account service hands out a task id the catalogue already holds: no
// task is stored, and the answer carries the catalogue's error.
TEST_F(DbTaskRouteTest, CreateThatTheCatalogueRefusesIsNoSuccess) {
  // The last argument gives this task the server id 77, which the account service hands out again
  // below.
  add_task(1, 0, {}, 77);
  auto child = curl_async("/task/db/create", {"-d", "taskName=shop", "-d", "host=db2", "-d", "taskType=1", "-d",
                                              "userName=root", "-d", "dbCache=/dumps"});
  ThreadMsg* req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST);
  ASSERT_NE(nullptr, req);
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_DBTASK_NEW_RESP, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"task_id\":77}}",
                           msg_extra_word(*req)));
  const std::string body = finish(*child).body;
  EXPECT_EQ(std::string::npos, body.find("{\"code\":0,")) << body;
  EXPECT_EQ(std::string::npos, body.find("taskId")) << body;
  // This is SQLite's own error text, so the insert itself was refused rather than an earlier
  // check.
  EXPECT_NE(std::string::npos, body.find("UNIQUE constraint failed")) << body;
  EXPECT_EQ(1u, vantorel::taskstore::task_store.get_tasknum());
}

// Follows one task through the real-time check, the time ranges its versions can restore, and the
// choice of version for a given moment. The versions accumulate, so the order of the add_version
// calls matters.
TEST_F(DbTaskRouteTest, RealTimeCheckAndVersionTimes) {
  const uint64_t id = add_task(1, 0, {"shop"});
  const std::string tid = std::to_string(id);
  auto child = curl_async("/user/check_realtime_cond?taskId=" + tid);
  ThreadMsg* req = wait_msg(dbp, MSG_TYPE_DBP_CHECK_BINLOG);
  ASSERT_NE(nullptr, req);
  ASSERT_TRUE(db_answer(*req, -1, "binary logging is off"));
  EXPECT_EQ("{\"code\":-1,\"msg\":\"binary logging is off\",\"data\":{\"list\":[]}}", finish(*child).body);

  // Each version finishes 8 after its start, and its total size equals its schedule time, so a
  // later reply shows by totalSize which version was chosen. The ASSERT leaves just the lambda,
  // not the test.
  auto add_version = [&](uint64_t scheduletime, int32_t errcode, uint32_t flag, uint64_t start) {
    vantorel::taskstore::TaskLegacyRecord v;
    v.taskid = id;
    v.scheduletime = scheduletime;
    v.starttime = start;
    v.finishtime = start + 8;
    v.tstate = 1;
    v.errcode = errcode;
    v.flag = flag;
    v.totalsize = scheduletime;
    ASSERT_EQ(0, vantorel::taskstore::task_store.add_tasklegacy(id, &v, 1));
  };
  // The first version failed with error 5, so no range exists yet: the answer is code 2 with zero
  // times and an empty list.
  add_version(1000, 5, 0, 1001);
  const std::string ok = json_escaped("操作成功.");
  EXPECT_EQ("{\"code\":2,\"msg\":\"" + ok + "\",\"data\":{\"beginTime\":0,\"endTime\":0,\"ranges\":[]}}",
            curl("/task/get_rt_date_scope?taskId=" + tid).body);
  // Two chains (a full run, then a run copying the binary logs); the second
  // began after the first one's last copy, which waited for its turn.
  add_version(2000, 0, 4, 2001);
  add_version(2900, 0, 6, 3001);
  add_version(4000, 0, 4, 4001);
  add_version(5000, 0, 6, 5001);
  // From the oldest chain's full run's finish (its dump lies somewhere
  // before it) to the newest chain's last copy, and each chain's own range:
  // between the older chain's last copy and the newer one's dump nothing
  // can be restored.
  EXPECT_EQ("{\"code\":0,\"msg\":\"" + ok +
                "\",\"data\":{\"beginTime\":2009,\"endTime\":5001,\"ranges\":[{\"beginTime\":2009,"
                "\"endTime\":3001},{\"beginTime\":4009,\"endTime\":5001}]}}",
            curl("/task/get_rt_date_scope?taskId=" + tid).body);

  // The version a moment is restored from, as the restore chooses it; 0: none
  // covers it. A full run's own name or start is no moment it covers.
  struct Case {
    int64_t time;
    uint64_t version;
  };
  // Both ends of a range belong to it: 2009 and 3001 give version 2900. 2001 is the dump's start,
  // too early to be covered; 3500 and 4000 fall between the chains, and 9999 lies after the last
  // copy. 4500 lies in the second chain and gives 5000.
  for (const Case& c : {Case{1, 0}, Case{2000, 0}, Case{2001, 0}, Case{2009, 2900}, Case{2950, 2900},
                        Case{3001, 2900}, Case{3500, 0}, Case{4000, 0}, Case{4500, 5000}, Case{9999, 0}}) {
    const std::string body = curl("/task/get_rt_task_by_time?taskId=" + tid + "&time=" + std::to_string(c.time)).body;
    if (c.version == 0) {
      EXPECT_EQ(0u, body.find("{\"code\":2,")) << c.time << " " << body;
      EXPECT_NE(std::string::npos, body.find("no version covers that moment")) << c.time << " " << body;
      EXPECT_EQ(std::string::npos, body.find("totalSize")) << c.time << " " << body;
      continue;
    }
    EXPECT_EQ(0u, body.find("{\"code\":0,")) << c.time << " " << body;
    EXPECT_NE(std::string::npos, body.find("\"totalSize\":\"" + std::to_string(c.version) + "\""))
        << c.time << " " << body;
    EXPECT_NE(std::string::npos, body.find("\"isRealtime\":true")) << body;
  }
  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/get_rt_task_by_time?taskId=" + tid).body);
  // 2^64 + 1000 and signed or hex forms are refused, not read as another time.
  for (const char* t : {"18446744073709552616", "-1", "0x7D0", "9223372036854775808"}) {
    EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/get_rt_task_by_time?taskId=" + tid + "&time=" + t).body)
        << t;
  }
}

}  // namespace
}  // namespace testsupport
