// The point-in-time restore's bookkeeping: which files are binary logs, the
// queue that keeps their order, the stop time as the tool reads it, and the
// position a full dump names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/database/binlogqueue.h"
#include "client/database/mysqlbackup.h"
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

// The tool runs with TZ=UTC, so the text is UTC whatever the service's zone.
TEST(BinlogStopTime, IsUtcWhateverTheLocalZone) {
  const char* old = getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const struct {
    int64_t t;
    const char* text;
  } cases[] = {{1462255200, "2016-05-03 06:00:00"}, {0, "1970-01-01 00:00:00"},
               {951868799, "2000-02-29 23:59:59"},   {1824943800, "2027-10-31 00:50:00"},
               {4107585600, "2100-03-01 12:00:00"},  {-1, "1969-12-31 23:59:59"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, binlog_stop_text(c.t)) << c.t;
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(BinlogScan, ListsEachNumberOnceInOrder) {
  int32_t digits = 0;
  EXPECT_EQ((std::vector<int32_t>{3, 4, 9}),
            binlog_numbers({"mysql_bin.000009", "mysql_bin.000003", "MYSQL_BIN.000004", "mysql_bin.3", "mysql_bin.index"},
                           "mysql_bin.", &digits));
  EXPECT_EQ(6, digits);
}

TEST(DumpPosition, ReadsTheChangeMasterLine) {
  std::string file;
  uint64_t pos = 0;
  const std::string head = "-- MariaDB dump 10.19\n--\n-- Position to start replication or point-in-time recovery from\n--\n\n";
  ASSERT_TRUE(parse_dump_binlog_position(head + "-- CHANGE MASTER TO MASTER_LOG_FILE='mysql_bin.000002', MASTER_LOG_POS=385;\n",
                                         &file, &pos));
  EXPECT_EQ("mysql_bin.000002", file);
  EXPECT_EQ(385u, pos);
  ASSERT_TRUE(parse_dump_binlog_position("CHANGE MASTER TO MASTER_LOG_FILE='my bin.000010', MASTER_LOG_POS=4;", &file, &pos));
  EXPECT_EQ("my bin.000010", file);
  EXPECT_EQ(4u, pos);
  ASSERT_TRUE(parse_dump_binlog_position(
      "-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='binlog.000007', SOURCE_LOG_POS=157;\n", &file, &pos));
  EXPECT_EQ("binlog.000007", file);
  for (const char* bad : {"", "-- CHANGE MASTER TO MASTER_LOG_FILE='x.000001';\n",
                          "-- CHANGE MASTER TO MASTER_LOG_FILE='x.000001', MASTER_LOG_POS=;\n",
                          "-- CHANGE MASTER TO MASTER_LOG_FILE='x.000001', MASTER_LOG_POS=12\n",
                          "-- CHANGE MASTER TO MASTER_LOG_FILE='../x.000001', MASTER_LOG_POS=12;\n",
                          "INSERT INTO t VALUES ('CHANGE MASTER TO MASTER_LOG_FILE=''x.1'', MASTER_LOG_POS=1;');\n"}) {
    EXPECT_FALSE(parse_dump_binlog_position(bad, &file, &pos)) << bad;
  }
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
