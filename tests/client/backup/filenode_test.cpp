/*
 * Exercises a file entry in both directions against real files in a temporary directory. In the
 * backup direction a node is opened, which fixes its size and chunk size, and is then read chunk
 * by chunk while its counters advance. In the restore direction it is created under a temporary
 * name, takes chunks at their offsets in no set order, and shows its result at the final path only
 * on commit. Most cases reach the node through a small tree whose root directory owns it. Failure
 * cases check both the returned code and that no handle stays open.
 */
#include "client/backup/filenode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/backup/dirnode.h"
#include "lib/common/fsutil.h"
#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

// Returns void because the ASSERT macros need it: on failure they leave this helper only, not the
// test that called it.
void write_file(const std::string& path, const std::string& data) {
  ScopedFile f(open_file_w(path, FILE_MODE_CREATE, false));
  ASSERT_TRUE(f.valid()) << path;
  ASSERT_EQ(file_write(f.get(), data.data(), data.size()), static_cast<int64_t>(data.size()));
}

std::string read_file(const std::string& path) {
  ScopedFile f(open_file_w(path, FILE_MODE_READ, false));
  // A file that cannot be opened gives a marker text, so it cannot pass for an empty file.
  if (!f.valid()) return "<missing>";
  // One read of at most 1 MiB: longer files come back cut, so use this for small contents only.
  std::string data(1 << 20, '\0');
  const int64_t got = file_read_at(f.get(), &data[0], data.size(), 0);
  data.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return data;
}

// Bytes that differ from chunk to chunk, so a misplaced slice shows.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  // The second term breaks the 256-byte cycle of the first. At 0 the byte is 0; at 65536 the
  // product is 0 modulo 256 but 65536 / 251 is 261, so the byte is 5, and a chunk read from the
  // wrong offset does not match.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return data;
}

// The names in a directory other than "." and "..", sorted.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  DirIter it = dir_open(dir, false);
  DirEntry e;
  // Any result other than 1 ends the loop, so a failed listing looks like a finished one.
  while (dir_next_entry(it, &e) == 1) {
    const std::string name = e.name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Directory order is unspecified; sorting lets the tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Needs a chunk with a buffer, so not one marked as zeros, whose data is null. The explicit length
// keeps zero bytes in the text.
std::string chunk_text(const Chunk* c) { return std::string(reinterpret_cast<char*>(c->data), c->data_len); }

// A file entry below a root directory, as a walk attaches it.
struct Tree {
  Tree(const std::string& root_path, const std::string& name) : root(root_path) {
    file = new FileNode(root_path, name, std::string());
    file->compute_path_hash(root.get_full_path());
    // EXPECT rather than ASSERT, since a constructor cannot use macros that return.
    EXPECT_TRUE(root.add_entry(file));
  }
  DirNode root;
  FileNode* file;  // owned by root
};

TEST(FileNodeChunkSize, BoundsAreInclusive) {
  // A size equal to a bound still gets the smaller chunk: 0x4000000 (64 MiB) gives 64 KiB, one
  // byte more gives 128 KiB. At the bounds listed up to 2 GiB the quotient stays at 1024 chunks,
  // as in 0x80000000 / 0x200000. Above that the chunk stays at 4 MiB, even for the largest 64-bit
  // size.
  const struct {
    uint64_t size;
    uint32_t chunk;
  } cases[] = {
      {0, 0x10000},           {0x4000000, 0x10000},  {0x4000001, 0x20000},
      {0x8000000, 0x20000},   {0x8000001, 0x40000},  {0x10000001, 0x80000},
      {0x20000001, 0x100000}, {0x40000000, 0x100000}, {0x40000001, 0x200000},
      {0x80000000, 0x200000}, {0x80000001, 0x400000}, {UINT64_MAX, 0x400000},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_size_for_file_size(c.size), c.chunk) << c.size;
}

class FileNodeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so tests can reuse names such as "f"
  // without meeting each other's files.
  testsupport::TempDir tmp_;
};

TEST_F(FileNodeTest, CutsAFileIntoFixedChunksAndStopsAtTheEnd) {
  // One full 64 KiB chunk plus a single byte, the shortest tail a second chunk can have.
  const std::string data = pattern(65537);
  write_file(tmp_.sub("f.bin"), data);
  Tree t(tmp_.path(), "f.bin");
  FileNode& f = *t.file;
  // Construction already knows the size, but the handle and the chunk size are set only by the
  // open.
  EXPECT_EQ(f.get_size(), 65537u);
  EXPECT_EQ(f.handle, kInvalidFileHandle);
  EXPECT_EQ(f.chunk_size, 0u);

  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(f.chunk_size, 65536u);
  Chunk* first = nullptr;
  Chunk* second = nullptr;
  ASSERT_EQ(f.read_next_chunk(&first), 0);
  ASSERT_EQ(f.read_next_chunk(&second), 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->origin_size, 65536u);
  EXPECT_EQ(chunk_text(first), data.substr(0, 65536));
  EXPECT_EQ(second->offset, 65536u);
  EXPECT_EQ(second->origin_size, 1u);
  EXPECT_EQ(chunk_text(second), data.substr(65536));
  EXPECT_EQ(first->owner, &f);
  EXPECT_EQ(f.read_offset, 65537u);
  EXPECT_EQ(f.processed_bytes, 65537u);
  EXPECT_EQ(f.delta_scanned_size, 65537u);

  // The cast address is only compared, never dereferenced. A null start value could not tell "left
  // alone" from "set to null".
  Chunk* sentinel = reinterpret_cast<Chunk*>(&f);  // the end leaves the out value alone
  Chunk* out = sentinel;
  EXPECT_EQ(f.read_next_chunk(&out), 0);
  EXPECT_EQ(out, sentinel);
  ASSERT_EQ(f.chunks.size(), 2u);
  EXPECT_EQ(f.chunks[0], first);
  EXPECT_EQ(f.chunks[1], second);

  // Resuming after chunks already stored reads only what follows.
  ASSERT_EQ(f.seek_file(65536), 0);
  Chunk* again = nullptr;
  ASSERT_EQ(f.read_next_chunk(&again), 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->offset, 65536u);
  EXPECT_EQ(chunk_text(again), data.substr(65536));
  EXPECT_EQ(f.close_file(), 0);
  EXPECT_EQ(f.handle, kInvalidFileHandle);
  EXPECT_EQ(f.seek_file(0), -1);  // nothing open
}

TEST_F(FileNodeTest, EmptyFileHasNoChunks) {
  write_file(tmp_.sub("empty"), "");
  Tree t(tmp_.path(), "empty");
  ASSERT_EQ(t.file->open_file(), 0);
  EXPECT_EQ(t.file->chunk_size, 65536u);
  Chunk* out = nullptr;
  EXPECT_EQ(t.file->read_next_chunk(&out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(t.file->chunks.empty());
  // Zero stored bytes already cover a size of zero, so such a file counts as complete without any
  // chunk being answered.
  EXPECT_TRUE(t.file->is_complete());  // nothing to store
}

TEST_F(FileNodeTest, OpenTakesTheSizeFromTheOpenFile) {
  // Sparse files: the size, not the data, decides the chunk size.
  const struct {
    uint64_t size;
    uint32_t chunk;
  } cases[] = {{0x80000000ull, 0x200000}, {0x80000001ull, 0x400000}};
  for (const auto& c : cases) {
    const std::string path = tmp_.sub("sparse");
    {
      ScopedFile w(open_file_w(path, FILE_MODE_CREATE, false));
      // One byte written at size - 1 sets the exact length: a byte at 0x7FFFFFFF makes a file of
      // 0x80000000 bytes that takes almost no disk space.
      ASSERT_EQ(file_write_at(w.get(), "x", 1, c.size - 1), 1);
    }
    Tree t(tmp_.path(), "sparse");
    t.file->set_size(0);  // the open must not trust what construction saw
    ASSERT_EQ(t.file->open_file(), 0);
    EXPECT_EQ(t.file->get_size(), c.size);
    EXPECT_EQ(t.file->chunk_size, c.chunk);
  }
}

// Holes are not read: a chunk wholly in one holds no buffer, a chunk with
// data has its holes as zeros, and only the data's blocks come from disk.
TEST_F(FileNodeTest, HolesAreZerosThatAreNotRead) {
  constexpr uint32_t kChunk = 0x10000;
  const std::string path = tmp_.sub("sparse");
  const std::string island = pattern(5000);
  // 70000 % 65536 is 4464, so the island starts at 70000 and ends before 75000, wholly inside the
  // chunk that covers 65536 to 131071.
  const uint64_t at = kChunk + 70000 % kChunk;  // within the second chunk, off block bounds
  // 262244 bytes, which makes five chunks: four full ones and a last one of 100 bytes at 262144.
  const uint64_t size = 4 * kChunk + 100;       // a hole to the end
  {
    ScopedFile w(open_file_w(path, FILE_MODE_CREATE, false));
    ASSERT_EQ(file_write_at(w.get(), island.data(), island.size(), at), static_cast<int64_t>(island.size()));
    // Lengthens the file past the island without writing, which makes the trailing hole.
    ASSERT_EQ(::ftruncate(w.get(), static_cast<off_t>(size)), 0);
  }
  // Static so that the hook below can reach it without a capture. It keeps its value between runs
  // of the test, hence the separate reset.
  static uint64_t read_bytes = 0;
  read_bytes = 0;
  // The hook belongs to the class, not to one node, so it sees the reads of every node until it is
  // set back to null below.
  FileNode::on_disk_read = [](const FileNode&, uint64_t, uint64_t count) { read_bytes += count; };
  Tree t(tmp_.path(), "sparse");
  FileNode& f = *t.file;
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.chunk_size, kChunk);
  std::string whole;
  Chunk* c = nullptr;
  // The loop goes by the read offset because the end of the file returns 0 as well and only leaves
  // the out value untouched. Clearing c each time makes a missing chunk show up.
  while (f.read_offset < size) {
    c = nullptr;
    ASSERT_EQ(f.read_next_chunk(&c), 0);
    ASSERT_NE(c, nullptr);
    // Chunks follow each other without gaps, holes included: each starts where the bytes gathered
    // so far end.
    EXPECT_EQ(c->offset, whole.size());
    const bool hole = c->offset != kChunk;
    EXPECT_EQ(c->zeros, hole) << c->offset;
    EXPECT_EQ(c->data == nullptr, hole) << c->offset;
    // A chunk without a buffer still reports its full length, from which the zeros are rebuilt
    // here.
    EXPECT_EQ(c->data_len, c->origin_size);
    whole += hole ? std::string(c->data_len, '\0') : chunk_text(c);
  }
  FileNode::on_disk_read = nullptr;
  EXPECT_EQ(f.read_offset, size);
  EXPECT_EQ(f.chunks.back()->origin_size, 100u);
  std::string expected(size, '\0');
  expected.replace(at, island.size(), island);
  // Compared as a bool so that a mismatch does not print two texts of a quarter MiB.
  EXPECT_TRUE(whole == expected);
  // The island's blocks of the file system, not the chunks'.
  EXPECT_GE(read_bytes, island.size());
  // Rounding out to 4096-byte blocks adds less than one block on each side. The island touches
  // bytes 69632 to 77823, so 8192 are read, below the limit of 13192 and far below the 65536 of
  // the whole chunk.
  EXPECT_LE(read_bytes, island.size() + 2 * 4096);
  EXPECT_EQ(f.read_next_chunk(&c), 0);
  EXPECT_EQ(f.chunks.size(), 5u);
}

TEST_F(FileNodeTest, OpenAndReadFailuresGiveTheSystemCode) {
  write_file(tmp_.sub("plain"), "abc");
  const struct {
    const char* name;
    int code;
  } cases[] = {{"missing", plat::err::kFileNotFound}, {"plain/below", plat::err::kPathNotFound}};
  for (const auto& c : cases) {
    // Building the entry works even when nothing is there; the error comes only from the open.
    Tree t(tmp_.path(), c.name);
    EXPECT_EQ(t.file->open_file(), c.code) << c.name;
    EXPECT_EQ(t.file->handle, kInvalidFileHandle);
  }
  // Something else than a regular file where one was listed is not opened.
  ASSERT_EQ(mkdir_recursive(tmp_.sub("dir")), 0);
  Tree d(tmp_.path(), "dir");
  EXPECT_EQ(d.file->open_file(), plat::kNotRegularFile);
  EXPECT_EQ(d.file->handle, kInvalidFileHandle);
}

// A length is free to give a file (a hole), and every chunk of it, holes
// included, is a line of its list: past the bound the file is not opened.
TEST_F(FileNodeTest, AFileLongerThanTheBoundIsNotOpened) {
  // The bound is inclusive: a file of exactly the maximum opens, one byte more is refused and
  // leaves no handle.
  const struct {
    uint64_t size;
    int rc;
  } cases[] = {{kMaxBackupFileSize, 0}, {kMaxBackupFileSize + 1, plat::err::kFileTooLarge}};
  for (const auto& c : cases) {
    const std::string path = tmp_.sub("long");
    {
      ScopedFile w(open_file_w(path, FILE_MODE_CREATE, false));
      ASSERT_EQ(::ftruncate(w.get(), static_cast<off_t>(c.size)), 0) << "no sparse file of " << c.size << " here";
    }
    Tree t(tmp_.path(), "long");
    EXPECT_EQ(t.file->open_file(), c.rc) << c.size;
    EXPECT_EQ(t.file->handle == kInvalidFileHandle, c.rc != 0) << c.size;
  }
}

TEST_F(FileNodeTest, RedirectedRootReadsTheRealFileUnderItsLogicalName) {
  write_file(tmp_.sub("real.dat"), "redirected data");
  // The third argument is the path that is really read. Size and data come from it, while the full
  // path and the hash come from the logical name. With no parent directory to supply a path hash,
  // the node computes its own hashes.
  FileNode f(std::string(), "C:/data/f.txt", tmp_.sub("real.dat"));
  f.compute_hashes();
  EXPECT_EQ(f.get_size(), 15u);
  ASSERT_EQ(f.open_file(), 0);
  Chunk* c = nullptr;
  ASSERT_EQ(f.read_next_chunk(&c), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(chunk_text(c), "redirected data");
  EXPECT_EQ(f.get_full_path(), "C:/data/f.txt");
  EXPECT_EQ(f.filehash, hash64("C:/data/f.txt", 13));
}

TEST_F(FileNodeTest, TakeChunkHandsOverAndReleaseEmpties) {
  write_file(tmp_.sub("f"), pattern(3 * 65536));
  Tree t(tmp_.path(), "f");
  FileNode& f = *t.file;
  ASSERT_EQ(f.open_file(), 0);
  Chunk* c = nullptr;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.read_next_chunk(&c), 0);
  ASSERT_EQ(f.chunks.size(), 3u);

  // A taken chunk leaves the list and belongs to the caller. Taking index 2 before index 0 keeps
  // both numbers valid, since removal shifts only the chunks behind.
  std::unique_ptr<Chunk> last(f.take_chunk(2));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->offset, 2u * 65536);
  std::unique_ptr<Chunk> first(f.take_chunk(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0u);
  ASSERT_EQ(f.chunks.size(), 1u);
  EXPECT_EQ(f.chunks[0]->offset, 65536u);  // later chunks move up
  // One chunk is left, so index 1 is out of range and gives null rather than an error.
  EXPECT_EQ(f.take_chunk(1), nullptr);

  f.release_chunks();
  EXPECT_TRUE(f.chunks.empty());
}

TEST_F(FileNodeTest, CompleteWhenStoredAndFailedBytesCoverTheFile) {
  write_file(tmp_.sub("f"), "0123456789");
  Tree t(tmp_.path(), "f");
  // 6 + 3 is 9 of 10 bytes, one short; with 4 failed the sum reaches 10. Failed bytes count as
  // well, so complete means every byte has been answered, not that every byte is stored.
  t.file->saved_bytes = 6;
  t.file->failed_bytes = 3;
  EXPECT_FALSE(t.file->is_complete());
  t.file->failed_bytes = 4;
  EXPECT_TRUE(t.file->is_complete());
}

// A restored chunk with its data, as the chunk processor answers it.
std::unique_ptr<Chunk> restored_chunk(uint64_t offset, const std::string& data) {
  std::unique_ptr<Chunk> c(new Chunk());
  c->offset = offset;
  c->origin_size = static_cast<uint32_t>(data.size());
  auto* buffer = static_cast<uint8_t*>(std::malloc(data.size()));
  std::memcpy(buffer, data.data(), data.size());
  c->attach_data(buffer, static_cast<uint32_t>(data.size()));
  return c;
}

TEST_F(FileNodeTest, RestorePlacesTheLogicalPathBelowTheTarget) {
  const std::string target = tmp_.sub("r");
  const std::string target_slash = target + "/";
  const std::string empty;
  const struct {
    // A null root and an empty one mean the same: the file goes back to its logical path.
    const std::string* root;
    std::string dir;   // logical directory of the file
    std::string made;  // where the file must appear
  } cases[] = {
      {&target, "C:/data", target + "/C/data/a.txt"},
      {&target_slash, "D:", target + "/D/a.txt"},
      {&target, tmp_.sub("src"), target + tmp_.sub("src") + "/a.txt"},
      {&target, "rel/x:y", target + "/rel/x:y/a.txt"},  // ':' in a name is kept
      {&empty, tmp_.sub("back"), tmp_.sub("back") + "/a.txt"},
      {nullptr, tmp_.sub("back2"), tmp_.sub("back2") + "/a.txt"},
  };
  for (const auto& c : cases) {
    const std::string parent = c.made.substr(0, c.made.rfind('/'));
    // The parent must exist beforehand, because create_file does not make directories.
    ASSERT_EQ(mkdir_recursive(parent), 0) << parent;
    Tree t(c.dir, "a.txt");
    t.file->restore_root = c.root;
    // The size is set by hand, as there is no source file to take it from. It decides the chunk
    // size at creation and the file's length at commit.
    t.file->set_size(5);
    ASSERT_EQ(t.file->create_file(), 0) << c.made;
    EXPECT_EQ(t.file->chunk_size, 65536u);
    // Chunks come in any order; each lands at its own offset.
    ASSERT_EQ(t.file->write_chunk(restored_chunk(3, "de").get()), 0);
    ASSERT_EQ(t.file->write_chunk(restored_chunk(0, "abc").get()), 0);
    EXPECT_EQ(t.file->processed_bytes, 5u);
    EXPECT_EQ(t.file->delta_scanned_size, 5u);
    EXPECT_FALSE(path_exists(c.made)) << "visible before it is complete";
    ASSERT_EQ(t.file->commit_file(), 0);
    EXPECT_EQ(t.file->handle, kInvalidFileHandle);
    EXPECT_EQ(read_file(c.made), "abcde") << c.made;
    // The listing shows the final name alone, so the commit renamed or removed whatever name held
    // the data before.
    EXPECT_EQ(entries_of(parent), std::vector<std::string>{"a.txt"}) << "temporary file left behind";
  }
}

TEST_F(FileNodeTest, RestoreReplacesAnExistingFileOnlyOnCommit) {
  const std::string dir = tmp_.sub("d");
  ASSERT_EQ(mkdir_recursive(dir), 0);
  write_file(dir + "/a.txt", "old contents that are longer");
  Tree t(dir, "a.txt");
  // One byte above 1 GiB selects 2 MiB chunks, which shows that a restore derives the chunk size
  // from the recorded size as a backup does.
  t.file->set_size(0x40000001ull);
  ASSERT_EQ(t.file->create_file(), 0);
  EXPECT_EQ(t.file->chunk_size, 0x200000u);
  // Committed, the file is as long as the version says: here what is written last.
  t.file->set_size(2);
  ASSERT_EQ(t.file->write_chunk(restored_chunk(0, "new").get()), 0);
  EXPECT_EQ(t.file->truncate(), 0);  // the open file
  ASSERT_EQ(t.file->write_chunk(restored_chunk(0, "xy").get()), 0);
  // Neither the writes nor the truncation reached the visible file, so all of them went to the
  // temporary one.
  EXPECT_EQ(read_file(dir + "/a.txt"), "old contents that are longer");
  ASSERT_EQ(t.file->commit_file(), 0);
  EXPECT_EQ(read_file(dir + "/a.txt"), "xy");
  // The commit closed the handle, so the same call now finds the file by its path and empties the
  // restored one.
  EXPECT_EQ(t.file->truncate(), 0);  // by path
  EXPECT_EQ(read_file(dir + "/a.txt"), "");
}

TEST_F(FileNodeTest, CommitSetsTheRecordedModeAndTimesAndOlderVersionsKeep0600) {
  const std::string dir = tmp_.sub("m");
  ASSERT_EQ(mkdir_recursive(dir), 0);
  write_file(dir + "/over", "old");
  const struct {
    const char* name;
    uint16_t mode;       // as recorded; 0 for a version made before modes were
    unsigned expected;   // permission bits of the restored file
  } cases[] = {{"old", 0, 0600}, {"script", 0100755, 0755}, {"none", 0100000, 0}, {"over", 0104750, 04750}};
  for (const auto& c : cases) {
    Tree t(dir, c.name);
    t.file->mode = c.mode;
    t.file->atime = 1400000000ull * 1000000000ull;
    // Times are nanoseconds since the epoch in one number, so the 42 must come back in tv_nsec.
    t.file->mtime = 1500000000ull * 1000000000ull + 42;
    ASSERT_EQ(t.file->create_file(), 0) << c.name;
    ASSERT_EQ(t.file->write_chunk(restored_chunk(0, "abc").get()), 0);
    ASSERT_EQ(t.file->commit_file(), 0) << c.name;
    struct stat st;
    // The times are taken before any content is read, since a read may move the access time that
    // is checked below.
    ASSERT_EQ(::stat((dir + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << c.name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 42) << c.name;
    EXPECT_EQ(st.st_atim.tv_sec, 1400000000) << c.name;
  }
  EXPECT_EQ(read_file(dir + "/over"), "abc");
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"none", "old", "over", "script"}));
}

TEST_F(FileNodeTest, ADiscardedOrAbandonedRestoreLeavesThePlaceAsItWas) {
  const std::string dir = tmp_.sub("d");
  ASSERT_EQ(mkdir_recursive(dir), 0);
  write_file(dir + "/a.txt", "keep");
  {
    Tree t(dir, "a.txt");
    ASSERT_EQ(t.file->create_file(), 0);
    ASSERT_EQ(t.file->write_chunk(restored_chunk(0, "partial").get()), 0);
    t.file->discard_file();
    EXPECT_EQ(t.file->commit_file(), plat::err::kInvalidHandle);  // nothing left to commit
    // This entry is neither committed nor discarded: deleting it with its tree has to remove the
    // temporary file.
    Tree other(dir, "b.txt");
    ASSERT_EQ(other.file->create_file(), 0);
    ASSERT_EQ(other.file->write_chunk(restored_chunk(0, "partial").get()), 0);
  }  // the entry is deleted mid-way, as a cancelled run deletes it
  EXPECT_EQ(read_file(dir + "/a.txt"), "keep");
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"a.txt"});
}

TEST_F(FileNodeTest, RestoreRefusesEscapesLinksAndMissingDirectories) {
  const std::string target = tmp_.sub("r");
  ASSERT_EQ(mkdir_recursive(target + "/in"), 0);
  write_file(tmp_.sub("outside.txt"), "keep");
  ASSERT_EQ(::symlink(tmp_.sub("outside.txt").c_str(), (target + "/in/link.txt").c_str()), 0);
  // Resolves to the target itself, yet is refused: a ".." in the root is rejected as a path
  // component, wherever it leads.
  const std::string dotdot_root = target + "/../r";
  const struct {
    const std::string* root;
    const char* dir;
    const char* name;
    int code;
  } cases[] = {
      {&target, "in/..", "escape.txt", plat::err::kBadPathname},
      {&target, "in", "..", plat::err::kBadPathname},
      {&dotdot_root, "in", "a.txt", plat::err::kBadPathname},
      // A link in the file's place is not followed.
      {&target, "in", "link.txt", plat::err::kCantResolveFilename},
      {&target, "missing", "a.txt", plat::err::kFileNotFound},
  };
  for (const auto& c : cases) {
    Tree t(c.dir, c.name);
    t.file->restore_root = c.root;
    EXPECT_EQ(t.file->create_file(), c.code) << c.dir << "/" << c.name;
    EXPECT_EQ(t.file->handle, kInvalidFileHandle);
  }
  EXPECT_EQ(read_file(tmp_.sub("outside.txt")), "keep");
  EXPECT_TRUE(entries_of(target + "/in").empty()) << "a temporary file was left";  // links are not listed
  // The first case would have landed here had "in/.." been resolved.
  EXPECT_FALSE(path_exists(target + "/escape.txt"));
  EXPECT_FALSE(path_exists(tmp_.sub("escape.txt")));
}

TEST_F(FileNodeTest, LogicalRootsRestoreOntoTheRealBase) {
  // A global that other tests in this process share, so the old value is put back before the last
  // check.
  const std::string saved = real_path_base;
  real_path_base = tmp_.sub("base");
  ASSERT_EQ(mkdir_recursive(tmp_.sub("base/db1")), 0);
  // The first component stands for the base: "ZRVRPH_mysql/db1" with "t.sql" lands at
  // base/db1/t.sql. No restore root is set, so the base alone decides the place.
  Tree t("ZRVRPH_mysql/db1", "t.sql");
  ASSERT_EQ(t.file->create_file(), 0);
  ASSERT_EQ(t.file->write_chunk(restored_chunk(0, "sql").get()), 0);
  ASSERT_EQ(t.file->commit_file(), 0);
  real_path_base = saved;
  EXPECT_EQ(read_file(tmp_.sub("base/db1/t.sql")), "sql");
}

}  // namespace
}  // namespace vantorel
