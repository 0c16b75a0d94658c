// Backup and restore walks end to end (the round-trip driver: the real
// directory processor, file processor group, chunk processors, block store
// and catalogue) over trees a user can make: names with any bytes, times put
// back, unreadable and deep directories, overlapping roots, links planted in
// a restore target or swapped in during a backup, leftovers of a killed
// restore, and the modes and times a restore puts back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/backup/filenode.h"
#include "client/backup/rootpaths.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/asnobody.h"
#include "tests/support/filebytes.h"
#include "tests/support/leaseholder.h"
#include "tests/support/logcapture.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::as_nobody;
using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;
using testsupport::write_bytes;

constexpr uid_t kNobody = 65534;

// What one entry of a tree is, as far as a restore puts it back: kind,
// permission bits, modification second and the bytes of a file.
struct Seen {
  char kind = '?';
  unsigned mode = 0;
  int64_t mtime = 0;
  std::string bytes;
  bool operator==(const Seen& o) const {
    return kind == o.kind && mode == o.mode && mtime == o.mtime && bytes == o.bytes;
  }
};

// Every entry below the open directory dirfd by relative name, read by
// descriptor (so deep paths and mode-000 directories read as root does);
// links and other special entries as kind 'l' / 's'.
void scan(int dirfd, const std::string& rel, std::map<std::string, Seen>* out) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dup, 0);
  plat::DirStream* ds = nullptr;
  ASSERT_EQ(plat::dir_stream_open_fd(dup, &ds), 0);
  std::string name;
  int type = 0;
  std::vector<std::string> names;
  while (plat::dir_stream_next(ds, &name, &type) == 0) {
    if (name != "." && name != "..") names.push_back(name);
  }
  plat::dir_stream_close(ds);
  for (const std::string& n : names) {
    struct stat st;
    ASSERT_EQ(::fstatat(dup, n.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << n;
    Seen s;
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim.tv_sec;
    const std::string path = rel.empty() ? n : rel + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      s.kind = 'd';
      int sub = ::openat(dup, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(sub, 0) << path;
      scan(sub, path, out);
      ::close(sub);
    } else if (S_ISREG(st.st_mode)) {
      s.kind = 'f';
      int f = ::openat(dup, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(f, 0) << path;
      char buf[65536];
      ssize_t got = 0;
      while ((got = ::read(f, buf, sizeof buf)) > 0) s.bytes.append(buf, static_cast<size_t>(got));
      ::close(f);
    } else {
      s.kind = S_ISLNK(st.st_mode) ? 'l' : 's';
    }
    (*out)[path] = s;
  }
  ::close(dup);
}

std::map<std::string, Seen> tree_of(const std::string& dir) {
  std::map<std::string, Seen> out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << dir;
  if (fd < 0) return out;
  scan(fd, std::string(), &out);
  ::close(fd);
  return out;
}

// A restore holds what a backup can store: no links or special entries.
std::map<std::string, Seen> storable(std::map<std::string, Seen> tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    it = it->second.kind == 'l' || it->second.kind == 's' ? tree.erase(it) : std::next(it);
  }
  return tree;
}

// Creates depth nested directories of one long name below dir (by
// descriptor: the whole path is far longer than a path may be) and a file
// at the bottom.
void make_deep(const std::string& dir, int depth, const std::string& name, const std::string& data) {
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  int f = ::openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(f);
  ::close(at);
}

void set_mtime(const std::string& path, int64_t sec) {
  struct timespec t[2];
  t[0].tv_sec = sec;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class WalkRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.sub("src");
    fs::create_directories(src);
  }
  void TearDown() override {
    driver.reset();
    // Deep trees are past what a path-based removal reaches.
    plat::remove_tree(tmp.path().c_str());
  }

  RoundTripDriver& drv(uint8_t threads = 2) {
    if (!driver) {
      RoundTripDriver::Options o;
      o.workdir = tmp.sub("work");
      o.chunk_threads = threads;
      driver = std::make_unique<RoundTripDriver>(o);
      EXPECT_EQ(driver->status(), 0);
    }
    return *driver;
  }

  RunOutcome backup(std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {src};
    return drv().backup(1, roots);
  }

  // Restores version of src into target and returns where src's copy lies.
  std::string restore(uint64_t version, const std::string& target, RunOutcome* out = nullptr) {
    RunOutcome r = drv().restore(version, target, {src});
    if (out != nullptr) *out = r;
    else EXPECT_TRUE(r.finished && r.errcode == 0) << "restore: " << r.errcode << " " << r.errmsg;
    return target + src;
  }

  static void expect_ok(const RunOutcome& r, const char* what) {
    EXPECT_TRUE(r.finished) << what;
    EXPECT_EQ(r.refused, 0) << what;
    EXPECT_EQ(r.errcode, 0) << what << ": " << r.errmsg;
  }

  testsupport::TempDir tmp;
  std::string src;
  std::unique_ptr<RoundTripDriver> driver;
};

// ---------------------------------------------------------------- names are bytes

TEST_F(WalkRoundTrip, ABackslashIsAByteOfANameAndNeverLeadsOutOfTheTree) {
  fs::create_directories(tmp.sub("outside"));
  write_bytes(tmp.sub("outside/secret"), "SECRET");
  fs::create_directories(src + "/..\\outside");  // read as a separator it would name ../outside
  fs::create_directories(src + "/..\\src");      // ... and src itself, endlessly
  fs::create_directories(src + "/x");
  write_bytes(src + "/x/y", "slash");
  write_bytes(src + "/x\\y", "backslash");
  write_bytes(src + "/lone\\name", "lone");
  const RunOutcome v = backup();
  expect_ok(v, "backup");
  EXPECT_EQ(v.errmsg.find("skipped"), std::string::npos) << v.errmsg;

  const std::string copy = restore(v.version, tmp.sub("r"));
  EXPECT_EQ(storable(tree_of(src)).size(), 6u);
  EXPECT_EQ(tree_of(copy), storable(tree_of(src)));
  EXPECT_EQ(read_bytes(copy + "/x\\y"), "backslash");
  EXPECT_EQ(read_bytes(copy + "/lone\\name"), "lone");
  for (const auto& e : tree_of(tmp.sub("r"))) EXPECT_NE(e.second.bytes, "SECRET") << e.first;
}

// ---------------------------------------------------------------- change test

TEST_F(WalkRoundTrip, ADirectoryWhoseTimesArePutBackStillShowsItsNewAndRemovedEntries) {
  fs::create_directories(src + "/d");
  write_bytes(src + "/d/a", "a");
  expect_ok(backup(), "v1");
  struct stat before;
  ASSERT_EQ(::stat((src + "/d").c_str(), &before), 0);

  // As tar -x, cp -a or touch -r leave it: the modification time put back.
  write_bytes(src + "/d/b", "new");
  set_mtime(src + "/d", before.st_mtim.tv_sec);
  const RunOutcome v2 = backup();
  expect_ok(v2, "v2");
  EXPECT_EQ(read_bytes(restore(v2.version, tmp.sub("r2")) + "/d/b"), "new");

  fs::remove(src + "/d/a");
  set_mtime(src + "/d", before.st_mtim.tv_sec);
  const RunOutcome v3 = backup();
  expect_ok(v3, "v3");
  const std::string r3 = restore(v3.version, tmp.sub("r3"));
  EXPECT_FALSE(fs::exists(r3 + "/d/a")) << "a deleted file came back";
  EXPECT_EQ(read_bytes(r3 + "/d/b"), "new");
}

// ---------------------------------------------------------------- files others hold

// Another account's write lease on its own file, in a walked directory or
// named as a root: that file is left out and named, the rest is the version.
TEST_F(WalkRoundTrip, FilesUnderTheirOwnersWriteLeaseAreLeftOutAndNamedAndTheRunKept) {
  write_bytes(src + "/normal", "root's");
  write_bytes(src + "/leased", "held");
  fs::create_directories(tmp.sub("other"));
  write_bytes(tmp.sub("other/leased-root"), "held too");
  RunOutcome v;
  {
    testsupport::LeaseHolder in_walk(src + "/leased");
    testsupport::LeaseHolder as_root(tmp.sub("other/leased-root"));
    if (!in_walk.held() || !as_root.held()) GTEST_SKIP() << "no write lease on this file system";
    v = backup({src, tmp.sub("other/leased-root")});
  }
  expect_ok(v, "backup");
  EXPECT_NE(v.errmsg.find("2 files not backed up"), std::string::npos) << v.errmsg;
  EXPECT_NE(v.errmsg.find("leased"), std::string::npos) << v.errmsg;
  const std::string copy = restore(v.version, tmp.sub("r"));
  EXPECT_EQ(read_bytes(copy + "/normal"), "root's");
  EXPECT_FALSE(fs::exists(copy + "/leased"));

  // Once the lease is gone both come in.
  const RunOutcome v2 = backup({src, tmp.sub("other/leased-root")});
  expect_ok(v2, "v2");
  EXPECT_EQ(v2.errmsg.find("not backed up"), std::string::npos) << v2.errmsg;
  EXPECT_EQ(read_bytes(restore(v2.version, tmp.sub("r2")) + "/leased"), "held");
}

// Left-out files cost the log of the default level one line each up to a
// bound per run, then one line for the rest, however many another account
// makes; the run's message still counts them all.
TEST_F(WalkRoundTrip, LeftOutFilesAreNamedOneLineEachUpToABoundThenCounted) {
  constexpr int kLong = 130;
  write_bytes(src + "/normal", "root's");
  for (int i = 0; i < kLong; ++i) {
    const std::string name = src + "/long-" + std::to_string(i);
    write_bytes(name, "");
    ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(vantorel::kMaxBackupFileSize + 1)), 0);
  }
  drv();
  std::string text;
  RunOutcome v;
  {
    testsupport::LogCapture log;
    logger.level.store(LOG_LEVEL_INFO);
    v = backup();
    text = log.text();
  }
  expect_ok(v, "backup");
  EXPECT_NE(v.errmsg.find(std::to_string(kLong) + " files not backed up"), std::string::npos) << v.errmsg;
  std::map<std::string, int> lines_of;
  size_t naming = 0;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    const size_t at = line.find(src + "/long-");
    if (at == std::string::npos) continue;
    ++naming;
    ++lines_of[line.substr(at)];
  }
  EXPECT_EQ(naming, 100u);
  for (const auto& kv : lines_of) EXPECT_EQ(kv.second, 1) << kv.first;
  EXPECT_NE(text.find(std::to_string(kLong - 100) + " more"), std::string::npos);
}

// Removes, at the first read of a backup, every other file of the directory:
// the walk listed them, and they are gone when their turn to be opened comes.
std::string g_empty_dir;
std::atomic<bool> g_emptied{false};
void empty_dir_at_first_read(const vantorel::FileNode& file, uint64_t) {
  if (g_emptied.exchange(true)) return;
  for (const auto& e : fs::directory_iterator(g_empty_dir)) {
    if (e.path().filename() != file.name) fs::remove(e.path());
  }
}

TEST_F(WalkRoundTrip, FilesGoneAtTheirOpenAreCountedInTheRunsMessage) {
  constexpr int kFiles = 20;  // all listed before the first is read
  for (int i = 0; i < kFiles; ++i) write_bytes(src + "/f-" + std::to_string(i), "x");
  drv();
  g_empty_dir = src;
  g_emptied.store(false);
  vantorel::FileNode::before_read = &empty_dir_at_first_read;
  const RunOutcome v = backup();
  vantorel::FileNode::before_read = nullptr;
  ASSERT_TRUE(g_emptied.load());
  expect_ok(v, "backup");
  EXPECT_NE(v.errmsg.find(std::to_string(kFiles - 1) + " files not backed up: gone"), std::string::npos)
      << v.errmsg;
}

// Names made of the pairs "Aa" and "BB" keep the low half of every path's
// hash; among a few million of them many pairs share the high half too. Each
// such pair in one directory is one clash the walk meets every run: another
// account that makes them must not get a log line per pair past the run's
// bound on named left-out entries.
TEST_F(WalkRoundTrip, PathHashClashesInOneDirectoryAreNamedWithinTheBound) {
  constexpr size_t kPairs = 150;
  constexpr int kBits = 22;
  std::unordered_map<uint64_t, uint32_t> seen;
  seen.reserve(size_t{1} << kBits);
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto name_of = [](uint32_t bits) {
    std::string n = "c";
    for (int b = 0; b < kBits; ++b) n += (bits >> b & 1) != 0 ? "BB" : "Aa";
    return n;
  };
  for (uint32_t i = 0; i < (uint32_t{1} << kBits) && pairs.size() < kPairs; ++i) {
    const std::string path = src + "/" + name_of(i);
    const uint64_t h = hash64(path.data(), path.size());
    auto [it, fresh] = seen.emplace(h, i);
    if (!fresh) pairs.emplace_back(name_of(it->second), name_of(i));
  }
  ASSERT_EQ(pairs.size(), kPairs);
  write_bytes(src + "/normal", "root's");
  for (const auto& p : pairs) {
    write_bytes(src + "/" + p.first, "");
    write_bytes(src + "/" + p.second, "");
  }
  drv();
  std::string text;
  RunOutcome v;
  {
    testsupport::LogCapture log;
    logger.level.store(LOG_LEVEL_INFO);
    v = backup();
    text = log.text();
  }
  size_t naming = 0;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    if (text.substr(begin, end - begin).find(src + "/c") != std::string::npos) ++naming;
  }
  expect_ok(v, "backup");
  EXPECT_EQ(naming, 100u);
  // The run's message still counts every clash.
  EXPECT_NE(v.errmsg.find(std::to_string(kPairs) + " entries not backed up: their path hash"), std::string::npos)
      << v.errmsg;
  EXPECT_EQ(read_bytes(restore(v.version, tmp.sub("r")) + "/normal"), "root's");
}

// Another account's file, backed up once, then held under its owner's write
// lease at a later run (in a walked directory, and named as a root): the
// newest version keeps its last copy, as it keeps a file it could not read.
TEST_F(WalkRoundTrip, AFileLeasedAtALaterRunKeepsItsLastCopy) {
  write_bytes(src + "/normal", "root's");
  write_bytes(src + "/leased", "v1");
  fs::create_directories(tmp.sub("other"));
  const std::string root_file = tmp.sub("other/leased-root");
  write_bytes(root_file, "root v1");
  const RunOutcome v1 = backup({src, root_file});
  expect_ok(v1, "v1");
  write_bytes(src + "/normal", "root's v2");
  write_bytes(src + "/leased", "v2 changed");
  write_bytes(root_file, "root v2 changed");
  RunOutcome v2;
  {
    testsupport::LeaseHolder hold(src + "/leased");
    testsupport::LeaseHolder hold_root(root_file);
    if (!hold.held() || !hold_root.held()) GTEST_SKIP() << "no write lease on this file system";
    v2 = backup({src, root_file});
  }
  expect_ok(v2, "v2");
  const std::string target = tmp.sub("r2");
  const RunOutcome rr = drv().restore(v2.version, target, {src, root_file});
  const std::string copy = (fs::path(target) / fs::path(src).relative_path()).string();
  const std::string rcopy = (fs::path(target) / fs::path(root_file).relative_path()).string();
  EXPECT_EQ(read_bytes(copy + "/normal"), "root's v2");
  EXPECT_EQ(rr.errcode, 0) << rr.errmsg;
  EXPECT_EQ(read_bytes(copy + "/leased"), "v1");
  EXPECT_EQ(read_bytes(rcopy), "root v1");

  // The lease gone and nothing changed since: the next version holds what
  // the files hold now.
  const RunOutcome v3 = backup({src, root_file});
  expect_ok(v3, "v3");
  const std::string t3 = tmp.sub("r3");
  const RunOutcome r3 = drv().restore(v3.version, t3, {src, root_file});
  EXPECT_EQ(r3.errcode, 0) << r3.errmsg;
  EXPECT_EQ(read_bytes((fs::path(t3) / fs::path(src).relative_path()).string() + "/leased"), "v2 changed");
  EXPECT_EQ(read_bytes((fs::path(t3) / fs::path(root_file).relative_path()).string()), "root v2 changed");
}

// Append mode takes the last version's chunks as the file's first bytes when
// the row is this name's. A file removed and made again under the same name
// (a server that starts its numbered logs again) is not the last version
// appended to: its own bytes must come back.
TEST_F(WalkRoundTrip, AppendModeReusesNothingOfAFileMadeAgainUnderItsName) {
  const std::string a = random_bytes(9u << 20, 1);
  const std::string b = random_bytes(10u << 20, 2);
  write_bytes(src + "/bin.000001", a);
  const RunOutcome v1 = drv().backup_appending(1, {src}, false, true);
  expect_ok(v1, "v1");
  fs::remove(src + "/bin.000001");
  write_bytes(src + "/other", b);
  fs::rename(src + "/other", src + "/bin.000001");
  const RunOutcome v2 = drv().backup_appending(1, {src}, false, true);
  expect_ok(v2, "v2");
  const std::string got = read_bytes(restore(v2.version, tmp.sub("r2")) + "/bin.000001");
  EXPECT_EQ(got.size(), b.size());
  EXPECT_TRUE(got == b) << "first differing byte at "
                        << (std::mismatch(got.begin(), got.end(), b.begin(), b.end()).first - got.begin());
}

// ---------------------------------------------------------------- unreadable and deep directories

TEST(WalkRoundTripUnprivileged, AnUnreadableDirectoryFailsTheRunAndIsStoredOnceReadable) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  fs::create_directories(src + "/closed");
  write_bytes(src + "/open.txt", "open");
  write_bytes(src + "/closed/inside.txt", "inside");
  fs::create_directories(tmp.sub("work"));
  fs::create_directories(tmp.sub("r"));
  for (const char* p : {"src", "src/closed", "src/closed/inside.txt", "src/open.txt", "work", "r"}) {
    ASSERT_EQ(::chown(tmp.sub(p).c_str(), kNobody, kNobody), 0) << p;
  }
  ASSERT_EQ(::chmod((src + "/closed").c_str(), 0), 0);

  const int rc = as_nobody([&] {
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    RoundTripDriver driver(o);
    if (driver.status() != 0) return 1;
    const RunOutcome failed = driver.backup(1, {src});
    // The run ends with the directory's error, not as a success.
    if (!failed.finished || failed.errcode != 5) return 2;
    if (::chmod((src + "/closed").c_str(), 0755) != 0) return 3;
    // The failed listing never stands for the directory: the next backup lists it.
    const RunOutcome next = driver.backup(1, {src});
    if (!next.finished || next.errcode != 0) return 4;
    const RunOutcome r = driver.restore(next.version, tmp.sub("r"), {src});
    if (!r.finished || r.errcode != 0) return 5;
    if (read_bytes(tmp.sub("r") + src + "/closed/inside.txt") != "inside") return 6;
    if (read_bytes(tmp.sub("r") + src + "/open.txt") != "open") return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  ::chmod((src + "/closed").c_str(), 0755);
}

TEST_F(WalkRoundTrip, PathsFarLongerThanAPathMayBeBackUpAndRestore) {
  make_deep(src, 25, std::string(200, 'd'), "at the bottom");
  const RunOutcome v = backup();
  expect_ok(v, "backup");
  const std::string copy = restore(v.version, tmp.sub("r"));
  const auto restored = tree_of(copy);
  EXPECT_EQ(restored, storable(tree_of(src)));
  EXPECT_EQ(restored.size(), 26u);
}

// ---------------------------------------------------------------- overlapping roots

TEST(RootPaths, NestedAndRepeatedRootsGoWhateverTheirOrder) {
  using V = std::vector<std::string>;
  const struct {
    V in;
    V kept;
  } cases[] = {
      {{"/x/sub", "/x"}, {"/x"}},
      {{"/x", "/x/sub"}, {"/x"}},
      {{"/x/", "/x", "//x/./"}, {"/x/"}},
      {{"/a", "/ab", "/a\\b"}, {"/a", "/ab", "/a\\b"}},
      {{"src", "src/sub", "other"}, {"src", "other"}},
      {{"/", "/etc"}, {"/"}},
      {{"", "/a"}, {"/a"}},
      {{"/a/../b", "/a"}, {"/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vantorel::normalise_backup_roots(c.in), c.kept) << c.in[0];
}

TEST_F(WalkRoundTrip, OverlappingRootsWalkEveryFileOnce) {
  fs::create_directories(src + "/sub");
  for (int i = 0; i < 40; ++i) write_bytes(src + "/sub/f" + std::to_string(i), random_bytes(300000, i));
  write_bytes(src + "/top.txt", "top");
  drv(4);
  for (const auto& roots : {std::vector<std::string>{src, src + "/sub"}, {src + "/sub", src}}) {
    const RunOutcome v = backup(roots);
    expect_ok(v, "backup");
    EXPECT_EQ(tree_of(restore(v.version, tmp.sub("r" + std::to_string(v.version)))), storable(tree_of(src)));
  }
}

// ---------------------------------------------------------------- links

TEST_F(WalkRoundTrip, ARestoreNeverFollowsALinkPlantedInTheTarget) {
  write_bytes(src + "/f.txt", "data");
  const RunOutcome v = backup();
  expect_ok(v, "backup");

  // The first name of the source's path, made a link to elsewhere.
  const std::string target = tmp.sub("r");
  fs::create_directories(target);
  fs::create_directories(tmp.sub("victim"));
  const std::string first = fs::path(src).relative_path().begin()->string();
  ASSERT_EQ(::symlink(tmp.sub("victim").c_str(), (target + "/" + first).c_str()), 0);
  RunOutcome r;
  restore(v.version, target, &r);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.errcode, plat::err::kCantResolveFilename) << r.errmsg;
  EXPECT_TRUE(fs::is_empty(tmp.sub("victim")));

  // The target itself may be reached through a link.
  fs::create_directories(tmp.sub("real"));
  fs::create_directory_symlink(tmp.sub("real"), tmp.sub("via"));
  restore(v.version, tmp.sub("via"));
  EXPECT_EQ(read_bytes(tmp.sub("real") + src + "/f.txt"), "data");
}

TEST_F(WalkRoundTrip, ABackupNeverReadsThroughALinkSwappedInMeanwhile) {
  fs::create_directories(tmp.sub("outside"));
  write_bytes(tmp.sub("outside/secret"), "SECRET");
  write_bytes(src + "/f", "public");
  fs::create_directories(src + "/d");
  write_bytes(src + "/d/g", "public");
  fs::create_symlink(tmp.sub("outside/secret"), src + "/lf");
  fs::create_directory_symlink(tmp.sub("outside"), src + "/ld");
  std::atomic<bool> stop{false};
  // Swaps each entry with its link, both names always there.
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (src + "/f").c_str(), AT_FDCWD, (src + "/lf").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (src + "/d").c_str(), AT_FDCWD, (src + "/ld").c_str(), RENAME_EXCHANGE);
    }
  });
  std::vector<uint64_t> versions;
  for (int i = 0; i < 6; ++i) {
    const RunOutcome v = drv().backup(1, {src}, true);
    EXPECT_TRUE(v.finished);
    if (v.errcode == 0) versions.push_back(v.version);
  }
  stop = true;
  swapper.join();
  ASSERT_FALSE(versions.empty());
  for (uint64_t version : versions) {
    const std::string target = tmp.sub("r" + std::to_string(version));
    restore(version, target);
    for (const auto& e : tree_of(target)) {
      EXPECT_NE(e.second.bytes, "SECRET") << "version " << version << ": " << e.first;
      EXPECT_NE(e.second.kind, 'l') << e.first;
    }
  }
}

// ---------------------------------------------------------------- leftovers

TEST_F(WalkRoundTrip, ARestoreRemovesTheTemporaryFilesAKilledOneLeftAndLeavesNone) {
  write_bytes(src + "/f.txt", "data");
  const RunOutcome v = backup();
  expect_ok(v, "backup");
  const std::string target = tmp.sub("r");
  const std::string place = target + src;
  fs::create_directories(place);
  write_bytes(place + "/.zrvtmp.Ab12Cd", std::string(1000, 'x'));  // what a killed restore left
  write_bytes(place + "/.zrvtmp.mine", "a user's own file");
  restore(v.version, target);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(place)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".zrvtmp.mine", "f.txt"}));
}

// ---------------------------------------------------------------- what a restore puts back

TEST_F(WalkRoundTrip, AwkwardTreesRestoreWithTheirBytesModesAndTimes) {
  // Backslashes, a newline, bytes that are no UTF-8, the longest name,
  // paths past the path limit, modes 000 and others, hard links.
  fs::create_directories(src + "/a\\b/c");
  write_bytes(src + "/a\\b/c/x\\y.txt", "backslashes");
  write_bytes(src + "/line\nbreak", "newline");
  write_bytes(src + "/latin1 \xE9\xFF", "not utf-8");
  write_bytes(src + "/" + std::string(255, 'n'), "longest name");
  make_deep(src, 22, std::string(200, 'p'), "deep");
  write_bytes(src + "/script.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((src + "/script.sh").c_str(), 0755), 0);
  write_bytes(src + "/nothing", "mode 000");
  ASSERT_EQ(::chmod((src + "/nothing").c_str(), 0), 0);
  write_bytes(src + "/private", "0640");
  ASSERT_EQ(::chmod((src + "/private").c_str(), 0640), 0);
  write_bytes(src + "/setuid", "kept: root owns it");
  ASSERT_EQ(::chmod((src + "/setuid").c_str(), 04755), 0);
  fs::create_directories(src + "/closed");
  write_bytes(src + "/closed/in", "inside a 000 directory");
  fs::create_directories(src + "/ro");
  write_bytes(src + "/ro/in", "inside a 555 directory");
  write_bytes(src + "/linked", "two names");
  ASSERT_EQ(::link((src + "/linked").c_str(), (src + "/hardlink").c_str()), 0);
  fs::create_symlink("linked", src + "/symlink");
  // Times well in the past, directories last (their contents moved them).
  int64_t when = 1500000000;
  for (const auto& e : tree_of(src)) {
    if (e.second.kind == 'f' && e.first.size() < 1000) set_mtime(src + "/" + e.first, when++);
  }
  set_mtime(src + "/closed", when++);
  set_mtime(src + "/ro", when++);
  set_mtime(src + "/a\\b/c", when++);
  set_mtime(src + "/a\\b", when++);
  ASSERT_EQ(::chmod((src + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((src + "/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((src + "/a\\b").c_str(), 0750), 0);

  const RunOutcome v = backup();
  expect_ok(v, "backup");
  const std::string copy = restore(v.version, tmp.sub("r"));
  const auto expected = storable(tree_of(src));
  const auto restored = tree_of(copy);
  EXPECT_EQ(restored.size(), expected.size());
  for (const auto& e : expected) {
    const auto it = restored.find(e.first);
    ASSERT_NE(it, restored.end()) << "missing: " << e.first;
    EXPECT_EQ(it->second.kind, e.second.kind) << e.first;
    EXPECT_EQ(it->second.mode, e.second.mode) << e.first;
    EXPECT_EQ(it->second.mtime, e.second.mtime) << e.first;
    EXPECT_TRUE(it->second.bytes == e.second.bytes) << e.first;
  }
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  struct stat orig;
  ASSERT_EQ(::stat(src.c_str(), &orig), 0);
  EXPECT_EQ(st.st_mode & 07777, orig.st_mode & 07777);
  EXPECT_EQ(st.st_mtim.tv_sec, orig.st_mtim.tv_sec);
  // Hard links come back as separate files with the same bytes.
  ASSERT_EQ(::stat((copy + "/hardlink").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
