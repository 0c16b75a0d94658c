// Backups through the file processor group: reading into chunks, the
// answers, the index object, the block list, append mode, files that change
// while they are read, back-pressure, refused reports, cancel and reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_filespace.h"
#include "tests/client/backup/fileprocessorgroup_fixture.h"
#include "tests/support/boundedwait.h"
#include "tests/support/leaseholder.h"

namespace fpgtest {
namespace {

using vantorel::FSEntry;
using vantorel::taskstore::BlockRecord;
using vantorel::taskstore::FileRecord;

TEST_F(FileGroupTest, AnEmptyFileSendsItsIndexAtOnceAndWritesNoBlockRows) {
  write_file(src("empty"), "");
  FileNode* f = entry("empty");
  backup(f);
  settle();
  EXPECT_EQ(cp->requests[MSG_TYPE_CPG_PUT_CHUNK], 0u);
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX), 1u);
  EXPECT_TRUE(block_list(f, f->backuptime).empty());
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
  EXPECT_EQ(f->handle, kInvalidFileHandle);
  EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kIdle);
}

TEST_F(FileGroupTest, TheIndexWaitsForEveryChunkThenTheBlockListIsWrittenInOrder) {
  const std::string data = pattern(65537);
  write_file(src("f"), data);
  FileNode* f = entry("f");
  cp->holding = true;
  backup(f);
  settle();
  ASSERT_EQ(cp->held.size(), 2u);
  EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kIdle) << "a file whose chunks are all out no longer holds the thread";
  // Answers in reverse order: the index goes only after the last one.
  cp->release({1});
  settle();
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX), 0u);
  cp->release();
  settle();
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX), 1u);
  ASSERT_EQ(f->chunks.size(), 2u);
  EXPECT_EQ(f->chunks[0]->origin_size, 65536u);
  EXPECT_EQ(f->chunks[1]->origin_size, 1u);
  EXPECT_EQ(block_list(f, f->backuptime),
            (std::vector<std::string>{f->chunks[0]->hex_id(), f->chunks[1]->hex_id()}));
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
  EXPECT_EQ(scanned(f), 65537u);
  EXPECT_EQ(f->saved_bytes, 65537u);
  for (const Chunk* c : f->chunks) EXPECT_EQ(c->data, nullptr) << "answered chunks keep no data";
}

TEST_F(FileGroupTest, AFullChunkProcessorInboxHoldsTheChunkAndStopsTheReading) {
  write_file(src("f"), pattern(3 * 65536));
  FileNode* f = entry("f");
  ThreadGroup* cpg = kit.frame().group(vantorel::chunkprocessor_group_id);
  for (int i = 0; i < 9; ++i) {
    ThreadMsg filler;
    filler.type = 1;
    ASSERT_TRUE(cpg->inbox.push(filler));
  }
  backup(f);
  settle(false);
  EXPECT_EQ(f->chunks.size(), 1u) << "nothing more is read while a chunk waits";
  EXPECT_EQ(f->processed_bytes, 65536u);
  EXPECT_EQ(cpg->inbox.count(), 9u);
  // At 8 the waiting chunk goes; the next is read only in a later round.
  ThreadMsg taken;
  ASSERT_EQ(cpg->inbox.pop(&taken, 1), 1u);
  EXPECT_TRUE(fpg->run_round());
  EXPECT_EQ(cpg->inbox.count(), 9u);
  EXPECT_EQ(f->chunks.size(), 1u);
  // Without the fillers the stand-in takes the rest.
  while (cpg->inbox.pop(&taken, 1) == 1 && taken.type == 1) {
  }
  ASSERT_EQ(taken.type, static_cast<uint32_t>(MSG_TYPE_CPG_PUT_CHUNK));
  cp->answer(taken);
  settle();
  EXPECT_EQ(f->chunks.size(), 3u);
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
}

TEST_F(FileGroupTest, AChunkErrorFailsTheFileAtOnceAndNoIndexIsSent) {
  write_file(src("f"), pattern(3 * 65536));
  FileNode* f = entry("f");
  cp->results[65536] = plat::err::kIoDevice;
  backup(f);
  settle();
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX), 0u);
  EXPECT_TRUE(block_list(f, f->backuptime).empty());
  ASSERT_FALSE(finals(f).empty());
  for (int32_t s : finals(f)) EXPECT_EQ(s, FSEntry::kFailed);
  EXPECT_EQ(f->errcode, plat::err::kIoDevice);
  EXPECT_EQ(f->failed_chunks, 1);

  // Once the directory processor marked it failed, later answers are ignored.
  write_file(src("g"), pattern(3 * 65536, 2));
  FileNode* g = entry("g");
  cp->results.clear();
  cp->results[0] = plat::err::kIoDevice;
  cp->holding = true;
  backup(g);
  settle();
  ASSERT_EQ(cp->held.size(), 3u);
  cp->release({0});
  settle();
  g->status = FSEntry::kFailed;
  cp->release();
  settle();
  EXPECT_EQ(finals(g).size(), 1u);
  EXPECT_EQ(g->saved_chunks, 0);
}

TEST_F(FileGroupTest, AnIndexOrBlockListFailureFailsTheFile) {
  write_file(src("f"), pattern(100));
  FileNode* f = entry("f");
  ntg->set_index_result(f->filehash, 10054);
  backup(f);
  settle();
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kFailed});
  EXPECT_EQ(f->errcode, 10054);

  write_file(src("g"), pattern(100));
  FileNode* g = entry("g");
  store.close();  // the block list cannot be written
  backup(g);
  settle();
  EXPECT_EQ(finals(g), std::vector<int32_t>{FSEntry::kFailed});
  EXPECT_EQ(g->errcode, vantorel::taskstore::kStoreClosed);
}

// With no data node to send to, the transmitters answer 32 in the C
// runtime's numbers; the file's error names the missing connection, never a
// file in use (the system's own 32).
TEST_F(FileGroupTest, NoConnectionToADataNodeIsRecordedAsSuch) {
  write_file(src("f"), pattern(100));
  FileNode* f = entry("f");
  cp->results[0] = plat::err::kCrtBrokenPipe;
  write_file(src("g"), pattern(100, 2));
  FileNode* g = entry("g");
  ntg->set_index_result(g->filehash, plat::err::kCrtBrokenPipe);
  for (FileNode* e : {f, g}) {
    backup(e);
    settle();
    EXPECT_EQ(finals(e), std::vector<int32_t>{FSEntry::kFailed});
    EXPECT_EQ(e->errcode, plat::err::kWsaNotConnected);
    EXPECT_EQ(e->errmsg.find("[ 10057 ] Transport endpoint is not connected\r\n("), 0u) << e->errmsg;
  }
}

// The previous version of a file as the catalogue keeps it: its row, its
// block rows and its block list.
struct PreviousVersion {
  std::vector<int32_t> sizes;  // original size of each chunk
  bool lose_a_block = false;   // a block row is missing
  bool other_name = false;     // the row under the path hash is another name's
  bool other_bytes = false;    // the list is of another file under this name
};

// The id a backup gives size bytes of data at offset.
void put_id_of(const std::string& data, size_t offset, size_t size, uint8_t* id) {
  vantorel::Chunk chunk;
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer, data.data() + offset, size);
  chunk.attach_data(buffer, static_cast<uint32_t>(size));
  chunk.compute_id();
  std::memcpy(id, chunk.id, vantorel::kChunkIdSize);
}

TEST_F(FileGroupTest, AppendModeReusesTheFullChunksOfThePreviousVersion) {
  const struct {
    const char* what;
    PreviousVersion previous;
    size_t file_size;
    uint64_t first_read;  // offset of the first chunk read
    size_t reused;
  } cases[] = {
      {"64K+64K+10K", {{65536, 65536, 10240}}, 200000, 131072, 2},
      {"every chunk full, same size", {{65536, 65536}}, 131072, UINT64_MAX, 2},
      {"a block row is missing", {{65536, 65536, 10240}, true}, 200000, 0, 0},
      {"the file is shorter than the reused part", {{65536, 65536}}, 100000, 0, 0},
      {"the last row is another name's with the same path hash", {{65536, 65536, 10240}, false, true}, 200000, 0, 0},
      {"the file was made again under its name", {{65536, 65536, 10240}, false, false, true}, 200000, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "a" + std::to_string(n++);
    const std::string data = pattern(c.file_size, n);
    write_file(src(name), data);
    FileNode* f = entry(name, 2000);
    f->flags |= FileNode::kFlagAppend;
    f->last_version_until = 1999;  // as the walk bounds it with no failed run

    FileRecord row;
    row.filehash = f->filehash;
    row.backuptime = 1500;
    row.name = c.previous.other_name ? "other" : name;
    std::vector<uint8_t> ids;
    std::vector<BlockRecord> blocks;
    for (size_t i = 0; i < c.previous.sizes.size(); ++i) {
      BlockRecord b;
      if (!c.previous.other_bytes && row.filesize + c.previous.sizes[i] <= data.size()) {
        put_id_of(data, row.filesize, c.previous.sizes[i], b.blockhash);
      } else {
        b.blockhash[0] = static_cast<uint8_t>(n);
        b.blockhash[1] = static_cast<uint8_t>(i + 1);
      }
      b.blocksize = c.previous.sizes[i] / 2;
      b.originbsize = c.previous.sizes[i];
      b.flag = 0x0B;
      row.filesize += static_cast<uint64_t>(c.previous.sizes[i]);
      ids.insert(ids.end(), b.blockhash, b.blockhash + vantorel::taskstore::kBlockHashLen);
      if (!(c.previous.lose_a_block && i == 1)) blocks.push_back(b);
    }
    int count = 1;
    ASSERT_EQ(store.add_file(&row, &count), 0);
    count = static_cast<int>(blocks.size());
    ASSERT_EQ(store.add_block(blocks.data(), &count), 0);
    count = static_cast<int>(c.previous.sizes.size());
    ASSERT_EQ(store.add_fileindex(f->filehash, ids.data(), &count, 1500, 0), 0);

    cp->offsets.clear();
    backup(f);
    settle();
    if (c.first_read == UINT64_MAX) {
      EXPECT_TRUE(cp->offsets.empty()) << "nothing is read";
    } else {
      ASSERT_FALSE(cp->offsets.empty());
      EXPECT_EQ(cp->offsets.front(), c.first_read);
    }
    EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
    // The new list starts with the reused ids and covers the whole file.
    const std::vector<std::string> list = block_list(f, 2000);
    ASSERT_EQ(list.size(), f->chunks.size());
    uint64_t covered = 0;
    for (size_t i = 0; i < f->chunks.size(); ++i) {
      EXPECT_EQ(f->chunks[i]->offset, covered);
      covered += f->chunks[i]->origin_size;
      if (i < c.reused) {
        EXPECT_EQ(list[i], id_text(blocks[i].blockhash)) << i;
      }
    }
    EXPECT_EQ(covered, c.file_size);
    EXPECT_EQ(f->get_size(), c.file_size);
  }
}

TEST_F(FileGroupTest, AFileThatChangesWhileItIsReadStillCompletesWithItsSizeMatchingItsChunks) {
  const struct {
    const char* what;
    size_t before;
    size_t after;
    uint64_t size;  // the size the file is recorded with
  } cases[] = {
      {"shrinks", 3 * 65536, 70000, 70000},
      {"shrinks to a chunk boundary", 3 * 65536, 65536, 65536},
      {"grows", 100000, 300000, 131072},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "c" + std::to_string(n++);
    write_file(src(name), pattern(c.before, n));
    FileNode* f = entry(name);
    backup(f);
    // The first chunk is read and answered, then the file changes.
    fpg->run_round();
    fpg->run_round();
    ASSERT_EQ(f->processed_bytes, 65536u);
    write_file(src(name), pattern(c.after, n));
    kit.pump(cp);
    settle();
    EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
    EXPECT_EQ(f->get_size(), c.size);
    uint64_t sum = 0;
    for (const Chunk* chunk : f->chunks) sum += chunk->origin_size;
    EXPECT_EQ(sum, c.size);
    std::string text;
    EXPECT_TRUE(ntg->stored_index(f->filehash, f->backuptime, &text));
    EXPECT_NE(text.find("FILESIZE=" + std::to_string(c.size) + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(block_list(f, f->backuptime).size(), f->chunks.size());
  }
}

TEST_F(FileGroupTest, OpenFailuresFailTheFileButAVanishedFileIsSkipped) {
  FileNode* gone = entry("gone");
  backup(gone);
  settle();
  EXPECT_EQ(finals(gone), std::vector<int32_t>{FSEntry::kDone});
  EXPECT_EQ(gone->ignored, 1);
  EXPECT_EQ(fpg->skipped_files(), 1u);

  write_file(src("plain"), "x");
  // A path through a regular file: the open fails with "path not found".
  vantorel::DirNode plain(src("plain"));
  FileNode* bad = new FileNode(src("plain"), "below", std::string());
  bad->compute_path_hash(src("plain"));
  ASSERT_TRUE(plain.add_entry(bad));
  backup(bad);
  settle();
  EXPECT_EQ(finals(bad), std::vector<int32_t>{FSEntry::kFailed});
  EXPECT_NE(bad->errcode, 0);
  EXPECT_EQ(bad->ignored, 0);
  EXPECT_EQ(fpg->skipped_files(), 1u);
}

// The owner of a file may hold a write lease on it: an open by the service
// then fails at once (it does not wait for the lease to break). One account's
// lease on its own file is no fault of the run: that file is left out and
// named, as a vanished one is, and the run goes on.
TEST_F(FileGroupTest, AFileUnderItsOwnersWriteLeaseIsLeftOutNotFailed) {
  write_file(src("leased"), "held by its owner's lease\n");
  FileNode* f = entry("leased");
  {
    testsupport::LeaseHolder lease(src("leased"));
    if (!lease.held()) GTEST_SKIP() << "no write lease on this file system";
    backup(f);
    settle();
  }
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone}) << "errcode " << f->errcode;
  EXPECT_EQ(f->ignored, 1);
  EXPECT_EQ(f->errcode, plat::err::kSharingViolation);
  EXPECT_EQ(fpg->skipped_files(), 1u);
}

// A length is free to give a file: the holes of files another account may
// have made long are bounded per run (here 12 MiB) for each account on its
// own, so one account's files never spend another's share; files a group
// may write share the group's bound, files every account may write one
// bound of their own. Holes only root could have
// made (a file of root's that nobody else may write and that has no second
// name, wherever it lies) are not bounded.
class FileGroupHoleTest : public FileGroupTest {
 protected:
  FileGroupHoleTest() { run_hole_length = 12u << 20; }
};

TEST_F(FileGroupHoleTest, TheHolesOthersMayHaveMadeAreBoundedPerRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const struct {
    const char* name;
    bool trusted_dir;
    bool listed;  // else a root file: its parent stands for a directory nobody judged
    uid_t owner;
    mode_t mode;
    uint64_t run;
    bool taken;
  } cases[] = {
      {"first", false, true, 65534, 0644, 1000, true},
      {"second", false, true, 65534, 0644, 1000, false},  // 8 + 8 MiB of holes: past the account's bound
      {"others-in-roots", true, true, 65534, 0644, 1000, false},  // the trusted name says nothing of its length
      {"another-account", false, true, 1000, 0600, 1000, true},  // 65534's holes are not its
      {"another-account-second", false, true, 1000, 0644, 1000, false},
      {"root-owned", false, true, 0, 0644, 1000, true},
      {"root-writable-by-all", false, true, 0, 0666, 1000, true},  // the share of files anyone may write
      {"others-writable-by-all", false, true, 65534, 0666, 1000, false},
      // Only the owner and its group could have made it long: not the
      // share that every account's world-writable files spend.
      {"group-writable", false, true, 1000, 0660, 1000, true},
      {"group-writable-second", false, true, 1000, 0664, 1000, false},  // the group's share is spent
      {"root-linked", false, true, 0, 0644, 1000, true},  // only root may write it: root's share
      {"file-root", true, false, 65534, 0644, 1000, false},
      {"root-file-root", true, false, 0, 0600, 1000, true},
      {"next-run", false, true, 65534, 0644, 2000, true},
  };
  for (const auto& c : cases) {
    {
      // 8 MiB, all hole but the last four bytes.
      ScopedFile w(open_file_w(src(c.name), FILE_MODE_CREATE, false));
      ASSERT_TRUE(w.valid());
      ASSERT_EQ(::ftruncate(w.get(), (8 << 20) - 4), 0);
      ASSERT_EQ(file_write_at(w.get(), "tail", 4, (8 << 20) - 4), 4);
      uint64_t disk = 0;
      ASSERT_EQ(plat::file_allocated_fd(w.get(), &disk), 0);
      if (disk >= (4u << 20)) GTEST_SKIP() << "no holes on this file system";
    }
    ASSERT_EQ(::chown(src(c.name).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(src(c.name).c_str(), c.mode), 0);
    if (std::string(c.name) == "root-linked") {
      ASSERT_EQ(::link(src(c.name).c_str(), tmp.sub("second-name").c_str()), 0);
    }
    root->names_trusted = c.trusted_dir ? 1 : 0;
    if (c.listed) {
      ASSERT_EQ(root->open(false), 0);
    } else {
      root->close_fd();
    }
    FileNode* f = entry(c.name, c.run);
    backup(f);
    settle();
    EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone}) << c.name;
    EXPECT_EQ(f->ignored, c.taken ? 0 : 1) << c.name;
    EXPECT_EQ(f->errcode, c.taken ? 0 : plat::err::kFileTooLarge) << c.name;
    EXPECT_EQ(scanned(f) != 0, c.taken) << c.name;
  }
}

TEST_F(FileGroupTest, RefusedReportsWaitInOrderAndHoldBackTheNextFile) {
  // The directory processor's inbox is full.
  for (int i = 0; i < 63; ++i) {
    ThreadMsg filler;
    filler.type = 1;
    ASSERT_TRUE(dp->inbox.push(filler));
  }
  write_file(src("f"), pattern(1000));
  write_file(src("g"), pattern(1000, 2));
  FileNode* f = entry("f");
  FileNode* g = entry("g");
  backup(f);
  backup(g);
  // f is stored and its index answered, but its reports wait, so g is not taken.
  for (int i = 0; i < 50 && ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX) == 0; ++i) {
    fpg->run_round();
    kit.pump(cp);
    ntg->pump();
  }
  ASSERT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX), 1u);
  EXPECT_EQ(cp->requests[MSG_TYPE_CPG_PUT_CHUNK], 1u);
  EXPECT_EQ(kit.frame().group(vantorel::fileprocessor_group_id)->inbox.count(), 1u);
  // Room for one message just as the index answer makes the final report:
  // the older report must still go first, or the entry would be deleted
  // while a report naming it waits.
  ThreadMsg taken;
  ASSERT_EQ(dp->inbox.pop(&taken, 1), 1u);
  fpg->run_round();
  settle();
  const std::vector<Report> all = reports();
  std::vector<int32_t> of_f;
  for (const Report& r : all) {
    if (r.filehash == f->filehash) of_f.push_back(r.status);
  }
  EXPECT_EQ(of_f, (std::vector<int32_t>{FSEntry::kPending, FSEntry::kDone}));
  EXPECT_EQ(finals(g), std::vector<int32_t>{FSEntry::kDone});
}

TEST_F(FileGroupTest, CancelThenResetDropsTheRunAndTheNextFileWorks) {
  write_file(src("f"), pattern(12 * 65536));
  write_file(src("queued"), pattern(10));
  FileNode* f = entry("f");
  FileNode* queued = entry("queued");
  cp->holding = true;
  backup(f);
  backup(queued);
  settle(false);  // f fills the chunk processors' inbox and waits
  ASSERT_EQ(fpg->state(), FileProcessorGroup::Status::kBackup);
  ASSERT_TRUE(kit.send(ts, vantorel::fileprocessor_group_id, 0, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE, true));
  settle(false);
  EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kCancelled);
  // It lends nothing more from here on, and says so.
  EXPECT_EQ(ts->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 1u);
  kit.pump(cp);
  ASSERT_EQ(cp->held.size(), 9u);
  // Answers in between are ignored; later ones are still waiting at the reset.
  cp->release({0, 1, 2, 3});
  settle();
  EXPECT_EQ(f->saved_chunks, 0);
  cp->release();
  ASSERT_TRUE(kit.send(ts, vantorel::fileprocessor_group_id, 0, MSG_TYPE_FPG_RESET, nullptr, MSG_OWN_NONE, true));
  settle();
  EXPECT_EQ(ts->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 2u);
  EXPECT_EQ(fpg->state(), FileProcessorGroup::Status::kIdle);
  EXPECT_EQ(f->saved_chunks, 0);
  EXPECT_EQ(kit.frame().group(vantorel::fileprocessor_group_id)->inbox.count(), 0u) << "queued files are dropped";
  EXPECT_TRUE(finals(queued).empty());
  EXPECT_TRUE(finals(f).empty());

  write_file(src("next"), pattern(70000));
  FileNode* next = entry("next");
  backup(next);
  settle();
  EXPECT_EQ(finals(next), std::vector<int32_t>{FSEntry::kDone});
  EXPECT_EQ(block_list(next, next->backuptime).size(), 2u);
}

TEST_F(FileGroupTest, AnswersOfTheRunBeforeAResetAreDroppedUnread) {
  write_file(src("f"), pattern(100));
  FileNode* f = entry("f");
  cp->holding = true;
  backup(f);
  settle();
  ASSERT_EQ(cp->held.size(), 1u);
  ASSERT_TRUE(kit.send(ts, vantorel::fileprocessor_group_id, 0, MSG_TYPE_FPG_RESET, nullptr, MSG_OWN_NONE, true));
  settle();
  // The late answer names a chunk the reset run may have freed: its
  // generation keeps it from being looked at.
  cp->release();
  settle();
  EXPECT_EQ(f->saved_chunks, 0);
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_FILE_INDEX), 0u);
  EXPECT_TRUE(finals(f).empty());
}

TEST_F(FileGroupTest, TheThreadRunsOnItsOwnAndWakesForWork) {
  write_file(src("f"), pattern(200000));
  FileNode* f = entry("f");
  kit.start(fpg);
  backup(f);
  ASSERT_TRUE(testsupport::wait_until([&] {
    kit.pump(cp);
    ntg->pump();
    kit.pump(dp);
    return finals(f).size() == 1;
  }));
  kit.stop();
  EXPECT_EQ(finals(f), std::vector<int32_t>{FSEntry::kDone});
  EXPECT_EQ(block_list(f, f->backuptime).size(), 4u);
}

}  // namespace
}  // namespace fpgtest
