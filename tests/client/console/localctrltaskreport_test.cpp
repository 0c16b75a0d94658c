// The monthly report with TZ pinned to a fixed offset: the window and bins
// that year, month and bin width give, refused widths and windows, and the
// counts, day groups and histogram over a real catalogue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "client/console/localctrltaskreport.h"
#include "lib/common/jsonreader.h"
#include "lib/common/jsonvalue.h"
#include "lib/common/jsonwriter.h"
#include "tests/support/cataloguefixture.h"

namespace vantorel {
namespace {

using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

constexpr int64_t kOffset = 8 * 3600;  // TZ "CST-8": local time runs 8 hours ahead of UTC

// Unix seconds of a local date and hour under the pinned zone.
int64_t local(int y, int m, int d, int h = 0) {
  // Days since 1970-01-01 of a proleptic Gregorian date.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + h * 3600 - kOffset;
}

class ReportTest : public testsupport::OpenCatalogue {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
    OpenCatalogue::SetUp();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  uint64_t add_task(const std::string& name) {
    TaskRecord t;
    t.servertaskid = 500 + next_++;
    t.taskname = name;
    t.host = "127.0.0.1";
    int n = 1;
    EXPECT_EQ(0, store.add_task(&t, &n));
    return t.taskid;
  }
  void add_version(uint64_t taskid, int64_t when, int32_t tstate, int32_t errcode, uint64_t changed) {
    TaskLegacyRecord v;
    v.scheduletime = static_cast<uint64_t>(when);
    v.tstate = tstate;
    v.errcode = errcode;
    v.changesize = changed;
    ASSERT_EQ(0, store.add_tasklegacy(taskid, &v, 1));
  }

  bool had_tz_ = false;
  std::string saved_tz_;
  int next_ = 0;
};

TEST_F(ReportTest, WindowsAndBins) {
  struct Case {
    int32_t year, month, binwidth;
    int64_t from, to;
    uint64_t bins;
  };
  const Case cases[] = {
      {2016, 2, 7, local(2016, 2, 1), local(2016, 3, 1), 5},  // 29 days
      {2016, 2, 0, local(2016, 2, 1), local(2016, 3, 1), 29},
      {2015, 2, 1, local(2015, 2, 1), local(2015, 3, 1), 28},
      {2016, 12, 0, local(2016, 12, 1), local(2017, 1, 1), 31},
      {2016, 0, 0, local(2015, 12, 1), local(2016, 1, 1), 31},
      {2016, 13, 0, local(2017, 1, 1), local(2017, 1, 1), 0},
      {2016, 14, 0, local(2017, 2, 1), local(2017, 1, 1), 0},  // end before start: no bins
      {2016, -1, 31, local(2015, 11, 1), local(2017, 1, 1), 14},
  };
  for (const Case& c : cases) {
    LocalCtrlTaskGetReportCmd cmd;
    ASSERT_EQ(0, cmd.set_window(c.year, c.month, c.binwidth)) << c.year << "/" << c.month;
    EXPECT_EQ(static_cast<uint64_t>(c.from), cmd.from) << c.year << "/" << c.month;
    EXPECT_EQ(static_cast<uint64_t>(c.to), cmd.to) << c.year << "/" << c.month;
    EXPECT_EQ(c.bins, cmd.bin_count) << c.year << "/" << c.month;
  }
  LocalCtrlTaskGetReportCmd bad;
  EXPECT_EQ(100, bad.set_window(2016, 2, -1));
  EXPECT_EQ(100, bad.set_window(2016, 2, 49711));  // more seconds than 32 bits hold
  EXPECT_EQ(0, bad.set_window(2016, 2, 49710));
  EXPECT_EQ(100, bad.set_window(2016, -2000000000, 1));  // a window of millions of days
}

TEST_F(ReportTest, CountsDayGroupsAndHistogram) {
  const uint64_t a = add_task("a");
  const uint64_t b = add_task("b");
  add_version(a, local(2016, 2, 28, 10), 1, 0, 100);   // backup, ok
  add_version(a, local(2016, 2, 28, 9), 21, 3, 20);    // restore, failed
  add_version(b, local(2016, 2, 2, 12), 1, 0, 5);      // backup, ok
  add_version(b, local(2016, 2, 3), 4, 0, 1000);       // still running: not reported
  add_version(b, local(2016, 3, 1), 1, 0, 1000);       // next month
  add_version(b, local(2016, 2, 1) - 1, 1, 0, 1000);   // last month

  LocalCtrlTaskGetReportCmd cmd;
  ASSERT_EQ(0, cmd.set_window(2016, 2, 7));
  cmd.run(store);
  JsonWriter w;
  cmd.to_json(&w);
  std::string buf(w.text());
  JsonValue root;
  char* cursor = &buf[0];
  ASSERT_TRUE(json_parse(&root, &cursor, static_cast<int32_t>(buf.size()))) << w.text();
  const JsonValue& data = root["data"];
  EXPECT_EQ(3, json_value_to_int64(data["totalRds"]));
  EXPECT_EQ(2, json_value_to_int64(data["totalSucceedRds"]));
  EXPECT_EQ(1, json_value_to_int64(data["totalFailRds"]));
  const JsonValue& list = data["list"];
  ASSERT_EQ(2u, list.size());
  ASSERT_EQ(2u, list.at(0).size());
  EXPECT_EQ(local(2016, 2, 28, 10), json_value_to_int64(list.at(0).at(0)["backupDate"]));
  EXPECT_EQ(3, json_value_to_int64(list.at(0).at(1)["errCode"]));
  ASSERT_EQ(1u, list.at(1).size());
  EXPECT_EQ(std::string("b"), list.at(1).at(0)["name"].text());
  std::string keys;
  for (const auto& m : list.at(0).at(0).object()->members) keys += std::string(keys.empty() ? "" : ",") + m.first;
  EXPECT_EQ("taskId,serverTid,taskType,host,port,name,switchState,createDate,transedFiles,changedFiles,totalFiles,"
            "tranSize,changedSize,scanSize,totalSize,backupDate,finishDate,errCode",
            keys);
  const std::string text(w.text());
  EXPECT_NE(std::string::npos, text.find("\"graph_map\":[\"5\",\"0\",\"0\",\"120\",\"0\"]")) << text;
}

TEST_F(ReportTest, EmptyMonth) {
  add_task("a");
  LocalCtrlTaskGetReportCmd cmd;
  ASSERT_EQ(0, cmd.set_window(2016, 4, 0));
  cmd.run(store);
  JsonWriter w;
  cmd.to_json(&w);
  std::string zeros;
  for (int i = 0; i < 30; ++i) zeros += std::string(i ? "," : "") + "\"0\"";
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"totalRds\":0,\"totalSucceedRds\":0,"
            "\"totalFailRds\":0,\"list\":[],\"graph_map\":[" + zeros + "]}}",
            std::string(w.text()));
}

// A backup that ended but left entries out for their path hash shows
// errCode 299 in the report's list: the totals count it as its entry shows
// it, not as a plain success.
TEST_F(ReportTest, AVersionThatLeftEntriesOutIsNoSucceededRecord) {
  const uint64_t a = add_task("a");
  TaskLegacyRecord v;
  v.scheduletime = static_cast<uint64_t>(local(2016, 2, 10, 10));
  v.tstate = taskstore::TLS_BACKUP_ENDED;
  v.flag = taskstore::kVersionLeftOutFlag;
  ASSERT_EQ(0, store.add_tasklegacy(a, &v, 1));
  LocalCtrlTaskGetReportCmd cmd;
  ASSERT_EQ(0, cmd.set_window(2016, 2, 7));
  cmd.run(store);
  JsonWriter w;
  cmd.to_json(&w);
  std::string buf(w.text());
  JsonValue root;
  char* cursor = &buf[0];
  ASSERT_TRUE(json_parse(&root, &cursor, static_cast<int32_t>(buf.size()))) << w.text();
  const JsonValue& data = root["data"];
  ASSERT_EQ(1u, data["list"].size());
  EXPECT_EQ(299, json_value_to_int64(data["list"].at(0).at(0)["errCode"]));
  EXPECT_EQ(0, json_value_to_int64(data["totalSucceedRds"])) << w.text();
  EXPECT_EQ(1, json_value_to_int64(data["totalFailRds"])) << w.text();
}

}  // namespace
}  // namespace vantorel
