// Every version restores exactly what its backup saw: directories and files
// emptied between backups, a file that shrinks while it is read, and a
// seeded model check that edits a small tree at random, backs it up after
// each batch of edits, restores every version, deletes versions through the
// deletion round and restores every kept version again; a backup and a
// deletion round each meet a full disk on the way.
//
// The model check runs the seeds of ZRV_MODEL_SEEDS ("1-200", "7", "3,9")
// when it is set (the soak entry, scripts/model-soak), else a few fixed ones.
// Its last phase has the node refuse deletions: they stay owed while the
// deleted version's content is backed up again, and only then go out, each
// id asked of the live catalogue first as the transmitters do. Then it backs
// the tree up in the append modes of a dump directory's incremental runs,
// where a version also holds what its last version held of the entries
// gone since.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "client/core/chunksinflight.h"
#include "client/core/keyflags.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/transfer/deletionguard.h"
#include "lib/common/processclock.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/faultvfs.h"
#include "tests/support/sweepstride.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/modelseeds.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::random_bytes;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;
using testsupport::write_bytes;

constexpr uint64_t kTask = 1;
// A task over part of the first task's tree.
constexpr uint64_t kOtherTask = 2;

// Before the first catalogue file of the process opens (see faultvfs.h).
const int g_fault_vfs = testsupport::faultvfs::install();

// What a restore puts back of one entry: kind, permission bits, modification
// second and a file's bytes.
struct Seen {
  char kind = '?';
  unsigned mode = 0;
  int64_t mtime = 0;
  std::string bytes;
  bool operator==(const Seen& o) const {
    return kind == o.kind && mode == o.mode && mtime == o.mtime && bytes == o.bytes;
  }
};
using Tree = std::map<std::string, Seen>;

void scan(const fs::path& dir, const std::string& rel, Tree* out) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    const std::string path = rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
    // Links, pipes, sockets and devices are no data: the walk leaves them out.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    Seen s;
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim.tv_sec;
    if (S_ISDIR(st.st_mode)) {
      s.kind = 'd';
      scan(e.path(), path, out);
    } else {
      s.kind = 'f';
      s.bytes = testsupport::read_bytes(e.path());
    }
    (*out)[path] = s;
  }
}

Tree tree_of(const fs::path& dir) {
  Tree out;
  scan(dir, std::string(), &out);
  return out;
}

// The differences of two trees, one line each, for a failure message.
std::string diff(const Tree& want, const Tree& got) {
  std::ostringstream out;
  for (const auto& kv : want) {
    const auto it = got.find(kv.first);
    if (it == got.end()) {
      out << "  missing " << kv.first << "\n";
    } else if (!(it->second == kv.second)) {
      out << "  differs " << kv.first << ": kind " << kv.second.kind << "/" << it->second.kind << " mode " << std::oct
          << kv.second.mode << "/" << it->second.mode << std::dec << " mtime " << kv.second.mtime << "/"
          << it->second.mtime << " size " << kv.second.bytes.size() << "/" << it->second.bytes.size() << "\n";
    }
  }
  for (const auto& kv : got) {
    if (want.count(kv.first) == 0) out << "  extra " << kv.first << "\n";
  }
  return out.str();
}

// What a version made in append mode holds: what its walk saw, and each
// entry of the last version that the walk did not see, unless a file the
// walk saw stands where one of its directories was.
Tree appended(const Tree& last, const Tree& seen) {
  Tree out = seen;
  for (const auto& kv : last) {
    if (seen.count(kv.first) != 0) continue;
    bool under_file = false;
    for (size_t slash = kv.first.find('/'); slash != std::string::npos && !under_file;
         slash = kv.first.find('/', slash + 1)) {
      const auto it = seen.find(kv.first.substr(0, slash));
      under_file = it != seen.end() && it->second.kind == 'f';
    }
    if (!under_file) out.insert(kv);
  }
  return out;
}

void set_mtime(const fs::path& path, int64_t sec) {
  struct timespec t[2];
  t[0].tv_sec = sec;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A source tree, its catalogue and block store, and the trees each version saw.
class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.sub("src");
    fs::create_directory(src);
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    fs::create_directory(o.workdir);
    driver = std::make_unique<RoundTripDriver>(o);
    ASSERT_EQ(0, driver->status());
  }

  // Backs the tree up; the version's time, with what the tree held.
  uint64_t backup() {
    const Tree seen = tree_of(src);
    const RunOutcome r = driver->backup(kTask, {src});
    EXPECT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << r.errcode << " " << r.errmsg;
    EXPECT_EQ(0, driver->record_run(kTask, r));
    runs.push_back(r);
    trees.push_back(seen);
    return r.version;
  }

  // Backs the tree up in both append modes; the version holds what the walk
  // saw over what the last version held.
  uint64_t backup_appending() {
    const Tree seen = tree_of(src);
    const RunOutcome r = driver->backup_appending(kTask, {src}, true, true);
    EXPECT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << r.errcode << " " << r.errmsg;
    EXPECT_EQ(0, driver->record_run(kTask, r));
    trees.push_back(trees.empty() ? seen : appended(trees.back(), seen));
    runs.push_back(r);
    return r.version;
  }

  // Restores version into a new target: the run's code and the tree below it.
  int restore(uint64_t version, Tree* got) {
    const std::string target = tmp.sub("r" + std::to_string(++restores));
    const RunOutcome r = driver->restore(version, target, {src}, kTask);
    *got = tree_of(fs::path(target) / fs::path(src).relative_path());
    return r.finished && r.refused == 0 ? r.errcode : (r.refused != 0 ? r.refused : -1);
  }

  // Restores version i and compares it with what its backup saw.
  void expect_version(size_t i, const std::string& what) {
    Tree got;
    EXPECT_EQ(0, restore(runs[i].version, &got)) << what << ", version " << i + 1;
    EXPECT_TRUE(trees[i] == got) << what << ", version " << i + 1 << ":\n" << diff(trees[i], got);
  }

  // A catalogue of its own in workdir "work<name>", no versions yet.
  void fresh_catalogue(const std::string& name) {
    runs.clear();
    trees.clear();
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work" + name);
    fs::create_directory(o.workdir);
    driver.reset();  // one driver at a time: each installs the process's catalogue
    driver = std::make_unique<RoundTripDriver>(o);
    ASSERT_EQ(0, driver->status());
  }

  testsupport::TempDir tmp;
  std::string src;
  std::unique_ptr<RoundTripDriver> driver;
  std::vector<RunOutcome> runs;
  std::vector<Tree> trees;
  int restores = 0;
};

// ---------------------------------------------------------------- emptied entries

TEST_F(Versions, AnEmptiedDirectoryComesBackEmptyInEveryLaterVersion) {
  struct Case {
    const char* what;
    void (*before)(const fs::path& src);
    void (*edit)(const fs::path& src);
  };
  const Case cases[] = {
      {"its last file removed",
       [](const fs::path& s) {
         fs::create_directories(s / "d");
         write_bytes(s / "d" / "a", "secret");
       },
       [](const fs::path& s) { fs::remove(s / "d" / "a"); }},
      {"the whole tree removed",
       [](const fs::path& s) {
         fs::create_directories(s / "d" / "e");
         write_bytes(s / "d" / "e" / "a", "secret");
       },
       [](const fs::path& s) {
         for (const auto& e : fs::directory_iterator(s)) fs::remove_all(e.path());
       }},
      {"renamed and made again",
       [](const fs::path& s) {
         fs::create_directories(s / "b");
         write_bytes(s / "b" / "x", "old b");
       },
       [](const fs::path& s) {
         fs::rename(s / "b", s / "bb");
         fs::create_directory(s / "b");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(src);
    fs::create_directory(src);
    runs.clear();
    trees.clear();
    write_bytes(fs::path(src) / "k", "keep");
    c.before(src);
    backup();
    c.edit(src);
    backup();
    // And a version in which nothing changed reads the same.
    backup();
    for (size_t i = 0; i < runs.size(); ++i) expect_version(i, c.what);
  }
}

TEST_F(Versions, AFileEmptiedBetweenBackupsRestoresEmpty) {
  const fs::path s(src);
  write_bytes(s / "f", random_bytes(100000, 7));
  write_bytes(s / "g", "keep");
  backup();
  fs::resize_file(s / "f", 0);
  backup();
  backup();
  for (size_t i = 0; i < runs.size(); ++i) expect_version(i, "emptied file");
  // The source directory's own mode comes back too (a failed child once left it 0700).
  Tree got;
  const std::string target = tmp.sub("whole");
  ASSERT_EQ(0, driver->restore(runs.back().version, target, {src}).errcode);
  struct stat st;
  ASSERT_EQ(0, ::stat((fs::path(target) / s.relative_path()).c_str(), &st));
  struct stat orig;
  ASSERT_EQ(0, ::stat(src.c_str(), &orig));
  EXPECT_EQ(orig.st_mode & 07777, st.st_mode & 07777);
}

// The driver stands in for the scheduler: started again with the clock set
// back an hour behind the versions its catalogue holds, its next backup
// still lands after them, so the newest version restores what it saw.
TEST_F(Versions, ABackupWithTheClockBehindTheCatalogueLandsAfterItsVersions) {
  const fs::path s(src);
  write_bytes(s / "f", "first");
  backup();
  backup();
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  o.clock_unix_sec = static_cast<int64_t>(runs.back().version) - 3600;
  driver.reset();
  driver = std::make_unique<RoundTripDriver>(o);
  ASSERT_EQ(0, driver->status());
  write_bytes(s / "f", "after the clock went back");
  backup();
  EXPECT_GT(runs[2].version, runs[1].version);
  for (size_t i = 0; i < runs.size(); ++i) expect_version(i, "clock set back");
}

TEST_F(Versions, ADirectoryWithAFailedEntryStillGetsItsModeAndTimes) {
  const fs::path s(src);
  fs::create_directory(s / "d");
  write_bytes(s / "d" / "f", "refused");
  write_bytes(s / "d" / "g", "restored");
  fs::permissions(s / "d", fs::perms(0751));
  set_mtime(s / "d", 1500000000);
  backup();
  // A directory where the file goes: the file fails, its sibling does not.
  const fs::path target(tmp.sub("failing"));
  const fs::path d = target / s.relative_path() / "d";
  fs::create_directories(d / "f");
  fs::permissions(d, fs::perms(0700));
  const RunOutcome r = driver->restore(runs.back().version, target.string(), {src});
  EXPECT_TRUE(r.finished);
  EXPECT_NE(0, r.errcode);
  EXPECT_EQ("restored", testsupport::read_bytes(d / "g"));
  struct stat st;
  ASSERT_EQ(0, ::stat(d.c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 07777);
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
}

// Owners are not restored: a set-group-id file of group games must not
// come back as a program that runs with group root.
TEST_F(Versions, SetIdBitsNeverComeBackForAnotherOwnerOrGroup) {
  ASSERT_EQ(0u, ::geteuid());
  const fs::path s(src);
  struct Case {
    const char* name;
    gid_t gid;
    unsigned mode, want;
  } const cases[] = {{"games", 60, 02755, 0755}, {"rootgroup", 0, 02755, 0755}, {"setuid", 0, 04755, 04755}};
  for (const Case& c : cases) {
    write_bytes(s / c.name, c.name);
    ASSERT_EQ(0, ::chown((s / c.name).c_str(), 0, c.gid));
    ASSERT_EQ(0, ::chmod((s / c.name).c_str(), c.mode));
  }
  backup();
  Tree got;
  ASSERT_EQ(0, restore(runs.back().version, &got));
  for (const Case& c : cases) EXPECT_EQ(c.want, got[c.name].mode) << c.name;
}

// The file the read hook cuts at its second read, to the bytes read so far;
// with keep_mtime its modification time is put back after the cut.
struct CutPlan {
  std::string path;
  bool keep_mtime = false;
  struct timespec mtime = {};
  std::atomic<bool> done{false};
};
CutPlan g_cut;

void cut_at_second_read(const vantorel::FileNode& file, uint64_t offset) {
  if (g_cut.done.load() || offset == 0 || file.get_full_path() != g_cut.path) return;
  ::truncate(g_cut.path.c_str(), static_cast<off_t>(offset));
  if (g_cut.keep_mtime) {
    struct timespec t[2];
    t[0].tv_sec = 0;
    t[0].tv_nsec = UTIME_OMIT;
    t[1] = g_cut.mtime;
    ::utimensat(AT_FDCWD, g_cut.path.c_str(), t, 0);
  }
  g_cut.done.store(true);
}

// Cuts path while the next backup reads it (see cut_at_second_read).
void plan_cut(const fs::path& path, bool keep_mtime) {
  g_cut.path = path.string();
  g_cut.keep_mtime = keep_mtime;
  struct stat st;
  if (::stat(g_cut.path.c_str(), &st) == 0) g_cut.mtime = st.st_mtim;
  g_cut.done.store(false);
  vantorel::FileNode::before_read = &cut_at_second_read;
}

TEST_F(Versions, AFileThatShrinksWhileReadRestoresTheBytesStored) {
  const fs::path s(src);
  const uint64_t size = 4ull * vantorel::chunk_size_for_file_size(8u << 20);
  write_bytes(s / "f", random_bytes(size, 11));
  write_bytes(s / "g", "keep");
  plan_cut(s / "f", false);
  const RunOutcome r = driver->backup(kTask, {src});
  vantorel::FileNode::before_read = nullptr;
  ASSERT_TRUE(g_cut.done.load());
  ASSERT_TRUE(r.finished && r.refused == 0) << r.errmsg;
  Tree got;
  const int rc = restore(r.version, &got);
  // A run that reports success restores; what it restores is what it read.
  if (r.errcode == 0) {
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(testsupport::read_bytes(s / "f") == got["f"].bytes) << got["f"].bytes.size() << " bytes";
    EXPECT_EQ("keep", got["g"].bytes);
  }
  // The next backup stores the file as it is now.
  backup();
  expect_version(runs.size() - 1, "after the cut");
}

// A changed file of an otherwise unchanged directory becomes a pipe while
// another file is read: the version leaves it out (or holds what was read of
// it), never its older bytes, and restores with success.
// false: the file is only removed.
std::atomic<bool> g_pipe_in_place{true};

void pipe_in_place(const vantorel::FileNode& file, uint64_t offset) {
  if (g_cut.done.load() || offset == 0 || file.get_full_path() == g_cut.path) return;
  ::unlink(g_cut.path.c_str());
  if (g_pipe_in_place.load()) ::mkfifo(g_cut.path.c_str(), 0644);
  g_cut.done.store(true);
}

TEST_F(Versions, AFileThatBecomesAPipeWhileTheWalkRunsIsNoOlderFile) {
  const fs::path s(src);
  write_bytes(s / "x", "x");
  write_bytes(s / "y", "y");
  // The file listed first is read while the second one is swapped.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(s)) listed.push_back(e.path().filename().string());
  ASSERT_EQ(2u, listed.size());
  const fs::path big = s / listed[0];
  const fs::path small = s / listed[1];
  write_bytes(big, random_bytes(300000, 3));
  write_bytes(small, "old");
  backup();
  // Both change in place: the directory itself does not.
  write_bytes(big, random_bytes(300000, 4));
  write_bytes(small, "new, longer");
  g_cut.path = small.string();
  g_cut.done.store(false);
  vantorel::FileNode::before_read = &pipe_in_place;
  const RunOutcome r = driver->backup(kTask, {src});
  vantorel::FileNode::before_read = nullptr;
  ASSERT_TRUE(g_cut.done.load());
  ASSERT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << r.errcode << " " << r.errmsg;
  Tree got;
  EXPECT_EQ(0, restore(r.version, &got));
  EXPECT_EQ(testsupport::read_bytes(big), got[listed[0]].bytes);
  if (got.count(listed[1]) != 0) {
    EXPECT_EQ("new, longer", got[listed[1]].bytes);
  }
  fs::remove(small);
}

// The root's rows are a run's last catalogue writes. A run that could not
// write them is no version: its restores would find the last version's root.
TEST_F(Versions, ARunWhoseRootRowsMeetAFullDiskIsNoVersion) {
  ASSERT_EQ(0, g_fault_vfs);
  const fs::path f = fs::path(src) / "a";
  write_bytes(f, "first");
  backup();
  for (int64_t at = 1;; at += testsupport::sweep_stride()) {
    write_bytes(f, "bytes of run " + std::to_string(at));
    testsupport::faultvfs::fill_at(at);
    const RunOutcome r = driver->backup(kTask, {src});
    const bool hit = testsupport::faultvfs::hit();
    testsupport::faultvfs::free_space();
    if (!(r.finished && r.refused == 0 && r.errcode == 0)) continue;
    vantorel::taskstore::FileRecord root;
    int one = 1;
    ASSERT_EQ(0, driver->catalogue().get_file(kTask, &root, &one, r.version)) << "fault at write " << at;
    ASSERT_EQ(1, one) << "fault at write " << at;
    EXPECT_GE(root.backuptime, r.started) << "a run reported successful without its root rows, fault at write " << at;
    if (!hit) break;
  }
}


// A disk that fills while a wide tree is walked, at a write early in the run,
// in its middle, or late in it: the run fails naming the cause and the
// entry whose row was refused, and the walk logs its failure once instead of
// once for each entry after it.
TEST_F(Versions, ARunOnAFullDiskNamesTheCauseAndLogsItOnce) {
  ASSERT_EQ(0, g_fault_vfs);
  const fs::path s(src);
  auto rewrite_all = [&](const std::string& bytes) {
    for (int d = 0; d < 3; ++d) {
      fs::create_directories(s / ("d" + std::to_string(d)));
      for (int i = 0; i < 100; ++i) write_bytes(s / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), bytes);
    }
  };
  rewrite_all("first");
  backup();
  // The writes of such a run, counted on a disk that does not fill.
  rewrite_all("counted");
  testsupport::faultvfs::fill_at(INT64_MAX);
  backup();
  const int64_t writes = testsupport::faultvfs::free_space();
  ASSERT_GT(writes, 10);
  // A run's count of writes moves with how its threads meet (batches of
  // rows), so the late point keeps a margin from the counted end.
  for (const int64_t point : {int64_t{3}, writes / 2, writes * 9 / 10}) {
    const std::string where = "disk full from write " + std::to_string(point) + " of " + std::to_string(writes);
    rewrite_all(where);
    testsupport::LogCapture log;
    testsupport::faultvfs::fill_at(point);
    const RunOutcome r = driver->backup(kTask, {src});
    const bool hit = testsupport::faultvfs::hit();
    testsupport::faultvfs::free_space();
    ASSERT_TRUE(r.finished) << where;
    if (!hit) {
      // This run made fewer writes than the counted one: it met no full disk.
      EXPECT_EQ(0, r.errcode) << where << ": " << r.errmsg;
      ASSERT_EQ(0, driver->record_run(kTask, r));
      continue;
    }
    EXPECT_NE(0, r.errcode) << where;
    EXPECT_NE(std::string::npos, r.errmsg.find("No space left on device")) << where << ": " << r.errmsg;
    EXPECT_NE(std::string::npos, r.errmsg.find("(" + src)) << where << ": " << r.errmsg;
    std::istringstream lines(log.text());
    int walk_errors = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[ERROR]") != std::string::npos && line.find("dirprocessor_backup") != std::string::npos) {
        ++walk_errors;
      }
    }
    EXPECT_LE(walk_errors, 1) << where << ":\n" << log.text().substr(0, 3000);
    ASSERT_EQ(0, driver->record_run(kTask, r));
  }
}

// A nearly full disk refuses the catalogue write that grows a file while the
// writes after it, in place, go through (or another program frees space
// meanwhile): one failed write, then room again. The run that met it fails,
// or its version restores what its walk saw; either way the next, clean
// backup restores what it saw (a directory whose rows were lost must not be
// taken as unchanged). In the append modes the version before a run is the
// last successful one: a failed run's list may lack what that one held.
TEST_F(Versions, ARunThatMetOneFailedCatalogueWriteFailsOrRestoresWhatItSaw) {
  ASSERT_EQ(0, g_fault_vfs);
  struct Mode {
    const char* what;
    bool dir_append, file_append;
  };
  const Mode modes[] = {{"plain", false, false}, {"directory append", true, false}, {"both append modes", true, true}};
  const fs::path s(src);
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    const bool appending = mode.dir_append || mode.file_append;
    // A backup in the mode; with check, one that must succeed and joins
    // the versions. The version made, from what its walk saw.
    auto run = [&] {
      return appending ? driver->backup_appending(kTask, {src}, mode.dir_append, mode.file_append)
                       : driver->backup(kTask, {src});
    };
    auto version_of = [&](const Tree& seen) {
      return mode.dir_append && !trees.empty() ? appended(trees.back(), seen) : seen;
    };
    auto clean_backup = [&] {
      const Tree seen = tree_of(src);
      const RunOutcome r = run();
      EXPECT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << r.errcode << " " << r.errmsg;
      EXPECT_EQ(0, driver->record_run(kTask, r));
      trees.push_back(version_of(seen));
      runs.push_back(r);
    };
    // Each write point from a catalogue of its own: a version, then the run
    // that meets the fault, then a clean one. Every early write, then points
    // further apart (each backup and restore costs), up to the run's last.
    for (int64_t at = 1; at < 2000; at += (1 + at / 8) * testsupport::sweep_stride()) {
      const std::string where = "fault at write " + std::to_string(at);
      fs::remove_all(s);
      fs::create_directories(s / "d");
      fs::create_directory(s / "gone");
      fresh_catalogue(std::to_string(at));
      ASSERT_FALSE(HasFatalFailure());
      for (int i = 0; i < 20; ++i) write_bytes(s / "d" / ("f" + std::to_string(i)), "first " + std::to_string(i));
      for (int i = 0; i < 4; ++i) write_bytes(s / "gone" / ("g" + std::to_string(i)), "gone " + std::to_string(i));
      clean_backup();
      // What the last version held goes; new entries come; files of a dump
      // directory grow.
      fs::remove_all(s / "gone");
      fs::create_directory(s / "new");
      for (int i = 0; i < 16; ++i) write_bytes(s / "new" / ("s" + std::to_string(i)), std::to_string(at) + "/" + std::to_string(i));
      for (int i = 0; i < 20; i += 3) {
        const fs::path grown = s / "d" / ("f" + std::to_string(i));
        write_bytes(grown, testsupport::read_bytes(grown) + " grown");
      }
      const Tree want = version_of(tree_of(src));
      testsupport::faultvfs::fail_once(at);
      const RunOutcome r = run();
      const bool hit = testsupport::faultvfs::hit();
      testsupport::faultvfs::free_space();
      if (r.finished) {
        ASSERT_EQ(0, driver->record_run(kTask, r)) << where;
      }
      if (r.finished && r.refused == 0 && r.errcode == 0) {
        runs.push_back(r);
        trees.push_back(want);
        Tree got;
        ASSERT_EQ(0, restore(r.version, &got)) << where;
        ASSERT_TRUE(want == got) << "a run reported successful though its write " << at << " failed:\n"
                                 << diff(want, got);
      }
      // Whatever the faulty run reported, the rows it left must not hide
      // entries from the next one (a directory taken as unchanged), nor
      // stand for the version before it.
      clean_backup();
      expect_version(runs.size() - 1, "the clean backup after a " + where);
      expect_version(0, "the first version after a " + where);
      driver.reset();
      fs::remove_all(tmp.sub("work" + std::to_string(at)));
      if (HasFailure()) return;
      if (!hit) break;
    }
  }
}
// ---------------------------------------------------------------- append mode

// A changed file removed, or a pipe in its place, while another file is
// read: the version (and the next one) still restores, with the file as
// the walk read it or, gone when its turn came, as the last version held it.
TEST_F(Versions, InAppendModeAFileGoneDuringTheWalkKeepsItsLastVersion) {
  const fs::path s(src);
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe in its place" : "removed");
    fs::remove_all(s);
    fs::create_directory(s);
    runs.clear();
    trees.clear();
    write_bytes(s / "x", "x");
    write_bytes(s / "y", "y");
    // The file listed first is read while the second one goes.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(s)) listed.push_back(e.path().filename().string());
    ASSERT_EQ(2u, listed.size());
    write_bytes(s / listed[0], random_bytes(300000, 3));
    write_bytes(s / listed[1], "old");
    backup_appending();
    // Both grow, as the files of a dump directory do.
    write_bytes(s / listed[0], random_bytes(300000, 3) + random_bytes(300000, 4));
    write_bytes(s / listed[1], "old, grown");
    g_cut.path = (s / listed[1]).string();
    g_cut.done.store(false);
    g_pipe_in_place.store(pipe);
    vantorel::FileNode::before_read = &pipe_in_place;
    const Tree before = tree_of(s);
    backup_appending();
    vantorel::FileNode::before_read = nullptr;
    g_pipe_in_place.store(true);
    ASSERT_TRUE(g_cut.done.load());
    // Gone when its turn came: the last version's file stays.
    trees.back() = appended(trees[0], tree_of(s));
    Tree got;
    ASSERT_EQ(0, restore(runs.back().version, &got));
    // Read before it went: the bytes read.
    if (got[listed[1]].bytes == "old, grown") trees.back()[listed[1]] = before.at(listed[1]);
    backup_appending();
    for (size_t i = 0; i < runs.size(); ++i) expect_version(i, "gone during the walk");
  }
}

// A directory that was a file in the last version lists what it holds now,
// never what it held before it was a file.
TEST_F(Versions, InAppendModeADirectoryThatWasAFileListsOnlyItsOwnEntries) {
  const fs::path s(src);
  fs::create_directory(s / "d");
  write_bytes(s / "d" / "x", "before the file");
  write_bytes(s / "k", "keep");
  backup_appending();
  fs::remove_all(s / "d");
  write_bytes(s / "d", "a file now");
  backup_appending();
  fs::remove(s / "d");
  fs::create_directory(s / "d");
  write_bytes(s / "d" / "y", "after the file");
  backup_appending();
  for (size_t i = 0; i < runs.size(); ++i) expect_version(i, "file between directories");
}

// One write of an append-mode run fails (the disk full for a moment), for
// every write of the run in turn: a run reported successful still restores
// what its walk saw over what the last version held, the entry gone since
// included. Each write point starts from a catalogue of its own.
TEST_F(Versions, InAppendModeARunWithAFailedWriteIsReportedFailedOrRestoresWhole) {
  ASSERT_EQ(0, g_fault_vfs);
  const fs::path s(src);
  int successes = 0;
  for (int64_t at = 1;; at += testsupport::sweep_stride()) {
    const std::string where = "write " + std::to_string(at) + " failed";
    fs::remove_all(s);
    fs::create_directories(s / "d");
    fresh_catalogue(std::to_string(at));
    ASSERT_FALSE(HasFatalFailure());
    write_bytes(s / "d" / "old", "the last version's");
    write_bytes(s / "k", "keep");
    backup_appending();
    fs::remove(s / "d" / "old");
    write_bytes(s / "d" / "new", "this version's");
    const Tree want = appended(trees.back(), tree_of(s));
    testsupport::faultvfs::fail_once(at);
    const RunOutcome r = driver->backup_appending(kTask, {src}, true, true);
    const bool hit = testsupport::faultvfs::hit();
    testsupport::faultvfs::free_space();
    if (r.finished && r.refused == 0 && r.errcode == 0) {
      ++successes;
      Tree got;
      ASSERT_EQ(0, restore(r.version, &got)) << where;
      EXPECT_TRUE(want == got) << where << ", the run reported successful:\n" << diff(want, got);
    }
    driver.reset();
    fs::remove_all(tmp.sub("work" + std::to_string(at)));
    if (!hit || HasFailure()) break;
  }
  EXPECT_GT(successes, 0);
}

// ---------------------------------------------------------------- the model check

// Random edits of a small tree, as a user makes them.
class Editor {
 public:
  Editor(const fs::path& root, uint64_t seed) : root_(root), rng_(seed) {}

  // One batch of 1..4 edits; a line per edit in log.
  void batch(std::vector<std::string>* log) {
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) log->push_back(edit());
  }

  // Now and then a file of more than one chunk to cut while the next backup
  // reads it (its times put back after the cut, so nothing but its size
  // tells the change); else none.
  fs::path file_to_cut() {
    if (pick(3) != 0) return fs::path();
    for (const fs::path& f : entries(false)) {
      if (fs::file_size(f) > 65536) return f;
    }
    return fs::path();
  }

  std::string rel(const fs::path& p) const { return fs::relative(p, root_).string(); }

 protected:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::vector<fs::path> entries(bool dirs) {
    std::vector<fs::path> out;
    if (dirs) out.push_back(root_);
    // By the entry itself: a link to a directory is neither, nor is a pipe.
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const fs::file_status st = it->symlink_status();
      if (dirs ? fs::is_directory(st) : fs::is_regular_file(st)) out.push_back(it->path());
    }
    return out;
  }

  fs::path any(bool dirs) {
    const std::vector<fs::path> e = entries(dirs);
    return e.empty() ? fs::path() : e[static_cast<size_t>(pick(static_cast<int>(e.size())))];
  }

  fs::path new_name(const fs::path& dir) {
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (;;) {
      fs::path p = dir / (std::string(kNames[pick(8)]) + std::to_string(pick(3)));
      if (!fs::exists(fs::symlink_status(p))) return p;
    }
  }

  std::string bytes() {
    static const size_t kSizes[] = {0, 1, 100, 4096, 70000, 300000};
    return random_bytes(kSizes[pick(6)], static_cast<uint32_t>(rng_()));
  }

  std::string edit() {
    const fs::path file = any(false);
    const fs::path dir = any(true);
    const bool below_root = dir != root_;
    switch (pick(17)) {
      case 0: {
        const fs::path p = new_name(dir);
        write_bytes(p, bytes());
        return "create " + rel(p);
      }
      case 1:
        if (file.empty()) break;
        {
          std::string now = testsupport::read_bytes(file);
          write_bytes(file, now + random_bytes(1 + pick(50000), static_cast<uint32_t>(rng_())));
        }
        return "append " + rel(file);
      case 2:
        if (file.empty()) break;
        fs::resize_file(file, 0);
        return "empty " + rel(file);
      case 3:
        if (file.empty()) break;
        fs::resize_file(file, fs::file_size(file) / 2);
        return "shrink " + rel(file);
      case 4:
        if (file.empty()) break;
        write_bytes(file, bytes());
        return "rewrite " + rel(file);
      case 5:
        if (file.empty()) break;
        fs::remove(file);
        return "remove " + rel(file);
      case 6: {
        const fs::path from = pick(2) == 0 ? file : (below_root ? dir : fs::path());
        if (from.empty()) break;
        fs::path to_dir = any(true);
        // Never into itself.
        const std::string f = from.string() + "/";
        if ((to_dir.string() + "/").compare(0, f.size(), f) == 0) to_dir = root_;
        const fs::path to = new_name(to_dir);
        fs::rename(from, to);
        return "rename " + rel(from) + " " + rel(to);
      }
      case 7: {
        const fs::path p = new_name(dir);
        fs::create_directory(p);
        if (pick(6) != 0) return "mkdir " + rel(p);
        // Now and then a deep chain with a file at its end.
        fs::path deep = p;
        for (int i = 0; i < 40; ++i) deep /= "n";
        fs::create_directories(deep);
        write_bytes(deep / "end", bytes());
        return "mkdir deep " + rel(p);
      }
      case 8:
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        return "empty dir " + (below_root ? rel(dir) : std::string("."));
      case 9:
        if (!below_root) break;
        fs::remove_all(dir);
        return "remove dir " + rel(dir);
      case 10:
        if (pick(2) == 0 && !file.empty()) {
          fs::remove(file);
          fs::create_directory(file);
          if (pick(2) == 0) write_bytes(file / "in", bytes());
          return "file to dir " + rel(file);
        }
        if (!below_root) break;
        fs::remove_all(dir);
        write_bytes(dir, bytes());
        return "dir to file " + rel(dir);
      case 11: {
        static const fs::perms kFileModes[] = {fs::perms(0644), fs::perms(0600), fs::perms(0755), fs::perms(0444),
                                               fs::perms(0)};
        static const fs::perms kDirModes[] = {fs::perms(0755), fs::perms(0700), fs::perms(0750), fs::perms(0711),
                                              fs::perms(0)};
        if (pick(2) == 0 && !file.empty()) {
          fs::permissions(file, kFileModes[pick(5)]);
          return "chmod " + rel(file);
        }
        if (!below_root) break;
        fs::permissions(dir, kDirModes[pick(5)]);
        return "chmod " + rel(dir);
      }
      case 12: {
        // An entry added or removed, the directory's times put back.
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) break;
        if (!file.empty() && file.parent_path() == dir && pick(2) == 0) {
          fs::remove(file);
        } else {
          write_bytes(new_name(dir), bytes());
        }
        set_mtime(dir, st.st_mtim.tv_sec);
        return "times back " + (below_root ? rel(dir) : std::string("."));
      }
      case 13: {
        // A second name of a file: writes through either change both.
        if (file.empty()) break;
        const fs::path p = new_name(dir);
        fs::create_hard_link(file, p);
        return "hard link " + rel(file) + " " + rel(p);
      }
      case 14: {
        // A file or a directory replaced by a link (to a directory outside
        // the tree, or to a sibling) or by a pipe: gone from the version.
        const fs::path from = pick(2) == 0 ? file : (below_root ? dir : fs::path());
        if (from.empty()) break;
        fs::remove_all(from);
        switch (pick(3)) {
          case 0: fs::create_directory_symlink("/etc", from); break;
          case 1: fs::create_symlink(from.parent_path(), from); break;
          default:
            if (::mkfifo(from.c_str(), 0644) != 0) return "mkfifo failed " + rel(from);
        }
        return "special in place of " + rel(from);
      }
      case 15: {
        // Names are bytes: one that is no UTF-8.
        const fs::path p = dir / (std::string("\xff\xfe") + std::to_string(pick(3)));
        if (fs::exists(fs::symlink_status(p))) break;
        write_bytes(p, bytes());
        return "odd name in " + (below_root ? rel(dir) : std::string("."));
      }
      case 16: {
        // Other bytes of the same size, the modification time put back to
        // the nanosecond: only the change time tells.
        if (file.empty()) break;
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) break;
        std::string now = testsupport::read_bytes(file);
        for (char& c : now) c = static_cast<char>(~c);
        write_bytes(file, now);
        struct timespec t[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, file.c_str(), t, 0);
        return "same size and time " + rel(file);
      }
    }
    const fs::path p = new_name(root_);
    write_bytes(p, bytes());
    return "create " + rel(p);
  }

  fs::path root_;
  std::mt19937_64 rng_;
};

// The edits a dump directory sees between the incremental runs that back
// it up in append mode: files grow at their end, new names come, entries
// go (or a link or a pipe takes a file's place), a file becomes a
// directory and back. A name never comes back with other bytes: a file
// read in append mode keeps the chunks of its name's last version.
class AppendEditor : public Editor {
 public:
  AppendEditor(const fs::path& root, uint64_t seed) : Editor(root, seed) {}

  // One batch of 1..4 edits; a line per edit in log.
  void batch(std::vector<std::string>* log) {
    unfiled_.clear();
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) log->push_back(edit());
  }

  // Now and then a file grown in this batch, to be removed (or a pipe put
  // in its place) while the next backup reads another file; else none.
  fs::path file_to_drop(std::vector<std::string>* log) {
    if (grown_.empty() || pick(2) != 0) return fs::path();
    const fs::path f = grown_[static_cast<size_t>(pick(static_cast<int>(grown_.size())))];
    grown_.clear();
    if (!fs::is_regular_file(fs::symlink_status(f))) return fs::path();
    log->push_back("goes while another is read: " + rel(f));
    return f;
  }

 private:
  // A name no version of this tree has had.
  fs::path fresh(const fs::path& dir) { return dir / ("log." + std::to_string(++made_)); }

  std::string bytes() {
    static const size_t kSizes[] = {0, 1, 100, 70000, 300000};
    return random_bytes(kSizes[pick(5)], static_cast<uint32_t>(rng_()));
  }

  std::string edit() {
    const fs::path file = any(false);
    const fs::path dir = any(true);
    const bool below_root = dir != root_;
    switch (pick(8)) {
      case 0:
        if (file.empty()) break;
        write_bytes(file, testsupport::read_bytes(file) + random_bytes(1 + pick(70000), static_cast<uint32_t>(rng_())));
        grown_.push_back(file);
        return "grow " + rel(file);
      case 1:
        if (file.empty()) break;
        fs::remove(file);
        return "remove " + rel(file);
      case 2: {
        const fs::path p = fresh(dir);
        fs::create_directory(p);
        write_bytes(fresh(p), bytes());
        return "mkdir " + rel(p);
      }
      case 3:
        if (!below_root) break;
        fs::remove_all(dir);
        return "remove dir " + rel(dir);
      case 4:
        if (file.empty()) break;
        fs::remove(file);
        fs::create_directory(file);
        if (pick(2) == 0) write_bytes(fresh(file), bytes());
        unfiled_.insert(file);
        return "file to dir " + rel(file);
      case 5:
        // Back to a file before a backup saw the directory, the name's last
        // version is still that file, and other bytes would break the rule.
        if (!below_root || unfiled_.count(dir) != 0) break;
        fs::remove_all(dir);
        write_bytes(dir, bytes());
        return "dir to file " + rel(dir);
      case 6:
        if (file.empty()) break;
        fs::remove(file);
        if (pick(2) == 0) {
          fs::create_symlink(file.parent_path(), file);
        } else if (::mkfifo(file.c_str(), 0644) != 0) {
          return "mkfifo failed " + rel(file);
        }
        return "special in place of " + rel(file);
      default: break;
    }
    const fs::path p = fresh(dir);
    write_bytes(p, bytes());
    return "create " + rel(p);
  }

  int made_ = 0;
  std::vector<fs::path> grown_;
  std::set<fs::path> unfiled_;  // files made directories in this batch
};

class VersionModel : public Versions {
 protected:
  // Backs up after each of n edit batches.
  void edit_and_back_up(Editor& editor, int n, std::vector<std::string>* log) {
    for (int b = 0; b < n; ++b) {
      editor.batch(log);
      const fs::path cut = editor.file_to_cut();
      if (!cut.empty()) {
        plan_cut(cut, true);
        log->push_back("cut while read " + editor.rel(cut));
      }
      backup();
      vantorel::FileNode::before_read = nullptr;
      // What the version holds of a file cut while read is what was read.
      if (!cut.empty() && g_cut.done.load()) trees.back() = tree_of(src);
      log->push_back("-- version " + std::to_string(runs.size()));
    }
  }

  // Every kept version against what its backup saw, and every version of
  // the second task.
  void check_kept(const std::string& when, const std::vector<std::string>& log) {
    for (size_t i = 0; i < other_runs.size(); ++i) {
      Tree got;
      const int rc = restore_other(other_runs[i].version, &got);
      if (rc != 0 || got != other_trees[i]) {
        std::string edits;
        for (const std::string& l : log) edits += "  " + l + "\n";
        ADD_FAILURE() << "seed " << seed << ", " << when << ": version " << i + 1 << " of the second task restores with "
                      << rc << ":\n" << diff(other_trees[i], got) << "edits:\n" << edits;
        failed = true;
        return;
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      if (deleted.count(i) != 0) continue;
      Tree got;
      const int rc = restore(runs[i].version, &got);
      if (rc != 0 || got != trees[i]) {
        std::string edits;
        for (const std::string& l : log) edits += "  " + l + "\n";
        ADD_FAILURE() << "seed " << seed << ", " << when << ": version " << i + 1 << " restores with " << rc << ":\n"
                      << diff(trees[i], got) << "edits:\n" << edits;
        failed = true;
        return;
      }
    }
  }

  // A random run of kept versions before the newest; empty when none.
  std::vector<size_t> pick_older(std::mt19937_64& rng) {
    std::vector<size_t> alive;
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
      if (deleted.count(i) == 0) alive.push_back(i);
    }
    if (alive.empty()) return alive;
    const size_t a = static_cast<size_t>(rng() % alive.size());
    const size_t b = std::min(alive.size() - 1, a + static_cast<size_t>(rng() % 3));
    return std::vector<size_t>(alive.begin() + static_cast<std::ptrdiff_t>(a),
                               alive.begin() + static_cast<std::ptrdiff_t>(b) + 1);
  }

  // The round over the picked versions: its result, and the log's line.
  int delete_picked(const std::vector<size_t>& picked, std::vector<std::string>* log, const std::string& how) {
    const int rc = driver->delete_versions(kTask, runs[picked.front()].started, runs[picked.back()].started);
    std::string line = rc == 0 ? "-- deleted" : "-- not deleted (" + std::to_string(rc) + ")";
    for (size_t i : picked) {
      if (rc == 0) deleted.insert(i);
      line += " " + std::to_string(i + 1);
    }
    log->push_back(line + how);
    return rc;
  }

  // Deletes a random run of versions before the newest.
  void delete_some(std::mt19937_64& rng, std::vector<std::string>* log) {
    const std::vector<size_t> picked = pick_older(rng);
    if (picked.empty()) return;
    ASSERT_EQ(0, delete_picked(picked, log, ""));
  }

  // A deletion round whose catalogue writes meet a full disk at a random
  // write: told it failed, every version stays; told it ended, the versions
  // it named are gone. With the disk freed every kept version restores
  // equal, and the next backup is a version too.
  void delete_on_a_full_disk(Editor& editor, std::mt19937_64& rng, std::vector<std::string>* log) {
    ASSERT_EQ(0, g_fault_vfs);
    const std::vector<size_t> picked = pick_older(rng);
    if (picked.empty()) return;
    const int64_t at = 1 + static_cast<int64_t>(rng() % 80);
    testsupport::faultvfs::fill_at(at);
    const int rc = delete_picked(picked, log, ", full disk at write " + std::to_string(at));
    const bool hit = testsupport::faultvfs::hit();
    testsupport::faultvfs::free_space();
    EXPECT_TRUE(rc == 0 || hit) << "seed " << seed << ": " << rc;
    check_kept("after a deletion round met a full disk", *log);
    if (failed) return;
    edit_and_back_up(editor, 1, log);
    check_kept("after a backup that followed", *log);
  }

  // Deletes one older version while the node refuses deletions, backs its
  // content up again, then lets the owed deletions go out.
  void refuse_deletions_and_store_again(std::mt19937_64& rng, std::vector<std::string>* log) {
    testsupport::FakeTransmitterGroup* node = driver->fake_transmitters();
    ASSERT_NE(node, nullptr);
    // A version of its own holds a file no other version holds, so its
    // deletion owes the node that file's chunks.
    const fs::path unique = fs::path(src) / "unique-to-one-version.bin";
    write_bytes(unique, random_bytes(300000, static_cast<uint32_t>(rng())));
    backup();
    const size_t gone = runs.size() - 1;
    fs::remove(unique);
    backup();
    log->push_back("-- versions " + std::to_string(gone + 1) + " (with " + unique.filename().string() + ") and " +
                   std::to_string(runs.size()));
    // Its content, to be put back once it is deleted.
    const std::string target = tmp.sub("r" + std::to_string(++restores));
    const RunOutcome r = driver->restore(runs[gone].version, target, {src}, kTask);
    ASSERT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << "seed " << seed << ": " << r.errcode;
    const fs::path copy = fs::path(target) / fs::path(src).relative_path();
    ASSERT_TRUE(tree_of(copy) == trees[gone]) << "seed " << seed;

    node->keep_deletions(true);
    ASSERT_EQ(0, driver->delete_versions(kTask, runs[gone].started, runs[gone].started));
    deleted.insert(gone);
    log->push_back("-- deleted " + std::to_string(gone + 1) + " (the node refuses deletions)");
    fs::remove_all(src);
    fs::rename(copy, src);
    backup();
    log->push_back("-- version " + std::to_string(runs.size()) + ": the content of " + std::to_string(gone + 1));

    node->keep_deletions(false);
    vantorel::CatalogueDeletionGuard guard(&driver->catalogue(), nullptr, driver->catalogue().dir());
    size_t owed = 0, sent = 0;
    for (const testsupport::FakeTransmitterGroup::Deletion& d : node->take_deletions()) {
      for (const std::string& id : d.chunk_ids) {
        bool referenced = true;
        ASSERT_EQ(0, guard.chunk_referenced(id, &referenced)) << id;
        ++owed;
        if (!referenced) {
          node->erase_chunk(id);
          ++sent;
        }
      }
      for (uint64_t filehash : d.filehashes) {
        bool referenced = true;
        ASSERT_EQ(0, guard.index_referenced(filehash, d.backuptime, &referenced)) << filehash;
        ++owed;
        if (!referenced) {
          node->erase_index(filehash, d.backuptime);
          ++sent;
        }
      }
    }
    log->push_back("-- owed deletions: " + std::to_string(sent) + " of " + std::to_string(owed) + " sent");
  }

  // Owed deletions go out and stay unanswered while a backup stores the
  // same content again, as deletions queued on one connection while the
  // uploads take another: they passed the gate before the run began, so
  // only their waiting uploads keep the chunks. Some lose their connection
  // before their answer: the node carries those out late, and they go again
  // on a new connection while the run's uploads of their chunks are in
  // flight. The node carries them out and answers them while the run's
  // uploads of those chunks are taken; the version then restores what its
  // backup saw.
  void deletions_unanswered_while_uploads_go_on(std::mt19937_64& rng, std::vector<std::string>* log) {
    testsupport::FakeTransmitterGroup* node = driver->fake_transmitters();
    ASSERT_NE(node, nullptr);
    const fs::path unique = fs::path(src) / "deleted-late";
    fs::create_directory(unique);
    const int files = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < files; ++i) {
      write_bytes(unique / ("d" + std::to_string(i)), random_bytes(70000 + rng() % 230000, static_cast<uint32_t>(rng())));
    }
    backup();
    const size_t gone = runs.size() - 1;
    fs::remove_all(unique);
    backup();
    const std::string target = tmp.sub("r" + std::to_string(++restores));
    const RunOutcome r = driver->restore(runs[gone].version, target, {src}, kTask);
    ASSERT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << "seed " << seed << ": " << r.errcode;
    const fs::path copy = fs::path(target) / fs::path(src).relative_path();

    node->keep_deletions(true);
    ASSERT_EQ(0, driver->delete_versions(kTask, runs[gone].started, runs[gone].started));
    node->keep_deletions(false);
    deleted.insert(gone);
    const std::vector<testsupport::FakeTransmitterGroup::Deletion> owed = node->take_deletions();

    vantorel::taskstore::TaskStore& live = driver->catalogue();
    vantorel::taskstore::TaskStore archive(&live);
    archive.set_dir(tmp.sub("archivedata-late-" + std::to_string(seed)) + "/");
    ASSERT_EQ(0, vantorel::taskstore::attach_archive_taskstore(archive, live));
    vantorel::CatalogueDeletionGuard guard(&live, &archive, live.dir());
    // Sent as a transmitter sends them: the chunk ids registered as being
    // deleted, then the gate asked. Index objects go at once.
    std::vector<vantorel::ChunkDeletionHold> on_the_wire;
    std::vector<std::vector<std::string>> unanswered;
    std::vector<bool> lost;
    for (const testsupport::FakeTransmitterGroup::Deletion& d : owed) {
      size_t dropped = 0;
      if (!d.chunks) {
        std::vector<uint64_t> hashes = d.filehashes;
        ASSERT_EQ(0, vantorel::pass_index_deletion(guard, d.backuptime, &hashes, &dropped)) << "seed " << seed;
        for (uint64_t filehash : hashes) node->erase_index(filehash, d.backuptime);
        continue;
      }
      vantorel::ChunkDeletionHold hold(d.chunk_ids);
      std::vector<std::string> ids = d.chunk_ids;
      ASSERT_EQ(0, vantorel::pass_chunk_deletion(guard, &ids, &dropped)) << "seed " << seed;
      on_the_wire.emplace_back(ids);
      unanswered.push_back(ids);
      lost.push_back(rng() % 2 == 0);
    }
    size_t ids = 0;
    for (const auto& list : unanswered) ids += list.size();

    node->set_upload_waits([](const std::string& id) { return vantorel::chunk_deletion_in_flight(id); });
    fs::remove_all(src);
    fs::rename(copy, src);
    const Tree seen = tree_of(src);
    const uint32_t puts_before = node->taken(MSG_TYPE_NTG_PUT_CHUNK);
    RunOutcome again;
    std::thread run([&] { again = driver->backup(kTask, {src}); });
    // As many uploads taken as the run sends meanwhile (bounded).
    uint32_t taken = 0;
    for (int quiet = 0, waited = 0; quiet < 50 && waited < 5000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const uint32_t now = node->taken(MSG_TYPE_NTG_PUT_CHUNK) - puts_before;
      quiet = now != 0 && now == taken ? quiet + 1 : 0;
      taken = now;
    }
    // The lost ones keep their ids being deleted (the node may still carry
    // them out) and are asked of the gate again, which passes them though
    // the run uploads their chunks: those uploads wait for their answer.
    std::vector<std::vector<std::string>> sent_again;
    size_t lost_ids = 0;
    int gate_rc = 0;
    for (size_t i = 0; i < unanswered.size(); ++i) {
      if (!lost[i]) continue;
      std::vector<std::string> resend = unanswered[i];
      size_t dropped = 0;
      if (int rc = vantorel::pass_chunk_deletion(guard, &resend, &dropped, true); rc != 0) gate_rc = rc;
      lost_ids += unanswered[i].size();
      sent_again.push_back(resend);
    }
    // Carried out (the lost ones after their connection is gone), then the
    // ones sent again carried out and answered.
    for (const auto& list : unanswered) {
      for (const std::string& id : list) node->erase_chunk(id);
    }
    for (const auto& list : sent_again) {
      for (const std::string& id : list) node->erase_chunk(id);
    }
    on_the_wire.clear();
    run.join();
    node->set_upload_waits(nullptr);
    vantorel::taskstore::detach_archive_taskstore(archive);
    EXPECT_EQ(0, gate_rc) << "seed " << seed << ": a lost deletion sent again waits for the uploads that wait for it";
    ASSERT_TRUE(again.finished && again.refused == 0 && again.errcode == 0) << again.errcode << " " << again.errmsg;
    ASSERT_EQ(0, driver->record_run(kTask, again));
    runs.push_back(again);
    trees.push_back(seen);
    log->push_back("-- versions " + std::to_string(gone + 1) + " (with deleted-late/) and " +
                   std::to_string(runs.size() - 1) + "; deleted " + std::to_string(gone + 1) + "; version " +
                   std::to_string(runs.size()) + " stores its content again while deletions of " + std::to_string(ids) +
                   " of its chunk ids are unanswered (" + std::to_string(lost_ids) + " of them lost with their connection), " +
                   std::to_string(taken) + " uploads taken meanwhile");
  }

  // A backup whose catalogue writes meet a full disk at a random write: it
  // may fail or, when the fault comes after its last write, succeed. The
  // disk is freed and one more backup runs; only versions reported
  // successful join the model, and every one of them restores equal.
  void back_up_on_a_full_disk(Editor& editor, std::mt19937_64& rng, std::vector<std::string>* log) {
    ASSERT_EQ(0, g_fault_vfs);
    editor.batch(log);
    const int64_t at = 1 + static_cast<int64_t>(rng() % 60);
    const Tree seen = tree_of(src);
    testsupport::faultvfs::fill_at(at);
    const RunOutcome r = driver->backup(kTask, {src});
    const bool hit = testsupport::faultvfs::hit();
    testsupport::faultvfs::free_space();
    if (r.finished) {
      EXPECT_EQ(0, driver->record_run(kTask, r));
    }
    const bool ok = r.finished && r.refused == 0 && r.errcode == 0;
    EXPECT_TRUE(ok || hit) << "seed " << seed << ": " << r.errcode << " " << r.errmsg;
    if (ok) {
      runs.push_back(r);
      trees.push_back(seen);
    }
    log->push_back("-- full disk at write " + std::to_string(at) + (hit ? ", hit" : "") + ": backup " +
                   (ok ? "version " + std::to_string(runs.size()) : "failed " + std::to_string(r.errcode)));
    edit_and_back_up(editor, 1, log);
    check_kept("after a backup met a full disk", *log);
  }

  // Version i found by its name (as the console lists it and a restore
  // request gives it back) and restored by the finish of the version found,
  // as the scheduler restores it; false after a failure is added.
  bool check_by_name(size_t i, const std::string& when, const std::vector<std::string>& log) {
    vantorel::taskstore::TaskLegacyRecord found;
    int rc = driver->catalogue().get_success_tasklegacy_from(kTask, runs[i].started, found);
    Tree got;
    if (rc == 0) rc = restore(found.finishtime, &got);
    if (rc == 0 && found.scheduletime == runs[i].started && got == trees[i]) return true;
    std::string edits;
    for (const std::string& l : log) edits += "  " + l + "\n";
    ADD_FAILURE() << "seed " << seed << ", " << when << ": version " << i + 1 << " named " << runs[i].started
                  << " restores version " << found.scheduletime << " with " << rc << ":\n"
                  << diff(trees[i], got) << "edits:\n" << edits;
    failed = true;
    return false;
  }

  // Restores asked for back to back take the seconds after the clock, so
  // the backup asked for next is named by a second after its own start:
  // n such backups, a restore by name before each, then every kept version
  // by its name.
  void restore_bursts_between_backups(Editor& editor, std::mt19937_64& rng, int n, std::vector<std::string>* log) {
    using vantorel::taskstore::TaskLegacyRecord;
    vantorel::taskstore::TaskStore& store = driver->catalogue();
    for (int b = 0; b < n && !failed; ++b) {
      std::vector<size_t> alive;
      for (size_t i = 0; i < runs.size(); ++i) {
        if (deleted.count(i) == 0) alive.push_back(i);
      }
      if (!alive.empty() && !check_by_name(alive[rng() % alive.size()], "a restore between backups", *log)) return;
      editor.batch(log);
      // The driver's backup moves the clock on by 5 s; the restore rows
      // reach up to 3 s past that, the next backup then takes the second
      // after them and stays before the start of any later backup.
      const uint64_t start = static_cast<uint64_t>(now_sec.load()) + 5;
      uint64_t name = std::max(static_cast<uint64_t>(now_sec.load()),
                               store.get_last_tasklegacy_time(kTask, vantorel::taskstore::TLC_ALL) + 1);
      for (const uint64_t last = start + rng() % 4; name <= last; ++name) {
        TaskLegacyRecord restored;
        restored.tstate = vantorel::taskstore::TLS_RESTORE_ENDED;
        restored.scheduletime = name;
        restored.starttime = restored.finishtime = static_cast<uint64_t>(now_sec.load());
        ASSERT_EQ(0, store.add_tasklegacy(kTask, &restored, 1));
      }
      const Tree seen = tree_of(src);
      RunOutcome r = driver->backup(kTask, {src});
      ASSERT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << r.errcode << " " << r.errmsg;
      ASSERT_EQ(start, r.started);
      ASSERT_GT(name, r.started) << "the version is named after its start";
      TaskLegacyRecord v;
      v.tstate = vantorel::taskstore::TLS_BACKUP_ENDED;
      v.scheduletime = name;
      v.starttime = r.started;
      v.finishtime = r.version;
      ASSERT_EQ(0, store.add_tasklegacy(kTask, &v, 1));
      // A run's schedule time is its name: deletions name it too.
      r.started = name;
      runs.push_back(r);
      trees.push_back(seen);
      log->push_back("-- version " + std::to_string(runs.size()) + " after restores, named " + std::to_string(name) +
                     ", started " + std::to_string(start));
    }
    for (size_t i = 0; i < runs.size() && !failed; ++i) {
      if (deleted.count(i) == 0) check_by_name(i, "by name after restores between backups", *log);
    }
  }

  // Owed deletions (of a version whose content is backed up again) go out at
  // random moments: while the node stores that content's chunks and has not
  // answered yet, while another device's catalogue is loaded, and after.
  // Each one is asked of the gate first, as the transmitters ask it; one the
  // gate holds back stays owed for the next moment.
  void release_held_deletions_at_random_moments(std::mt19937_64& rng, std::vector<std::string>* log) {
    testsupport::FakeTransmitterGroup* node = driver->fake_transmitters();
    ASSERT_NE(node, nullptr);
    const fs::path unique = fs::path(src) / "held-back";
    fs::create_directory(unique);
    const int files = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < files; ++i) {
      write_bytes(unique / ("u" + std::to_string(i)), random_bytes(70000 + rng() % 230000, static_cast<uint32_t>(rng())));
    }
    backup();
    const size_t gone = runs.size() - 1;
    fs::remove_all(unique);
    backup();
    const std::string target = tmp.sub("r" + std::to_string(++restores));
    const RunOutcome r = driver->restore(runs[gone].version, target, {src}, kTask);
    ASSERT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << "seed " << seed << ": " << r.errcode;
    const fs::path copy = fs::path(target) / fs::path(src).relative_path();

    node->keep_deletions(true);
    ASSERT_EQ(0, driver->delete_versions(kTask, runs[gone].started, runs[gone].started));
    node->keep_deletions(false);
    deleted.insert(gone);
    std::vector<testsupport::FakeTransmitterGroup::Deletion> owed = node->take_deletions();
    log->push_back("-- versions " + std::to_string(gone + 1) + " (with held-back/) and " + std::to_string(runs.size()) +
                   "; deleted " + std::to_string(gone + 1) + ", " + std::to_string(owed.size()) + " deletions owed");

    // The archive store beside the live catalogue, as the service keeps it.
    vantorel::taskstore::TaskStore& live = driver->catalogue();
    const std::string own = live.dir();
    vantorel::taskstore::TaskStore archive(&live);
    archive.set_dir(tmp.sub("archivedata-" + std::to_string(seed)) + "/");
    ASSERT_EQ(0, vantorel::taskstore::attach_archive_taskstore(archive, live));
    vantorel::CatalogueDeletionGuard guard(&live, &archive, own);
    size_t sent = 0;
    // Each owed deletion is released at a moment of its own (0 during the
    // upload, 1 with another device's catalogue loaded, 2 after), one chunk
    // deletion at least during the upload; what the gate holds back stays
    // owed for the next moment.
    std::vector<uint64_t> moment;
    for (size_t i = 0; i < owed.size(); ++i) moment.push_back(rng() % 3);
    for (size_t i = 0; i < owed.size(); ++i) {
      if (owed[i].chunks) {
        moment[i] = 0;
        break;
      }
    }
    auto release = [&](uint64_t at, const char* when) {
      std::vector<testsupport::FakeTransmitterGroup::Deletion> still;
      std::vector<uint64_t> still_at;
      size_t now = 0;
      for (size_t i = 0; i < owed.size(); ++i) {
        testsupport::FakeTransmitterGroup::Deletion& d = owed[i];
        if (moment[i] > at) {
          still.push_back(std::move(d));
          still_at.push_back(moment[i]);
          continue;
        }
        size_t dropped = 0;
        std::vector<std::string> ids = d.chunk_ids;
        std::vector<uint64_t> hashes = d.filehashes;
        const int rc = d.chunks ? vantorel::pass_chunk_deletion(guard, &ids, &dropped)
                                : vantorel::pass_index_deletion(guard, d.backuptime, &hashes, &dropped);
        if (rc != 0) {
          still.push_back(std::move(d));
          still_at.push_back(at + 1);
          continue;
        }
        for (const std::string& id : ids) node->erase_chunk(id);
        for (uint64_t filehash : hashes) node->erase_index(filehash, d.backuptime);
        now += ids.size() + hashes.size();
      }
      owed.swap(still);
      moment.swap(still_at);
      sent += now;
      log->push_back(std::string("-- ") + when + ": " + std::to_string(now) + " ids deleted, " +
                     std::to_string(owed.size()) + " deletions still owed");
    };

    // The content comes back while the node stores its chunks and answers
    // late: deletions go out while its uploads are in flight.
    fs::remove_all(src);
    fs::rename(copy, src);
    const Tree seen = tree_of(src);
    node->slow_node(true);
    node->hold_answers();
    const uint32_t puts_before = node->taken(MSG_TYPE_NTG_PUT_CHUNK);
    RunOutcome again;
    std::thread run([&] { again = driver->backup(kTask, {src}); });
    // As many uploads in flight as the run sends without answers (bounded).
    uint32_t in_flight = 0;
    for (int quiet = 0, waited = 0; quiet < 50 && waited < 5000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const uint32_t now = node->taken(MSG_TYPE_NTG_PUT_CHUNK) - puts_before;
      quiet = now != 0 && now == in_flight ? quiet + 1 : 0;
      in_flight = now;
    }
    release(0, "during the upload");
    node->release_answers();
    run.join();
    node->slow_node(false);
    ASSERT_TRUE(again.finished && again.refused == 0 && again.errcode == 0) << again.errcode << " " << again.errmsg;
    ASSERT_EQ(0, driver->record_run(kTask, again));
    runs.push_back(again);
    trees.push_back(seen);
    log->push_back("-- version " + std::to_string(runs.size()) + ": the content of " + std::to_string(gone + 1) + ", " +
                   std::to_string(in_flight) + " uploads in flight at the release");

    // Another device's catalogue loaded in place of the own one, as the
    // scheduler switches: the archive store detached, the flags set.
    vantorel::taskstore::detach_archive_taskstore(archive);
    live.close();
    live.set_dir(tmp.sub("other-device") + "/");
    ASSERT_EQ(0, live.open());
    vantorel::system_info.key_flags.store(vantorel::kKeyFlagOtherCatalogue | vantorel::kKeyFlagOtherDevice);
    release(1, "another device's catalogue loaded");
    vantorel::system_info.key_flags.store(0);
    live.close();
    live.set_dir(own);
    ASSERT_EQ(0, live.open());
    ASSERT_EQ(0, vantorel::taskstore::attach_archive_taskstore(archive, live));
    release(2, "own catalogue back");
    vantorel::taskstore::detach_archive_taskstore(archive);
    log->push_back("-- owed deletions: " + std::to_string(sent) + " ids deleted");
    // With the own catalogue back and nothing in flight the gate is open.
    EXPECT_TRUE(owed.empty()) << "seed " << seed << ": " << owed.size() << " deletions never passed the gate";
  }

  // n backups in the append modes of a dump directory's incremental runs,
  // each after a batch of the edits such a directory sees; now and then a
  // file grown in the batch goes while another file is read. Then every
  // kept version is checked.
  void append_and_back_up(int n, std::vector<std::string>* log) {
    AppendEditor editor(src, seed * 31 + 7);
    for (int b = 0; b < n && !failed; ++b) {
      editor.batch(log);
      const fs::path drop = editor.file_to_drop(log);
      g_cut.path = drop.string();
      g_cut.done.store(drop.empty());
      g_pipe_in_place.store(b % 2 == 0);
      vantorel::FileNode::before_read = &pipe_in_place;
      const Tree before = tree_of(src);
      backup_appending();
      vantorel::FileNode::before_read = nullptr;
      g_pipe_in_place.store(true);
      log->push_back("-- version " + std::to_string(runs.size()) + " (append mode)");
      if (drop.empty() || !g_cut.done.load()) continue;
      // Gone when its turn came (the last version's file stays), or read before it went.
      const std::string name = editor.rel(drop);
      trees.back() = appended(trees[trees.size() - 2], tree_of(src));
      Tree got;
      const int rc = restore(runs.back().version, &got);
      if (rc == 0 && got.count(name) != 0 && got[name] == before.at(name)) trees.back()[name] = before.at(name);
      // Its directory changed time as it went: the walk may have seen it before.
      const std::string parent = fs::path(name).parent_path().string();
      if (rc == 0 && !parent.empty() && got.count(parent) != 0 && got[parent] == before.at(parent)) {
        trees.back()[parent] = before.at(parent);
      }
    }
    if (!failed) check_kept("after append-mode backups", *log);
  }

  // What the second task holds of its root now: a directory's tree, or a
  // file alone by its name.
  Tree other_seen() const {
    if (other_is_dir) return tree_of(other_root);
    Tree parent = tree_of(other_root.parent_path());
    Tree out;
    const std::string name = other_root.filename().string();
    if (parent.count(name) != 0) out[name] = parent[name];
    return out;
  }

  void back_up_other(std::vector<std::string>* log) {
    const Tree seen = other_seen();
    const RunOutcome r = driver->backup(kOtherTask, {other_root.string()});
    ASSERT_TRUE(r.finished && r.refused == 0 && r.errcode == 0) << r.errcode << " " << r.errmsg;
    ASSERT_EQ(0, driver->record_run(kOtherTask, r));
    other_runs.push_back(r);
    other_trees.push_back(seen);
    log->push_back("-- version " + std::to_string(other_runs.size()) + " of the second task");
  }

  int restore_other(uint64_t version, Tree* got) {
    const std::string target = tmp.sub("r" + std::to_string(++restores));
    const RunOutcome r = driver->restore(version, target, {other_root.string()}, kOtherTask);
    const fs::path base = other_is_dir ? other_root : other_root.parent_path();
    *got = fs::exists(fs::path(target) / base.relative_path()) ? tree_of(fs::path(target) / base.relative_path())
                                                                 : Tree();
    return r.finished && r.refused == 0 ? r.errcode : (r.refused != 0 ? r.refused : -1);
  }

  // A second task over an entry below the first's root (a directory, or a
  // file: its stand-in parent has the key of that file's directory),
  // backed up between the first's runs: after it the first runs with
  // nothing changed, then with a same-size rewrite below the shared entry,
  // then once more with nothing changed. Each version of either task
  // restores what its task saw.
  void second_task_between_runs(Editor& editor, std::mt19937_64& rng, std::vector<std::string>* log) {
    std::vector<fs::path> below;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
      const fs::file_status st = it->symlink_status();
      if (fs::is_directory(st) || fs::is_regular_file(st)) below.push_back(it->path());
    }
    if (below.empty()) {
      fs::create_directory(fs::path(src) / "shared");
      write_bytes(fs::path(src) / "shared" / "c.txt", "c-old");
      below.push_back(fs::path(src) / "shared");
    }
    other_root = below[static_cast<size_t>(rng() % below.size())];
    other_is_dir = fs::is_directory(other_root);
    log->push_back("-- a second task over " + editor.rel(other_root));
    back_up_other(log);
    backup();
    log->push_back("-- version " + std::to_string(runs.size()) + ", nothing changed since the second task's");
    // A file of the shared entry rewritten with other bytes of the same size.
    fs::path file = other_root;
    if (fs::is_directory(other_root)) {
      file.clear();
      for (auto it = fs::recursive_directory_iterator(other_root); it != fs::recursive_directory_iterator(); ++it) {
        if (fs::is_regular_file(it->symlink_status())) file = it->path();
      }
    }
    if (!file.empty()) {
      std::string bytes = testsupport::read_bytes(file);
      for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
      write_bytes(file, bytes);
      log->push_back("rewrite same size " + editor.rel(file));
    }
    back_up_other(log);
    backup();
    log->push_back("-- version " + std::to_string(runs.size()) + " after the second task's");
    backup();
    log->push_back("-- version " + std::to_string(runs.size()) + ", nothing changed");
    check_kept("after a second task's backups between the first's", *log);
  }

  // Runs whose only change renames an empty file and an empty directory.
  void rename_empty_entries(std::vector<std::string>* log) {
    const fs::path f = fs::path(src) / "empty-file", d = fs::path(src) / "empty-dir";
    if (!fs::exists(f)) write_bytes(f, "");
    fs::create_directories(d);
    backup();
    fs::rename(f, fs::path(src) / "empty-file-renamed");
    fs::rename(d, fs::path(src) / "empty-dir-renamed");
    backup();
    fs::rename(fs::path(src) / "empty-file-renamed", f);
    fs::rename(fs::path(src) / "empty-dir-renamed", d);
    backup();
    log->push_back("-- versions " + std::to_string(runs.size() - 2) + "-" + std::to_string(runs.size()) +
                   ": empty entries renamed and back");
    check_kept("after runs that only renamed empty entries", *log);
  }

  // Backups while another program holds read transactions on the task
  // database and the file rows, a moment at a time.
  void back_up_beside_a_reader(Editor& editor, std::vector<std::string>* log) {
    std::atomic<bool> stop{false};
    const std::string dir = driver->catalogue().dir();
    std::thread reader([&] {
      sqlite3* t = nullptr;
      sqlite3* f = nullptr;
      sqlite3_open_v2((dir + "t").c_str(), &t, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_open_v2((dir + "f0").c_str(), &f, SQLITE_OPEN_READONLY, nullptr);
      while (!stop.load()) {
        sqlite3_exec(t, "BEGIN; SELECT count(*) FROM tl0;", nullptr, nullptr, nullptr);
        sqlite3_exec(f, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(t, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(f, "COMMIT", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sqlite3_close(t);
      sqlite3_close(f);
    });
    log->push_back("-- a reader holds the task database");
    edit_and_back_up(editor, 3, log);
    stop.store(true);
    reader.join();
    check_kept("after backups beside a reader", *log);
  }

  uint64_t seed = 0;
  std::set<size_t> deleted;
  bool failed = false;
  fs::path other_root;
  bool other_is_dir = false;
  std::vector<RunOutcome> other_runs;
  std::vector<Tree> other_trees;
};

TEST_F(VersionModel, EveryVersionRestoresWhatItsBackupSaw) {
  const std::vector<uint64_t> seeds = testsupport::model_seeds({1, 2, 3});
  int checked = 0;
  for (uint64_t s : seeds) {
    seed = s;
    // A fresh catalogue and tree for each seed.
    driver.reset();
    fs::remove_all(tmp.sub("work"));
    fs::remove_all(src);
    for (int i = 1; i <= restores; ++i) fs::remove_all(tmp.sub("r" + std::to_string(i)));
    fs::create_directory(src);
    fs::create_directory(tmp.sub("work"));
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    // Even seeds keep their chunks on the node, whose deletions come late.
    o.cloud = s % 2 == 0;
    driver = std::make_unique<RoundTripDriver>(o);
    ASSERT_EQ(0, driver->status());
    runs.clear();
    trees.clear();
    deleted.clear();
    other_runs.clear();
    other_trees.clear();
    failed = false;
    Editor editor(src, s);
    std::mt19937_64 rng(s * 7919u + 1);
    std::vector<std::string> log;
    edit_and_back_up(editor, 6, &log);
    check_kept("after the backups", log);
    if (!failed && !HasFatalFailure()) second_task_between_runs(editor, rng, &log);
    if (!failed && !HasFatalFailure()) rename_empty_entries(&log);
    if (!failed && !HasFatalFailure()) back_up_beside_a_reader(editor, &log);
    delete_some(rng, &log);
    if (!failed) check_kept("after a deletion", log);
    edit_and_back_up(editor, 3, &log);
    delete_some(rng, &log);
    if (!failed) check_kept("after more backups and a deletion", log);
    if (!failed && !HasFatalFailure()) back_up_on_a_full_disk(editor, rng, &log);
    if (!failed && !HasFatalFailure()) delete_on_a_full_disk(editor, rng, &log);
    if (!failed && !HasFatalFailure()) restore_bursts_between_backups(editor, rng, 3, &log);
    if (!failed) refuse_deletions_and_store_again(rng, &log);
    if (!failed && !HasFatalFailure()) check_kept("after owed deletions met the same content again", log);
    if (!failed && !HasFatalFailure()) release_held_deletions_at_random_moments(rng, &log);
    if (!failed && !HasFatalFailure()) check_kept("after deletions released during an upload and a device switch", log);
    if (!failed && !HasFatalFailure()) deletions_unanswered_while_uploads_go_on(rng, &log);
    if (!failed && !HasFatalFailure()) check_kept("after deletions answered while their chunks were uploaded", log);
    if (!failed && !HasFatalFailure()) append_and_back_up(4, &log);
    if (!failed) ++checked;
  }
  std::printf("model check: %d of %zu seeds passed\n", checked, seeds.size());
}

}  // namespace
