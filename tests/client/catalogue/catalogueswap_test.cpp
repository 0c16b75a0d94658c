// Swapping a catalogue directory and the start-up recovery of a swap cut
// short, through the catalogue's open path: a start follows the swap record
// alone, carries a recorded swap through to the newer complete catalogue,
// and never makes an old copy live. The kill test kills a real deletion
// round at each fault point of its swap.
#include "client/catalogue/catalogueswap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/maintenance/versiondeleter.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "tests/client/catalogue/versionfixture.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/childguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

using namespace vantorel::taskstore;
namespace fs = std::filesystem;

namespace {

// A catalogue directory whose one task is named after it.
void make_catalogue(const std::string& dir, const char* name) {
  TaskStore s;
  s.set_dir(dir);
  ASSERT_EQ(0, s.open());
  TaskRecord t;
  t.taskname = name;
  int n = 1;
  ASSERT_EQ(0, s.add_task(&t, &n));
  ASSERT_EQ(0, s.sync_files());
}

std::string opened_name(const std::string& dir) {
  TaskStore s;
  s.set_dir(dir);
  if (s.open() != 0) return "open failed";
  TaskRecord t;
  int n = 1;
  if (s.get_tasks(&t, &n) != 0 || n != 1) return "no task";
  return t.taskname;
}

// The record a swap writes before its first move.
void write_record(const std::string& live, const std::string& incoming, const std::string& outgoing) {
  std::ofstream(swap_record_of(live)) << "incoming=" << incoming << "\noutgoing=" << outgoing << "\n";
}

TEST(CatalogueSwap, StartUpFollowsTheSwapRecordAndNeverAnOldCopy) {
  enum Live { kAbsent, kEmpty, kPresent };
  struct Case {
    const char* name;
    bool record;
    Live live;
    bool reserved;
    bool deleted;
    const char* expect;
    const char* deleted_holds;  // what the old copy's name holds afterwards ("" for nothing)
  } cases[] = {
      {"recorded, the live one not moved yet", true, kPresent, true, false, "reserved", "live"},
      {"between the two moves", true, kAbsent, true, true, "reserved", "deleted"},
      {"start made the directory first", true, kEmpty, true, true, "reserved", "deleted"},
      {"only the record left after the swap", true, kPresent, false, true, "live", "deleted"},
      {"recorded, both copies gone: a rebuild, no guess", true, kAbsent, false, true, "no task", "deleted"},
      {"no record, only the old copy left", false, kAbsent, false, true, "no task", "deleted"},
      {"no record, an empty live directory and a reserved one", false, kEmpty, true, true, "no task", "deleted"},
      {"swap done", false, kPresent, false, true, "live", "deleted"},
      {"killed before the record", false, kPresent, true, false, "live", ""},
      {"first start", false, kAbsent, false, false, "no task", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string live = tmp.sub("data");
    if (c.live == kPresent) make_catalogue(live, "live");
    if (c.live == kEmpty) fs::create_directory(live);
    if (c.reserved) {
      make_catalogue(reserved_dir_of(live), "reserved");
      ASSERT_EQ(0, mark_reserved_complete(reserved_dir_of(live)));
    }
    if (c.deleted) make_catalogue(deleted_dir_of(live), "deleted");
    if (c.record) write_record(live, fs::path(catalogue_base(reserved_dir_of(live))).filename(),
                               fs::path(deleted_dir_of(live)).filename());
    EXPECT_EQ(c.expect, opened_name(live));
    EXPECT_FALSE(fs::exists(swap_record_of(live))) << "the record is gone once it was followed";
    EXPECT_FALSE(fs::exists(live + "/" + kReservedReadyName));
    if (*c.deleted_holds != 0) {
      EXPECT_EQ(c.deleted_holds, opened_name(deleted_dir_of(live)));
    } else {
      EXPECT_FALSE(fs::exists(deleted_dir_of(live)));
    }
  }
}

TEST(CatalogueSwap, SwapMovesBothDirectoriesAndNeverReplaces) {
  testsupport::TempDir tmp;
  const std::string live = tmp.sub("data");
  make_catalogue(live, "old");
  make_catalogue(deleted_dir_of(live), "older");
  make_catalogue(reserved_dir_of(live), "new");
  ASSERT_EQ(0, mark_reserved_complete(reserved_dir_of(live)));
  ASSERT_EQ(0, swap_catalogue_dirs(live));
  EXPECT_EQ("new", opened_name(live));
  EXPECT_EQ("old", opened_name(deleted_dir_of(live)));
  EXPECT_FALSE(fs::exists(catalogue_base(reserved_dir_of(live))));
  EXPECT_FALSE(fs::exists(swap_record_of(live)));

  // Without a reserved directory nothing is lost: the live one stays.
  EXPECT_NE(0, swap_catalogue_dirs(live));
  EXPECT_EQ("new", opened_name(live));
  EXPECT_FALSE(fs::exists(swap_record_of(live)));

  // A rebuild's swap: another sibling comes in, the live one goes to a name
  // that must be free.
  make_catalogue(tmp.sub("DEV1"), "rebuilt");
  fs::create_directory(tmp.sub("taken"));
  EXPECT_NE(0, swap_in_catalogue(live, tmp.sub("DEV1"), tmp.sub("taken")));
  EXPECT_EQ("new", opened_name(live));
  ASSERT_EQ(0, swap_in_catalogue(live, tmp.sub("DEV1"), tmp.sub("data_obsolete_1")));
  EXPECT_EQ("rebuilt", opened_name(live));
  EXPECT_EQ("new", opened_name(tmp.sub("data_obsolete_1")));
  EXPECT_FALSE(fs::exists(tmp.sub("DEV1")));
}

// A rebuild's record whose incoming directory is gone with the live one in
// place ends the rebuild only when the live directory is the rebuilt one: a
// swap that never moved anything leaves the stand-in catalogue marked.
TEST(CatalogueSwap, ARebuildRecordEndsTheRebuildOnlyWhenTheRebuiltCatalogueIsLive) {
  testsupport::TempDir tmp;
  const std::string live = tmp.sub("data");
  make_catalogue(live, "stand-in");
  ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(live));
  std::ofstream(swap_record_of(live)) << "incoming=DEV1\noutgoing=data_obsolete\nrebuild=1\n";
  EXPECT_EQ(0, recover_catalogue_swap(live));
  bool pending = false;
  ASSERT_EQ(0, vantorel::taskstore::rebuild_mark_pending(live, &pending));
  EXPECT_TRUE(pending) << "a swap that moved nothing ended the rebuild";
  EXPECT_FALSE(fs::exists(swap_record_of(live)));

  // Killed once the rebuilt directory was live: the next start ends the rebuild.
  make_catalogue(tmp.sub("DEV1"), "rebuilt");
  set_swap_fault_for_test("incoming-moved");
  testsupport::ChildGuard child(testsupport::fork_child());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    swap_in_catalogue(live, tmp.sub("DEV1"), tmp.sub("data_obsolete"), true);
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(child.wait("a swap killed once the rebuilt directory was live", &status));
  ASSERT_TRUE(WIFSIGNALED(status));
  set_swap_fault_for_test("");
  ASSERT_TRUE(fs::exists(swap_record_of(live)));
  EXPECT_EQ(0, recover_catalogue_swap(live));
  ASSERT_EQ(0, vantorel::taskstore::rebuild_mark_pending(live, &pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ("rebuilt", opened_name(live));
}

TEST(CatalogueSwap, CountsOpenFilesBelowADirectory) {
  testsupport::TempDir tmp;
  const std::string live = tmp.sub("data");
  TaskStore s;
  s.set_dir(live);
  ASSERT_EQ(0, s.open());
  std::string first;
  EXPECT_GT(open_files_below(live, &first), 0);
  EXPECT_EQ(0u, first.find(fs::canonical(live).string()));
  s.close();
  EXPECT_EQ(0, open_files_below(live, nullptr));
}

// A deletion round (the fixture's three versions, the first deleted) run in
// a child process that kills itself at one fault point of the swap. Returns
// the child's wait status.
int round_killed_at(const std::string& dir, const std::string& step) {
  testsupport::ChildGuard child(testsupport::fork_child());
  if (child.pid() < 0) return -1;
  if (child.pid() == 0) {
    set_swap_fault_for_test(step);
    vantorel::system_info.key_flags.store(0);
    TaskStore store;
    store.set_dir(dir);
    if (store.open() != 0) _exit(2);
    testsupport::ThreadKit kit;
    vantorel::VersionDeleter deleter(kit.fake(0, vantorel::taskschedular_thread_id), &store);
    const uint64_t task = 1;
    deleter.delete_versions({vantorel::VersionDeleteRange{150, 0, task}});
    _exit(3);  // the fault point was never reached
  }
  int status = 0;
  if (!child.wait("a deletion round killed at " + step, &status)) return -1;
  return status;
}

TEST(CatalogueSwapKill, EveryKillInARoundsSwapLeavesTheNewerCompleteCatalogue) {
  struct Case {
    const char* step;
    bool after;  // the round's catalogue is the newer complete one
  } cases[] = {{"old-removed", false}, {"recorded", true}, {"live-moved", true}, {"incoming-moved", true},
               {"done", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    testsupport::TempDir tmp;
    const std::string dir = tmp.sub("data");
    {
      TaskStore s;
      s.set_dir(dir);
      ASSERT_EQ(0, s.open());
      ASSERT_EQ(1u, testsupport::VersionFixture::build(s));
      ASSERT_EQ(0, s.sync_files());
    }
    // An old copy from an earlier round, which must never come back.
    make_catalogue(deleted_dir_of(dir), "older round");
    const int status = round_killed_at(dir, c.step);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    // The next start.
    TaskStore s;
    s.set_dir(dir);
    ASSERT_EQ(0, s.open());
    EXPECT_EQ(!c.after, testsupport::VersionFixture::has_version(s, 1, 100));
    EXPECT_TRUE(testsupport::VersionFixture::has_version(s, 1, 200));
    EXPECT_TRUE(testsupport::VersionFixture::has_version(s, 1, 300));
    TaskRecord t;
    int n = 1;
    ASSERT_EQ(0, s.get_tasks(&t, &n));
    EXPECT_EQ("docs", t.taskname);
    s.close();
    EXPECT_TRUE(testsupport::catalogue_gaps(dir, true).empty());
    EXPECT_FALSE(fs::exists(swap_record_of(dir)));
  }
}

}  // namespace
