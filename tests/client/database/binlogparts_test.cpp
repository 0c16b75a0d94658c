// The point-in-time restore's bookkeeping: which files are binary logs, the
// queue that keeps their order, and the stop time as the tool reads it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/database/binlogqueue.h"
#include "client/database/mysqlinfo.h"
#include "client/database/mysqlrestore.h"

namespace {

using namespace vantorel;

TEST(BinlogScan, CountsOnlyAllDigitSuffixes) {
  int32_t first = 0, last = 0, digits = 0;
  std::vector<std::string> names{"mysql_bin.index",  "mysql_bin.000007", "mysql_bin.000004.sql",
                                 "mysql_bin.000003", "MYSQL_BIN.000005", "mysql_bin.",
                                 "mysql_bin.00x006", "mysql_bin.000010~", "mysqlfull.sql"};
  ASSERT_TRUE(scan_binlog_numbers(names, "mysql_bin.", &first, &last, &digits));
  EXPECT_EQ(3, first);
  EXPECT_EQ(7, last);
  EXPECT_EQ(6, digits);
  EXPECT_FALSE(scan_binlog_numbers({"mysql_bin.index", "other.000001"}, "mysql_bin.", &first, &last, &digits));
}

TEST(BinlogQueueRing, HoldsThirtyOneNamesInOrder) {
  BinlogQueue q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ("", q.pop());
  for (int round = 0; round < 3; ++round) {  // wraps around the slots
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(q.push(std::to_string(i))) << i;
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(q.push("one too many"));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(std::to_string(i), q.pop());
    for (int i = 31; i < 40; ++i) ASSERT_TRUE(q.push(std::to_string(i)));
    for (int i = 20; i < 40; ++i) ASSERT_EQ(std::to_string(i), q.pop());
    EXPECT_TRUE(q.empty());
  }
  q.push("left over");
  q.clear();
  EXPECT_TRUE(q.empty());
}

TEST(BinlogStopTime, IsLocalTime) {
  const char* old = getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ("2016-05-03 14:00:00", binlog_stop_text(1462255200));
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(OptionText, FindsTheLogBinValue) {
  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {"[mysqld]\nlog-bin = mysql_bin\n", "mysql_bin"},
      {"[mysqld]\r\n  LOG-BIN=/var/log/mysql/bin\r\nlog-bin=second\n", "/var/log/mysql/bin"},
      {"[mysqld]\nlog-bin=\n", ""},
      {"[mysqld]\nport=3306\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, log_bin_from_option_text(c.text)) << c.text;
}

}  // namespace
