// Index tables (blocks, file versions, directory contents, file block
// lists), the key/value reads and the upload queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/logcapture.h"
#include "tests/support/cataloguefixture.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;
using testsupport::RawDb;

namespace {

// A block id whose x33 hash selects block file `file` and table `table`;
// `seed` tells ids of the same table apart.
BlockRecord block_in(unsigned file, unsigned table, uint8_t seed) {
  // The search has no upper bound: it ends only when some counter value hashes to the wanted pair,
  // so a file or table number that block_file_of and block_table_of can't return would loop
  // forever.
  BlockRecord r;
  r.blockhash[0] = seed;
  for (uint32_t n = 0;; ++n) {
    // The counter fills the last four of the id's 20 bytes and the seed stays in byte 0, so two
    // seeds give different ids even if they stop at the same counter value.
    std::memcpy(r.blockhash + 16, &n, sizeof n);
    uint32_t h = block_hash32(r.blockhash, kBlockHashLen);
    if (block_file_of(h) == file && block_table_of(h) == table) break;
  }
  // Each value comes from the seed, so a row read back shows which record it belongs to: seed 2
  // gives sizes 102 and 202, flag 2 and offset 14.
  r.blocksize = 100 + seed;
  r.originbsize = 200 + seed;
  r.flag = seed;
  // The 3 in the upper half makes the id wider than 32 bits (seed 1 gives 12884901889), so a read
  // or write that cut it to 32 bits would show. The shift needs the 64-bit operand.
  r.storageid = (int64_t{3} << 32) | seed;
  r.storageoffset = seed * 7;
  return r;
}

// Builds n ids back to back, as the list calls take them: byte 0 holds the tag, byte 1 the
// position, the rest is zero. ids(3, 0xA0) is 60 bytes starting A0 00, A0 01 and A0 02. The
// position is one byte, so ids repeat beyond 256.
std::vector<uint8_t> ids(int n, uint8_t tag) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * kBlockHashLen);
  for (int i = 0; i < n; ++i) {
    out[i * kBlockHashLen] = tag;
    out[i * kBlockHashLen + 1] = static_cast<uint8_t>(i);
  }
  return out;
}

// The size follows the time (100 gives 1000, 200 gives 2000), so versions of one file differ in
// size. The name hash depends on the file hash alone: rows of one file share it whatever name is
// passed, and tests that need another one set it themselves.
FileRecord file_row(uint64_t filehash, uint64_t backuptime, const std::string& name) {
  FileRecord r;
  r.filehash = filehash;
  r.namehash = filehash ^ 0xABCDu;
  r.name = name;
  r.backuptime = backuptime;
  r.filesize = backuptime * 10;
  return r;
}

// Runs every test on an open catalogue whose block tables have the cloud5 column. Tests reach the
// files behind the store's back through RawDb, a second connection, to check stored rows or to
// drop a table and force a failure.
class IndexTest : public testsupport::OpenCatalogue {
 protected:
  void SetUp() override {
    OpenCatalogue::SetUp();
    ASSERT_EQ(1, store.cloud5());
  }
  // current_task_store is global and some tests point it at this fixture's store. Without the
  // reset it would still hold that address after the store is destroyed, and the next test would
  // start with a current store.
  void TearDown() override { current_task_store.store(nullptr); }
  // A failed ASSERT in here leaves only this helper, not the test that called it; the test goes on
  // and is still marked as failed.
  void add_blocks(std::vector<BlockRecord> recs) {
    int n = static_cast<int>(recs.size());
    ASSERT_EQ(0, store.add_block(recs.data(), &n));
  }
};

// Uses values at the edge of their columns: negative id and flag, the largest 64-bit offset, and a
// cloud5 value with a zero byte inside. The raw reads at the end prove that the row sits in the
// table its hash selects.
TEST_F(IndexTest, BlocksRoundTripReplaceAndLandInTheirTable) {
  BlockRecord a = block_in(1, 42, 1);
  a.storageid = -5;
  a.storageoffset = INT64_MAX;
  a.flag = -1;
  // The explicit length keeps the zero byte and the q after it; built from the plain literal, the
  // string would end after p and the test would miss a value cut at its first zero.
  a.r5blocks = std::string("p\0q", 3);
  BlockRecord b = block_in(0, 0, 2);
  add_blocks({a, b});

  // Only the id is filled in, since get_block looks the row up by its hash and fills the other
  // fields.
  BlockRecord got;
  std::memcpy(got.blockhash, a.blockhash, kBlockHashLen);
  ASSERT_EQ(0, store.get_block(got));
  EXPECT_EQ(a.blocksize, got.blocksize);
  EXPECT_EQ(a.originbsize, got.originbsize);
  EXPECT_EQ(-1, got.flag);
  EXPECT_EQ(-5, got.storageid);
  EXPECT_EQ(INT64_MAX, got.storageoffset);
  EXPECT_EQ(a.r5blocks, got.r5blocks);

  // The same id again replaces the row: the newest place wins.
  a.storageoffset = 9;
  a.r5blocks.clear();
  add_blocks({a});
  ASSERT_EQ(0, store.get_block(got));
  EXPECT_EQ(9, got.storageoffset);
  EXPECT_EQ("", got.r5blocks);

  // Two writes of the same id have left one row, with the id stored as its 20 raw bytes and not as
  // hex text.
  RawDb b1(file("b1"));
  EXPECT_EQ("1|20", b1.one("select count(*),length(blockhash) from t42"));
  RawDb b0(file("b0"));
  EXPECT_EQ("1", b0.one("select count(*) from t0"));
}

// add_block returns the result of its last record, not of the whole call, so an earlier failure
// shows only in last_db_error. The test runs the same two records in both orders to pin this down.
TEST_F(IndexTest, AddBlockCountsAndTheLastRecordsResult) {
  int n = 0;
  // A count of zero or less succeeds without touching the record pointer, and a negative count
  // comes back as 0.
  EXPECT_EQ(0, store.add_block(nullptr, &n));
  n = -3;
  EXPECT_EQ(0, store.add_block(nullptr, &n));
  EXPECT_EQ(0, n);

  // A record whose table is missing fails; the others are still written.
  RawDb b0(file("b0"));
  ASSERT_EQ(0, b0.exec("drop table t7"));
  std::vector<BlockRecord> recs = {block_in(0, 7, 1), block_in(1, 3, 2)};
  n = 2;
  EXPECT_EQ(0, store.add_block(recs.data(), &n)) << "the last record was written";
  // The count is of records tried, not written: it stays 2 although the record for t7 was lost.
  EXPECT_EQ(2, n);
  EXPECT_EQ(SQLITE_ERROR, last_db_error.code);
  // With the failing record last, the same call now returns its error. The record that can be
  // written has moved to index 0, which is the one read back below.
  std::swap(recs[0], recs[1]);
  EXPECT_EQ(SQLITE_ERROR, store.add_block(recs.data(), &n));
  EXPECT_EQ(0, store.get_block(recs[0]));
}

// Rows written together each get their own result: a row that cannot be
// written fails alone and every other row of the call is kept, in either file.
TEST_F(IndexTest, BlocksWrittenTogetherReportEachRowsResult) {
  RawDb b0(file("b0"));
  ASSERT_EQ(0, b0.exec("drop table t7"));
  const std::vector<BlockRecord> recs = {block_in(0, 5, 1), block_in(0, 7, 2), block_in(1, 3, 3),
                                         block_in(0, 6, 4)};
  // Starting at -1, which is neither 0 nor SQLITE_ERROR, shows that the call has filled in every
  // entry.
  int results[4] = {-1, -1, -1, -1};
  // Unlike add_block, the call as a whole reports the failure even though its last row was
  // written. The bad row sits between good ones of the same file, so a rollback of the whole batch
  // would lose rows 0 and 3.
  EXPECT_EQ(SQLITE_ERROR, store.add_blocks_each(recs.data(), 4, results));
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(SQLITE_ERROR, results[1]);
  EXPECT_EQ(0, results[2]);
  EXPECT_EQ(0, results[3]);
  for (int i : {0, 2, 3}) {
    BlockRecord got;
    std::memcpy(got.blockhash, recs[i].blockhash, kBlockHashLen);
    ASSERT_EQ(0, store.get_block(got)) << i;
    EXPECT_EQ(recs[i].storageoffset, got.storageoffset) << i;
  }

  const std::vector<BlockRecord> good = {block_in(1, 4, 5), block_in(0, 8, 6)};
  EXPECT_EQ(0, store.add_blocks_each(good.data(), 2, results));
  EXPECT_EQ(0, results[0] | results[1]);
  EXPECT_EQ("1", RawDb(file("b1")).one("select count(*) from t4"));

  store.close();
  // On a closed store the per-row results must be overwritten too, or the zeros left by the call
  // before would read as rows written.
  EXPECT_EQ(kStoreClosed, store.add_blocks_each(good.data(), 2, results));
  EXPECT_EQ(kStoreClosed, results[1]);
}

// An update of an absent block is an error and adds no row, while a delete of an absent block
// succeeds.
TEST_F(IndexTest, UpdateAndDeleteBlocks) {
  BlockRecord a = block_in(1, 5, 1);
  add_blocks({a});
  a.blocksize = -7;
  a.storageid = 77;
  ASSERT_EQ(0, store.update_block(a));
  BlockRecord got;
  std::memcpy(got.blockhash, a.blockhash, kBlockHashLen);
  ASSERT_EQ(0, store.get_block(got));
  EXPECT_EQ(-7, got.blocksize);
  EXPECT_EQ(77, got.storageid);

  // Same table as the stored block but another seed, so the table exists and the update simply
  // matches no row.
  BlockRecord missing = block_in(1, 5, 0xEE);
  std::string hex;
  // The log names the block by its id in upper-case hex, 40 digits for 20 bytes. The buffer of
  // three holds two digits and the terminating zero.
  for (uint8_t c : missing.blockhash) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  {
    testsupport::LogCapture log;
    EXPECT_EQ(plat::err::kFileNotFound, store.update_block(missing));
    EXPECT_TRUE(log.contains("block " + hex + " not found")) << log.text();
  }
  EXPECT_EQ(plat::err::kFileNotFound, store.get_block(missing));
  RawDb b1(file("b1"));
  EXPECT_EQ("1", b1.one("select count(*) from t5"));

  EXPECT_EQ(0, store.del_block(a.blockhash));
  EXPECT_EQ(plat::err::kFileNotFound, store.get_block(got));
  EXPECT_EQ(0, store.del_block(a.blockhash)) << "deleting an absent block is no error";
}

// Pages are taken by rowid: the last argument is the rowid to read after, and a full page returns
// the rowid to go on from. An empty or short page returns the rowid it was given, so a caller must
// tell the end by the count.
TEST_F(IndexTest, ScanBlocksPagesThroughATable) {
  BlockRecord recs[5];
  int n = 5;
  EXPECT_EQ(17, store.scan_blocks(0, 11, recs, &n, 17));
  EXPECT_EQ(0, n);

  std::vector<BlockRecord> five;
  for (uint8_t i = 1; i <= 5; ++i) five.push_back(block_in(0, 11, i));
  add_blocks(five);
  n = 3;
  EXPECT_EQ(3, store.scan_blocks(0, 11, recs, &n, 0));
  ASSERT_EQ(3, n);
  EXPECT_EQ(0, std::memcmp(five[2].blockhash, recs[2].blockhash, kBlockHashLen));
  EXPECT_EQ(five[2].storageid, recs[2].storageid);
  EXPECT_EQ(five[2].blocksize, recs[2].blocksize);
  n = 3;
  // Rows 4 and 5 are read into a page of three, so the result is the given 3 and not 5.
  EXPECT_EQ(3, store.scan_blocks(0, 11, recs, &n, 3)) << "the table ended: the given rowid";
  ASSERT_EQ(2, n);
  EXPECT_EQ(0, std::memcmp(five[4].blockhash, recs[1].blockhash, kBlockHashLen));

  n = 3;
  // A block file past b1, or a table number one past the last, is refused with -1, the same result
  // as a failed read.
  EXPECT_EQ(-1, store.scan_blocks(2, 0, recs, &n, 0));
  EXPECT_EQ(-1, store.scan_blocks(0, kBlockTables, recs, &n, 0));
  RawDb b0(file("b0"));
  ASSERT_EQ(0, b0.exec("drop table t11"));
  n = 3;
  EXPECT_EQ(-1, store.scan_blocks(0, 11, recs, &n, 0));
  EXPECT_EQ(0, n);
}

// Turns the catalogue into one without the cloud5 mark. Block rows then have six columns, a cloud5
// value given on write is dropped, and a read leaves that field of the record alone.
TEST_F(IndexTest, BlocksWithoutCloud5KeepSixColumns) {
  store.close();
  {
    // The raw connection lives in its own block, so it is closed before the store opens the file
    // again. With the mark deleted and a task present, the reopened catalogue reports cloud5 as
    // off.
    RawDb t(file("t"));
    ASSERT_EQ(0, t.exec("delete from v0 where key='wm'"));
    ASSERT_EQ(0, t.exec("insert into t0(taskname) values('old')"));
  }
  // The block files made by the fixture already have the seventh column; removing them lets open()
  // create new ones in the six-column layout.
  for (const char* b : {"b0", "b1"}) std::filesystem::remove(file(b));
  ASSERT_EQ(0, store.open());
  ASSERT_EQ(0, store.cloud5());

  BlockRecord a = block_in(1, 8, 1);
  a.r5blocks = "ignored";
  add_blocks({a});
  BlockRecord got;
  std::memcpy(got.blockhash, a.blockhash, kBlockHashLen);
  got.r5blocks = "untouched";
  ASSERT_EQ(0, store.get_block(got));
  EXPECT_EQ(a.storageid, got.storageid);
  EXPECT_EQ("untouched", got.r5blocks);
}

// File rows hold unsigned 64-bit values in SQLite's signed integers, so the test uses hashes and
// times with the top bit set. It also fixes the order of versions, newest first, and the time
// limit of a read.
TEST_F(IndexTest, FileVersionsNewestFirst) {
  const uint64_t h = 0x8000000000000003ull;  // stored as a negative integer
  FileRecord v1 = file_row(h, 100, "a.txt");
  v1.namehash = 0xFFFFFFFFFFFFFFFFull;
  v1.fstate = -2;
  v1.errcode = 32;
  v1.scansize = 1;
  v1.changesize = 2;
  v1.transize = 3;
  v1.ctime = 0x8000000000000000ull;
  v1.atime = 5;
  v1.mtime = 6;
  v1.fmod = 0xFFFF;
  v1.filetype = 1;
  v1.acl = "O:BA";
  std::vector<FileRecord> rows = {v1, file_row(h, 200, "a.txt"), file_row(h, 300, "a.txt")};
  int n = 3;
  ASSERT_EQ(0, store.add_file(rows.data(), &n));
  EXPECT_EQ(3, n);
  RawDb f0(file("f0"));
  // The table number is the unsigned remainder: this hash gives t81. Taken on the negative number
  // that SQLite stores, it would name another table.
  EXPECT_EQ("3|blob", f0.one("select count(*),typeof(name) from t" + std::to_string(h % 89)));

  FileRecord got[3];
  n = 3;
  // The limit 250 leaves out the version of 300, so the buffer of three gets two rows: 200 first,
  // then 100.
  ASSERT_EQ(0, store.get_file(h, got, &n, 250));
  ASSERT_EQ(2, n);
  EXPECT_EQ(200u, got[0].backuptime);
  const FileRecord& g = got[1];
  EXPECT_EQ(h, g.filehash);
  EXPECT_EQ(v1.namehash, g.namehash);
  EXPECT_EQ("a.txt", g.name);
  EXPECT_EQ(-2, g.fstate);
  EXPECT_EQ(32, g.errcode);
  EXPECT_EQ(100u, g.backuptime);
  EXPECT_EQ(1000u, g.filesize);
  EXPECT_EQ(1u, g.scansize);
  EXPECT_EQ(2u, g.changesize);
  EXPECT_EQ(3u, g.transize);
  EXPECT_EQ(v1.ctime, g.ctime);
  EXPECT_EQ(5u, g.atime);
  EXPECT_EQ(6u, g.mtime);
  EXPECT_EQ(0xFFFF, g.fmod);
  EXPECT_EQ(1, g.filetype);
  EXPECT_EQ("O:BA", g.acl);

  FileRecord latest;
  latest.filehash = h;
  ASSERT_EQ(0, store.get_latest_file(latest));
  EXPECT_EQ(300u, latest.backuptime);
  // The backup time is both input and output: it limits the search, and 0 means no limit. 299
  // therefore finds the version of 200, which is then written over it.
  latest.backuptime = 299;
  ASSERT_EQ(0, store.get_latest_file(latest));
  EXPECT_EQ(200u, latest.backuptime);
  FileRecord unknown;
  unknown.filehash = 12345;
  EXPECT_EQ(plat::err::kFileNotFound, store.get_latest_file(unknown));

  EXPECT_EQ(0, store.del_file(h, 300));
  // The last read left 200 in the field. Without this reset the limit would hide version 300
  // anyway, and the check would pass even if del_file had removed nothing.
  latest.backuptime = 0;
  ASSERT_EQ(0, store.get_latest_file(latest));
  EXPECT_EQ(200u, latest.backuptime);
}

// Names and access lists are cut at their first zero byte, unlike the cloud5 value of a block,
// which keeps its full length.
TEST_F(IndexTest, FileNamesEndAtTheirFirstZeroByte) {
  FileRecord r = file_row(9, 100, std::string("ab\0cd", 5));
  r.acl = std::string("x\0y", 3);
  int n = 1;
  ASSERT_EQ(0, store.add_file(&r, &n));
  FileRecord got;
  got.filehash = 9;
  ASSERT_EQ(0, store.get_latest_file(got));
  EXPECT_EQ("ab", got.name);
  EXPECT_EQ("x", got.acl);
}

// The first record fails for want of its table and the second is still written, yet the call
// returns the error. add_block would return 0 here, as its last record succeeded. The count is
// again of records tried.
TEST_F(IndexTest, AddFileTriesEveryRecordAndReportsAFailure) {
  RawDb f0(file("f0"));
  ASSERT_EQ(0, f0.exec("drop table t4"));
  std::vector<FileRecord> rows = {file_row(4, 100, "lost"), file_row(5, 100, "kept")};
  int n = 2;
  EXPECT_EQ(SQLITE_ERROR, store.add_file(rows.data(), &n));
  EXPECT_EQ(2, n);
  FileRecord got;
  got.filehash = 5;
  EXPECT_EQ(0, store.get_latest_file(got));
  EXPECT_EQ("kept", got.name);
}

// A rewrite leaves the rows add_file would leave: in place when filehash,
// backuptime, filesize and namehash match a version, a new version when the
// size differs, the old one replaced when only the name hash differs.
// A version keeps one row per file: a rewrite whose size (a file that
// shrank or grew while read) or name hash differs replaces the version's row.
TEST_F(IndexTest, RewriteFileKeepsOneRowPerFileAndVersion) {
  // The hash is 452, which leaves 7 when divided by 89, so the rows are in t7 of f0.
  const uint64_t h = 89 * 5 + 7;
  FileRecord v = file_row(h, 100, "a.txt");
  v.mtime = 6;
  int n = 1;
  ASSERT_EQ(0, store.add_file(&v, &n));
  RawDb f0(file("f0"));
  const std::string rows = "select backuptime,filesize,namehash,fstate,scansize,changesize,mtime from t" +
                           std::to_string(h % 89) + " order by backuptime,filesize";
  v.fstate = 1;
  v.scansize = 1000;
  v.changesize = 7;
  ASSERT_EQ(0, store.rewrite_file(v));
  const std::string name_hash = std::to_string(v.namehash);
  EXPECT_EQ(std::vector<std::string>{"100|1000|" + name_hash + "|1|1000|7|6"}, f0.rows(rows));

  // Only the size differs from the stored row. There must still be a single row for time 100, now
  // with size 2000; a second one would make the version ambiguous to readers.
  FileRecord bigger = v;
  bigger.filesize = 2000;
  ASSERT_EQ(0, store.rewrite_file(bigger));
  EXPECT_EQ(std::vector<std::string>{"100|2000|" + name_hash + "|1|1000|7|6"}, f0.rows(rows));
  // Copied from v, so its size is 1000 again while the stored row has 2000: both size and name
  // hash differ now, and the row must still be replaced, not joined by another.
  FileRecord renamed = v;
  renamed.namehash = 42;
  renamed.changesize = 0;
  ASSERT_EQ(0, store.rewrite_file(renamed));
  // No row has time 300 yet, so this rewrite acts as an insert and leaves the version of 100 as it
  // was.
  FileRecord fresh = file_row(h, 300, "a.txt");
  ASSERT_EQ(0, store.rewrite_file(fresh));
  const std::vector<std::string> want = {"100|1000|42|1|1000|0|6",
                                         "300|3000|" + std::to_string(fresh.namehash) + "|0|0|0|0"};
  EXPECT_EQ(want, f0.rows(rows));
  // The row read back is the one written last.
  FileRecord back;
  back.filehash = h;
  back.backuptime = 100;
  ASSERT_EQ(0, store.get_latest_file(back));
  EXPECT_EQ(1000u, back.filesize);
}

// Several rows in one call: each rewrite as rewrite_file would leave it, and
// a failing row keeps none of the call's rows.
TEST_F(IndexTest, RewriteFilesWritesAllOrNone) {
  // The hash is 185, so this file and the three after it (h + 1 to h + 3) fall into t7, t8, t9 and
  // t10. Each row has a table of its own, and dropping t10 makes just the last one fail.
  const uint64_t h = 89 * 2 + 7;
  std::vector<FileRecord> rows = {file_row(h, 100, "a"), file_row(h + 1, 100, "b")};
  int n = 2;
  ASSERT_EQ(0, store.add_file(rows.data(), &n));
  rows[0].fstate = 1;
  rows[0].scansize = 5;
  // This file has no row yet: one call may mix rewrites of stored rows with new ones.
  rows.push_back(file_row(h + 2, 100, "new"));
  n = 3;
  ASSERT_EQ(0, store.rewrite_files(rows.data(), &n));
  EXPECT_EQ(3, n);
  RawDb f0(file("f0"));
  EXPECT_EQ("1|5", f0.one("select fstate,scansize from t7 where filehash=" + std::to_string(h)));
  EXPECT_EQ("new", f0.one("select name from t9"));

  ASSERT_EQ(0, f0.exec("drop table t10"));
  std::vector<FileRecord> failing = {file_row(h, 100, "a2"), file_row(h + 3, 100, "lost")};
  n = 2;
  // The row for t7 could be written, but the one for t10 cannot. The name must still be "a" and
  // the count 0, which shows that the first write was taken back.
  EXPECT_EQ(SQLITE_ERROR, store.rewrite_files(failing.data(), &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ("a", f0.one("select name from t7 where filehash=" + std::to_string(h)));
}

// Rows of several directories and several files' block lists in one call:
// in their order, each list with its own result.
TEST_F(IndexTest, DirectoryRowsAndBlockListsOfSeveralInOneCall) {
  // Directory 144 (table 5) appears on both sides of directory 284 (table 6), so its two children,
  // 7 and 9, must come back in call order although their rows were not adjacent.
  const DirFileRow dirs[] = {{139 + 5, 100, 7}, {139 * 2 + 6, 100, 8}, {139 + 5, 100, 9}};
  int n = 3;
  ASSERT_EQ(0, store.add_dirfiles(dirs, &n));
  EXPECT_EQ(3, n);
  uint64_t got[4] = {};
  n = 4;
  ASSERT_EQ(0, store.get_dirfile_hashes(139 + 5, got, &n, 0, 100));
  ASSERT_EQ(2, n);
  EXPECT_EQ(7u, got[0]);
  EXPECT_EQ(9u, got[1]);

  // 178: fb0 table 51; 179: fb1 table 52; 180: fb0 table 53, dropped.
  RawDb fb0(file("fb0"));
  ASSERT_EQ(0, fb0.exec("drop table t53"));
  std::vector<uint8_t> a = ids(3, 0xA0), b = ids(2, 0xB0), c = ids(1, 0xC0);
  FileBlockList lists[3];
  const uint64_t hashes[3] = {178, 179, 180};
  const std::vector<uint8_t>* blocks[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    lists[i].filehash = hashes[i];
    lists[i].backuptime = 100;
    lists[i].blockhashes = blocks[i]->data();
    lists[i].count = static_cast<int>(blocks[i]->size() / kBlockHashLen);
  }
  // There is no return value to check; the outcome is in each list. Lists 0 and 2 share fb0, so
  // the failure of file 180 must not take back the three rows of file 178.
  store.add_fileindexes(lists, 3);
  EXPECT_EQ(0, lists[0].result);
  EXPECT_EQ(3, lists[0].written);
  EXPECT_EQ(0, lists[1].result);
  EXPECT_EQ(2, lists[1].written);
  EXPECT_EQ(SQLITE_ERROR, lists[2].result);
  EXPECT_EQ(0, lists[2].written);
  std::vector<uint8_t> page(4 * kBlockHashLen);
  n = 4;
  ASSERT_EQ(0, store.get_fileindex(178, page.data(), &n, 0, 100));
  ASSERT_EQ(3, n);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), page.begin()));
  n = 4;
  ASSERT_EQ(0, store.get_fileindex(179, page.data(), &n, 0, 100));
  EXPECT_EQ(2, n);
}

// Results stay at the position of the hash asked for, whatever order the rows are read in. The
// hashes are given in falling order with an unknown one in the middle, so answers packed together
// or sorted would be caught.
TEST_F(IndexTest, LatestFilesReadTogether) {
  std::vector<FileRecord> rows = {file_row(11, 100, "x"), file_row(11, 200, "x"), file_row(13, 100, "y")};
  int n = 3;
  ASSERT_EQ(0, store.add_file(rows.data(), &n));
  const uint64_t hashes[3] = {13, 12, 11};
  FileRecord got[3];
  // The 9 is neither of the two answers, so a flag that the call skipped would show.
  uint8_t found[3] = {9, 9, 9};
  ASSERT_EQ(0, store.get_latest_files(hashes, got, found, 3));
  EXPECT_EQ(1, found[0]);
  EXPECT_EQ("y", got[0].name);
  EXPECT_EQ(0, found[1]);
  EXPECT_EQ(1, found[2]);
  EXPECT_EQ(11u, got[2].filehash);
  EXPECT_EQ(200u, got[2].backuptime);

  store.close();
  EXPECT_EQ(kStoreClosed, store.get_latest_files(hashes, got, found, 3));
  // A failed read clears the flags as well; otherwise the hits of the call before would pass for
  // new ones.
  EXPECT_EQ(0, found[0] + found[1] + found[2]);
  EXPECT_EQ(kStoreClosed, store.rewrite_file(rows[0]));
}

// A directory's content at a given time is the list of its newest version at or before that time,
// taken whole. Lists of different versions are never merged.
TEST_F(IndexTest, DirectoryContentsByNewestVersionAtOrBefore) {
  const uint64_t dir = 139 * 3 + 10;
  uint64_t old_files[] = {1, 2, 3};
  uint64_t new_files[] = {4, 5};
  int n = 3;
  ASSERT_EQ(0, store.add_dirfile(dir, 100, old_files, &n));
  EXPECT_EQ(3, n);
  n = 2;
  ASSERT_EQ(0, store.add_dirfile(dir, 200, new_files, &n));
  RawDb df0(file("df0"));
  EXPECT_EQ("5", df0.one("select count(*) from t10"));

  EXPECT_EQ(100u, store.get_dir_backuptime(dir, 150));
  EXPECT_EQ(200u, store.get_dir_backuptime(dir, 0xFFFFFFFFu));
  // 0 stands for no version: the first list was stored at 100, after the time asked for.
  EXPECT_EQ(0u, store.get_dir_backuptime(dir, 99));

  uint64_t got[4] = {};
  n = 4;
  // At time 150 the version of 100 with children 1, 2 and 3 applies. Offset 1 skips the first, so
  // two come back although there is room for four.
  ASSERT_EQ(0, store.get_dirfile_hashes(dir, got, &n, 1, 150));
  ASSERT_EQ(2, n);
  EXPECT_EQ(2u, got[0]);
  EXPECT_EQ(3u, got[1]);
  n = 4;
  ASSERT_EQ(0, store.get_dirfile_hashes(dir, got, &n, 0, 99));
  EXPECT_EQ(0, n);

  EXPECT_EQ(0, store.del_dirfile(dir, 200));
  EXPECT_EQ(100u, store.get_dir_backuptime(dir, 300));

  // A version marked empty is a version with no entry, never the older list.
  ASSERT_EQ(0, store.add_empty_dirlist(dir, 250));
  EXPECT_EQ(250u, store.get_dir_backuptime(dir, 300));
  for (uint64_t at : {250u, 300u}) {
    n = 4;
    ASSERT_EQ(0, store.get_dirfile_hashes(dir, got, &n, 0, at));
    EXPECT_EQ(0, n) << at;
    FileRecord recs[4];
    n = 4;
    ASSERT_EQ(0, store.get_dirfile(dir, recs, &n, 0, at));
    EXPECT_EQ(0, n) << at;
  }
  // One tick before the mark, the older list of three still applies.
  n = 4;
  ASSERT_EQ(0, store.get_dirfile_hashes(dir, got, &n, 0, 249));
  EXPECT_EQ(3, n);
}

// Two look-ups are chained: the directory's list for the time asked, then for each child its
// newest row at or before that same time. A child without a row keeps its place in the result and
// is logged.
TEST_F(IndexTest, DirectoryListingFillsFileRowsAndLogsMissingOnes) {
  std::vector<FileRecord> rows = {file_row(1, 100, "one"), file_row(1, 300, "one-newer"),
                                  file_row(3, 90, "three")};
  int n = 3;
  ASSERT_EQ(0, store.add_file(rows.data(), &n));
  uint64_t files[] = {1, 2, 3};
  n = 3;
  ASSERT_EQ(0, store.add_dirfile(77, 100, files, &n));

  FileRecord got[3];
  // Old content in a caller's record must not survive: the missing child comes back with its hash,
  // the time asked for and an empty name.
  got[1].name = "stale";
  n = 3;
  testsupport::LogCapture log;
  ASSERT_EQ(0, store.get_dirfile(77, got, &n, 0, 150));
  ASSERT_EQ(3, n);
  // File 1 also has a version of 300, but the listing is for 150, so the row of 100 is the right
  // one.
  EXPECT_EQ("one", got[0].name);
  EXPECT_EQ(100u, got[0].backuptime);
  EXPECT_EQ(2u, got[1].filehash);
  EXPECT_EQ(150u, got[1].backuptime);
  EXPECT_EQ("", got[1].name);
  EXPECT_TRUE(log.contains("get file 2, backuptime:150 fail:2")) << log.text();
  EXPECT_EQ("three", got[2].name);
  EXPECT_EQ(90u, got[2].backuptime);
}

// One version's list may be written in several calls. The last argument is the sequence number of
// the first block in the call, so the second call goes on at 50 after the 50 already stored.
TEST_F(IndexTest, FileBlockListsAppendInOrderAndResolveOlderVersions) {
  const uint64_t fh = 178;  // fb0, table 51
  std::vector<uint8_t> first = ids(50, 0xA0);
  std::vector<uint8_t> rest = ids(30, 0xB0);
  int n = 50;
  ASSERT_EQ(0, store.add_fileindex(fh, first.data(), &n, 100, 0));
  EXPECT_EQ(50, n);
  n = 30;
  ASSERT_EQ(0, store.add_fileindex(fh, rest.data(), &n, 100, 50));
  EXPECT_EQ(30, n);
  std::vector<uint8_t> newer = ids(2, 0xC0);
  n = 2;
  ASSERT_EQ(0, store.add_fileindex(fh, newer.data(), &n, 200, 0));
  RawDb fb0(file("fb0"));
  // Lowest 0, highest 79 and 80 rows: the two parts join without a gap or an overlap.
  EXPECT_EQ("0|79|80", fb0.one("select min(blockseq),max(blockseq),count(*) from t51 where backuptime=100"));

  // Read in batches, as restores do: 50 + 30 in block order.
  std::vector<uint8_t> all;
  // The pages hold 32, 32 and 16 ids, and the short one ends the loop. A list that is an exact
  // multiple of 32 would take one more, empty, page.
  for (int offset = 0;; offset += 32) {
    std::vector<uint8_t> page(32 * kBlockHashLen);
    n = 32;
    ASSERT_EQ(0, store.get_fileindex(fh, page.data(), &n, offset, 150));
    all.insert(all.end(), page.begin(), page.begin() + n * kBlockHashLen);
    if (n < 32) break;
  }
  std::vector<uint8_t> expect = first;
  expect.insert(expect.end(), rest.begin(), rest.end());
  EXPECT_EQ(expect, all);

  EXPECT_EQ(100u, store.get_fileindex_backuptime(fh, 199));
  EXPECT_EQ(200u, store.get_fileindex_backuptime(fh, 200));
  std::vector<uint8_t> page(4 * kBlockHashLen);
  n = 4;
  ASSERT_EQ(0, store.get_fileindex(fh, page.data(), &n, 0, 99));
  EXPECT_EQ(0, n);

  // With the version of 100 gone, a read at 150 finds nothing, while the version of 200 still has
  // its two ids.
  EXPECT_EQ(0, store.del_fileindex(fh, 100));
  n = 4;
  ASSERT_EQ(0, store.get_fileindex(fh, page.data(), &n, 0, 150));
  EXPECT_EQ(0, n);
  n = 4;
  ASSERT_EQ(0, store.get_fileindex(fh, page.data(), &n, 0, 250));
  EXPECT_EQ(2, n);
}

// The one-statement read gives what the version look-up and the list read
// give together, for every time and page.
TEST_F(IndexTest, VersionFileIndexMatchesTheTwoStepRead) {
  const uint64_t fh = 179;  // fb1
  std::vector<uint8_t> old_list = ids(40, 0xA0);
  std::vector<uint8_t> new_list = ids(3, 0xC0);
  int n = 40;
  ASSERT_EQ(0, store.add_fileindex(fh, old_list.data(), &n, 100, 0));
  n = 3;
  ASSERT_EQ(0, store.add_fileindex(fh, new_list.data(), &n, 200, 0));
  n = 1;
  // Adding 254, twice the 127 tables, keeps both the odd file number (fb1) and table 52. Its
  // version of 150 lies between the two real ones, so a look-up that forgot the file hash would
  // pick it for the times 150 and 199.
  ASSERT_EQ(0, store.add_fileindex(fh + 254, new_list.data(), &n, 150, 0));  // same table, another file
  struct Case {
    uint64_t time;
    int offset;
    int cap;
    int rows;
  } cases[] = {{99, 0, 8, 0},  {100, 0, 64, 40}, {150, 32, 16, 8}, {199, 38, 8, 2}, {200, 0, 8, 3},
               {kLatestBackupTime, 2, 8, 1}};
  for (const Case& c : cases) {
    // The buffers start with different bytes, so ids that one of the reads failed to write can't
    // compare equal by chance.
    std::vector<uint8_t> two(static_cast<size_t>(c.cap) * kBlockHashLen, 0);
    std::vector<uint8_t> one(two.size(), 0xEE);
    int n2 = c.cap;
    int n1 = c.cap;
    ASSERT_EQ(0, store.get_fileindex(fh, two.data(), &n2, c.offset, c.time));
    ASSERT_EQ(0, store.get_version_fileindex(fh, one.data(), &n1, c.offset, c.time));
    EXPECT_EQ(c.rows, n1) << "time " << c.time;
    EXPECT_EQ(n2, n1) << "time " << c.time;
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + n2 * kBlockHashLen, one.begin())) << "time " << c.time;
  }
}

// The read goes to the store in current_task_store, not to the one it is called on. With none set
// it fails as closed even though this store is open.
TEST_F(IndexTest, FileBlocksComeFromTheCurrentStore) {
  BlockRecord a = block_in(0, 1, 1);
  BlockRecord b = block_in(1, 2, 2);
  add_blocks({a});  // b is listed but has no block row
  std::vector<uint8_t> list(2 * kBlockHashLen);
  std::memcpy(list.data(), a.blockhash, kBlockHashLen);
  std::memcpy(list.data() + kBlockHashLen, b.blockhash, kBlockHashLen);
  int n = 2;
  ASSERT_EQ(0, store.add_fileindex(7, list.data(), &n, 100, 0));

  BlockRecord got[3];
  got[1].blocksize = 999;
  n = 3;
  EXPECT_EQ(kStoreClosed, store.get_fileindex_blocks(7, got, &n, 0, 100)) << "no run chose a store";
  EXPECT_EQ(0, n);

  // Called on another store, the read still goes to the current one.
  TaskStore other;
  current_task_store.store(&store);
  n = 3;
  ASSERT_EQ(0, other.get_fileindex_blocks(7, got, &n, 0, 100));
  ASSERT_EQ(2, n);
  EXPECT_EQ(a.storageid, got[0].storageid);
  EXPECT_EQ(a.blocksize, got[0].blocksize);
  EXPECT_EQ(0, std::memcmp(b.blockhash, got[1].blockhash, kBlockHashLen));
  // The unknown block keeps its place, so positions in the result still match the file's block
  // order; the 999 left in the record is cleared.
  EXPECT_EQ(0, got[1].blocksize) << "a missing block leaves only its id";
}

// Values are read through current_task_store as well. An absent key reads as an empty string or 0
// and a missing store gives the same value, so the error code is what tells them apart.
TEST_F(IndexTest, KeyValueReads) {
  EXPECT_EQ("", store.get_value("sync_stat_key")) << "no current store";
  EXPECT_EQ(kStoreClosed, last_db_error.code);
  current_task_store.store(&store);

  EXPECT_EQ("", store.get_value("sync_stat_key"));
  EXPECT_EQ(0, store.get_int64_value("sync_stat_key"));

  ASSERT_EQ(0, store.set_value("cloud5-usage", std::string("a\0b", 3)));
  EXPECT_EQ(std::string("a\0b", 3), store.get_value("cloud5-usage"));

  ASSERT_EQ(0, store.set_int_value("7_last_mysqlbinlog_index", -1));
  RawDb t(file("t"));
  // Integers are stored as their unsigned decimal digits in a blob, so -1 becomes
  // 18446744073709551615. The read has to turn that back into -1.
  EXPECT_EQ("18446744073709551615|blob", t.one("select val,typeof(val) from v0 where key='7_last_mysqlbinlog_index'"));
  EXPECT_EQ(-1, store.get_int64_value("7_last_mysqlbinlog_index"));
  ASSERT_EQ(0, store.set_int_value("missing_block_cnt", 42));
  EXPECT_EQ(42, store.get_int64_value("missing_block_cnt"));
  EXPECT_EQ(3, store.get_int64_value("dbver")) << "integer rows written by the store itself";
}

// The queue is paged by rowid like scan_blocks, but the result differs: it is the rowid of the
// last row read, also for a short page, and 0 if none was read. Used as the next start, that 0
// would begin the queue again.
TEST_F(IndexTest, UploadQueueInRowidOrder) {
  std::vector<uint8_t> q = ids(3, 0xD0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, store.add_swap_block(q.data() + i * kBlockHashLen));

  std::vector<uint8_t> hashes(2 * kBlockHashLen);
  int64_t rowids[2] = {};
  int n = 2;
  EXPECT_EQ(2, store.get_swap_blocks(hashes.data(), rowids, &n, 0));
  ASSERT_EQ(2, n);
  EXPECT_EQ(1, rowids[0]);
  EXPECT_EQ(0, std::memcmp(q.data() + kBlockHashLen, hashes.data() + kBlockHashLen, kBlockHashLen));
  n = 2;
  // Reading after rowid 2 finds just row 3, so the page of two is short and the result is still 3.
  EXPECT_EQ(3, store.get_swap_blocks(hashes.data(), rowids, &n, 2));
  EXPECT_EQ(1, n);

  EXPECT_EQ(0, store.del_swap_block(1));
  EXPECT_EQ(0, store.del_swap_block(3));
  n = 2;
  EXPECT_EQ(2, store.get_swap_blocks(hashes.data(), rowids, &n, 0));
  EXPECT_EQ(1, n);
  n = 2;
  EXPECT_EQ(0, store.get_swap_blocks(hashes.data(), rowids, &n, 2)) << "none read";
  EXPECT_EQ(0, n);
}

// A block queued alone and two queued together come back in the order they were added, so the
// whole buffer equals q.
TEST_F(IndexTest, UploadQueueRowsWrittenTogetherKeepTheirOrder) {
  std::vector<uint8_t> q = ids(3, 0xC0);
  ASSERT_EQ(0, store.add_swap_block(q.data()));
  int results[2] = {-1, -1};
  EXPECT_EQ(0, store.add_swap_blocks(q.data() + kBlockHashLen, 2, results));
  EXPECT_EQ(0, results[0] | results[1]);
  std::vector<uint8_t> hashes(3 * kBlockHashLen);
  int64_t rowids[3] = {};
  int n = 3;
  store.get_swap_blocks(hashes.data(), rowids, &n, 0);
  ASSERT_EQ(3, n);
  EXPECT_EQ(q, hashes);
}

// An archive store writes its queue rows to its own m file but reads the queue of the live store
// it is linked to. Its own row therefore doesn't appear in what it reads; the raw look into
// archivedata/m proves that it was stored.
TEST_F(IndexTest, ArchiveQueuesLocallyAndReadsTheLiveQueue) {
  TaskStore archive(&store);
  archive.set_dir(tmp.sub("archivedata"));
  link_archive_taskstore(archive, store);
  ASSERT_EQ(0, archive.open());
  std::vector<uint8_t> q = ids(2, 0xE0);
  ASSERT_EQ(0, store.add_swap_block(q.data()));
  ASSERT_EQ(0, archive.add_swap_block(q.data() + kBlockHashLen));

  std::vector<uint8_t> hashes(4 * kBlockHashLen);
  int64_t rowids[4];
  int n = 4;
  archive.get_swap_blocks(hashes.data(), rowids, &n, 0);
  ASSERT_EQ(1, n);
  EXPECT_EQ(0, std::memcmp(q.data(), hashes.data(), kBlockHashLen));
  RawDb m(tmp.sub("archivedata/m"));
  EXPECT_EQ("1", m.one("select count(*) from wub0"));
  // The link is undone while both stores still exist.
  unlink_archive_taskstore(archive);
}

// Every call must report the closed store through its own kind of result: kStoreClosed, -1 from
// the scan, or 0 where the result is a rowid or a value. The count is set to 1 again between calls
// because a refused call may reset it.
TEST_F(IndexTest, ClosedStoreRefusesIndexCalls) {
  store.close();
  BlockRecord b = block_in(0, 0, 1);
  FileRecord f;
  uint64_t hashes[1] = {1};
  std::vector<uint8_t> list = ids(1, 1);
  int64_t rowid = 0;
  int n = 1;
  EXPECT_EQ(kStoreClosed, store.add_block(&b, &n));
  EXPECT_EQ(kStoreClosed, store.update_block(b));
  EXPECT_EQ(kStoreClosed, store.get_block(b));
  EXPECT_EQ(-1, store.scan_blocks(0, 0, &b, &n, 0));
  n = 1;
  EXPECT_EQ(kStoreClosed, store.add_file(&f, &n));
  EXPECT_EQ(kStoreClosed, store.get_latest_file(f));
  EXPECT_EQ(kStoreClosed, store.add_dirfile(1, 1, hashes, &n));
  EXPECT_EQ(0, n);
  n = 1;
  EXPECT_EQ(kStoreClosed, store.get_dirfile(1, &f, &n, 0, 1));
  n = 1;
  EXPECT_EQ(kStoreClosed, store.add_fileindex(1, list.data(), &n, 1, 0));
  EXPECT_EQ(kStoreClosed, store.del_fileindex(1, 1));
  n = 1;
  EXPECT_EQ(kStoreClosed, store.get_version_fileindex(1, list.data(), &n, 0, 1));
  EXPECT_EQ(0, n);
  EXPECT_EQ(kStoreClosed, store.add_swap_block(list.data()));
  n = 1;
  EXPECT_EQ(0, store.get_swap_blocks(list.data(), &rowid, &n, 0));
  // The 0 above is also what an empty queue returns, so only the error code tells the two apart.
  EXPECT_EQ(kStoreClosed, last_db_error.code);
  EXPECT_EQ(0, store.get_int64_value("dbver"));
}

// Writers and readers of the data path share the index connections: each
// update must see its own change count, and transactions of several threads
// on one file must not mix.
TEST_F(IndexTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  // Each thread counts in its own element and nothing reads them until the threads have joined, so
  // the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Seeds run from 50t to 50t + 49, so no two threads share a block. Rounds 50 apart build
        // the same id again, which makes two of every three writes replacements under load.
        BlockRecord b = block_in(static_cast<unsigned>(i & 1), static_cast<unsigned>(i % 5),
                                 static_cast<uint8_t>(t * 50 + i % 50));
        int n = 1;
        if (store.add_block(&b, &n) != 0) ++failures[t];
        if (store.update_block(b) != 0) ++failures[t];
        // Added blocks have first bytes up to 199, so 0xFF is never stored and this delete changes
        // no row. If change counts leaked between threads, its zero could make another thread's
        // update report its block as not found.
        BlockRecord absent = block_in(0, 0, 0xFF);
        absent.blockhash[1] = static_cast<uint8_t>(t + 1);
        if (store.del_block(absent.blockhash) != 0) ++failures[t];
        // Threads are 1000 apart and run 150 rounds, so no file hash is used by two threads, and
        // the newest version must be the one of 200 written just now.
        FileRecord rows[2] = {file_row(t * 1000 + i, 100, "x"), file_row(t * 1000 + i, 200, "y")};
        n = 2;
        if (store.add_file(rows, &n) != 0) ++failures[t];
        uint64_t child = static_cast<uint64_t>(i) + 1;  // 0 is the empty mark
        n = 1;
        if (store.add_dirfile(static_cast<uint64_t>(t), 100, &child, &n) != 0 || n != 1) ++failures[t];
        FileRecord got;
        got.filehash = t * 1000 + i;
        if (store.get_latest_file(got) != 0 || got.backuptime != 200) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
  // The buffer has one slot more than the 150 rows thread 2 wrote, so a row too many would show in
  // the count as well as a lost one.
  uint64_t got[kRounds + 1];
  int n = kRounds + 1;
  ASSERT_EQ(0, store.get_dirfile_hashes(2, got, &n, 0, 100));
  EXPECT_EQ(kRounds, n);
}

}  // namespace
