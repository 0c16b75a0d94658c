// Start-up recovery of a swap cut short, through the catalogue's open path:
// whichever state a kill left the three directories in, the store opens on a
// complete catalogue.
#include "client/catalogue/catalogueswap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/catalogue/taskstore.h"
#include "tests/support/tempdir.h"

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

TEST(CatalogueSwap, StartUpOpensACompleteCatalogue) {
  enum Live { kAbsent, kEmpty, kPresent };
  struct Case {
    const char* name;
    Live live;
    bool reserved;
    bool reserved_ready;
    bool deleted;
    const char* expect;
  } cases[] = {
      {"between the two moves", kAbsent, true, true, true, "reserved"},
      {"start made the directory first", kEmpty, true, true, true, "reserved"},
      {"reserved never finished", kAbsent, true, false, true, "deleted"},
      {"only the old copy left", kEmpty, false, false, true, "deleted"},
      {"swap done", kPresent, false, false, true, "live"},
      {"killed before the swap", kPresent, true, true, false, "live"},
      {"first start", kAbsent, false, false, false, "no task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string live = tmp.sub("data");
    if (c.live == kPresent) make_catalogue(live, "live");
    if (c.live == kEmpty) fs::create_directory(live);
    if (c.reserved) {
      make_catalogue(reserved_dir_of(live), "reserved");
      if (c.reserved_ready) {
        ASSERT_EQ(0, mark_reserved_complete(reserved_dir_of(live)));
      }
    }
    if (c.deleted) make_catalogue(deleted_dir_of(live), "deleted");
    EXPECT_EQ(c.expect, opened_name(live));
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

  // Without a reserved directory nothing is lost: the live one comes back.
  EXPECT_NE(0, swap_catalogue_dirs(live));
  EXPECT_EQ("new", opened_name(live));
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

}  // namespace
