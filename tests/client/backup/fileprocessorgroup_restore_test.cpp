// Restores through the file processor group: the chunk list from the
// catalogue, the requests, the writes, and a file that replaces the old one
// only when every chunk arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/platform/plat_errcodes.h"
#include "tests/client/backup/fileprocessorgroup_fixture.h"

namespace fpgtest {
namespace {

using vantorel::FSEntry;
using vantorel::taskstore::BlockRecord;
using vantorel::taskstore::FileRecord;

// Entries and catalogue rows share this backup time, so a restore finds exactly the rows
// store_version wrote.
constexpr uint64_t kVersion = 1000;

class FileRestoreTest : public FileGroupTest {
 protected:
  // Stores data as version kVersion of f: 64 KiB chunks whose bytes the
  // chunk processor stand-in serves, and a version row whose size is off by
  // size_error. Returns the chunks' id texts.
  std::vector<std::string> store_version(FileNode* f, const std::string& data, int size_error = 0) {
    FileRecord row;
    row.filehash = f->filehash;
    row.backuptime = kVersion;
    // The signed error is widened before it becomes unsigned, so -1 wraps round and subtracts:
    // 131082 bytes are recorded as 131081.
    row.filesize = data.size() + static_cast<uint64_t>(static_cast<int64_t>(size_error));
    int n = 1;
    EXPECT_EQ(store.add_file(&row, &n), 0);
    std::vector<std::string> texts;
    std::vector<uint8_t> ids;
    // The last piece may be short: 196708 bytes give three pieces of 65536 and one of 100. Empty
    // data skips the loop and leaves a list of no ids.
    for (size_t at = 0; at < data.size(); at += 65536) {
      const std::string piece = data.substr(at, 65536);
      Chunk c;
      auto* buf = static_cast<uint8_t*>(std::malloc(piece.size()));
      std::memcpy(buf, piece.data(), piece.size());
      c.attach_data(buf, static_cast<uint32_t>(piece.size()));
      texts.push_back(c.compute_id());
      cp->stored[texts.back()] = piece;
      BlockRecord b;
      std::memcpy(b.blockhash, c.id, vantorel::kChunkIdSize);
      b.blocksize = b.originbsize = static_cast<int32_t>(piece.size());
      b.flag = 0x08;
      // The count goes in by pointer, so it is set afresh before each call.
      n = 1;
      EXPECT_EQ(store.add_block(&b, &n), 0);
      ids.insert(ids.end(), c.id, c.id + vantorel::kChunkIdSize);
    }
    n = static_cast<int>(texts.size());
    EXPECT_EQ(store.add_fileindex(f->filehash, ids.data(), &n, kVersion, 0), 0);
    return texts;
  }

  FileNode* restore_entry(const std::string& name) { return entry(name, kVersion); }

  // Names in the source directory: a temporary file left over shows here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DirIter it = dir_open(tmp.sub("src"), false);
    DirEntry e;
    while (dir_next_entry(it, &e) == 1) {
      const std::string name = e.name;
      if (name != "." && name != "..") out.push_back(name);
    }
    // Directory order is not fixed, and callers compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileRestoreTest, ChunksAnsweredInAnyOrderReplaceTheOldFileWhenTheLastIsWritten) {
  const std::string data = pattern(3 * 65536 + 100);
  write_file(src("f"), "the old contents");
  FileNode* f = restore_entry("f");
  store_version(f, data);
  cp->holding = true;
  restore(f);
  settle();
  // 3 * 65536 + 100 bytes make four chunks, all requested before any is answered.
  ASSERT_EQ(cp->held.size(), 4u);
  // Outstanding answers do not keep the group busy; it is idle again once the requests are out.
  EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kIdle);
  // Index 1 stays held, so the file has a gap in the middle although its last chunk has arrived.
  cp->release({3, 0, 2});
  settle();
  EXPECT_EQ(read_file(src("f")), "the old contents") << "replaced before it was complete";
  EXPECT_TRUE(finals(f).empty());
  cp->release();
  settle();
  EXPECT_TRUE(read_file(src("f")) == data);
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
  // Adds up the deltas of all the reports, so a chunk counted twice or left out would show.
  EXPECT_EQ(scanned(f), data.size());
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
  EXPECT_EQ(f->handle, kInvalidFileHandle);
}

TEST_F(FileRestoreTest, AFileWithoutChunksIsRestoredEmpty) {
  write_file(src("e"), "old");
  FileNode* f = restore_entry("e");
  store_version(f, "");
  restore(f);
  settle();
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
  EXPECT_EQ(read_file(src("e")), "");
  EXPECT_EQ(cp->requests[MSG_TYPE_CPG_GET_CHUNK], 0u);
}

// Each case breaks one thing in the catalogue and expects the restore to fail with that case's
// code, with no chunk requested and the old file untouched.
TEST_F(FileRestoreTest, ACatalogueThatCannotDescribeTheFileFailsItBeforeAnyRequest) {
  enum Fault { kNoRow, kNoBlockRow, kListShort, kListLong };
  const struct {
    const char* what;
    Fault fault;
    int code;
  } cases[] = {
      {"no version row", kNoRow, plat::err::kFileNotFound},
      {"a block row is missing", kNoBlockRow, plat::err::kFileNotFound},
      {"the chunks add up to less than the file", kListShort, plat::err::kCrtBadArgument},
      {"the chunks add up to more than the file", kListLong, plat::err::kCrtBadArgument},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "k" + std::to_string(n++);
    write_file(src(name), "keep me");
    FileNode* f = restore_entry(name);
    const std::string data = pattern(2 * 65536 + 10, n);
    // The chunks add up to 131082 bytes; the row says 131083 for the short list and 131081 for the
    // long one.
    if (c.fault != kNoRow) store_version(f, data, c.fault == kListShort ? 1 : c.fault == kListLong ? -1 : 0);
    if (c.fault == kNoBlockRow) {
      std::vector<uint8_t> id(vantorel::kChunkIdSize, 0xEE);
      int one = 1;
      // The data fills positions 0 to 2 of the list, so this id becomes a fourth chunk. No block
      // row was stored for it, while the version row's size still fits the first three.
      ASSERT_EQ(store.add_fileindex(f->filehash, id.data(), &one, kVersion, 3), 0);
    }
    restore(f);
    settle();
    EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kFailed});
    EXPECT_EQ(f->errcode, c.code);
    EXPECT_EQ(cp->requests[MSG_TYPE_CPG_GET_CHUNK], 0u);
    EXPECT_EQ(read_file(src(name)), "keep me");
    EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kIdle);
  }
  EXPECT_EQ(names().size(), 4u) << "a temporary file was left";
}

TEST_F(FileRestoreTest, AChunkThatFailsLeavesTheOldFileByteIdentical) {
  const struct {
    const char* what;
    int result;         // the chunk processor's answer for the second chunk
    bool short_answer;  // the answer carries fewer bytes than the chunk has
  } cases[] = {
      {"the bytes do not match the id", 23, false},
      {"the fetch failed", 10054, false},
      {"an answer of the wrong size", 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "v" + std::to_string(n++);
    const std::string old = pattern(5000, 99);
    write_file(src(name), old);
    FileNode* f = restore_entry(name);
    // The seed differs from case to case, so the chunks get other ids and bytes cut short in one
    // case are not served in another.
    const std::vector<std::string> ids = store_version(f, pattern(3 * 65536, n));
    // Results are keyed by file offset alone, so one left from the case before would hit this file
    // too.
    cp->results.clear();
    if (c.result != 0) cp->results[65536] = c.result;
    if (c.short_answer) cp->stored[ids[1]].resize(100);
    restore(f);
    settle();
    // The other chunks are answered as well, and none of them may add a second final report.
    EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kFailed}) << "one final report";
    EXPECT_EQ(f->errcode, c.result != 0 ? c.result : 23);
    EXPECT_TRUE(read_file(src(name)) == old) << "the old file changed";
    EXPECT_EQ(f->handle, kInvalidFileHandle);
  }
  EXPECT_EQ(names().size(), 3u) << "a temporary file was left";
}

TEST_F(FileRestoreTest, RequestsWaitWhileTheChunkProcessorsHoldMoreThanFour) {
  write_file(src("f"), "old");
  FileNode* f = restore_entry("f");
  const std::string data = pattern(2 * 65536);
  store_version(f, data);
  ThreadGroup* cpg = kit.frame().group(vantorel::chunkprocessor_group_id);
  for (int i = 0; i < 5; ++i) {
    ThreadMsg filler;
    filler.type = 1;
    ASSERT_TRUE(cpg->inbox.push(filler));
  }
  restore(f);
  settle(false);
  EXPECT_EQ(cpg->inbox.count(), 5u);
  EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kRestore);
  ThreadMsg taken;
  ASSERT_EQ(cpg->inbox.pop(&taken, 1), 1u);
  settle(false);
  EXPECT_EQ(cpg->inbox.count(), 5u) << "one request at a fill of 4";
  // Takes out three of the four fillers and stops at two messages, so the request queued behind
  // them is not thrown away.
  while (cpg->inbox.count() > 2 && cpg->inbox.pop(&taken, 1) == 1 && taken.type == 1) {
  }
  settle();
  EXPECT_TRUE(read_file(src("f")) == data);
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
}

TEST_F(FileRestoreTest, ACancelledRestoreLeavesNoPartialFileOnceItsEntryIsGone) {
  write_file(src("f"), "old");
  FileNode* f = restore_entry("f");
  store_version(f, pattern(3 * 65536));
  cp->holding = true;
  restore(f);
  settle();
  // One chunk is answered and two stay held, so the cancel meets a restore that is partly done.
  cp->release({0});
  settle();
  // The file being written has no name: nothing of it can outlive the process.
  ASSERT_EQ(names(), std::vector<std::string>{"f"});
  ASSERT_TRUE(kit.send(ts, vantorel::fileprocessor_group_id, 0, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE, true));
  ASSERT_TRUE(kit.send(ts, vantorel::fileprocessor_group_id, 0, MSG_TYPE_FPG_RESET, nullptr, MSG_OWN_NONE, true));
  settle();
  EXPECT_EQ(ts->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 2u);  // the cancel's and the reset's
  // The directory processor's reset deletes the tree.
  root.reset();
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(src("f")), "old");
}

TEST_F(FileRestoreTest, BackupThenRestoreRoundTripsWhileFinishedEntriesAreDeletedAtOnce) {
  delete_done = true;
  // Sizes around the chunk boundary: empty, a single byte, exactly one chunk, one byte more, and
  // several chunks with a short tail.
  const size_t sizes[] = {0, 1, 65536, 65537, 300000};
  std::vector<std::string> contents;
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < 5; ++i) {
    const std::string name = "r" + std::to_string(i);
    contents.push_back(pattern(sizes[i], static_cast<uint32_t>(i)));
    write_file(src(name), contents.back());
    FileNode* f = entry(name, kVersion);
    // The entry is deleted during settle() once it is reported done, so later checks go by the
    // hash and never by f.
    hashes.push_back(f->filehash);
    backup(f);
  }
  settle();
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(finals(hashes[i]), std::vector<int32_t>{FSEntry::kDone});
    // Rounds up to whole chunks: 0 bytes give 0, 65536 give 1, 65537 give 2 and 300000 give 5.
    EXPECT_EQ(block_list(hashes[i], kVersion).size(), (sizes[i] + 65535) / 65536);
    // The version row is the directory processor's to write.
    FileRecord row;
    row.filehash = hashes[i];
    row.backuptime = kVersion;
    row.filesize = sizes[i];
    int one = 1;
    ASSERT_EQ(store.add_file(&row, &one), 0);
    // The source no longer matches the backup, so equal contents afterwards can only come from the
    // restore.
    write_file(src("r" + std::to_string(i)), "changed since");
  }
  const size_t backup_reports = reports().size();
  // The same names can be entered again because the finished entries have left the tree. The path
  // gives the same hash, so each file ends with two final reports, one from the backup and one
  // from the restore.
  for (size_t i = 0; i < 5; ++i) restore(entry("r" + std::to_string(i), 0));  // 0: the latest version
  settle();
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(read_file(src("r" + std::to_string(i))) == contents[i]);
    EXPECT_EQ(finals(hashes[i]), (std::vector<int32_t>{FSEntry::kDone, FSEntry::kDone}));
  }
  EXPECT_GT(reports().size(), backup_reports);
  EXPECT_EQ(names().size(), 5u);
}

}  // namespace
}  // namespace fpgtest
