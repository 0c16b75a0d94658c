// The point-in-time restore's bookkeeping: which files are binary logs, the
// queue that keeps their order, the stop time as the tool reads it, and the
// position a full dump names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "client/database/binlogfile.h"
#include "client/database/binlogqueue.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlinfo.h"
#include "client/database/mysqlrestore.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;

// The near misses would show in the result if they were taken: "mysql_bin.000010~" would raise
// last from 7 to 10. MYSQL_BIN.000005 lies between 3 and 7, so this list does not settle whether
// case matters.
TEST(BinlogScan, CountsOnlyAllDigitSuffixes) {
  int32_t first = 0, last = 0, digits = 0;
  std::vector<std::string> names{"mysql_bin.index",  "mysql_bin.000007", "mysql_bin.000004.sql",
                                 "mysql_bin.000003", "MYSQL_BIN.000005", "mysql_bin.",
                                 "mysql_bin.00x006", "mysql_bin.000010~", "mysqlfull.sql"};
  ASSERT_TRUE(scan_binlog_numbers(names, "mysql_bin.", &first, &last, &digits));
  EXPECT_EQ(3, first);
  EXPECT_EQ(7, last);
  EXPECT_EQ(6, digits);
  // With no matching name the scan reports failure; the outputs are not checked after that.
  EXPECT_FALSE(scan_binlog_numbers({"mysql_bin.index", "other.000001"}, "mysql_bin.", &first, &last, &digits));
}

TEST(BinlogQueueRing, HoldsThirtyOneNamesInOrder) {
  BinlogQueue q;
  EXPECT_TRUE(q.empty());
  // Popping an empty queue gives an empty string, so callers need empty() to tell the end.
  EXPECT_EQ("", q.pop());
  for (int round = 0; round < 3; ++round) {  // wraps around the slots
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(q.push(std::to_string(i))) << i;
    EXPECT_TRUE(q.full());
    // A refused push must leave the queue as it was: the pops below find 0 to 39 in order and no
    // extra name.
    EXPECT_FALSE(q.push("one too many"));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(std::to_string(i), q.pop());
    // Twenty pops leave 11 names and these 9 make 20 again. Each round thus moves 40 names through
    // a queue that holds 31, so later rounds start at a different slot.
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
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards old is
  // only tested for null.
  std::string saved = old != nullptr ? old : "";
  // Shanghai is eight hours ahead of UTC, so a conversion by local time would give 14:00:00 for
  // the first case instead of 06:00:00.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const struct {
    int64_t t;
    const char* text;
  } cases[] = {{1462255200, "2016-05-03 06:00:00"}, {0, "1970-01-01 00:00:00"},
               {951868799, "2000-02-29 23:59:59"},   {1824943800, "2027-10-31 00:50:00"},
               {4107585600, "2100-03-01 12:00:00"},  {-1, "1969-12-31 23:59:59"}};
  // The cases include a leap day, a time past the signed 32-bit range and one before the epoch. A
  // failed EXPECT does not end the test, so the zone is still restored below.
  for (const auto& c : cases) EXPECT_EQ(c.text, binlog_stop_text(c.t)) << c.t;
  // An unset TZ is not the same as an empty one, so a variable that was missing is removed again.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(BinlogScan, ListsEachNumberOnceInOrder) {
  int32_t digits = 0;
  // The upper-case name supplies the 4, so the prefix matches in any case. "mysql_bin.3" and
  // "mysql_bin.000003" are the same number and give one entry.
  EXPECT_EQ((std::vector<int32_t>{3, 4, 9}),
            binlog_numbers({"mysql_bin.000009", "mysql_bin.000003", "MYSQL_BIN.000004", "mysql_bin.3", "mysql_bin.index"},
                           "mysql_bin.", &digits));
  // The width stays 6 although one of the names has a single digit.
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
  // Neither the comment dashes nor a final newline is required, and a file name may hold a space.
  ASSERT_TRUE(parse_dump_binlog_position("CHANGE MASTER TO MASTER_LOG_FILE='my bin.000010', MASTER_LOG_POS=4;", &file, &pos));
  EXPECT_EQ("my bin.000010", file);
  EXPECT_EQ(4u, pos);
  ASSERT_TRUE(parse_dump_binlog_position(
      "-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='binlog.000007', SOURCE_LOG_POS=157;\n", &file, &pos));
  EXPECT_EQ("binlog.000007", file);
  // Refused are a missing or empty position, one without its closing semicolon, a file name with a
  // directory in it, and the statement's text inside a row of data.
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
  // The first log-bin line wins, whatever its case, indentation or line ending. An empty value and
  // an absent option both read as an empty string.
  for (const Case& c : cases) EXPECT_EQ(c.value, log_bin_from_option_text(c.text)) << c.text;
}

// A file of two events as a server writes one: the magic, a format event
// (in-use flag set) and one more event; each event's header carries its size.
std::string two_event_file(uint32_t created, uint16_t flags, char filler) {
  // Lowest byte first: le(1000, 4) gives E8 03 00 00.
  auto le = [](uint64_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return b;
  };
  auto event = [&](uint8_t type, uint32_t size, uint16_t f, char fill) {
    // The header fields add up to 19 bytes (4+1+4+4+4+2), so size must be at least 19 or the
    // subtraction wraps around.
    return le(created, 4) + std::string(1, static_cast<char>(type)) + le(1, 4) + le(size, 4) + le(0, 4) + le(f, 2) +
           std::string(size - 19, fill);
  };
  // The literal is split because \xfe would otherwise take the b of "bin" as another hex digit.
  // The events start at offsets 4 and 124, and the file ends at 184.
  return std::string("\xfe" "bin", 4) + event(15, 120, flags, '\0') + event(2, 60, 0, filler);
}

TEST(BinlogMarkOfAFile, KnowsTheFileByItsCopiedSizeAndFirstBytesOnly) {
  testsupport::TempDir tmp;
  const std::string path = tmp.sub("mysql_bin.000004");
  auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; };
  write(two_event_file(1000, 1, 'a'));
  BinlogMark mark;
  ASSERT_EQ(0, read_binlog_mark(path, &mark));
  EXPECT_EQ(1000u, mark.first_time);
  BinlogMark back;
  ASSERT_TRUE(parse_binlog_mark(binlog_mark_text(mark), &back));
  EXPECT_EQ(mark.size, back.size);
  EXPECT_EQ(mark.head_hash, back.head_hash);
  // 4294967296 is one more than 32 bits can hold; the others lack a field, leave one empty, or
  // hold a letter or a sign.
  for (const char* bad : {"", "1:2", "1:2:x", "1::3", "1:4294967296:3", "-1:2:3"}) {
    EXPECT_FALSE(parse_binlog_mark(bad, &back)) << bad;
  }

  const struct {
    const char* name;
    std::string bytes;
    bool same;
  } cases[] = {
      {"closed by the server since", two_event_file(1000, 0, 'a'), true},
      {"grown since", two_event_file(1000, 1, 'a') + std::string(40, 'x'), true},
      {"shrunk", two_event_file(1000, 1, 'a').substr(0, 150), false},
      {"made at another time", two_event_file(1001, 1, 'a'), false},
      {"other events at the same time", two_event_file(1000, 1, 'b'), false},
      {"no binary log", std::string(200, 'x'), false},
  };
  // The mark was taken at 184 bytes with the flag set. Clearing the flag or growing to 224 bytes
  // keeps the match. The 'b' file has the same size and creation time, so only its content tells
  // it apart.
  for (const auto& c : cases) {
    write(c.bytes);
    std::string why;
    EXPECT_EQ(c.same, check_binlog_mark(path, mark, &why) == 0) << c.name << ": " << why;
  }
  std::remove(path.c_str());
  std::string why;
  // A file that is gone has its own error code, distinct from a mere mismatch.
  EXPECT_EQ(plat::err::kFileNotFound, check_binlog_mark(path, mark, &why)) << why;
}

TEST(BinlogReplayCheck, TakesOnlyAnEventBoundaryAsTheStart) {
  testsupport::TempDir tmp;
  const std::string path = tmp.sub("mysql_bin.000001");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the checks read it.
  std::ofstream(path, std::ios::binary) << two_event_file(1000, 0, 'a');
  const struct {
    uint64_t start;
    int32_t want;
  } cases[] = {{0, 0}, {4, 0}, {124, 0}, {184, 0}, {125, 22}, {100, 22}, {185, 22}};
  // Accepted are 0, the first event at 4, the second at 124 and the end of the file at 184.
  // Offsets 100 and 125 fall inside an event, and 185 is past the end.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(c.want, check_binlog_replay(path, c.start, &why)) << c.start << ": " << why;
  }
}

}  // namespace
