// The local block database: file counts per type and free slots, across a
// close and reopen, and the answers for types and tables that are not there.
#include "client/catalogue/localstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "lib/platform/plat_errcodes.h"
#include "tests/support/asnobody.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

using vantorel::localstore::LocalStore;

namespace {

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.sub("store") + "/";
    store.set_directory(dir);
    ASSERT_EQ(0, store.init_db());
  }
  std::vector<std::string> tables() {
    testsupport::RawDb raw(dir + "zrvlocal");
    return raw.rows("select name from sqlite_master where type='table' order by name");
  }

  testsupport::TempDir tmp;
  std::string dir;
  LocalStore store;
};

TEST_F(LocalStoreTest, NewDatabaseHoldsOnlyTheCountTable) {
  auto perms = std::filesystem::status(tmp.sub("store")).permissions();
  EXPECT_EQ(std::filesystem::perms::owner_all, perms & std::filesystem::perms::all);
  EXPECT_EQ(std::vector<std::string>{"fn"}, tables());
  EXPECT_EQ(0, store.init_db());  // already open

  EXPECT_EQ(0, store.get_file_num(3));
  EXPECT_EQ(0, store.set_file_num(3, 1));
  EXPECT_EQ(1, store.get_file_num(3));
  EXPECT_EQ(0, store.set_file_num(3, 4));
  EXPECT_EQ(4, store.get_file_num(3));
  EXPECT_EQ((std::vector<std::string>{"fb3", "fn"}), tables());
  testsupport::RawDb raw(dir + "zrvlocal");
  EXPECT_EQ(std::vector<std::string>{"3|4"}, raw.rows("select filetype, num from fn"));
}

TEST_F(LocalStoreTest, FreeBlocksAreTakenSmallestFirst) {
  const uint64_t high = 0xFFFFFFFF00000002ull;  // a file number with the top bit set
  const uint64_t a = (5ull << 32) | 7, b = (1ull << 32) | 9;
  uint64_t id = 99;
  ASSERT_EQ(0, store.set_file_num(2, 6));
  EXPECT_EQ(plat::err::kFileNotFound, store.get_freeblock(2, &id));
  EXPECT_EQ(0u, id);

  for (uint64_t v : {high, a, b, a}) EXPECT_EQ(0, store.add_freeblock(2, v));
  testsupport::RawDb raw(dir + "zrvlocal");
  EXPECT_EQ("3", raw.one("select count(*) from fb2"));  // a twice is one row

  std::vector<uint64_t> taken;
  while (store.get_freeblock(2, &id) == 0) {
    taken.push_back(id);
    ASSERT_EQ(0, store.del_freeblock(2, id));
  }
  // Stored as signed 64-bit, so the top-bit id sorts first.
  EXPECT_EQ((std::vector<uint64_t>{high, b, a}), taken);
  EXPECT_EQ(0u, id);
}

TEST_F(LocalStoreTest, TypesAndTablesThatAreNotThere) {
  uint64_t id = 1;
  EXPECT_EQ(plat::err::kCrtTooBig, store.open_freeblock_table(16));
  EXPECT_EQ(plat::err::kCrtTooBig, store.add_freeblock(16, 1));
  EXPECT_EQ(7, store.set_file_num(16, 1));
  EXPECT_EQ(plat::err::kFileNotFound, store.get_freeblock(16, &id));
  EXPECT_EQ(plat::err::kCrtBadArgument, store.del_freeblock(16, 1));
  EXPECT_EQ(0, store.get_file_num(16));

  // Never opened: nothing to take, nothing to delete.
  EXPECT_EQ(plat::err::kFileNotFound, store.get_freeblock(4, &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(plat::err::kCrtBadArgument, store.del_freeblock(4, 1));

  EXPECT_EQ(0, store.open_freeblock_table(4));
  EXPECT_EQ(plat::err::kCrtBadArgument, store.open_freeblock_table(4));
  EXPECT_EQ(0, store.del_freeblock(4, 1));  // a missing row is no error
}

TEST_F(LocalStoreTest, ReopenFindsCountsAndFreeBlocksOfEveryListedType) {
  for (uint32_t t : {0u, 7u, 12u}) {
    ASSERT_EQ(0, store.set_file_num(t, t + 1));
    ASSERT_EQ(0, store.add_freeblock(t, (uint64_t{t} << 32) | 5));
  }
  store.close();
  EXPECT_FALSE(store.is_open());
  uint64_t id = 1;
  EXPECT_EQ(plat::err::kFileNotFound, store.get_freeblock(7, &id));  // closed: nothing answers

  ASSERT_EQ(0, store.init_db());
  for (uint32_t t : {0u, 7u, 12u}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(static_cast<int32_t>(t + 1), store.get_file_num(t));
    EXPECT_EQ(0, store.get_freeblock(t, &id));
    EXPECT_EQ((uint64_t{t} << 32) | 5, id);
    EXPECT_EQ(plat::err::kCrtBadArgument, store.open_freeblock_table(t));  // reopened by init_db
  }
}

TEST(LocalStoreOpenTest, DatabaseThatCannotBeOpened) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("file")) << "x";
  LocalStore store;
  store.set_directory(tmp.sub("file") + "/");
  testsupport::LogCapture log;
  EXPECT_NE(0, store.init_db());
  EXPECT_FALSE(store.is_open());
  EXPECT_TRUE(log.contains("local store directory " + tmp.sub("file") + "/ refused or not made")) << log.text();

  uint64_t id = 1;
  EXPECT_EQ(0, store.get_file_num(1));
  EXPECT_EQ(plat::err::kFileNotFound, store.get_freeblock(1, &id));
  EXPECT_NE(0, store.set_file_num(1, 1));
  EXPECT_NE(0, store.add_freeblock(1, 1));
  EXPECT_TRUE(log.contains("Sqlite error:"));
}

TEST(LocalStoreOpenTest, EmptyAndDamagedFiles) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.sub("store") + "/";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "zrvlocal").close();  // left by a kill during the first open
    LocalStore store;
    store.set_directory(dir);
    ASSERT_EQ(0, store.init_db());
    EXPECT_EQ(0, store.set_file_num(2, 3));
    EXPECT_EQ(3, store.get_file_num(2));
  }
  {
    // Left by a store that could not make its count table on a full disk
    // and made a free-slot table once there was room.
    std::filesystem::remove(dir + "zrvlocal");
    {
      testsupport::RawDb raw(dir + "zrvlocal", true);
      ASSERT_EQ(SQLITE_OK, raw.exec("CREATE TABLE fb2(blockid INTEGER PRIMARY KEY ASC);"));
    }
    LocalStore store;
    store.set_directory(dir);
    ASSERT_EQ(0, store.init_db());
    EXPECT_EQ(0, store.set_file_num(2, 5));
    EXPECT_EQ(5, store.get_file_num(2));
  }
  const std::string garbage(4096, 'z');
  std::ofstream(dir + "zrvlocal", std::ios::binary | std::ios::trunc) << garbage;
  LocalStore store;
  store.set_directory(dir);
  testsupport::LogCapture log;
  EXPECT_EQ(SQLITE_NOTADB, store.init_db());
  EXPECT_TRUE(log.contains("Sqlite error:26[")) << log.text();
  EXPECT_NE(0, store.set_file_num(2, 4));
  std::ifstream in(dir + "zrvlocal", std::ios::binary);
  EXPECT_EQ(garbage, std::string(std::istreambuf_iterator<char>(in), {}));
}


// A data path where another account has a say: its own directory, one it
// can write, or a directory of root's below one it controls (it could swap
// that for its own at any time). The store is refused there, and nothing is
// made where a link it planted leads.
TEST(LocalStoreOpenTest, ADirectoryAnotherAccountControlsIsRefused) {
  testsupport::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.sub("home");
  const std::string victim = tmp.sub("victim");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(victim);
  std::filesystem::create_directories(tmp.sub("open"));
  ASSERT_EQ(::chmod(tmp.sub("open").c_str(), 0777), 0);
  ASSERT_EQ(::chown(home.c_str(), testsupport::kNobodyUid, testsupport::kNobodyUid), 0);
  std::filesystem::create_directories(home + "/rootsown");
  ASSERT_EQ(testsupport::as_nobody([&] {
              const bool ok = ::mkdir((home + "/store").c_str(), 0755) == 0 &&
                              ::symlink((victim + "/planted").c_str(), (home + "/store/zrvlocal").c_str()) == 0;
              return ok ? 0 : 1;
            }),
            0);
  for (const std::string& dir : {home + "/store/", home + "/rootsown/", home + "/new/", tmp.sub("open") + "/"}) {
    LocalStore store;
    store.set_directory(dir);
    EXPECT_NE(0, store.init_db()) << dir;
    EXPECT_NE(0, store.set_file_num(2, 1)) << dir;
  }
  EXPECT_TRUE(std::filesystem::is_empty(victim));
  EXPECT_FALSE(std::filesystem::exists(home + "/rootsown/zrvlocal"));
  EXPECT_FALSE(std::filesystem::exists(home + "/new"));
}

}  // namespace
