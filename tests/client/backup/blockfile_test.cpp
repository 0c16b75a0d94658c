// Block files: the on-disk layout, the tail derived from the file size, the
// size limit of a file and the failures of reads and writes, a full disk
// included.
#include "client/backup/blockfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/fulldisk.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

using vantorel::BlockFile;

namespace {

constexpr uint32_t kBs1k = 1040;     // class 0
constexpr uint32_t kBs4m = 4194320;  // class 12

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string header(uint32_t blocksize) { return "ZRV-BLOCK" + le32(2) + le32(blocksize) + std::string(8, '\0'); }

std::vector<uint8_t> make_id(uint8_t seed) {
  std::vector<uint8_t> id(20);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

uint64_t slot(uint32_t blocksize) { return blocksize + 32ull; }

TEST(BlockFileTest, NewFileHoldsOnlyTheHeader) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_0");
  {
    BlockFile f(path, kBs1k);
    EXPECT_FALSE(f.is_open());
    ASSERT_EQ(0, f.open());
    EXPECT_EQ(2, f.version());
    EXPECT_EQ(0, f.tail_index());
  }
  EXPECT_EQ(header(kBs1k), file_bytes(path));
}

TEST(BlockFileTest, RecordsAreLaidOutLittleEndianAndReadBack) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_0");
  auto id0 = make_id(1), id1 = make_id(100);
  std::string data0 = "first record", data1(kBs1k, 'x');
  {
    BlockFile f(path, kBs1k);
    EXPECT_EQ((std::pair<int32_t, int32_t>{0, 0}), f.write(id0.data(), 0x1234567u, data0.data(),
                                                           static_cast<uint32_t>(data0.size()), 4096, -1));
    EXPECT_EQ((std::pair<int32_t, int32_t>{0, 1}), f.write(id1.data(), 3, data1.data(), kBs1k, 70000, -1));
    EXPECT_EQ(2, f.tail_index());
  }
  std::string bytes = file_bytes(path);
  std::string rec0 = std::string(id0.begin(), id0.end()) + le32(0x1234567u) + le32(4096) + le32(12) + data0;
  EXPECT_EQ(rec0, bytes.substr(25, rec0.size()));
  // The file ends right after the last record's data.
  EXPECT_EQ(25 + slot(kBs1k) + 32 + kBs1k, bytes.size());

  BlockFile g(path, kBs1k);
  uint8_t id[20];
  uint32_t flags = 0;
  std::vector<char> buf(kBs1k);
  int32_t len = kBs1k;
  EXPECT_EQ((std::pair<int32_t, uint32_t>{0, 70000}), g.read(1, id, &flags, buf.data(), &len));
  EXPECT_EQ(0, std::memcmp(id, id1.data(), 20));
  EXPECT_EQ(3u, flags);
  EXPECT_EQ(static_cast<int32_t>(kBs1k), len);
  EXPECT_EQ(data1, std::string(buf.data(), len));
  EXPECT_EQ(2, g.tail_index());
}

TEST(BlockFileTest, TailIsDerivedFromTheFileSize) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_1");
  // Two whole slots and a begun third one.
  put_bytes(path, header(kBs1k) + std::string(2 * slot(kBs1k) + 10, '\0'));
  BlockFile f(path, kBs1k);
  ASSERT_EQ(0, f.open());
  EXPECT_EQ(3, f.tail_index());
  auto id = make_id(7);
  EXPECT_EQ((std::pair<int32_t, int32_t>{0, 3}), f.write(id.data(), 0, "abc", 3, 3, -1));
  EXPECT_EQ(4, f.tail_index());
  EXPECT_EQ(25 + 3 * slot(kBs1k) + 35, file_bytes(path).size());
}

TEST(BlockFileTest, WriteAtAGivenIndexKeepsTheTail) {
  testsupport::TempDir tmp;
  BlockFile f(tmp.sub("bs1k_0"), kBs1k);
  auto id = make_id(9);
  ASSERT_EQ(0, f.write(id.data(), 0, "a", 1, 1, -1).first);
  // Past the tail: not checked, and the tail stays.
  EXPECT_EQ((std::pair<int32_t, int32_t>{0, 5}), f.write(id.data(), 0, "b", 1, 1, 5));
  EXPECT_EQ(1, f.tail_index());
  uint8_t got[20];
  uint32_t flags;
  char buf[4];
  int32_t len = sizeof buf;
  EXPECT_EQ(0, f.read(5, got, &flags, buf, &len).first);
  EXPECT_EQ(1, len);
  EXPECT_EQ('b', buf[0]);
}

// A file never grows past 2^31 bytes: the last accepted slot of the
// largest and the smallest class. Files are sparse, so nothing is written.
TEST(BlockFileTest, FullnessStopsAtTwoGigabytes) {
  struct Case {
    uint32_t blocksize;
    int32_t last_slot;
  };
  for (Case c : {Case{kBs4m, 510}, Case{kBs1k, 2003248}}) {
    SCOPED_TRACE(c.blocksize);
    testsupport::TempDir tmp;
    std::string path = tmp.sub("f");
    put_bytes(path, header(c.blocksize));
    std::filesystem::resize_file(path, 25 + c.last_slot * slot(c.blocksize));
    {
      BlockFile f(path, c.blocksize);
      EXPECT_FALSE(f.is_full());
      EXPECT_EQ(c.last_slot, f.tail_index());
      auto id = make_id(1);
      EXPECT_EQ((std::pair<int32_t, int32_t>{0, c.last_slot}), f.write(id.data(), 0, "z", 1, 1, -1));
      EXPECT_TRUE(f.is_full());
      testsupport::LogCapture log;
      EXPECT_EQ((std::pair<int32_t, int32_t>{-1, 0}), f.write(id.data(), 0, "z", 1, 1, -1));
      EXPECT_TRUE(log.contains("block file: " + path + " full!!!"));
    }
    std::error_code ec;
    EXPECT_LE(std::filesystem::file_size(path, ec), 1ull << 31);
  }
}

TEST(BlockFileTest, ShortBufferGetsOverflowAndOriginalSize) {
  testsupport::TempDir tmp;
  BlockFile f(tmp.sub("bs1k_0"), kBs1k);
  auto id = make_id(0xA0);
  ASSERT_EQ(0, f.write(id.data(), 1, "0123456789", 10, 999, -1).first);
  uint8_t got[20];
  uint32_t flags;
  char buf[9];
  std::memset(buf, '#', sizeof buf);
  int32_t len = sizeof buf;
  testsupport::LogCapture log;
  EXPECT_EQ((std::pair<int32_t, uint32_t>{132, 999}), f.read(0, got, &flags, buf, &len));
  EXPECT_EQ(9, len);
  EXPECT_EQ(std::string(9, '#'), std::string(buf, 9));
  EXPECT_TRUE(log.contains("overflow!!! record hash=A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3, datalen=10, offered buflen=9"));
}

// Records damaged on disk: a data length that would be negative as a signed
// 32-bit value, and a record whose data was cut short by a torn write.
TEST(BlockFileTest, DamagedRecordsAreRefused) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_0");
  std::string id(20, 'i');
  put_bytes(path, header(kBs1k) + id + le32(0) + le32(5) + le32(0x80000000u) + "data" +
                      std::string(slot(kBs1k) - 36, '\0') + id + le32(0) + le32(5) + le32(100) + "short");
  BlockFile f(path, kBs1k);
  uint8_t got[20];
  uint32_t flags;
  std::vector<char> buf(kBs1k);
  int32_t len = kBs1k;
  EXPECT_EQ(plat::err::kCrtOverflow, f.read(0, got, &flags, buf.data(), &len).first);
  EXPECT_EQ(static_cast<int32_t>(kBs1k), len);
  EXPECT_EQ(plat::err::kHandleEof, f.read(1, got, &flags, buf.data(), &len).first);
  EXPECT_EQ(static_cast<int32_t>(kBs1k), len);
}

// Whatever the size of the caller's buffer, a read gives the record's data
// and nothing of the slot behind it; a record that claims more than its
// block is damaged even when the buffer could take it.
TEST(BlockFileTest, ReadsGiveTheRecordWhateverTheBufferSize) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_0");
  std::string id(20, 'i');
  // Slot 0: 3 bytes and junk behind them; slot 1: a length over the block;
  // slot 2: a whole block of data, the last bytes of the file.
  put_bytes(path, header(kBs1k) + id + le32(7) + le32(3) + le32(3) + "abc" + std::string(slot(kBs1k) - 35, 'j') +
                      id + le32(0) + le32(5) + le32(kBs1k + 1) + std::string(kBs1k, 'o') + id + le32(0) + le32(9) +
                      le32(kBs1k) + std::string(kBs1k, 'w'));
  struct Case {
    int32_t index;
    int32_t buflen;
    int32_t rc;
    std::string data;
  };
  for (Case c : {Case{0, 3, 0, "abc"}, Case{0, 100, 0, "abc"}, Case{0, static_cast<int32_t>(kBs1k), 0, "abc"},
                 Case{0, 3 * static_cast<int32_t>(kBs1k), 0, "abc"},
                 Case{1, static_cast<int32_t>(kBs1k), 132, ""}, Case{1, 2 * static_cast<int32_t>(kBs1k), 38, ""},
                 Case{2, static_cast<int32_t>(kBs1k), 0, std::string(kBs1k, 'w')},
                 Case{2, 2 * static_cast<int32_t>(kBs1k), 0, std::string(kBs1k, 'w')},
                 Case{3, static_cast<int32_t>(kBs1k), 0, ""}}) {
    SCOPED_TRACE(testing::Message() << "slot " << c.index << ", buffer " << c.buflen);
    BlockFile f(path, kBs1k);
    uint8_t got[20];
    uint32_t flags = 0;
    std::vector<char> buf(static_cast<size_t>(c.buflen));
    int32_t len = c.buflen;
    ASSERT_EQ(c.rc, f.read(c.index, got, &flags, buf.data(), &len).first);
    if (c.rc != 0) continue;
    EXPECT_EQ(c.data, std::string(buf.data(), static_cast<size_t>(len)));
    // Past the end of the file the head reads as zeros: no id matches.
    EXPECT_EQ(c.index == 3 ? std::string(20, '\0') : id, std::string(reinterpret_cast<char*>(got), 20));
  }
}

TEST(BlockFileTest, RefusesDataLongerThanABlock) {
  testsupport::TempDir tmp;
  BlockFile f(tmp.sub("bs1k_0"), kBs1k);
  std::vector<char> data(kBs1k + 1, 'd');
  auto id = make_id(2);
  EXPECT_EQ((std::pair<int32_t, int32_t>{22, 0}), f.write(id.data(), 0, data.data(), kBs1k + 1, 1, -1));
  EXPECT_EQ(0, f.tail_index());
}

TEST(BlockFileTest, FilesThatCannotBeUsed) {
  testsupport::TempDir tmp;
  // Not a block file: code 9 for every use, and the file is left as it was.
  std::string bad = tmp.sub("bs1k_0");
  put_bytes(bad, "ZRV-BLOCX" + std::string(40, '\0'));
  {
    testsupport::LogCapture log;
    BlockFile f(bad, kBs1k);
    EXPECT_EQ(plat::err::kInvalidBlock, f.open());
    EXPECT_TRUE(log.contains("[FATAL]"));
    EXPECT_TRUE(log.contains("bad block file: " + bad));
    EXPECT_EQ(0, f.last_error());
    auto id = make_id(3);
    EXPECT_EQ(plat::err::kInvalidBlock, f.write(id.data(), 0, "x", 1, 1, 0).first);
  }
  EXPECT_EQ(49u, file_bytes(bad).size());

  // A path below a regular file can be neither found nor created.
  std::string below = bad + "/bs1k_1";
  BlockFile g(below, kBs1k);
  EXPECT_TRUE(g.is_full());
  EXPECT_NE(0, g.last_error());
  uint8_t got[20];
  uint32_t flags;
  char buf[4];
  int32_t len = 4;
  EXPECT_EQ(g.last_error(), g.read(0, got, &flags, buf, &len).first);
}

// Two writers never append to one file; a reader that only reads records
// is never refused and never creates or changes anything.
TEST(BlockFileTest, OneWriterAtATimeAndReadersAlwaysWelcome) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_0");
  auto id = make_id(4);
  BlockFile writer(path, kBs1k);
  ASSERT_EQ(0, writer.write(id.data(), 0, "abc", 3, 3, -1).first);

  BlockFile second(path, kBs1k);
  EXPECT_EQ(plat::err::kSharingViolation, second.open());
  EXPECT_EQ(plat::err::kSharingViolation, second.last_error());
  EXPECT_TRUE(second.is_full());  // a store moves on with the error, never appends
  EXPECT_EQ(plat::err::kSharingViolation, second.write(id.data(), 0, "x", 1, 1, -1).first);

  BlockFile reader(path, kBs1k, vantorel::BlockFileAccess::kReadOnly);
  uint8_t got[20];
  uint32_t flags = 0;
  char buf[8];
  int32_t len = sizeof buf;
  EXPECT_EQ(0, reader.read(0, got, &flags, buf, &len).first);
  EXPECT_EQ("abc", std::string(buf, len));
  EXPECT_EQ(1, reader.tail_index());
  EXPECT_EQ(plat::err::kAccessDenied, reader.write(id.data(), 0, "y", 1, 1, -1).first);

  // A reader creates nothing where there is no file.
  BlockFile absent(tmp.sub("bs1k_1"), kBs1k, vantorel::BlockFileAccess::kReadOnly);
  EXPECT_EQ(plat::err::kFileNotFound, absent.open());
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("bs1k_1")));
  EXPECT_EQ(25 + 32 + 3u, file_bytes(path).size());
}

// The lock goes with the writer: once it is closed, the next writer opens.
TEST(BlockFileTest, LockIsReleasedWithTheWriter) {
  testsupport::TempDir tmp;
  std::string path = tmp.sub("bs1k_0");
  auto id = make_id(5);
  {
    BlockFile writer(path, kBs1k);
    ASSERT_EQ(0, writer.open());
  }
  BlockFile next(path, kBs1k);
  EXPECT_EQ(0, next.write(id.data(), 0, "n", 1, 1, -1).first);
}

// A file left empty or with only the start of its header by a creation that
// ended early is begun again; a short file with other bytes is not a block
// file and stays as it is.
TEST(BlockFileTest, EmptyOrHalfBegunFileIsBegunOtherShortFileIsRefused) {
  testsupport::TempDir tmp;
  std::string empty = tmp.sub("bs1k_0");
  put_bytes(empty, "");
  {
    BlockFile f(empty, kBs1k);
    EXPECT_EQ(0, f.open());
    EXPECT_EQ(0, f.tail_index());
  }
  EXPECT_EQ(header(kBs1k), file_bytes(empty));

  for (size_t cut : {1, 9, 15, 24}) {
    std::string begun = tmp.sub("bs1k_b" + std::to_string(cut));
    put_bytes(begun, header(kBs1k).substr(0, cut));
    {
      BlockFile f(begun, kBs1k);
      EXPECT_EQ(0, f.open()) << cut;
      EXPECT_EQ(0, f.tail_index()) << cut;
    }
    EXPECT_EQ(header(kBs1k), file_bytes(begun)) << cut;
  }

  // Another class's header, or bytes that are no header at all.
  for (const std::string& bytes : {header(kBs4m).substr(0, 15), std::string("ZRV-BLOCX")}) {
    std::string partial = tmp.sub("bs1k_1");
    put_bytes(partial, bytes);
    testsupport::LogCapture log;
    BlockFile g(partial, kBs1k);
    EXPECT_EQ(plat::err::kInvalidBlock, g.open());
    EXPECT_TRUE(g.is_full());
    EXPECT_TRUE(log.contains("bad block file: " + partial));
    EXPECT_EQ(bytes, file_bytes(partial));
  }
}

TEST(BlockFileTest, SyncFlushesOnlyWhatWasWritten) {
  testsupport::TempDir tmp;
  BlockFile f(tmp.sub("bs1k_0"), kBs1k);
  EXPECT_EQ(0, f.sync());  // nothing open, nothing to do
  auto id = make_id(6);
  ASSERT_EQ(0, f.write(id.data(), 0, "s", 1, 1, -1).first);
  EXPECT_TRUE(f.is_dirty());
  EXPECT_TRUE(f.is_new());
  EXPECT_EQ(0, f.sync());
  EXPECT_FALSE(f.is_dirty());
}

// A header that cannot be written on a full file system fails the open with
// the disk's code and the process goes on; the file is left empty, so once
// there is room again its next open begins it and a record goes in.
TEST(BlockFileTest, HeaderOnAFullDiskFailsTheOpenAndIsBegunOnceThereIsRoom) {
  testsupport::TempDir tmp;
  testsupport::FullTmpfs disk(tmp.sub("data"), 64);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  ASSERT_TRUE(disk.fill());
  std::string path = tmp.sub("data/bs1k_0");
  testsupport::LogCapture log;
  BlockFile f(path, kBs1k);
  EXPECT_EQ(plat::err::kDiskFull, f.open());
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(plat::err::kDiskFull, f.last_error());
  EXPECT_TRUE(log.contains("save ZRV-BLOCK error: 112"));
  auto id = make_id(7);
  EXPECT_EQ(plat::err::kDiskFull, f.write(id.data(), 0, "x", 1, 1, -1).first);
  EXPECT_EQ(0u, file_bytes(path).size());

  disk.free_space();
  EXPECT_EQ(0, f.write(id.data(), 0, "x", 1, 1, -1).first);
  EXPECT_EQ(header(kBs1k), file_bytes(path).substr(0, 25));
  EXPECT_EQ(25 + 32 + 1u, file_bytes(path).size());
}

}  // namespace
