// The directory index text: the writer's exact bytes from the catalogue, and
// the reader on good, lying and broken texts.
#include "client/backup/dirindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

using taskstore::FileRecord;

// Derives the other fields from the hash: row(11, 100, 0, 5) has namehash 12 and name "n11". Type
// 0 is written as FILE and 1 as DIR.
FileRecord row(uint64_t hash, uint64_t version, int32_t filetype, uint64_t size) {
  FileRecord r;
  r.filehash = hash;
  r.namehash = hash + 1;
  r.name = "n" + std::to_string(hash);
  r.backuptime = version;
  r.filetype = filetype;
  r.filesize = size;
  return r;
}

// Copies by length and not up to a NUL, then frees the buffer, which belongs to the caller of
// serialize.
std::string serialized(DirNode& dir) {
  TextBuffer out;
  dir.serialize(out);
  std::string text(out.data ? out.data : "", out.length);
  text_buffer_free(out);
  return text;
}

// serialize reaches the catalogue through the global current_task_store, so each test publishes
// its store there. TearDown clears the pointer before store_ is destroyed, so it is not left
// dangling.
class DirIndexWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.set_dir(tmp_.sub("data"));
    ASSERT_EQ(0, store_.open());
    taskstore::current_task_store.store(&store_);
  }
  void TearDown() override { taskstore::current_task_store.store(nullptr); }

  void add_rows(std::vector<FileRecord> rows) {
    int n = static_cast<int>(rows.size());
    ASSERT_EQ(0, store_.add_file(rows.data(), &n));
  }
  // Records which children a directory version has. Their own rows come from add_rows, and the
  // writer needs both to produce a line.
  void add_version(uint64_t dirhash, uint64_t version, std::vector<uint64_t> hashes) {
    int n = static_cast<int>(hashes.size());
    ASSERT_EQ(0, store_.add_dirfile(dirhash, version, hashes.data(), &n));
  }

  testsupport::TempDir tmp_;
  taskstore::TaskStore store_;
};

TEST_F(DirIndexWriteTest, WritesHeaderAndOneLinePerStoredChildExactly) {
  // File 11 is unchanged since version 100; its row of version 300 is newer
  // than the directory's version and must not show. Row 13 has a type no
  // reader knows.
  add_rows({row(11, 100, 0, 5), row(11, 300, 0, 9), row(12, 200, 1, 0), row(13, 200, 7, 1)});
  add_version(900, 200, {11, 12, 13});

  DirNode dir("/srv/data");
  dir.set_name("a b/\xC3\xA9");
  // Written in decimal: 7 * 64 + 5 * 8 + 5 = 493.
  dir.mode = 0755;
  dir.backuptime = 200;
  dir.atime = 1;
  dir.mtime = 18446744073709551615u;
  dir.ctime = 3;
  dir.filehash = 900;
  // The number of children the writer asks the catalogue for. It includes file 13, which is found
  // but gets no line.
  dir.finished_count = 3;
  testsupport::LogCapture log;
  // BODYLEN counts the lines really written, with CR LF: 15 bytes for file 11 and 14 for directory
  // 12 make 29. The row of unknown type adds nothing and leaves a log line instead.
  EXPECT_EQ(serialized(dir),
            "ZRV 1.1 DIR\r\n"
            "NAME=a%20b%2F%C3%A9\r\n"
            "MODE=493\r\n"
            "BACKUPTIME=200\r\n"
            "ATIME=1\r\n"
            "MTIME=18446744073709551615\r\n"
            "CTIME=3\r\n"
            "HASH=900\r\n"
            "BODYLEN=29\r\n"
            "\r\n"
            "11 100 FILE 5\r\n"
            "12 200 DIR 0\r\n");
  EXPECT_TRUE(log.contains("!!!!!!!!!!!!! unsupported file type: 7"));
}

TEST_F(DirIndexWriteTest, DirectoryWithoutCompletedChildrenHasAnEmptyBody) {
  // The virtual root of a backup: name and hash are the task id.
  DirNode root("42");
  root.filehash = 42;
  // In memory this is 18446744073709551611, but BACKUPTIME comes out as -5, whereas MTIME in the
  // test above is written unsigned.
  root.backuptime = static_cast<uint64_t>(-5);  // written signed
  const std::string text = serialized(root);
  EXPECT_NE(text.find("NAME=42\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("BACKUPTIME=-5\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("HASH=42\r\n"), std::string::npos) << text;
  const std::string tail = "BODYLEN=0\r\n\r\n";
  ASSERT_GE(text.size(), tail.size());
  // The text must end right after the blank line, with no body at all.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(DirIndexWriteTest, CatalogueFailureGivesEmptyTextAndAnErrorLine) {
  DirNode dir("/srv");
  dir.filehash = 5;
  dir.backuptime = 60;
  dir.finished_count = 1;
  testsupport::LogCapture log;
  // The first pass has no current store at all. The pointer is put back at the end of the loop
  // body, so the second pass finds a store, but a closed one.
  for (bool closed : {false, true}) {
    if (closed) {
      store_.close();
    } else {
      taskstore::current_task_store.store(nullptr);
    }
    TextBuffer out;
    dir.serialize(out);
    EXPECT_EQ(out.length, 0u);
    // Even the failure result is a real, empty string in a buffer, so callers can read it as text
    // and still have to free it.
    ASSERT_NE(out.data, nullptr);
    EXPECT_STREQ(out.data, "");
    text_buffer_free(out);
    taskstore::current_task_store.store(&store_);
  }
  EXPECT_TRUE(log.contains("get_dirfile([5]/srv, 1, time=60")) << log.text();
}

TEST_F(DirIndexWriteTest, WrittenTextReadsBack) {
  add_rows({row(21, 150, 0, 1000), row(22, 160, 1, 0)});
  add_version(800, 160, {21, 22});
  DirNode dir("/top");
  // A plus, a space and a percent sign would all be changed by a reader that decodes loosely or
  // not at all.
  dir.set_name("x+y %z");
  dir.mode = 65535;
  dir.backuptime = 160;
  dir.atime = 7;
  dir.mtime = 8;
  dir.ctime = 9;
  dir.filehash = 800;
  dir.finished_count = 2;

  DirNode back("/restored");
  ASSERT_EQ(back.parse_from_string(serialized(dir)), 0);
  EXPECT_EQ(back.name, "x+y %z");
  EXPECT_EQ(back.mode, 65535);
  EXPECT_EQ(back.backuptime, 160u);
  EXPECT_EQ(back.atime, 7u);
  EXPECT_EQ(back.mtime, 8u);
  EXPECT_EQ(back.ctime, 9u);
  EXPECT_EQ(back.enum_state, DirNode::kEnumEnded);
  ASSERT_EQ(back.children.size(), 2u);
  EXPECT_EQ(back.children.at(21)->type, FSEntry::kFile);
  EXPECT_EQ(back.children.at(21)->backuptime, 150u);
  EXPECT_EQ(back.children.at(22)->type, FSEntry::kDir);
  // Only file 21 brings a size; the directory line adds 0.
  EXPECT_EQ(back.get_size(), 1000u);
}

TEST(DirIndexReadTest, FileLineAddsAnEntryAndItsSizeUpTheTree) {
  DirNode root("/r");
  DirNode* dir = new DirNode("/r", "d");
  dir->filehash = 3;
  ASSERT_TRUE(root.add_entry(dir));
  // Taken after the directory is attached, so the difference at the end comes from parsing alone.
  const uint64_t before = root.get_size();

  ASSERT_EQ(dir->parse_from_string("ZRV 1.1 DIR\r\nNAME=d\r\nBODYLEN=30\r\n\r\n"
                                   "7 100 FILE 12\r\n9 50 DIR\r\n"),
            0);
  ASSERT_EQ(dir->children.size(), 2u);
  FSEntry* file = dir->children.at(7);
  EXPECT_EQ(file->type, FSEntry::kFile);
  // A body line has a hash, a version, a kind and a size but no name, so the entry gets this
  // placeholder.
  EXPECT_EQ(file->name, "__invalid__");
  EXPECT_EQ(file->backuptime, 100u);
  EXPECT_EQ(file->get_size(), 12u);
  EXPECT_EQ(file->parent, dir);
  EXPECT_EQ(file->dirhash, 3u);
  FSEntry* sub = dir->children.at(9);
  EXPECT_EQ(sub->type, FSEntry::kDir);
  EXPECT_EQ(sub->backuptime, 50u);
  EXPECT_EQ(dir->get_size(), 12u);
  EXPECT_EQ(root.get_size(), before + 12u);
}

// One text and the state of the directory after reading it. The children matter for failures too,
// since lines before the bad one stay.
struct ReadCase {
  const char* label;
  std::string text;
  int result;
  std::vector<uint64_t> children;  // hashes expected afterwards
  uint64_t size;                   // directory size afterwards
  const char* name;                // directory name afterwards
};

TEST(DirIndexReadTest, DistrustsItsText) {
  // A valid first line and the blank line that ends the header, so a case that starts with it
  // tests the body only.
  const std::string head = "ZRV 1.1 DIR\r\n\r\n";
  // A wrong version or kind gives 12, while a missing size is read as 0 and a false BODYLEN is
  // ignored. The NUL case passes its length, 3 + 1 + 6 + 2 = 12, because a plain literal would end
  // at the NUL. For a repeated hash the first line wins: size 3, not 53.
  const std::vector<ReadCase> cases = {
      {"empty text", "", 0, {}, 0, "orig"},
      {"no magic: read as header and body", "NAME=x\r\n\r\n5 9 FILE 4\r\n", 0, {5}, 4, "x"},
      {"other version", "ZRV 1.2 DIR\r\n\r\n5 9 FILE 4\r\n", 12, {}, 0, "orig"},
      {"other kind", "ZRV 1.1 FILE\r\n\r\n5 9 FILE 4\r\n", 12, {}, 0, "orig"},
      {"magic alone", "ZRV", 12, {}, 0, "orig"},
      {"magic and version alone", "ZRV 1.1", 12, {}, 0, "orig"},
      {"header cut in a value", "ZRV 1.1 DIR\r\nNAME=ab", 0, {}, 0, "ab"},
      {"key without value", "ZRV 1.1 DIR\r\nNAME\r\nMODE\r\nBACKUPTIME", 0, {}, 0, ""},
      {"BODYLEN larger than the body", "ZRV 1.1 DIR\r\nBODYLEN=4000000000\r\n\r\n1 2 FILE 3\r\n", 0, {1}, 3,
       "orig"},
      {"BODYLEN smaller than the body", "ZRV 1.1 DIR\r\nBODYLEN=0\r\n\r\n1 2 FILE 3\r\n4 5 DIR\r\n", 0, {1, 4},
       3, "orig"},
      {"last line without CR LF", head + "1 2 FILE 3\r\n4 5 DIR", 0, {1, 4}, 3, "orig"},
      {"size missing at the end", head + "1 2 FILE", 0, {1}, 0, "orig"},
      {"size missing: not taken from the next line", head + "1 2 FILE\r\n4 5 FILE 6\r\n", 0, {1, 4}, 6,
       "orig"},
      {"unknown kind keeps earlier lines", head + "1 2 FILE 3\r\n4 5 LINK 6\r\n7 8 DIR\r\n", 12, {1}, 3,
       "orig"},
      {"kind cut short", head + "1 2 FIL", 12, {}, 0, "orig"},
      {"fields missing", head + "1 2", 12, {}, 0, "orig"},
      {"empty body line", head + "\r\n", 12, {}, 0, "orig"},
      {"NUL byte for a separator", head + std::string("1 2\0FILE 3\r\n", 12), 0, {1}, 3, "orig"},
      {"same hash twice counts once", head + "1 2 FILE 3\r\n1 9 FILE 50\r\n", 0, {1}, 3, "orig"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case, so that a message from an earlier text cannot satisfy the check
    // below.
    testsupport::LogCapture log;
    DirNode dir("/base");
    dir.set_name("orig");
    EXPECT_EQ(dir.parse_from_string(c.text), c.result);
    // A failed parse leaves the state at kNotOpened even if it has already added children.
    EXPECT_EQ(dir.enum_state, c.result == 0 ? DirNode::kEnumEnded : DirNode::kNotOpened);
    std::vector<uint64_t> got;
    for (const auto& kv : dir.children) got.push_back(kv.first);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.children);
    EXPECT_EQ(dir.get_size(), c.size);
    EXPECT_EQ(dir.name, c.name);
    // Holds for the empty text as well: it is accepted with result 0, but the missing first line
    // is still logged.
    if (c.text.compare(0, 3, "ZRV") != 0) {
      EXPECT_TRUE(log.contains("ZRV HEADER NOT FOUND!!!"));
    }
  }
}

}  // namespace
}  // namespace vantorel
