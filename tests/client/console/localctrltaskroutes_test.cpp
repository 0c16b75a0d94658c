// The task query routes through the real local control thread, on the
// service's own catalogue in a temporary directory: the dispatcher hands
// them their parameters, refuses what they refuse, and hostile values come
// back as a well-formed answer.
#include <gtest/gtest.h>

#include <string>

#include "client/catalogue/taskstore.h"
#include "lib/common/jsonreader.h"
#include "lib/common/jsonvalue.h"
#include "tests/client/console/consoleharness.h"

namespace testsupport {
namespace {

using vantorel::taskstore::task_store;

const char kParamError[] = "{\"code\":100,\"msg\":\"\\u8bf7\\u6c42\\u53c2\\u6570\\u9519\\u8bef!\",\"data\":{}}";

class TaskRoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    task_store.set_dir(tmp.sub("data"));
    ASSERT_EQ(0, task_store.open());
  }
  void TearDown() override {
    ConsoleTest::TearDown();
    task_store.close();
  }
  uint64_t add_task(const std::string& host, const std::string& name) {
    vantorel::taskstore::TaskRecord t;
    t.servertaskid = static_cast<uint64_t>(++next_);
    t.host = host;
    t.taskname = name;
    int n = 1;
    EXPECT_EQ(0, task_store.add_task(&t, &n));
    return t.taskid;
  }
  int next_ = 0;
};

TEST_F(TaskRoutesTest, ParametersReachTheCommands) {
  const uint64_t first = add_task("10.0.0.1", "one");
  add_task("127.0.0.1", "two");
  std::string all = curl("/task/get_list").body;
  EXPECT_LT(all.find("\"host\":\"127.0.0.1\""), all.find("\"host\":\"10.0.0.1\"")) << all;
  std::string one = curl("/task/get_list?taskId=" + std::to_string(first)).body;
  EXPECT_NE(std::string::npos, one.find("\"host\":\"10.0.0.1\"")) << one;
  EXPECT_EQ(std::string::npos, one.find("127.0.0.1")) << one;

  EXPECT_NE(std::string::npos, curl("/task/get_info?taskId=" + std::to_string(first)).body.find("\"name\":\"one\""));
  // The filter picks which of each task's versions shows: an unknown one none.
  vantorel::taskstore::TaskLegacyRecord backup;
  backup.taskid = first;
  backup.scheduletime = 100;
  backup.tstate = 1;
  vantorel::taskstore::TaskLegacyRecord restore = backup;
  restore.scheduletime = 200;
  restore.tstate = 21;
  const vantorel::taskstore::TaskLegacyRecord runs[] = {backup, restore};
  ASSERT_EQ(0, task_store.add_tasklegacy(first, runs, 2));
  const std::string progress = "/task/get_progress?taskId=" + std::to_string(first) + "&taskFilter=";
  struct Filter {
    const char* filter;
    const char* state;
  };
  for (const Filter& f : {Filter{"0", "\"taskState\":21,"}, Filter{"1", "\"taskState\":1,"},
                          Filter{"2", "\"taskState\":21,"}, Filter{"9", "\"taskState\":0,"}}) {
    const std::string body = curl(progress + f.filter).body;
    EXPECT_NE(std::string::npos, body.find(f.state)) << f.filter << " " << body;
  }
  EXPECT_NE(std::string::npos, curl("/task/get_report?year=2016&month=2").body.find("\"totalRds\":0"));

  // Refusals of the dispatcher and of the commands themselves.
  EXPECT_EQ(kParamError, curl("/task/get_restore_list").body);
  EXPECT_EQ(kParamError, curl("/task/get_restore_list?taskId=1&path=%2Fa%00b").body);
  EXPECT_EQ(kParamError, curl("/task/get_report?year=2016&month=2&binwidth=-3").body);
  EXPECT_EQ(kParamError, curl("/task/get_report?year=2016&month=-2000000000").body);
}

TEST_F(TaskRoutesTest, HostileNamesStayInsideTheirStrings) {
  // Bytes that are not UTF-8, quotes, markup and control bytes in stored texts.
  const std::string name = std::string("bad\xff\xfe name\x01\"") + "\\";
  const uint64_t id = add_task("h\"}]<script>", name);
  HttpAnswer a = curl("/task/get_list");
  ASSERT_EQ(200, a.status());
  std::string buf = a.body;
  JsonValue root;
  char* cursor = &buf[0];
  ASSERT_TRUE(json_parse(&root, &cursor, static_cast<int32_t>(buf.size()))) << a.body;
  const JsonValue& row = root["data"]["list"].at(0);
  EXPECT_STREQ("h\"}]<script>", row["host"].text());
  EXPECT_EQ(1u, root["data"]["list"].size());
  const std::string info = curl("/task/get_info?taskId=" + std::to_string(id)).body;
  EXPECT_EQ(std::string::npos, info.find('\xff')) << info;
  EXPECT_EQ(std::string::npos, info.find('\x01')) << info;
  // The catalogue keeps the bytes as given; the answer shows each of them.
  vantorel::taskstore::TaskRecord stored;
  stored.taskid = id;
  ASSERT_EQ(0, task_store.get_task(stored));
  EXPECT_EQ(name, stored.taskname);
  EXPECT_NE(std::string::npos, info.find("\"name\":\"bad\\ufffd\\ufffd name\\u0001\\\"\\\\\",")) << info;
  EXPECT_NE(std::string::npos, info.find("\"host\":\"h\\\"}]<script>\",")) << info;
  // A huge taskId or path is answered, not crashed on.
  for (const std::string& target : {"/task/get_restore_list?taskId=-1&path=" + std::string(4000, 'a'),
                                    std::string("/task/get_info?taskId=2147483647&from=-5&to=-1")}) {
    const HttpAnswer answer = curl(target);
    EXPECT_EQ(200, answer.status()) << target;
    EXPECT_EQ(0u, answer.body.find("{\"code\":")) << answer.body;
  }
}

}  // namespace
}  // namespace testsupport
