// The unsettled chunk deletions the catalogue keeps across a restart: what
// is stored comes back after a reopen (and through the archive store, which
// the live one serves), a removed one is gone, and no write lands while a
// version-deletion round works on a copy that would not have it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "client/catalogue/taskstore.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;

namespace {

UnsettledDeletion deletion(uint32_t storage, std::vector<std::string> ids, std::vector<std::string> again) {
  UnsettledDeletion d;
  d.storage = storage;
  d.lost_sec = 1700000000 + storage;
  d.ids = std::move(ids);
  d.referenced_again = std::move(again);
  return d;
}

TEST(UnsettledDeletions, KeptAcrossAReopenUntilRemovedAndNeverWrittenDuringARound) {
  testsupport::TempDir tmp;
  TaskStore live;
  live.set_dir(tmp.sub("data"));
  ASSERT_EQ(0, live.open());
  const std::string a(40, 'A'), b(40, 'B'), c(40, 'C');
  UnsettledDeletion first = deletion(0, {a, b}, {});
  UnsettledDeletion second = deletion(3, {}, {c});  // everything taken out again still names c
  ASSERT_EQ(0, live.add_unsettled_deletion(first));
  ASSERT_EQ(0, live.add_unsettled_deletion(second));
  EXPECT_NE(first.id, second.id);

  ASSERT_EQ(0, live.close());
  ASSERT_EQ(0, live.open());
  TaskStore archive(&live);
  archive.set_dir(tmp.sub("archivedata"));
  ASSERT_EQ(0, attach_archive_taskstore(archive, live));
  std::vector<UnsettledDeletion> rows;
  ASSERT_EQ(0, archive.get_unsettled_deletions(&rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(first.id, rows[0].id);
  EXPECT_EQ((std::vector<std::string>{a, b}), rows[0].ids);
  EXPECT_TRUE(rows[0].referenced_again.empty());
  EXPECT_EQ(1700000000, rows[0].lost_sec);
  EXPECT_EQ(3u, rows[1].storage);
  EXPECT_TRUE(rows[1].ids.empty());
  EXPECT_EQ(std::vector<std::string>{c}, rows[1].referenced_again);

  // A round's copy of the catalogue is what stays: a write now would be lost.
  live.set_round_running(true);
  UnsettledDeletion third = deletion(0, {c}, {});
  EXPECT_EQ(SQLITE_BUSY, live.add_unsettled_deletion(third));
  EXPECT_EQ(SQLITE_BUSY, live.del_unsettled_deletion(first.id));
  live.set_round_running(false);

  ASSERT_EQ(0, live.del_unsettled_deletion(first.id));
  ASSERT_EQ(0, live.del_unsettled_deletion(first.id));  // gone already
  ASSERT_EQ(0, live.get_unsettled_deletions(&rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(second.id, rows[0].id);
  detach_archive_taskstore(archive);
}

// A row written by the build before the on-wire mark has no such column:
// it counts as sent (the node may still carry it out); the mark, once set,
// survives a reopen.
TEST(UnsettledDeletions, ARowOfTheEarlierLayoutCountsAsSentAndTheMarkIsKept) {
  testsupport::TempDir tmp;
  TaskStore live;
  live.set_dir(tmp.sub("data"));
  ASSERT_EQ(0, live.open());
  ASSERT_EQ(0, live.close());
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((tmp.sub("data") + "/m").c_str(), &db));
  const std::string ids(40, 'D');
  const std::string sql =
      "create table ud0(id INTEGER PRIMARY KEY, storage INTEGER NOT NULL, lostsec INTEGER NOT NULL, "
      "ids TEXT NOT NULL, again TEXT NOT NULL); insert into ud0(storage,lostsec,ids,again) values(0,0,'" +
      ids + "','')";
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);

  ASSERT_EQ(0, live.open());
  std::vector<UnsettledDeletion> rows;
  ASSERT_EQ(0, live.get_unsettled_deletions(&rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_TRUE(rows[0].on_wire);
  EXPECT_EQ(std::vector<std::string>{ids}, rows[0].ids);
  UnsettledDeletion fresh = deletion(0, {std::string(40, 'E')}, {});
  ASSERT_EQ(0, live.add_unsettled_deletion(fresh));
  ASSERT_EQ(0, live.set_unsettled_on_wire(rows[0].id, false));

  ASSERT_EQ(0, live.close());
  ASSERT_EQ(0, live.open());
  ASSERT_EQ(0, live.get_unsettled_deletions(&rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_FALSE(rows[0].on_wire);
  EXPECT_TRUE(rows[1].on_wire);
  ASSERT_EQ(0, live.close());
}

}  // namespace
