// The two checks of the catalogue: the local-data check that reads every
// locally stored block back from real block files, and the index check that
// ends the process at the first row a successful version lacks, and ends
// only itself at a row it cannot read.
#include "client/maintenance/taskstorevalidator.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/backup/blockstore.h"
#include "client/backup/chunk.h"
#include "client/catalogue/localstore.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "tests/client/catalogue/versionfixture.h"
#include "tests/support/cataloguefixture.h"
#include "tests/support/faultvfs.h"
#include "tests/support/logcapture.h"

using namespace vantorel::taskstore;
using testsupport::VersionFixture;
using vantorel::TaskStoreValidator;
namespace fs = std::filesystem;

namespace {

const int g_fault_vfs = testsupport::faultvfs::install();

class LocalData : public testsupport::OpenCatalogue {
 protected:
  void SetUp() override {
    OpenCatalogue::SetUp();
    saved_driver = vantorel::system_info.driver_type.load();
    saved_path = vantorel::system_info.get_data_path();
    vantorel::localstore::local_store.close();
    vantorel::system_info.driver_type.store(1);
    vantorel::system_info.set_data_path(blocks());
  }
  void TearDown() override {
    writer.reset();
    vantorel::localstore::local_store.close();
    vantorel::system_info.driver_type.store(saved_driver);
    vantorel::system_info.set_data_path(saved_path);
  }
  std::string blocks() const { return tmp.sub("blocks") + "/"; }

  // Saves a chunk through a writing block store and returns its row.
  BlockRecord save(uint8_t seed, uint32_t len) {
    if (!writer) writer = std::make_unique<vantorel::BlockStore2>(blocks());
    vantorel::Chunk c;
    auto* data = static_cast<uint8_t*>(std::malloc(len));
    std::memset(data, seed, len);
    c.attach_data(data, len);
    for (uint32_t i = 0; i < vantorel::kChunkIdSize; ++i) c.id[i] = static_cast<uint8_t>(seed + i);
    c.origin_size = len * 2;
    c.flags = vantorel::kChunkFlagLocal;
    int32_t cls = 0, fileno = 0, index = 0;
    EXPECT_EQ(0, writer->save_block(c, &cls, &fileno, &index));
    BlockRecord b;
    std::memcpy(b.blockhash, c.id, kBlockHashLen);
    b.blocksize = static_cast<int32_t>(len);
    b.originbsize = static_cast<int32_t>(len * 2);
    b.flag = vantorel::kChunkFlagLocal;
    b.storageid = (static_cast<int64_t>(cls) << 32) | static_cast<uint32_t>(fileno);
    b.storageoffset = index;
    return b;
  }
  void add(const BlockRecord& b) {
    int n = 1;
    ASSERT_EQ(0, store.add_block(&b, &n));
  }
  int32_t flag_of(const BlockRecord& b) {
    BlockRecord r;
    std::memcpy(r.blockhash, b.blockhash, kBlockHashLen);
    return store.get_block(r) == 0 ? r.flag : -1;
  }

  std::unique_ptr<vantorel::BlockStore2> writer;
  uint8_t saved_driver = 0;
  std::string saved_path;
};

TEST_F(LocalData, NothingToCheckWithoutTheLocalStore) {
  vantorel::system_info.driver_type.store(0);
  BlockRecord junk = VersionFixture::block('9', 0, 0);
  add(junk);
  TaskStoreValidator v(&store);
  EXPECT_EQ(0, v.check_local_data());
  EXPECT_EQ(0, flag_of(junk));
  EXPECT_FALSE(fs::exists(blocks()));
}

TEST_F(LocalData, AnAbsentBlockDirectoryProvesNothing) {
  BlockRecord b = VersionFixture::block('9', vantorel::kChunkFlagLocal, 0);
  add(b);
  TaskStoreValidator v(&store);
  EXPECT_EQ(0, v.check_local_data());
  EXPECT_EQ(int32_t{vantorel::kChunkFlagLocal}, flag_of(b));
  EXPECT_FALSE(fs::exists(blocks()));
}

TEST_F(LocalData, FindsAndHandlesWhatIsNotInTheBlockFiles) {
  const BlockRecord good = save(1, 300);
  const BlockRecord other = save(2, 300);
  BlockRecord wrong_id = other;  // the slot holds another chunk's id
  wrong_id.blockhash[0] ^= 0xFF;
  wrong_id.flag = vantorel::kChunkFlagLocal | vantorel::kChunkFlagCloud;
  BlockRecord file_gone = VersionFixture::block('7', vantorel::kChunkFlagLocal, 0);
  file_gone.storageid = (int64_t{5} << 32) | 9;
  BlockRecord cloud_only = VersionFixture::block('8', vantorel::kChunkFlagCloud, 99);
  BlockRecord no_flag = VersionFixture::block('6', 0, 0);
  for (const BlockRecord& b : {good, other, wrong_id, file_gone, cloud_only, no_flag}) add(b);

  // The writing store still holds its block file open and locked.
  TaskStoreValidator v(&store);
  EXPECT_EQ(3, v.check_local_data());
  EXPECT_EQ(3, store.get_int64_value("missing_block_cnt"));
  EXPECT_EQ(int32_t{vantorel::kChunkFlagLocal}, flag_of(good));
  EXPECT_EQ(int32_t{vantorel::kChunkFlagLocal}, flag_of(other));
  EXPECT_EQ(int32_t{vantorel::kChunkFlagCloud}, flag_of(wrong_id));
  EXPECT_EQ(0, flag_of(file_gone));
  EXPECT_EQ(int32_t{vantorel::kChunkFlagCloud}, flag_of(cloud_only));
  EXPECT_EQ(-1, flag_of(no_flag));
  // The check never makes a block file.
  EXPECT_FALSE(fs::exists(blocks() + "bs32k_9"));

  // The next run counts on: the row left without a location goes now.
  EXPECT_EQ(4, v.check_local_data());
  EXPECT_EQ(-1, flag_of(file_gone));
  EXPECT_EQ(4, store.get_int64_value("missing_block_cnt"));
}

TEST_F(LocalData, ARecordThatDisagreesWithItsRowIsMissing) {
  BlockRecord b = save(3, 500);
  struct Case {
    const char* name;
    void (*spoil)(BlockRecord&);
  } cases[] = {
      {"shorter in the row", [](BlockRecord& r) { r.blocksize -= 1; }},
      {"longer in the row", [](BlockRecord& r) { r.blocksize += 1; }},
      {"original size", [](BlockRecord& r) { r.originbsize += 1; }},
      {"slot past the end of the file", [](BlockRecord& r) { r.storageoffset += 5; }},
  };
  add(b);
  TaskStoreValidator v(&store);
  EXPECT_EQ(0, v.check_local_data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockRecord spoilt = b;
    c.spoil(spoilt);
    add(spoilt);  // replaces the row of the same id
    const int64_t before = store.get_int64_value("missing_block_cnt");
    EXPECT_EQ(before + 1, v.check_local_data());
    EXPECT_EQ(0, flag_of(spoilt));
  }
}

class LocalIndex : public testsupport::OpenCatalogue {
 protected:
  void SetUp() override {
    OpenCatalogue::SetUp();
    task = VersionFixture::build(store);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  uint64_t task = 0;
};

TEST_F(LocalIndex, AWholeCatalogueChecksThrough) {
  TaskStoreValidator v(&store);
  EXPECT_EQ(0, v.check_local_index());
}

TEST_F(LocalIndex, AMissingRowEndsTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"a version without a root row",
       [&] {
         TaskLegacyRecord early = VersionFixture::version(task, 10);
         ASSERT_EQ(0, store.add_tasklegacy(task, &early, 1));
       }},
      {"a listed file without its row", [&] { ASSERT_EQ(0, store.del_file(VersionFixture::kC, 305)); }},
      {"a listed block without its row",
       [&] {
         uint8_t b2[kBlockHashLen];
         VersionFixture::id_of('4', b2);
         ASSERT_EQ(0, store.del_block(b2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          c.spoil();
          TaskStoreValidator(&store).check_local_index();
        },
        "");
  }
  // A failed version is not checked at all.
  TaskLegacyRecord failed = VersionFixture::version(task, 20, 1, 5);
  ASSERT_EQ(0, store.add_tasklegacy(task, &failed, 1));
  EXPECT_EQ(0, TaskStoreValidator(&store).check_local_index());
}

// A catalogue file whose reads fail (a failing disk) holds its rows all the
// same: the check ends with the read's code and logs it, the process goes
// on, and once the file reads again the whole catalogue checks through.
TEST_F(LocalIndex, ARowThatCannotBeReadEndsTheCheckNotTheProcess) {
  ASSERT_EQ(SQLITE_OK, g_fault_vfs);
  // The files of file rows, directory listings, block lists and block rows.
  for (const char* file : {"f0", "df0", "fb", "b"}) {
    SCOPED_TRACE(file);
    // Reopened, the store has none of the file's pages in its cache.
    store.close();
    ASSERT_EQ(0, store.open());
    testsupport::LogCapture log;
    testsupport::faultvfs::fail_reads(file);
    const int rc = TaskStoreValidator(&store).check_local_index();
    testsupport::faultvfs::fail_reads("");
    EXPECT_EQ(SQLITE_IOERR, rc & 0xFF) << rc;
    EXPECT_TRUE(log.contains("check ended"));
    EXPECT_FALSE(log.contains("[FATAL]"));
    EXPECT_EQ(0, TaskStoreValidator(&store).check_local_index());
  }
}

}  // namespace
