// The block store on a full file system: a new block file whose header
// cannot be written fails the save with the disk's code, records no chunk
// and counts no file; once there is room the same file is taken up and what
// is stored reads back whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/backup/blockstore.h"
#include "client/backup/chunk.h"
#include "client/catalogue/localstore.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/fulldisk.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

using vantorel::BlockStore2;
using vantorel::Chunk;
using vantorel::localstore::local_store;

namespace {

std::unique_ptr<Chunk> chunk_of(uint32_t len, uint8_t seed) {
  auto c = std::make_unique<Chunk>();
  auto* buf = static_cast<uint8_t*>(std::malloc(len));
  for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(seed * 13 + i);
  c->attach_data(buf, len);
  for (uint32_t i = 0; i < vantorel::kChunkIdSize; ++i) c->id[i] = static_cast<uint8_t>(seed + i);
  c->flags = vantorel::kChunkFlagLocal;
  c->origin_size = len;
  return c;
}

TEST(BlockStoreFullDiskTest, NewFileOnAFullDiskFailsTheSaveAndIsTakenUpOnceThereIsRoom) {
  local_store.close();  // the database is process-wide: start from a closed one
  testsupport::TempDir tmp;
  const std::string dir = tmp.sub("data");
  {
    testsupport::FullTmpfs disk(dir, 256);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    BlockStore2 store(dir);
    int32_t cls = -1, fileno = -1, index = -1;
    auto small = chunk_of(100, 1);
    ASSERT_EQ(0, store.save_block(*small, &cls, &fileno, &index));
    ASSERT_EQ(0, store.flush());

    ASSERT_TRUE(disk.fill());
    auto big = chunk_of(3000, 2);  // a class with no file yet
    const int32_t big_cls = vantorel::block_class_for(big->data_len);
    const std::string big_file = dir + "/" + vantorel::block_class_name(big_cls) + "_0";
    testsupport::LogCapture log;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(plat::err::kDiskFull, store.save_block(*big, &cls, &fileno, &index)) << attempt;
      EXPECT_EQ(0, store.file_count(big_cls)) << attempt;
      EXPECT_EQ(0u, std::filesystem::file_size(big_file)) << attempt;
    }
    EXPECT_TRUE(log.contains("save ZRV-BLOCK error: 112"));
    EXPECT_FALSE(log.contains("[FATAL]"));

    disk.free_space();
    ASSERT_EQ(0, store.save_block(*big, &cls, &fileno, &index));
    EXPECT_EQ(big_cls, cls);
    EXPECT_EQ(0, fileno);
    EXPECT_EQ(0, index);
    EXPECT_EQ(1, store.file_count(big_cls));
    EXPECT_EQ(0, store.flush());

    std::vector<uint8_t> buf(big->data_len + 16);
    int32_t len = static_cast<int32_t>(buf.size());
    uint32_t flags = 0, origin = 0;
    uint8_t id[vantorel::kChunkIdSize] = {};
    ASSERT_EQ(0, store.get_block(cls, fileno, index, buf.data(), &len, &flags, &origin, id));
    EXPECT_EQ(0, std::memcmp(id, big->id, sizeof id));
    ASSERT_EQ(big->data_len, static_cast<uint32_t>(len));
    EXPECT_EQ(0, std::memcmp(buf.data(), big->data, big->data_len));
    local_store.close();  // the database file must go before the mount
  }
}

// Full from the start: the block database cannot be made at the first save.
// Once there is room it is made at the next save, so the file count is kept
// on disk, not in memory only.
TEST(BlockStoreFullDiskTest, ADatabaseThatCouldNotBeMadeIsMadeOnceThereIsRoom) {
  local_store.close();
  testsupport::TempDir tmp;
  const std::string dir = tmp.sub("data");
  {
    testsupport::FullTmpfs disk(dir, 256);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    ASSERT_TRUE(disk.fill());
    BlockStore2 store(dir);
    int32_t cls = -1, fileno = -1, index = -1;
    auto chunk = chunk_of(100, 3);
    EXPECT_EQ(plat::err::kDiskFull, store.save_block(*chunk, &cls, &fileno, &index));

    disk.free_space();
    ASSERT_EQ(0, store.save_block(*chunk, &cls, &fileno, &index));
    EXPECT_EQ(0, store.flush());
    EXPECT_EQ(1, local_store.get_file_num(static_cast<uint32_t>(cls)));
    local_store.close();
    local_store.set_directory(dir + "/");
    ASSERT_EQ(0, local_store.init_db());
    EXPECT_EQ(1, local_store.get_file_num(static_cast<uint32_t>(cls))) << "the count is on disk";
    local_store.close();
  }
}

}  // namespace
