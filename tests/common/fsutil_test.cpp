#include "lib/common/fsutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "tests/support/asnobody.h"
#include "tests/support/tempdir.h"

namespace {

// A fresh directory in the test's own temporary directory, removed with
// everything in it at the end.
class FsUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.sub("fsutil");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  }
  void TearDown() override { ASSERT_EQ(remove_dir_tree(root_), 0); }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream(path(rel), std::ios::binary) << data;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir tmp_;
  std::string root_;
};

// All entries of one directory, "." and ".." left out, as "name/" for a
// directory and "name" for a file.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> out;
  DirIter it = dir_open(dir, false);
  DirEntry e;
  while (dir_next_entry(it, &e) == 1) {
    std::string name = e.name;
    if (name == "." || name == "..") {
      EXPECT_EQ(e.kind, 0u);
      continue;
    }
    out.insert(e.kind == 0 ? name + "/" : name);
  }
  EXPECT_EQ(it.error, 0);
  return out;
}

// The depth-first walk a backup makes; returns every path below dir.
void walk(const std::string& dir, std::set<std::string>* seen) {
  for (const std::string& name : list(dir)) {
    bool is_dir = name.back() == '/';
    std::string child = dir + "/" + (is_dir ? name.substr(0, name.size() - 1) : name);
    ASSERT_TRUE(seen->insert(child).second) << "visited twice: " << child;
    if (is_dir) walk(child, seen);
  }
}

void make_socket(const std::string& p) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

TEST_F(FsUtilTest, WalkSkipsLinksAndSpecialFilesAndRemovalStaysInsideTheTree) {
  const std::string outside = tmp_.sub("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  std::ofstream(outside + "/keep.txt") << "keep";

  const std::string tree = path("tree");
  const std::string long_name(255, 'n');
  ASSERT_EQ(mkdir_recursive(tree + "/sub/deeper"), 0);
  write("tree/a.txt", "a");
  write("tree/sub/b.txt", "b");
  write("tree/sub/" + long_name, "long");
  write("tree/данные 数据 ü:x.txt", "utf8");
  ASSERT_EQ(::symlink(".", (tree + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink("../..", (tree + "/sub/deeper/up").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/sub/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (tree + "/file_link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
  make_socket(tree + "/sock");

  std::set<std::string> seen;
  walk(tree, &seen);
  std::set<std::string> expected = {
      tree + "/a.txt",       tree + "/sub",       tree + "/sub/b.txt", tree + "/sub/" + long_name,
      tree + "/sub/deeper",  tree + "/данные 数据 ü:x.txt",
  };
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(remove_dir_tree(tree), 0);
  EXPECT_FALSE(path_exists(tree));
  EXPECT_TRUE(path_exists(outside + "/keep.txt"));
  std::ifstream kept(outside + "/keep.txt");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  ASSERT_EQ(remove_dir_tree(outside), 0);
}

TEST_F(FsUtilTest, EnumerationResults) {
  // Missing directory and a regular file: -1, and the reason is kept.
  DirEntry e;
  DirIter missing = dir_open(path("none"), false);
  EXPECT_EQ(dir_next_entry(missing, &e), -1);
  EXPECT_EQ(missing.error, 2);
  write("file", "x");
  DirIter not_dir = dir_open(path("file"), false);
  EXPECT_EQ(dir_next_entry(not_dir, &e), -1);
  EXPECT_EQ(not_dir.error, 3);

  // A backslash is a byte of a name, never a separator.
  ASSERT_EQ(mkdir_recursive(path("empty")), 0);
  std::string win = path("empty");
  win[win.rfind('/')] = '\\';
  DirIter other = dir_open(win, false);
  EXPECT_EQ(dir_next_entry(other, &e), -1);
  EXPECT_EQ(other.error, 2);

  // Empty directory: "." and ".." as directories, then the end (error 0).
  DirIter it = dir_open(path("empty"), false);
  std::set<std::string> names;
  while (dir_next_entry(it, &e) == 1) {
    EXPECT_EQ(e.kind, 0u);
    names.insert(e.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
  EXPECT_EQ(it.error, 0);
  EXPECT_EQ(dir_next_entry(it, &e), 0);  // stays at the end

  // After dir_close the object forgets its directory.
  dir_close(it);
  EXPECT_EQ(it.handle, nullptr);
  EXPECT_EQ(dir_next_entry(it, &e), -1);
}

TEST_F(FsUtilTest, MkdirRecursive) {
  EXPECT_EQ(mkdir_recursive(path("a/b/c")), 0);
  FileAttr attr;
  ASSERT_TRUE(get_file_attributes(path("a/b/c"), &attr));
  EXPECT_EQ(attr.is_dir, 1);
  EXPECT_EQ(mkdir_recursive(path("a/b/c/")), 0);        // all there already
  EXPECT_EQ(mkdir_recursive(path("a//b\\d")), 0);       // a doubled separator; '\\' is part of a name
  EXPECT_TRUE(path_exists(path("a/b\\d")));
  EXPECT_FALSE(path_exists(path("a/b/d")));

  // Through a regular file: the step below it fails with "path not found".
  write("a/plain", "x");
  EXPECT_EQ(mkdir_recursive(path("a/plain/x/y")), 3);
  EXPECT_FALSE(path_exists(path("a/plain/x")));
  // A regular file where the last directory should be: no directory there.
  EXPECT_EQ(mkdir_recursive(path("a/plain")), 3);
}

TEST_F(FsUtilTest, OpenModes) {
  write("f", "content");
  struct Case {
    int mode;
    const char* name;
    bool opens;
  } cases[] = {
      {FILE_MODE_READ, "f", true},        {FILE_MODE_WRITE, "f", true},
      {FILE_MODE_READ_WRITE, "f", true},  {FILE_MODE_READ, "missing", false},
      {FILE_MODE_WRITE, "missing", false}, {FILE_MODE_READ_WRITE, "missing", false},
      {0, "new0", false},                 {3, "new3", false},
      {32, "new32", false},               {FILE_MODE_READ, "", true},  // the directory itself
      {FILE_MODE_OPEN_ALWAYS, "f", true}, {FILE_MODE_OPEN_ALWAYS, "new16", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.name);
    ScopedFile f(open_file_w(path(c.name), c.mode, false));
    EXPECT_EQ(f.valid(), c.opens);
    if (!c.opens) {
      EXPECT_FALSE(path_exists(path(c.name)));
    }
  }
  EXPECT_EQ(read("f"), "content");  // no mode but create touches the contents
  EXPECT_TRUE(path_exists(path("new16")));  // open-always made it

  // Create empties an existing file; it does not write through a link.
  {
    ScopedFile f(open_file_w(path("f"), FILE_MODE_CREATE, false));
    ASSERT_TRUE(f.valid());
  }
  EXPECT_EQ(read("f"), "");
  write("target", "precious");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(open_file_w(path("link"), FILE_MODE_CREATE, false), kInvalidFileHandle);
  EXPECT_EQ(read("target"), "precious");

  // A FIFO opens at once for reading (no writer needed) and reads as empty.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ScopedFile fifo(open_file_w(path("fifo"), FILE_MODE_READ, false));
  ASSERT_TRUE(fifo.valid());
  char c;
  EXPECT_EQ(file_read_at(fifo.get(), &c, 1, 0), -1);  // no positioned read on a pipe
}

// The backup's open: the size comes with the handle; a FIFO still opens at
// once and is left blocking; a missing file fails with 2.
TEST_F(FsUtilTest, OpenForReadGivesTheSize) {
  write("f", "hello");
  uint64_t size = 0;
  ScopedFile f(open_file_for_read(path("f"), false, &size));
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(size, 5u);
  char buf[8] = {};
  EXPECT_EQ(file_read_at(f.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ScopedFile fifo(open_file_for_read(path("fifo"), false, &size));
  ASSERT_TRUE(fifo.valid());
  EXPECT_EQ(::fcntl(fifo.get(), F_GETFL) & O_NONBLOCK, 0);

  EXPECT_EQ(open_file_for_read(path("missing"), false, &size), kInvalidFileHandle);
  EXPECT_EQ(plat::last_error(), 2);
}

TEST_F(FsUtilTest, ReadWriteAndTruncate) {
  ScopedFile f(open_file_w(path("data"), FILE_MODE_CREATE, false));
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(file_write(f.get(), "hello world", 11), 11);
  char buf[32] = {};
  EXPECT_EQ(file_read_at(f.get(), buf, 5, 6), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(file_read_at(f.get(), buf, 32, 8), 3);  // short at the end
  EXPECT_EQ(file_read_at(f.get(), buf, 4, 11), 0);  // at the end
  EXPECT_EQ(file_read_at(f.get(), buf, 4, 100), 0);  // past it

  // Truncation keeps the position: the next write lands at offset 11.
  EXPECT_EQ(file_truncate(f.get()), 0);
  uint64_t size = 99;
  ASSERT_EQ(file_get_size(f.get(), &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(file_write(f.get(), "!", 1), 1);
  ASSERT_EQ(file_get_size(f.get(), &size), 0);
  EXPECT_EQ(size, 12u);

  EXPECT_EQ(path_truncate(path("data")), 0);
  ASSERT_EQ(file_get_size(f.get(), &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(path_truncate(path("missing")), -1);
  EXPECT_EQ(plat::last_error(), 2);

  // Writing to a handle opened for reading fails.
  ScopedFile ro(open_file_w(path("data"), FILE_MODE_READ, false));
  ASSERT_TRUE(ro.valid());
  EXPECT_EQ(file_write(ro.get(), "x", 1), -1);
  EXPECT_EQ(file_truncate(ro.get()), -1);
}

TEST_F(FsUtilTest, SparseFileReadPastFourGiB) {
  const uint64_t kSize = 5ULL << 30;
  const uint64_t kMarkAt = (4ULL << 30) + 4093;  // crosses a page boundary above 4 GiB
  ScopedFile f(open_file_w(path("sparse"), FILE_MODE_CREATE, false));
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(::ftruncate(f.get(), static_cast<off_t>(kSize)), 0);
  ASSERT_EQ(::pwrite(f.get(), "MARK", 4, static_cast<off_t>(kMarkAt)), 4);
  f.reset();

  ScopedFile r(open_file_w(path("sparse"), FILE_MODE_READ, false));
  ASSERT_TRUE(r.valid());
  char buf[8] = {};
  EXPECT_EQ(file_read_at(r.get(), buf, 6, kMarkAt - 1), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("\0MARK\0", 6));
  EXPECT_EQ(file_read_at(r.get(), buf, 8, kSize - 3), 3);
  EXPECT_EQ(file_read_at(r.get(), buf, 8, kSize), 0);
  FileAttr attr;
  ASSERT_TRUE(get_file_attributes(path("sparse"), &attr));
  EXPECT_EQ(attr.size, kSize);
}

// A copy written sparsely reads back byte for byte as the data it was given,
// whatever the offsets, and takes disk only for the blocks that hold more
// than zeros: runs of zeros within, at the start and at the end of a write
// become holes, the last one by the length set at the end.
TEST_F(FsUtilTest, SparseWritesReadBackWholeAndLeaveZerosAsHoles) {
  struct Piece {
    uint64_t offset;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;  // written in this order
    uint64_t size;
    uint64_t at_most_on_disk;
  };
  const std::string zeros(1 << 20, '\0');
  std::string island = zeros;
  island.replace(300000, 5, "ISLND");  // within one block, not on a boundary
  std::string edges = zeros;
  edges.replace(4090, 12, "ACROSS-BLOCK");  // across a block boundary
  edges.replace(edges.size() - 1, 1, "E");
  const std::vector<Case> cases = {
      {"all zeros", {{0, zeros}, {zeros.size(), zeros}}, 2 * zeros.size(), 0},
      {"data within zeros", {{0, island}}, island.size(), 16384},
      {"data across blocks, the write unaligned", {{4097, edges}}, 4097 + edges.size(), 4 * 16384},
      {"pieces out of order, the last all zeros", {{zeros.size(), zeros}, {0, island}}, 2 * zeros.size(), 16384},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "sparse" + std::to_string(++n);
    std::string expected(c.size, '\0');
    {
      ScopedFile f(open_file_w(path(name), FILE_MODE_CREATE, false));
      ASSERT_TRUE(f.valid());
      for (const Piece& p : c.pieces) {
        ASSERT_EQ(file_write_sparse_at(f.get(), p.bytes.data(), p.bytes.size(), p.offset),
                  static_cast<int64_t>(p.bytes.size()));
        expected.replace(p.offset, p.bytes.size(), p.bytes);
      }
      ASSERT_EQ(file_extend(f.get(), c.size), 0);
      ASSERT_EQ(::fsync(f.get()), 0);  // blocks are counted once allocated
    }
    EXPECT_TRUE(read(name) == expected);
    struct stat st {};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, c.at_most_on_disk);
  }

  // A file as long already keeps its length and its bytes.
  write("long", "0123456789");
  ScopedFile f(open_file_w(path("long"), FILE_MODE_WRITE, false));
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(file_extend(f.get(), 4), 0);
  EXPECT_EQ(file_extend(f.get(), 10), 0);
  EXPECT_EQ(read("long"), "0123456789");
}

TEST_F(FsUtilTest, Attributes) {
  write("f", "12345");
  struct timespec times[2] = {{1, 0}, {1, 0}};  // 1970-01-01 00:00:01 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  FileAttr attr;
  ASSERT_TRUE(get_file_attributes(path("f"), &attr));
  EXPECT_EQ(attr.is_dir, 0);
  EXPECT_EQ(attr.size, 5u);
  EXPECT_EQ(attr.mtime, 1000000000u);
  EXPECT_EQ(attr.atime, 1000000000u);
  EXPECT_NE(attr.ctime, 0u);

  struct timespec before[2] = {{-2, 500}, {-2, 500}};  // before 1970: a negative count
  ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), before, 0), 0);
  ASSERT_TRUE(get_file_attributes(path("f"), &attr));
  EXPECT_EQ(static_cast<int64_t>(attr.mtime), -1999999500);

  EXPECT_TRUE(get_file_attributes(root_, nullptr));
  ASSERT_TRUE(get_file_attributes(root_, &attr));
  EXPECT_EQ(attr.is_dir, 1);
  EXPECT_FALSE(get_file_attributes(path("missing"), &attr));
  EXPECT_EQ(plat::last_error(), 2);

  // A dangling link exists as a name but has no attributes.
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  EXPECT_TRUE(path_exists(path("dangling")));
  EXPECT_FALSE(get_file_attributes(path("dangling"), &attr));
  EXPECT_FALSE(path_exists(path("missing")));
}

TEST_F(FsUtilTest, MoveNeverReplaces) {
  write("src", "source");
  write("dst", "target");
  EXPECT_EQ(move_path(path("src"), path("dst")), -1);
  EXPECT_EQ(plat::last_error(), 183);
  EXPECT_EQ(read("src"), "source");
  EXPECT_EQ(read("dst"), "target");

  EXPECT_EQ(move_path(path("nothing"), path("nothing")), 0);  // equal: no file-system call
  EXPECT_EQ(move_path(path("nothing"), path("else")), -1);

  const std::string utf8 = "émigré 移動";
  EXPECT_EQ(move_path(path("src"), path(utf8)), 0);
  EXPECT_FALSE(path_exists(path("src")));
  EXPECT_EQ(read(utf8), "source");

  ASSERT_EQ(mkdir_recursive(path("d1/inner")), 0);
  EXPECT_EQ(move_path(path("d1"), path("d2")), 0);
  EXPECT_TRUE(path_exists(path("d2/inner")));
  ASSERT_EQ(mkdir_recursive(path("d3")), 0);
  EXPECT_EQ(move_path(path("d2"), path("d3")), -1);  // an empty directory is not replaced either
  EXPECT_TRUE(path_exists(path("d2/inner")));
}

TEST_F(FsUtilTest, RemovePath) {
  write("f", "x");
  EXPECT_EQ(remove_path(path("f")), 0);
  EXPECT_FALSE(path_exists(path("f")));

  ASSERT_EQ(mkdir_recursive(path("t/a/b")), 0);
  write("t/a/b/f", "x");
  write("t/g", "x");
  ASSERT_EQ(::mkfifo(path("t/a/fifo").c_str(), 0600), 0);
  EXPECT_EQ(remove_path(path("t")), 0);
  EXPECT_FALSE(path_exists(path("t")));

  EXPECT_EQ(remove_path(path("missing")), -1);

  // A link to a directory: the link goes, the directory stays.
  ASSERT_EQ(mkdir_recursive(path("real/x")), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(remove_dir_tree(path("link")), -1);  // not followed
  EXPECT_EQ(remove_dir_tree(path("link/")), -1);
  EXPECT_TRUE(path_exists(path("real/x")));
  EXPECT_EQ(remove_path(path("link")), 0);
  EXPECT_FALSE(path_exists(path("link")));
  EXPECT_TRUE(path_exists(path("real/x")));
}

TEST_F(FsUtilTest, NamesRoundTrip) {
  const std::string names[] = {
      std::string(255, 'x'), "Ünïcödé", "日本語のファイル", "emoji 😀", "colon:name", "tab\tand space",
  };
  for (const std::string& name : names) {
    ScopedFile f(open_file_w(path(name), FILE_MODE_CREATE, false));
    ASSERT_TRUE(f.valid()) << name;
  }
  std::set<std::string> expected(std::begin(names), std::end(names));
  EXPECT_EQ(list(root_), expected);

  EXPECT_EQ(open_file_w(path(std::string(256, 'x')), FILE_MODE_CREATE, false), kInvalidFileHandle);
  EXPECT_EQ(plat::last_error(), 206);
}

// Where a write to a path would land: links and ".." resolved as far as the
// path exists, the rest appended as written.
TEST_F(FsUtilTest, RealPathOfTheLongestExistingPrefix) {
  char* r = ::realpath(root_.c_str(), nullptr);
  ASSERT_NE(nullptr, r);
  const std::string real_root = r;
  ::free(r);
  ASSERT_EQ(0, mkdir_recursive(path("inst/web")));
  ASSERT_EQ(0, ::symlink(path("inst").c_str(), path("link").c_str()));
  ASSERT_EQ(0, ::symlink(path("inst/web/gone").c_str(), path("dangling").c_str()));
  ASSERT_EQ(0, ::symlink(path("loop").c_str(), path("loop").c_str()));
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {Case{path("inst/web"), real_root + "/inst/web"},
                        Case{path("link/web/new/x"), real_root + "/inst/web/new/x"},
                        Case{path("link//web/./new/../y/"), real_root + "/inst/web/y"},
                        Case{path("new/../link/web"), real_root + "/inst/web"},
                        Case{path("link/web/new/../../z"), real_root + "/inst/z"},
                        Case{path("inst\\web\\a"), real_root + "/inst/web/a"},
                        Case{"/", "/"},
                        Case{"/..", "/"}}) {
    std::string real;
    ASSERT_TRUE(real_path_of_longest_prefix(c.in, &real)) << c.in;
    EXPECT_EQ(c.out, real) << c.in;
  }
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  std::string real;
  ASSERT_TRUE(real_path_of_longest_prefix("/proc/self/cwd/web", &real));
  EXPECT_EQ(std::string(cwd) + "/web", real);
  for (const std::string& refused : {std::string(), std::string("relative/x"), path("dangling"),
                                     path("dangling/x"), path("loop/x")}) {
    EXPECT_FALSE(real_path_of_longest_prefix(refused, &real)) << refused;
  }
}

TEST(FsUtilDrives, LocalDrivesAndLargestMount) {
  const std::vector<std::string> roots = get_local_drives();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ("/", roots.front());
  for (size_t i = 1; i < roots.size(); ++i) {
    EXPECT_EQ('/', roots[i][0]) << roots[i];
    EXPECT_NE("/", roots[i]);
  }
  const std::string largest = get_largest_fixed_drive();
  if (!largest.empty()) {
    FileAttr attr;
    ASSERT_TRUE(get_file_attributes(largest, &attr)) << largest;
    EXPECT_EQ(attr.is_dir, 1);
    EXPECT_EQ(largest[0], '/');
  }
}

}  // namespace

namespace {

TEST(FsUtilModes, RecordedModesKeepTheTypeAndDropForeignSetIdBits) {
  EXPECT_EQ(recorded_mode(0100644, 1000, 1000), 0100644u);
  EXPECT_EQ(recorded_mode(0106755, 1000, 1000), 0100755u);  // a set-id file root does not own
  EXPECT_EQ(recorded_mode(0106755, 0, 0), 0106755u);
  EXPECT_EQ(recorded_mode(0106755, 0, 60), 0104755u);       // root:games: the group's bit goes
  EXPECT_EQ(recorded_mode(0102755, 1000, 0), 0102755u);     // group root keeps set-group-id
  EXPECT_EQ(recorded_mode(0042775, 1000, 1000), 0042775u);  // a directory keeps its set-group-id
  EXPECT_EQ(recorded_mode(0100000, 1000, 1000), 0100000u);  // mode 000 is still a recorded mode
  EXPECT_EQ(restorable_mode(0), -1);                   // a version without modes
  EXPECT_EQ(restorable_mode(0100000), 0);
  EXPECT_EQ(restorable_mode(0104750), 04750);
}

// The owner a version records and reads back; anything else (older
// versions' empty text, a foreign one) reads as "not recorded".
TEST(FsUtilModes, RecordedOwnersReadBackAndNothingElseCountsAsOne) {
  RecordedOwner owner;
  owner.known = true;
  owner.uid = 65534;
  owner.gid = 4294967295u;
  EXPECT_EQ(owner_text(owner), "O:65534;G:4294967295");
  const RecordedOwner back = owner_from_text(owner_text(owner));
  EXPECT_TRUE(back.known);
  EXPECT_EQ(back.uid, 65534u);
  EXPECT_EQ(back.gid, 4294967295u);
  EXPECT_EQ(owner_text(RecordedOwner()), "");
  for (const char* text : {"", "O:1;G:", "O:;G:1", "O:1G:1", "O:1;G:1;", "O:4294967296;G:0", "O:-1;G:0",
                           "D:(A;;FA;;;WD)"}) {
    EXPECT_FALSE(owner_from_text(text).known) << text;
  }
}

// What a restore sets on a file root owns (the restore's own): set-user-id
// as recorded, set-group-id never (a recorded root:games 2755 would come
// back as a program that runs with group root). A directory keeps its
// set-group-id bit only where its group is the one recorded (with none
// recorded, one other than root): a directory root made for another group's
// would hand group root to everything made in it.
TEST_F(FsUtilTest, RestoredSetIdBitsNeverHandOutGroupRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "the restore runs as root";
  const RecordedOwner unknown;
  RecordedOwner group_root;
  group_root.known = true;
  RecordedOwner group_100 = group_root;
  group_100.gid = 100;
  struct Case {
    const char* name;
    bool dir;
    gid_t group;  // of the entry restored onto
    RecordedOwner owner;
    uint32_t recorded;
    unsigned want;
  } const cases[] = {
      {"sgid", false, 0, unknown, 0102755, 0755},
      {"suid", false, 0, unknown, 0104755, 04755},
      {"both", false, 0, unknown, 0106750, 04750},
      {"plain", false, 0, unknown, 0100640, 0640},
      {"dir of another group, made by root", true, 0, group_100, 0042777, 0777},
      {"dir of a version without owners, made by root", true, 0, unknown, 0042777, 0777},
      {"dir of group root", true, 0, group_root, 0042775, 02775},
      {"dir in place with its own group", true, 100, group_100, 0042775, 02775},
      {"dir in place of a version without owners", true, 100, unknown, 0042775, 02775},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "entry" + std::to_string(n++);
    if (c.dir) {
      ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
      ASSERT_EQ(::chown(path(name).c_str(), 0, c.group), 0);
    } else {
      write(name, "x");
    }
    const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(set_mode_and_times(fd, c.recorded, 0, 0, c.owner), 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

// A backup root is a directory or a regular file opened without following
// another account's link, its attributes those of what was opened.
TEST_F(FsUtilTest, ARootIsOpenedAsItStandsAndNeverThroughAnotherAccountsLink) {
  write("file", "12345");
  ASSERT_EQ(::chmod(path("file").c_str(), 04755), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0750), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("file").c_str(), path("theirs").c_str()), 0);
  ASSERT_EQ(::lchown(path("theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(path("file").c_str(), path("mine").c_str()), 0);  // root's, in root's 0700 directory
  struct Case {
    const char* name;
    int want;
    uint8_t is_dir;
    uint32_t perms;
  } const cases[] = {
      {"file", 0, 0, 04755}, {"dir", 0, 1, 0750}, {"mine", 0, 0, 04755},
      {"theirs", plat::err::kCantResolveFilename, 0, 0}, {"fifo", plat::kNotRegularFile, 0, 0},
      {"gone", plat::err::kFileNotFound, 0, 0},
  };
  for (const Case& c : cases) {
    FileHandle fd = kInvalidFileHandle;
    FileAttr attr;
    EXPECT_EQ(open_root_entry(path(c.name), false, &fd, &attr), c.want) << c.name;
    if (c.want != 0) {
      EXPECT_EQ(fd, kInvalidFileHandle) << c.name;
      continue;
    }
    EXPECT_EQ(attr.is_dir, c.is_dir) << c.name;
    EXPECT_EQ(attr.mode & 07777, c.perms) << c.name;
    if (!c.is_dir) {
      EXPECT_EQ(attr.size, 5u) << c.name;
      char buf[8] = {};
      EXPECT_EQ(file_read_at(fd, buf, sizeof buf, 0), 5) << c.name;
    }
    ::close(fd);
  }
}

TEST_F(FsUtilTest, LeftoversOfAKilledRestoreGoAndNothingElse) {
  for (const char* name : {".zrvtmp.Ab12Cd", ".zrvtmp.zzzzzz", ".zrvtmp.short", "keep.txt", ".zrvtmp.toolong1"}) {
    write(name, "x");
  }
  ASSERT_EQ(mkdir_recursive(path(".zrvtmp.dirdir")), 0);
  FileHandle dir = kInvalidFileHandle;
  ASSERT_EQ(dir_open_root(root_, false, &dir, nullptr), 0);
  EXPECT_EQ(remove_temp_leftovers(dir), 2);
  EXPECT_EQ(list(root_), (std::set<std::string>{".zrvtmp.dirdir/", ".zrvtmp.short", ".zrvtmp.toolong1", "keep.txt"}));

  // A file put over an existing one leaves no second name behind.
  FileHandle fd = kInvalidFileHandle;
  std::string temp;
  ASSERT_EQ(create_temp_file_in(dir, "keep.txt", &fd, &temp), 0);
  ASSERT_EQ(file_write(fd, "new", 3), 3);
  ASSERT_EQ(place_temp_file(fd, dir, &temp, "keep.txt"), 0);
  file_close(fd);
  EXPECT_EQ(read("keep.txt"), "new");
  EXPECT_EQ(list(root_).size(), 4u);
  EXPECT_EQ(create_temp_file_in(dir, ".zrvtmp.dirdir", &fd, &temp), 5);
  file_close(dir);
}

// In a directory every account may write (1777), another account's file
// that only looks like a leftover of ours is not ours to remove.
TEST_F(FsUtilTest, LeftoversOfOtherAccountsInAStickyDirectoryStay) {
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);
  write(".zrvtmp.Root01", "x");
  const std::string theirs = path(".zrvtmp.Nobody");
  ASSERT_EQ(testsupport::as_nobody([&] {
              const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
            }),
            0);
  FileHandle dir = kInvalidFileHandle;
  ASSERT_EQ(dir_open_root(root_, false, &dir, nullptr), 0);
  EXPECT_EQ(remove_temp_leftovers(dir), 1);
  file_close(dir);
  EXPECT_EQ(list(root_), (std::set<std::string>{".zrvtmp.Nobody"}));
}

}  // namespace
