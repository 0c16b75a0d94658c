// Two paths with one path hash, the second made after the first was backed
// up (another account can search for such a name in about a minute): the
// path that held the hash keeps it, whatever the newcomer's last name and
// wherever it lies, and a restore by path takes a row only where the
// version holds that path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_bytes;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;
using testsupport::write_bytes;

// "Aa" and "BB" add the same to the low half of the path hash wherever they
// stand, so paths that differ only in such pairs keep their low half; among
// a few hundred thousand of them some share the high half too. The pairs
// are cut by a '/' after split of them (none: past the last), which keeps
// their places. The first pair of paths that clash with different text
// before the cut (other directories), or after it (other last names), as
// asked.
struct Clash {
  std::string first, second;
};

Clash find_clash(const std::string& prefix, int split, const std::string& suffix, bool other_dir, bool other_name) {
  constexpr int kBits = 18;
  const auto path_of = [&](uint32_t bits) {
    std::string p = prefix;
    for (int b = 0; b < kBits; ++b) {
      if (b == split) p += "/n";
      p += (bits >> b & 1) != 0 ? "BB" : "Aa";
    }
    return p + suffix;
  };
  const uint32_t dir_mask = split >= kBits ? (1u << kBits) - 1 : (1u << split) - 1;
  std::unordered_map<uint64_t, uint32_t> seen;
  for (uint32_t i = 0; i < (1u << kBits); ++i) {
    const std::string p = path_of(i);
    auto [it, fresh] = seen.emplace(hash64(p.data(), p.size()), i);
    if (fresh) continue;
    const uint32_t j = it->second;
    const bool dirs_differ = ((i ^ j) & dir_mask) != 0;
    const bool names_differ = ((i ^ j) & ~dir_mask) != 0;
    if (dirs_differ != other_dir || names_differ != other_name) continue;
    return {path_of(j), path_of(i)};
  }
  ADD_FAILURE() << "no clash among 2^" << kBits << " paths";
  return {};
}

struct Case {
  const char* what;
  int split;           // where the pairs are cut: below it the directory, above it the name
  const char* suffix;  // the last name, when the pairs are the directory
  bool other_dir, other_name;
  bool incumbent_dir, newcomer_dir;  // a directory (holding one file) in place of a file
  bool mirrored;                     // the second path of the pair holds the hash first
};

// What stands at path: a file of text, or a directory with one file of it.
void make(const std::string& path, bool dir, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  if (!dir) {
    write_bytes(path, text);
    return;
  }
  fs::create_directories(path);
  write_bytes(path + "/inside", text);
}

// The start of the line that names path as left out for holder's hash,
// up to the reason.
std::string left_out_line(const std::string& path, const std::string& holder) {
  return path + " not backed up: its path hash " +
         std::to_string(static_cast<unsigned long long>(hash64(path.data(), path.size()))) + " is that of " + holder +
         ", ";
}

std::string bytes_at(const std::string& path, bool dir) {
  return fs::exists(path) ? read_bytes(dir ? path + "/inside" : path) : std::string("(none)");
}

TEST(PathHashClash, ThePathThatHeldTheHashKeepsItAndARestoreByPathTakesOnlyItsOwnRow) {
  const Case cases[] = {
      {"same last name, other directories", 18, "/notes.txt", true, false, false, false, false},
      {"same last name, other directories", 18, "/notes.txt", true, false, false, false, true},
      {"a directory and an empty one of its name", 18, "/docs", true, false, true, true, false},
      {"a directory and an empty one of its name", 18, "/docs", true, false, true, true, true},
      {"other last names, other directories", 9, "", true, true, false, false, false},
      {"other last names, other directories", 9, "", true, true, false, false, true},
      {"other last names, one directory", 0, "", false, true, false, false, false},
      {"other last names, one directory", 0, "", false, true, false, false, true},
      {"a file and a directory in one directory", 0, "", false, true, false, true, false},
      {"a file and a directory in one directory", 0, "", false, true, true, false, true},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    const std::string at = tmp.sub("c" + std::to_string(n++));
    const std::string src = at + "/src";
    const Clash clash = find_clash(src + "/d", c.split, c.suffix, c.other_dir, c.other_name);
    const std::string held = c.mirrored ? clash.second : clash.first;
    const std::string planted = c.mirrored ? clash.first : clash.second;
    SCOPED_TRACE(std::string(c.what) + (c.mirrored ? " (mirrored)" : "") + ": " + held + " / " + planted);
    ASSERT_FALSE(held.empty());
    // The one that lands in an empty planted directory has none of its bytes.
    const bool empty_plant = c.newcomer_dir && c.incumbent_dir;

    testsupport::LogCapture log;
    RoundTripDriver::Options o;
    o.workdir = at + "/work";
    RoundTripDriver drv(o);
    ASSERT_EQ(drv.status(), 0);
    make(held, c.incumbent_dir, "owner's v1");
    const RunOutcome v1 = drv.backup(1, {src});
    ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;

    make(held, c.incumbent_dir, "owner's v2");
    if (empty_plant) {
      fs::create_directories(planted);
    } else {
      make(planted, c.newcomer_dir, "evil");
    }
    const RunOutcome v2 = drv.backup(1, {src});
    ASSERT_TRUE(v2.finished) << v2.errmsg;
    // The version is kept, and the run says it left an entry out.
    EXPECT_EQ(v2.errcode, 0) << v2.errmsg;
    EXPECT_EQ(v2.clashes_left_out, 1u);
    EXPECT_NE(v2.errmsg.find("1 entries not backed up: their path hash is another path's (" + planted + ")"),
              std::string::npos)
        << v2.errmsg;
    // The log names both by their whole paths, with why the holder keeps it.
    const std::string logged = log.text();
    const size_t line = logged.find(left_out_line(planted, held));
    ASSERT_NE(line, std::string::npos) << logged;
    const std::string reason = logged.substr(line, logged.find('\n', line) - line);
    const auto ends_with = [&](const std::string& tail) {
      return reason.size() >= tail.size() && reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(ends_with(", walked in this run") || ends_with(", which held it in the last version")) << reason;

    // The whole tree: the owner's change is in, the planted name is not.
    const std::string whole = at + "/whole";
    const RunOutcome all = drv.restore(v2.version, whole, {src});
    EXPECT_TRUE(all.finished && all.errcode == 0) << all.errmsg;
    EXPECT_EQ(bytes_at(whole + held, c.incumbent_dir), "owner's v2");
    EXPECT_FALSE(fs::exists(whole + planted));

    // By path: the held path as stored, the planted one not in the version.
    const std::string by_path = at + "/by-path";
    const RunOutcome own = drv.restore(v2.version, by_path, {held});
    EXPECT_TRUE(own.finished && own.errcode == 0) << own.errmsg;
    EXPECT_EQ(bytes_at(by_path + held, c.incumbent_dir), "owner's v2");
    const std::string other = at + "/other";
    const RunOutcome refused = drv.restore(v2.version, other, {planted});
    EXPECT_TRUE(refused.finished);
    EXPECT_EQ(refused.errcode, plat::err::kFileNotFound) << refused.errmsg;
    EXPECT_FALSE(fs::exists(other + planted));
  }
}

// A version whose tree no longer holds a path's directory (renamed since
// the last run) still has that directory's older list, which names the
// hash: the row under the hash is then another path's, and neither a
// restore by path nor the restore list takes it.
TEST(PathHashClash, APathWhoseDirectoryTheVersionNoLongerHoldsIsNotInIt) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
  ASSERT_FALSE(clash.first.empty());
  const std::string held_dir = fs::path(clash.first).parent_path().string();
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  RoundTripDriver drv(o);
  ASSERT_EQ(drv.status(), 0);
  make(clash.first, false, "owner's");
  const RunOutcome v1 = drv.backup(1, {src});
  ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;

  // The owner renames the directory; another account plants the clash.
  fs::rename(held_dir, src + "/renamed");
  make(clash.second, false, "evil");
  const RunOutcome v2 = drv.backup(1, {src});
  ASSERT_TRUE(v2.finished && v2.errcode == 0) << v2.errmsg;

  const std::string by_path = tmp.sub("by-path");
  const RunOutcome gone = drv.restore(v2.version, by_path, {clash.first});
  EXPECT_TRUE(gone.finished);
  EXPECT_EQ(gone.errcode, plat::err::kFileNotFound) << gone.errmsg;
  EXPECT_FALSE(fs::exists(by_path + clash.first));
  // The planted file is the version's own under its path, the renamed one too.
  const std::string planted = tmp.sub("planted");
  const RunOutcome own = drv.restore(v2.version, planted, {clash.second, src + "/renamed/notes.txt"});
  EXPECT_TRUE(own.finished && own.errcode == 0) << own.errmsg;
  EXPECT_EQ(bytes_at(planted + clash.second, false), "evil");
  EXPECT_EQ(bytes_at(planted + src + "/renamed/notes.txt", false), "owner's");
  // The older version still holds the first path.
  const std::string old = tmp.sub("old");
  const RunOutcome v1_own = drv.restore(v1.version, old, {clash.first});
  EXPECT_TRUE(v1_own.finished && v1_own.errcode == 0) << v1_own.errmsg;
  EXPECT_EQ(bytes_at(old + clash.first, false), "owner's");
}

// The newcomer's directory held the hash in an older version and was gone
// from the last one: its older list names the hash still, but the path
// that held it in the last version keeps it.
TEST(PathHashClash, ADirectoryGoneFromTheLastVersionGivesItsOldHashBackToNoOne) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "in order");
    testsupport::TempDir tmp;
    const std::string src = tmp.sub("src");
    const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
    ASSERT_FALSE(clash.first.empty());
    const std::string held = mirrored ? clash.second : clash.first;
    const std::string planted = mirrored ? clash.first : clash.second;
    const std::string planted_dir = fs::path(planted).parent_path().string();
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    RoundTripDriver drv(o);
    ASSERT_EQ(drv.status(), 0);
    make(planted, false, "evil before");
    const RunOutcome v0 = drv.backup(1, {src});
    ASSERT_TRUE(v0.finished && v0.errcode == 0) << v0.errmsg;
    fs::remove_all(planted_dir);
    make(held, false, "owner's v1");
    const RunOutcome v1 = drv.backup(1, {src});
    ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;
    // The version without the directory does not hold the path below it.
    const std::string early = tmp.sub("early");
    const RunOutcome refused = drv.restore(v1.version, early, {planted});
    EXPECT_EQ(refused.errcode, plat::err::kFileNotFound) << refused.errmsg;
    EXPECT_FALSE(fs::exists(early + planted));

    make(planted, false, "evil");
    make(held, false, "owner's v2");
    const RunOutcome v2 = drv.backup(1, {src});
    ASSERT_TRUE(v2.finished) << v2.errmsg;
    EXPECT_NE(v2.errmsg.find("1 entries not backed up: their path hash is another path's (" + planted + ")"),
              std::string::npos)
        << v2.errmsg;
    const std::string whole = tmp.sub("whole");
    const RunOutcome all = drv.restore(v2.version, whole, {src});
    EXPECT_TRUE(all.finished && all.errcode == 0) << all.errmsg;
    EXPECT_EQ(bytes_at(whole + held, false), "owner's v2");
    EXPECT_FALSE(fs::exists(whole + planted));
  }
}

// A directory backed up in the append mode keeps what its last version
// listed: a file gone since stays in the version as its last version held
// it, never as the row another path wrote under its hash in this run.
TEST(PathHashClash, AnAppendedListKeepsTheGoneFileNotAnotherPathsRow) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
  ASSERT_FALSE(clash.first.empty());
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  RoundTripDriver drv(o);
  ASSERT_EQ(drv.status(), 0);
  make(clash.first, false, "owner's");
  const RunOutcome v1 = drv.backup_appending(1, {src}, true, false);
  ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;
  fs::remove(clash.first);
  make(clash.second, false, "evil");
  const RunOutcome v2 = drv.backup_appending(1, {src}, true, false);
  ASSERT_TRUE(v2.finished) << v2.errmsg;
  const std::string whole = tmp.sub("whole");
  const RunOutcome all = drv.restore(v2.version, whole, {src});
  EXPECT_TRUE(all.finished) << all.errmsg;
  EXPECT_NE(bytes_at(whole + clash.first, false), "evil");
  const std::string by_path = tmp.sub("by-path");
  drv.restore(v2.version, by_path, {clash.first});
  EXPECT_NE(bytes_at(by_path + clash.first, false), "evil");
}

}  // namespace

namespace {

// A directory whose name another kind of entry took later keeps the list
// from when it was a directory: a version in which the name is a file (or
// a directory made anew) holds no path below it that the new one lacks.
TEST(PathHashClash, APathBelowANameThatIsNoDirectoryInTheVersionIsNotInIt) {
  enum class After { kFileAtOnce, kGoneThenFile, kFileThenNewDirectory };
  const struct {
    const char* what;
    After after;
  } cases[] = {
      {"replaced by a file", After::kFileAtOnce},
      {"gone for a version, then a file", After::kGoneThenFile},
      {"a file, then a directory without it", After::kFileThenNewDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmp;
    const std::string src = tmp.sub("src");
    const std::string d = src + "/D";
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    RoundTripDriver drv(o);
    ASSERT_EQ(drv.status(), 0);
    make(d + "/x", false, "x of v1");
    const RunOutcome v1 = drv.backup(7, {src});
    ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;

    fs::remove_all(d);
    if (c.after == After::kGoneThenFile) {
      const RunOutcome gone = drv.backup(7, {src});
      ASSERT_TRUE(gone.finished && gone.errcode == 0) << gone.errmsg;
    }
    write_bytes(d, "D is a file");
    RunOutcome v = drv.backup(7, {src});
    ASSERT_TRUE(v.finished && v.errcode == 0) << v.errmsg;
    if (c.after == After::kFileThenNewDirectory) {
      fs::remove(d);
      make(d + "/y", false, "y");
      v = drv.backup(7, {src});
      ASSERT_TRUE(v.finished && v.errcode == 0) << v.errmsg;
    }

    const std::string below = tmp.sub("below");
    const RunOutcome refused = drv.restore(v.version, below, {d + "/x"});
    EXPECT_TRUE(refused.finished);
    EXPECT_EQ(refused.errcode, plat::err::kFileNotFound) << refused.errmsg;
    EXPECT_FALSE(fs::exists(below + d + "/x"));
    // The name itself is the version's, and the older version keeps x.
    const std::string itself = tmp.sub("itself");
    const RunOutcome own = drv.restore(v.version, itself, {d});
    EXPECT_TRUE(own.finished && own.errcode == 0) << own.errmsg;
    EXPECT_EQ(c.after == After::kFileThenNewDirectory ? bytes_at(itself + d + "/y", false) : bytes_at(itself + d, false),
              c.after == After::kFileThenNewDirectory ? "y" : "D is a file");
    const std::string old = tmp.sub("old");
    const RunOutcome first = drv.restore(v1.version, old, {d + "/x"});
    EXPECT_TRUE(first.finished && first.errcode == 0) << first.errmsg;
    EXPECT_EQ(bytes_at(old + d + "/x", false), "x of v1");
  }
}

// In the append mode the list of a directory keeps a file gone since, in
// every later version: a newcomer with its hash stays left out in the run
// after the one that met it, though nothing changed in that directory.
TEST(PathHashClash, AnAppendedListKeepsTheGoneFilesHashOneRunLater) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
  ASSERT_FALSE(clash.first.empty());
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  RoundTripDriver drv(o);
  ASSERT_EQ(drv.status(), 0);
  make(clash.first, false, "owner's");
  const RunOutcome v1 = drv.backup_appending(1, {src}, true, false);
  ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;
  fs::remove(clash.first);
  make(clash.second, false, "evil");
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testsupport::LogCapture log;
    const RunOutcome v = drv.backup_appending(1, {src}, true, false);
    // The holder is no file walked in this run: the list keeps its path.
    EXPECT_TRUE(log.contains(left_out_line(clash.second, clash.first) +
                             "gone since the last version and kept in this one by its directory's list\n"))
        << log.text();
    ASSERT_TRUE(v.finished) << v.errmsg;
    EXPECT_EQ(v.clashes_left_out, 1u);
    EXPECT_NE(v.errmsg.find("1 entries not backed up: their path hash is another path's (" + clash.second + ")"),
              std::string::npos)
        << v.errmsg;
    const std::string by_path = tmp.sub("by-path" + std::to_string(run));
    const RunOutcome kept = drv.restore(v.version, by_path, {clash.first});
    EXPECT_TRUE(kept.finished && kept.errcode == 0) << kept.errmsg;
    EXPECT_EQ(bytes_at(by_path + clash.first, false), "owner's");
  }
}

// Another account makes a name with the path hash of a file the owner has
// not made yet: the owner's file, made later, is left out while the plant
// is there, and the version that left it out says so (named, and marked as
// no plain success). Once the owner renames it, the next run takes it.
TEST(PathHashClash, APlantMadeBeforeTheOwnersFileLeavesItOutAndTheRunSaysSo) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
  ASSERT_FALSE(clash.first.empty());
  const std::string plant_dir = fs::path(clash.first).parent_path().string();
  const std::string owner_dir = fs::path(clash.second).parent_path().string();
  fs::create_directories(plant_dir);
  fs::create_directories(owner_dir);
  // Directories of two other accounts: the names in them are theirs to choose.
  ASSERT_EQ(::chown(plant_dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(owner_dir.c_str(), 65533, 65533), 0);
  write_bytes(clash.first, "planted");
  ASSERT_EQ(::chown(clash.first.c_str(), 65534, 65534), 0);
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  RoundTripDriver drv(o);
  ASSERT_EQ(drv.status(), 0);
  const RunOutcome v1 = drv.backup(1, {src});
  ASSERT_TRUE(v1.finished && v1.errcode == 0 && v1.clashes_left_out == 0) << v1.errmsg;
  ASSERT_EQ(drv.record_run(1, v1), 0);

  write_bytes(clash.second, "owner's");
  ASSERT_EQ(::chown(clash.second.c_str(), 65533, 65533), 0);
  const RunOutcome v2 = drv.backup(1, {src});
  ASSERT_TRUE(v2.finished) << v2.errmsg;
  EXPECT_EQ(v2.errcode, 0) << v2.errmsg;
  EXPECT_EQ(v2.clashes_left_out, 1u);
  EXPECT_NE(v2.errmsg.find("(" + clash.second + ")"), std::string::npos) << v2.errmsg;
  ASSERT_EQ(drv.record_run(1, v2), 0);
  vantorel::taskstore::TaskLegacyRecord row;
  row.taskid = 1;
  row.scheduletime = v2.started;
  ASSERT_EQ(drv.catalogue().get_tasklegacy(row, vantorel::taskstore::TLC_ALL), 0);
  EXPECT_EQ(row.errcode, 0);
  EXPECT_EQ(vantorel::taskstore::shown_errcode(row), vantorel::taskstore::kRunLeftOutCode);

  const std::string renamed = owner_dir + "/notes-mine.txt";
  fs::rename(clash.second, renamed);
  const RunOutcome v3 = drv.backup(1, {src});
  ASSERT_TRUE(v3.finished && v3.errcode == 0) << v3.errmsg;
  EXPECT_EQ(v3.clashes_left_out, 0u) << v3.errmsg;
  const std::string both = tmp.sub("both");
  const RunOutcome all = drv.restore(v3.version, both, {src});
  EXPECT_TRUE(all.finished && all.errcode == 0) << all.errmsg;
  EXPECT_EQ(bytes_at(both + renamed, false), "owner's");
  EXPECT_EQ(bytes_at(both + clash.first, false), "planted");
}

// A name only root could have given is walked before the names of other
// accounts, whose directories are walked later: a list among those that
// keeps a gone file's hash (an appended one here) still keeps it from that
// name, in this run and the next.
TEST(PathHashClash, ANameOfRootsDirectoryTakesNoHashALaterWalkedListKeeps) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
  ASSERT_FALSE(clash.first.empty());
  const std::string others_dir = fs::path(clash.first).parent_path().string();
  fs::create_directories(others_dir);
  ASSERT_EQ(::chown(others_dir.c_str(), 65534, 65534), 0);
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  RoundTripDriver drv(o);
  ASSERT_EQ(drv.status(), 0);
  write_bytes(clash.first, "gone since");
  const RunOutcome v1 = drv.backup_appending(1, {src}, true, false);
  ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;
  fs::remove(clash.first);
  make(clash.second, false, "root's");
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunOutcome v = drv.backup_appending(1, {src}, true, false);
    ASSERT_TRUE(v.finished) << v.errmsg;
    EXPECT_EQ(v.clashes_left_out, 1u);
    EXPECT_NE(v.errmsg.find("(" + clash.second + ")"), std::string::npos) << v.errmsg;
    const std::string by_path = tmp.sub("by-path" + std::to_string(run));
    const RunOutcome kept = drv.restore(v.version, by_path, {clash.first});
    EXPECT_TRUE(kept.finished && kept.errcode == 0) << kept.errmsg;
    EXPECT_EQ(bytes_at(by_path + clash.first, false), "gone since");
  }
}

// The same two names, the other account's one still there: a name only
// root could have given takes the hash first, though the other name held
// it in the last version and waiting for the end of the walk lets it be
// met first.
TEST(PathHashClash, ANameOfRootsDirectoryStillComesBeforeAHolderOthersNamed) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const Clash clash = find_clash(src + "/d", 18, "/notes.txt", true, false);
  ASSERT_FALSE(clash.first.empty());
  const std::string others_dir = fs::path(clash.first).parent_path().string();
  fs::create_directories(others_dir);
  ASSERT_EQ(::chown(others_dir.c_str(), 65534, 65534), 0);
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  RoundTripDriver drv(o);
  ASSERT_EQ(drv.status(), 0);
  write_bytes(clash.first, "planted");
  const RunOutcome v1 = drv.backup(1, {src});
  ASSERT_TRUE(v1.finished && v1.errcode == 0) << v1.errmsg;
  make(clash.second, false, "root's");
  const RunOutcome v2 = drv.backup(1, {src});
  ASSERT_TRUE(v2.finished) << v2.errmsg;
  EXPECT_EQ(v2.clashes_left_out, 1u);
  EXPECT_NE(v2.errmsg.find("(" + clash.first + ")"), std::string::npos) << v2.errmsg;
  const std::string by_path = tmp.sub("by-path");
  const RunOutcome own = drv.restore(v2.version, by_path, {clash.second});
  EXPECT_TRUE(own.finished && own.errcode == 0) << own.errmsg;
  EXPECT_EQ(bytes_at(by_path + clash.second, false), "root's");
  const std::string other = tmp.sub("other");
  const RunOutcome refused = drv.restore(v2.version, other, {clash.first});
  EXPECT_EQ(refused.errcode, plat::err::kFileNotFound) << refused.errmsg;
  EXPECT_FALSE(fs::exists(other + clash.first));
}

}  // namespace
