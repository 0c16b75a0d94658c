// The path *to* a restore root, end to end (the round-trip driver): another
// account (uid 65534) plants a link at each part of it, or swaps one in while
// restores run, and root's restore writes nothing outside and changes no
// mode there, ending with an error that names the path; a root in the
// installation directory is never restored over.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/core/systeminfo.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/asnobody.h"
#include "tests/support/childguard.h"
#include "tests/support/filebytes.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_bytes;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;
using testsupport::write_bytes;

constexpr uid_t kNobody = 65534;

using testsupport::as_nobody;

// What a place outside holds: each entry's kind, mode and bytes, and the
// directory's own mode.
std::map<std::string, std::string> state_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  struct stat top;
  if (::lstat(dir.c_str(), &top) == 0) out["."] = std::to_string(top.st_mode);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + read_bytes(e.path().string());
    out[e.path().string()] = v;
  }
  return out;
}

class RestorePath : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_install_ = vantorel::system_info.install_dir;
    // Another account may walk to its home below the temporary directory.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    home = tmp.sub("home");
    docs = home + "/docs";
    victim = tmp.sub("victim");
    fs::create_directories(docs);
    write_bytes(docs + "/passwd", "ALICE");
    for (const std::string& p : {home, docs, docs + "/passwd"}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    fs::create_directories(victim);
    write_bytes(victim + "/passwd", "ORIG");
    ASSERT_EQ(::chmod((victim + "/passwd").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    driver = std::make_unique<RoundTripDriver>(o);
    ASSERT_EQ(driver->status(), 0);
    const RunOutcome v = driver->backup(1, {docs});
    ASSERT_TRUE(v.finished && v.errcode == 0) << v.errmsg;
    version = v.version;
    before = state_of(victim);
  }
  void TearDown() override {
    driver.reset();
    vantorel::system_info.install_dir = saved_install_;
    plat::remove_tree(tmp.path().c_str());
  }

  // The restore failed, names where, and left the victim as it was.
  void expect_refused(const RunOutcome& r, const std::string& where) {
    EXPECT_TRUE(r.finished);
    EXPECT_NE(r.errcode, 0);
    EXPECT_NE(r.errmsg.find(where), std::string::npos) << r.errmsg << " (expected " << where << ")";
    EXPECT_EQ(state_of(victim), before);
  }

  testsupport::TempDir tmp;
  std::string home, docs, victim;
  std::unique_ptr<RoundTripDriver> driver;
  uint64_t version = 0;
  std::map<std::string, std::string> before;

 private:
  std::string saved_install_;
};

// One part of the path to the restore root made a link to the victim by the
// other account: the target given to the restore, where the link stands.
struct Planted {
  const char* what;
  std::string (*plant)(const std::string& home, const std::string& docs, const std::string& victim,
                       std::string* where);
};

int plant_link(const std::string& victim, const std::string& at) { return ::symlink(victim.c_str(), at.c_str()); }

const Planted kPlanted[] = {
    {"the root restored in place",
     [](const std::string&, const std::string& docs, const std::string& victim, std::string* where) {
       *where = docs;
       const int rc = as_nobody([&] {
         return ::rename(docs.c_str(), (docs + ".old").c_str()) == 0 && plant_link(victim, docs) == 0 ? 0 : 1;
       });
       return rc == 0 ? std::string() : std::string("\x01");
     }},
    {"the host part of the prefix",
     [](const std::string& home, const std::string&, const std::string& victim, std::string* where) {
       *where = home + "/trap/127.0.0.1";
       const int rc = as_nobody([&] {
         return ::mkdir((home + "/trap").c_str(), 0755) == 0 && plant_link(victim, *where) == 0 ? 0 : 1;
       });
       return rc == 0 ? home + "/trap/127.0.0.1/task" : std::string("\x01");
     }},
    {"the task-name part of the prefix",
     [](const std::string& home, const std::string&, const std::string& victim, std::string* where) {
       *where = home + "/trap/127.0.0.1/task";
       const int rc = as_nobody([&] {
         return ::mkdir((home + "/trap").c_str(), 0755) == 0 && ::mkdir((home + "/trap/127.0.0.1").c_str(), 0755) == 0 &&
                        plant_link(victim, *where) == 0
                    ? 0
                    : 1;
       });
       return rc == 0 ? *where : std::string("\x01");
     }},
    {"the original path below the prefix",
     [](const std::string& home, const std::string& docs, const std::string& victim, std::string* where) {
       const std::string prefix = home + "/trap/127.0.0.1/task";
       const std::string first = fs::path(docs).relative_path().begin()->string();
       *where = prefix + "/" + first;
       const int rc = as_nobody([&] {
         return ::mkdir((home + "/trap").c_str(), 0755) == 0 && ::mkdir((home + "/trap/127.0.0.1").c_str(), 0755) == 0 &&
                        ::mkdir(prefix.c_str(), 0755) == 0 && plant_link(victim, *where) == 0
                    ? 0
                    : 1;
       });
       return rc == 0 ? prefix : std::string("\x01");
     }},
};

TEST_F(RestorePath, ALinkPlantedAtAnyPartOfThePathFailsTheRestoreAndNothingOutsideChanges) {
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.what);
    std::string where;
    const std::string target = p.plant(home, docs, victim, &where);
    ASSERT_NE(target, "\x01") << "planting failed";
    expect_refused(driver->restore(version, target, {docs}), where);
    // The next case starts from the backed-up tree again.
    plat::remove_tree((home + "/trap").c_str());
    if (fs::is_symlink(docs)) {
      fs::remove(docs);
      fs::rename(docs + ".old", docs);
    }
  }
}

// The other account swaps a real directory and a link to the victim at one
// part of the path for as long as the restores run: whichever a restore
// meets, nothing reaches the victim, and a failed restore names the path.
TEST_F(RestorePath, ALinkSwappedInWhileRestoresRunNeverLeadsOutside) {
  struct Swap {
    const char* what;
    std::string real;    // the part of the path swapped
    std::string target;  // the restore's target ("" in place)
  };
  const Swap swaps[] = {{"the root restored in place", docs, ""},
                        {"the host part of the prefix", home + "/trap/127.0.0.1", home + "/trap/127.0.0.1/task"}};
  ASSERT_EQ(as_nobody([&] { return ::mkdir((home + "/trap").c_str(), 0755) == 0 ? 0 : 1; }), 0);
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.what);
    const std::string link = s.real + ".lnk";
    ASSERT_EQ(as_nobody([&] {
                if (!fs::exists(s.real) && ::mkdir(s.real.c_str(), 0755) != 0) return 1;
                return plant_link(victim, link);
              }),
              0);
    // Ended when the guard goes, also by a failed assertion below.
    testsupport::ChildGuard swapper(testsupport::fork_child());
    if (swapper.pid() == 0) {
      testsupport::become_nobody();
      for (;;) ::renameat2(AT_FDCWD, s.real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper.pid(), 0);
    for (int i = 0; i < 6; ++i) {
      const RunOutcome r = driver->restore(version, s.target, {docs});
      EXPECT_TRUE(r.finished);
      if (r.errcode != 0) {
        EXPECT_NE(r.errmsg.find(s.real), std::string::npos) << r.errmsg;
      }
      EXPECT_EQ(state_of(victim), before);
    }
    swapper.end();
    // Left with the real directory at its name.
    if (fs::is_symlink(s.real)) ::renameat2(AT_FDCWD, s.real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    fs::remove(link);
  }
  EXPECT_EQ(read_bytes(docs + "/passwd"), "ALICE");
}

// A task whose root lies in the installation directory (or reaches it through
// a link): its restore in place fails there and leaves the service's files.
TEST_F(RestorePath, ARootInTheInstallationIsNeverRestoredInPlace) {
  const std::string inst = tmp.sub("inst");
  fs::create_directories(inst + "/data");
  write_bytes(inst + "/data/t", "catalogue");
  write_bytes(inst + "/zerva.ini", "settings");
  const RunOutcome v = driver->backup(1, {inst + "/data", inst + "/zerva.ini"});
  ASSERT_TRUE(v.finished && v.errcode == 0) << v.errmsg;
  write_bytes(inst + "/data/t", "catalogue now");
  write_bytes(inst + "/zerva.ini", "settings now");
  vantorel::system_info.install_dir = inst;
  const RunOutcome r = driver->restore(v.version, "", {inst + "/data", inst + "/zerva.ini"});
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.errcode, plat::err::kAccessDenied) << r.errmsg;
  EXPECT_NE(r.errmsg.find(inst), std::string::npos) << r.errmsg;
  EXPECT_EQ(read_bytes(inst + "/data/t"), "catalogue now");
  EXPECT_EQ(read_bytes(inst + "/zerva.ini"), "settings now");

  // A target that reaches the installation through the administrator's own
  // link is the installation too.
  fs::create_directory_symlink(inst, tmp.sub("via"));
  const RunOutcome t = driver->restore(v.version, tmp.sub("via") + "/web", {inst + "/data"});
  EXPECT_EQ(t.errcode, plat::err::kAccessDenied) << t.errmsg;
  EXPECT_FALSE(fs::exists(inst + "/web"));
}

// A root that holds the installation directory (a task of "/" or of the
// directory above the installation), restored in place: everything else
// comes back, the installation is left as it is and named in the error.
TEST_F(RestorePath, ARootHoldingTheInstallationIsRestoredAroundIt) {
  const std::string opt = tmp.sub("opt");
  const std::string inst = opt + "/inst";
  fs::create_directories(inst + "/data");
  write_bytes(inst + "/data/t", "catalogue");
  write_bytes(inst + "/zerva.ini", "settings");
  write_bytes(opt + "/other", "old");
  const RunOutcome v = driver->backup(1, {opt});
  ASSERT_TRUE(v.finished && v.errcode == 0) << v.errmsg;
  write_bytes(inst + "/data/t", "catalogue now");
  write_bytes(inst + "/zerva.ini", "settings now");
  write_bytes(opt + "/other", "new");
  vantorel::system_info.install_dir = inst;
  const RunOutcome r = driver->restore(v.version, "", {opt});
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.errcode, plat::err::kAccessDenied) << r.errmsg;
  EXPECT_NE(r.errmsg.find(inst), std::string::npos) << r.errmsg;
  EXPECT_EQ(read_bytes(inst + "/data/t"), "catalogue now");
  EXPECT_EQ(read_bytes(inst + "/zerva.ini"), "settings now");
  EXPECT_EQ(read_bytes(opt + "/other"), "old");
}

// What another account made or left where a restore writes. Below a
// target, a directory it made first is never written into: the restore
// fails and names it. In place, in the account's own directory as the
// backup saw it, a hard link it left to a file outside is replaced, never
// written through nor given the restored mode; a FIFO never stalls the
// restore; a directory of another account than the one the backup saw is
// refused.
TEST_F(RestorePath, WhatAnotherAccountLeftInTheTargetIsReplacedOrRefused) {
  const std::string target = home + "/trap/127.0.0.1/task";
  const std::string placed = target + docs;
  ASSERT_EQ(as_nobody([&] {
              std::error_code ec;
              fs::create_directories(placed, ec);
              return ec ? 1 : 0;
            }),
            0);
  const std::string first = target + "/" + fs::path(docs).relative_path().begin()->string();
  expect_refused(driver->restore(version, target, {docs}), first);
  EXPECT_FALSE(fs::exists(placed + "/passwd"));
  plat::remove_tree((home + "/trap").c_str());

  struct Case {
    const char* what;
    std::function<int()> plant;  // as root: what the other account placed
    bool restored;               // the restore succeeds and docs/passwd holds the backed-up bytes
  };
  const std::string passwd = docs + "/passwd";
  const Case cases[] = {
      {"a hard link to a file outside",
       [&] { return ::unlink(passwd.c_str()) == 0 ? ::link((victim + "/passwd").c_str(), passwd.c_str()) : -1; },
       true},
      {"a FIFO at the file's name", [&] { return ::unlink(passwd.c_str()) == 0 ? ::mkfifo(passwd.c_str(), 0666) : -1; },
       true},
      {"the directory given to another account", [&] { return ::chown(docs.c_str(), kNobody - 1, kNobody); }, false},
      {"a FIFO at the directory's name",
       [&] { return ::unlink(passwd.c_str()) == 0 && ::rmdir(docs.c_str()) == 0 ? ::mkfifo(docs.c_str(), 0666) : -1; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0);
    const RunOutcome r = driver->restore(version, "", {docs});
    EXPECT_TRUE(r.finished);
    if (c.restored) {
      EXPECT_EQ(r.errcode, 0) << r.errmsg;
      EXPECT_EQ(read_bytes(passwd), "ALICE");
    } else {
      EXPECT_NE(r.errcode, 0);
      EXPECT_NE(r.errmsg.find(docs), std::string::npos) << r.errmsg;
    }
    EXPECT_EQ(state_of(victim), before);
  }
}

// The other account swaps the backup root it owns for a link to a directory
// only root may read: the backup of that root fails and names it, and no
// version holds what the link led to.
TEST_F(RestorePath, ABackupRootSwappedForALinkFailsAndIsNamed) {
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  ASSERT_EQ(as_nobody([&] {
              return ::rename(docs.c_str(), (docs + ".real").c_str()) == 0 && plant_link(victim, docs) == 0 ? 0 : 1;
            }),
            0);
  const RunOutcome b = driver->backup(1, {docs});
  EXPECT_TRUE(b.finished);
  EXPECT_NE(b.errcode, 0);
  EXPECT_NE(b.errmsg.find(docs), std::string::npos) << b.errmsg;
  const std::string target = tmp.sub("out");
  const RunOutcome r = driver->restore(b.version, target, {docs});
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(fs::exists(target + docs + "/passwd") && read_bytes(target + docs + "/passwd") == "ORIG");
}

}  // namespace
