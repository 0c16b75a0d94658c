// The local block store: size classes, where a chunk goes (tail, freed slot,
// next file), reading it back, what survives a restart, and the closing of
// idle files and of the block database.
#include "client/backup/blockstore.h"

#include <set>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/backup/chunk.h"
#include "client/catalogue/localstore.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

using vantorel::BlockStore2;
using vantorel::Chunk;
using vantorel::localstore::local_store;

namespace {

std::unique_ptr<Chunk> make_chunk(uint32_t len, uint8_t seed) {
  auto c = std::make_unique<Chunk>();
  auto* buf = static_cast<uint8_t*>(std::malloc(len ? len : 1));
  for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(seed * 31 + i);
  c->attach_data(buf, len);
  for (uint32_t i = 0; i < vantorel::kChunkIdSize; ++i) c->id[i] = static_cast<uint8_t>(seed + i);
  c->flags = vantorel::kChunkFlagLocal | seed;
  c->origin_size = len + 7;
  return c;
}

struct Where {
  int32_t cls = -1, file = -1, index = -1;
  bool operator==(const Where& o) const { return cls == o.cls && file == o.file && index == o.index; }
};

std::ostream& operator<<(std::ostream& os, const Where& w) {
  return os << "(" << w.cls << "," << w.file << "," << w.index << ")";
}

class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_store.close();  // the database is process-wide: start from a closed one
    saved_mono = now_mono_us.load();
    saved_sec = now_sec.load();
    now_mono_us.store(5000000000ull);
    now_sec.store(1800000000);
    dir = tmp.sub("store");
  }
  void TearDown() override {
    local_store.close();
    now_mono_us.store(saved_mono);
    now_sec.store(saved_sec);
  }

  Where save(BlockStore2& bs, const Chunk& c, int32_t expect_rc = 0) {
    Where w;
    EXPECT_EQ(expect_rc, bs.save_block(c, &w.cls, &w.file, &w.index));
    return w;
  }

  // Reads a record back and checks it against the chunk that was stored.
  void expect_stored(BlockStore2& bs, const Where& w, const Chunk& c) {
    std::vector<uint8_t> buf(c.data_len + 16);
    int32_t len = static_cast<int32_t>(buf.size());
    uint32_t flags = 0, origin = 0;
    uint8_t id[20] = {};
    ASSERT_EQ(0, bs.get_block(w.cls, w.file, w.index, buf.data(), &len, &flags, &origin, id));
    EXPECT_EQ(0, std::memcmp(id, c.id, 20));
    EXPECT_EQ(c.flags, flags);
    EXPECT_EQ(c.origin_size, origin);
    ASSERT_EQ(static_cast<int32_t>(c.data_len), len);
    EXPECT_EQ(0, std::memcmp(buf.data(), c.data, c.data_len));
  }

  testsupport::TempDir tmp;
  std::string dir;
  uint64_t saved_mono = 0;
  int64_t saved_sec = 0;
};

TEST(BlockClassTest, SmallestClassThatHoldsTheData) {
  struct Case {
    uint32_t len;
    int32_t cls;
  } cases[] = {{0, 0}, {1040, 0}, {1041, 1}, {8208, 3}, {8209, 4}, {4194320, 12}, {4194321, -1}, {0xFFFFFFFF, -1}};
  for (const Case& c : cases) EXPECT_EQ(c.cls, vantorel::block_class_for(c.len)) << c.len;
  EXPECT_STREQ("bs1k", vantorel::block_class_name(0));
  EXPECT_STREQ("bs64k", vantorel::block_class_name(6));
  EXPECT_STREQ("bs4m", vantorel::block_class_name(12));
  EXPECT_EQ(nullptr, vantorel::block_class_name(13));
  EXPECT_EQ(nullptr, vantorel::block_class_name(-1));
}

TEST_F(BlockStoreTest, AppendsToTheClassFileAndReadsBack) {
  BlockStore2 bs(dir);  // no trailing '/': the store adds it
  ASSERT_TRUE(bs.ready());
  EXPECT_EQ(dir + "/", bs.dir());

  auto a = make_chunk(5000, 1), b = make_chunk(8208, 2), tiny = make_chunk(0, 3);
  EXPECT_EQ((Where{3, 0, 0}), save(bs, *a));
  EXPECT_EQ((Where{3, 0, 1}), save(bs, *b));
  EXPECT_EQ((Where{0, 0, 0}), save(bs, *tiny));
  EXPECT_EQ(1, bs.file_count(3));
  EXPECT_EQ(1, local_store.get_file_num(3));
  EXPECT_TRUE(std::filesystem::exists(dir + "/bs8k_0"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/bs1k_0"));

  expect_stored(bs, {3, 0, 0}, *a);
  expect_stored(bs, {3, 0, 1}, *b);
  expect_stored(bs, {0, 0, 0}, *tiny);

  // Too long for the largest class: refused before anything is touched.
  auto huge = make_chunk(4194321, 4);
  save(bs, *huge, 22);
  EXPECT_FALSE(std::filesystem::exists(dir + "/bs4m_0"));
  EXPECT_EQ(0, bs.file_count(12));
}

TEST_F(BlockStoreTest, ReadFailures) {
  BlockStore2 bs(dir);
  auto a = make_chunk(3000, 1);
  Where w = save(bs, *a);
  ASSERT_EQ((Where{2, 0, 0}), w);

  std::vector<uint8_t> buf(4096, 0xAB);
  uint32_t flags = 0, origin = 0;
  uint8_t id[20];
  for (int32_t cls : {-1, 13}) {
    int32_t len = 4096;
    EXPECT_EQ(plat::err::kFileNotFound, bs.get_block(cls, 0, 0, buf.data(), &len, &flags, &origin, id)) << cls;
  }
  // One byte short of the stored data: 132 with the original size, buffer untouched.
  int32_t len = 2999;
  EXPECT_EQ(plat::err::kCrtOverflow, bs.get_block(2, 0, 0, buf.data(), &len, &flags, &origin, id));
  EXPECT_EQ(0xAB, buf[0]);
}

TEST_F(BlockStoreTest, FreedSlotIsReusedBeforeAppending) {
  BlockStore2 bs(dir);
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint8_t i = 0; i < 6; ++i) {
    chunks.push_back(make_chunk(5000, i));
    ASSERT_EQ((Where{3, 0, i}), save(bs, *chunks.back()));
  }
  EXPECT_EQ(0, bs.free_block(3, 0, 5, chunks[5]->id));
  EXPECT_EQ(0, bs.free_block(3, 0, 2, chunks[2]->id));
  uint64_t id = 0;
  ASSERT_EQ(0, local_store.get_freeblock(3, &id));
  EXPECT_EQ(2u, id);  // (0 << 32) | 2, the smallest first

  auto r1 = make_chunk(7000, 50), r2 = make_chunk(6000, 51), next = make_chunk(5000, 52);
  EXPECT_EQ((Where{3, 0, 2}), save(bs, *r1));
  EXPECT_EQ((Where{3, 0, 5}), save(bs, *r2));
  EXPECT_EQ(plat::err::kFileNotFound, local_store.get_freeblock(3, &id));  // both taken out of fb3
  EXPECT_EQ((Where{3, 0, 6}), save(bs, *next));      // the tail did not move for reuse
  expect_stored(bs, {3, 0, 2}, *r1);
  expect_stored(bs, {3, 0, 5}, *r2);
  expect_stored(bs, {3, 0, 4}, *chunks[4]);

  // A slot of another class is not handed to this one.
  auto big = make_chunk(20000, 60);
  ASSERT_EQ((Where{5, 0, 0}), save(bs, *big));
  EXPECT_EQ(0, bs.free_block(5, 0, 0, big->id));
  ASSERT_EQ(0, local_store.get_freeblock(5, &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(plat::err::kFileNotFound, local_store.get_freeblock(3, &id));
}

// Only the chunk in a slot frees it: a free that arrives after the slot was
// handed to another chunk, one that names the wrong slot, and one past the
// tail are refused, and the live chunk keeps its slot.
TEST_F(BlockStoreTest, FreeOfASlotHoldingAnotherChunkIsRefused) {
  BlockStore2 bs(dir);
  auto a = make_chunk(100, 1), b = make_chunk(100, 2), c = make_chunk(100, 3);
  ASSERT_EQ((Where{0, 0, 0}), save(bs, *a));
  ASSERT_EQ((Where{0, 0, 1}), save(bs, *b));
  ASSERT_EQ(0, bs.free_block(0, 0, 0, a->id));
  ASSERT_EQ((Where{0, 0, 0}), save(bs, *c));  // a's slot now holds c

  struct Case {
    const char* what;
    int32_t cls, file, index;
    const Chunk* chunk;
    int32_t rc;
  } cases[] = {
      {"stale free after reuse", 0, 0, 0, a.get(), vantorel::kBlockSlotNotThisChunk},
      {"wrong slot", 0, 0, 1, c.get(), vantorel::kBlockSlotNotThisChunk},
      {"past the tail", 0, 0, 7, b.get(), vantorel::kBlockSlotNotThisChunk},
      {"no such class", 13, 0, 0, c.get(), plat::err::kFileNotFound},
      {"negative class", -1, 0, 0, c.get(), plat::err::kFileNotFound},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testsupport::LogCapture log;
    EXPECT_EQ(k.rc, bs.free_block(k.cls, k.file, k.index, k.chunk->id));
  }
  uint64_t id = 0;
  EXPECT_EQ(plat::err::kFileNotFound, local_store.get_freeblock(0, &id));
  auto d = make_chunk(100, 4);
  EXPECT_EQ((Where{0, 0, 2}), save(bs, *d));  // appended: no live slot was handed out
  expect_stored(bs, {0, 0, 0}, *c);
  expect_stored(bs, {0, 0, 1}, *b);
}

// A free that names a block file that was never written is refused without
// leaving a file of that number behind; a repeated free, before or after the
// same chunk was saved again, never frees a slot twice nor the live copy.
TEST_F(BlockStoreTest, AStaleFreeLeavesNoFileAndNoLiveSlotBehind) {
  BlockStore2 bs(dir);
  auto a = make_chunk(100, 1), d = make_chunk(100, 4);
  ASSERT_EQ((Where{0, 0, 0}), save(bs, *a));
  {
    testsupport::LogCapture log;
    EXPECT_NE(0, bs.free_block(0, 42, 0, a->id));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/bs1k_42")) << "a refused free made a block file";

  ASSERT_EQ(0, bs.free_block(0, 0, 0, a->id));
  {
    testsupport::LogCapture log;
    EXPECT_EQ(vantorel::kBlockSlotNotThisChunk, bs.free_block(0, 0, 0, a->id)) << "a slot freed twice";
  }
  Where again = save(bs, *a);  // the same chunk saved again
  {
    testsupport::LogCapture log;
    bs.free_block(0, 0, 0, a->id);  // the first free, repeated
  }
  Where w = save(bs, *d);
  Where w2 = save(bs, *make_chunk(100, 5));
  EXPECT_FALSE(again == w || again == w2) << "the live chunk's slot was handed out again";
  EXPECT_FALSE(w == w2) << "one freed slot was handed out twice";
  expect_stored(bs, again, *a);
}

// A chunk that goes and comes back, round after round (a file removed and
// restored, a version deleted and the same data backed up again): it never
// goes back into a slot whose record shows it freed, so a late repeat of
// any of its earlier frees is refused rather than freeing its live copy.
TEST_F(BlockStoreTest, AChunkSavedAgainTakesNoSlotItFreedSoNoOldFreeReachesIt) {
  BlockStore2 bs(dir);
  auto a = make_chunk(100, 1);
  std::vector<Where> left;
  for (int round = 0; round < 3; ++round) {
    Where w = save(bs, *a);
    for (const Where& old : left) EXPECT_NE(old.index, w.index) << "round " << round;
    left.push_back(w);
    ASSERT_EQ(0, bs.free_block(w.cls, w.file, w.index, a->id));
  }
  const Where live = save(bs, *a);
  for (const Where& old : left) {
    EXPECT_NE(0, bs.free_block(old.cls, old.file, old.index, a->id)) << "a repeated free of slot " << old.index;
  }
  auto other = make_chunk(100, 2);
  const Where next = save(bs, *other);
  EXPECT_NE(live.index, next.index) << "the live copy's slot was handed out";
}

// Once a class is known to have no free slot, a save asks the database
// only after a slot of that class was freed through the store.
TEST_F(BlockStoreTest, SaveAsksForAFreeSlotOnlyWhenOneWasFreed) {
  BlockStore2 bs(dir);
  EXPECT_EQ(-1, bs.free_slots(0));  // unknown until asked
  auto a = make_chunk(100, 1), b = make_chunk(100, 2), c = make_chunk(100, 3);
  EXPECT_EQ((Where{0, 0, 0}), save(bs, *a));
  EXPECT_EQ(0, bs.free_slots(0));
  // A row put in behind the store's back is not seen: no query was made.
  ASSERT_EQ(0, local_store.add_freeblock(0, 0));
  EXPECT_EQ((Where{0, 0, 1}), save(bs, *b));
  ASSERT_EQ(0, bs.free_block(0, 0, 1, b->id));
  EXPECT_EQ(1, bs.free_slots(0));
  EXPECT_EQ((Where{0, 0, 0}), save(bs, *c));  // asked again: the smallest free id
  EXPECT_EQ(0, bs.free_slots(0));
}

// A second writer of the same directory is refused at the file; a
// read-only store reads beside the writer and never writes or frees.
TEST_F(BlockStoreTest, OneWriterPerFileAndReadOnlyReaders) {
  BlockStore2 writer(dir);
  auto a = make_chunk(100, 1);
  Where w = save(writer, *a);

  BlockStore2 second(dir);
  auto b = make_chunk(100, 2);
  testsupport::LogCapture log;
  save(second, *b, 32);
  EXPECT_TRUE(log.contains("error: 32"));

  BlockStore2 reader(dir, vantorel::BlockFileAccess::kReadOnly);
  ASSERT_TRUE(reader.ready());
  expect_stored(reader, w, *a);
  save(reader, *b, plat::err::kAccessDenied);
  EXPECT_EQ(plat::err::kAccessDenied, reader.free_block(w.cls, w.file, w.index, a->id));
  expect_stored(writer, w, *a);
}

TEST_F(BlockStoreTest, CountsAndFreeSlotsSurviveARestart) {
  auto a = make_chunk(2000, 1), b = make_chunk(2000, 2), c = make_chunk(2000, 3);
  {
    BlockStore2 bs(dir);
    save(bs, *a);
    save(bs, *b);
    save(bs, *c);
    EXPECT_EQ(0, bs.free_block(1, 0, 1, b->id));
  }
  local_store.close();

  BlockStore2 bs(dir);
  EXPECT_EQ(1, bs.file_count(1));
  auto d = make_chunk(1500, 4), e = make_chunk(1500, 5);
  EXPECT_EQ((Where{1, 0, 1}), save(bs, *d));
  EXPECT_EQ((Where{1, 0, 3}), save(bs, *e));  // tail taken from the file size
  expect_stored(bs, {1, 0, 0}, *a);
  expect_stored(bs, {1, 0, 2}, *c);
}

// The last file of a class cannot take the record: the search moves on to
// the next file number, or stops at a file that failed to open.
TEST_F(BlockStoreTest, AppendMovesPastUnusableFiles) {
  const uint64_t full_size = 25 + 2003249ull * (1040 + 32);  // bs1k holds 2,003,249 records
  struct Case {
    const char* name;
    void (*make)(const std::string& path, uint64_t full_size);
    bool moves_on;
  } cases[] = {
      {"full",
       [](const std::string& path, uint64_t size) {
         { vantorel::BlockFile f(path, 1040); ASSERT_EQ(0, f.open()); }
         std::filesystem::resize_file(path, size);  // sparse
       },
       true},
      {"bad magic",
       [](const std::string& path, uint64_t) {
         FILE* f = std::fopen(path.c_str(), "wb");
         std::fputs("NOT-A-BLOCK-FILE-AT-ALL--", f);
         std::fclose(f);
       },
       true},
      {"cannot open",
       [](const std::string& path, uint64_t) { std::filesystem::create_directories(path); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir t;
    std::string d = t.sub("s/");
    std::filesystem::create_directories(d);
    k.make(d + "bs1k_0", full_size);
    local_store.close();
    BlockStore2 bs(d);
    auto a = make_chunk(100, 1);
    testsupport::LogCapture log;
    Where w;
    int32_t rc = bs.save_block(*a, &w.cls, &w.file, &w.index);
    if (k.moves_on) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ((Where{0, 1, 0}), w);
      EXPECT_EQ(2, bs.file_count(0));
      EXPECT_EQ(2, local_store.get_file_num(0));
      expect_stored(bs, w, *a);
    } else {
      EXPECT_NE(0, rc);
      EXPECT_TRUE(log.contains("error: " + std::to_string(rc)));
      EXPECT_EQ(0, bs.file_count(0));
      EXPECT_FALSE(std::filesystem::exists(d + "bs1k_1"));
    }
  }
}

TEST_F(BlockStoreTest, IdleFilesCloseAndTheDatabaseWithTheLast) {
  BlockStore2 bs(dir);
  auto a = make_chunk(5000, 1), b = make_chunk(100, 2);
  Where wa = save(bs, *a);  // last access: now_sec
  EXPECT_EQ(0, bs.process_idle_timers());

  now_mono_us.store(now_mono_us.load() + 30000000);
  now_sec.store(now_sec.load() + 30);
  Where wb = save(bs, *b);  // its own timer, 30 s after the first one

  // First check of bs8k_0: idle 60 s, not more than 60: checked again later.
  now_mono_us.store(now_mono_us.load() + 30000000);
  now_sec.store(now_sec.load() + 30);
  EXPECT_EQ(1, bs.process_idle_timers());
  EXPECT_TRUE(bs.is_loaded(3, 0));

  // bs1k_0 was used 31 s ago: kept; bs8k_0 at its second check: closed.
  now_mono_us.store(now_mono_us.load() + 60000000);
  now_sec.store(now_sec.load() + 1);
  testsupport::LogCapture log;
  EXPECT_EQ(2, bs.process_idle_timers());
  EXPECT_FALSE(bs.is_loaded(3, 0));
  EXPECT_TRUE(bs.is_loaded(0, 0));
  EXPECT_TRUE(log.contains("bs8k_0 closed because idle timed out !!!"));
  EXPECT_TRUE(local_store.is_open());

  now_mono_us.store(now_mono_us.load() + 60000000);
  now_sec.store(now_sec.load() + 60);
  EXPECT_EQ(1, bs.process_idle_timers());
  EXPECT_FALSE(bs.is_loaded(0, 0));
  EXPECT_FALSE(local_store.is_open());

  // The next request opens both again.
  expect_stored(bs, wa, *a);
  expect_stored(bs, wb, *b);
  EXPECT_TRUE(local_store.is_open());
  EXPECT_EQ(1, local_store.get_file_num(3));
}

TEST_F(BlockStoreTest, StoreWithoutDirectoryTouchesNothing) {
  BlockStore2 bs;
  EXPECT_FALSE(bs.ready());
  EXPECT_EQ(0, bs.init(""));
  EXPECT_FALSE(bs.ready());
  EXPECT_FALSE(local_store.is_open());

  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto a = make_chunk(100, 1);
  save(bs, *a, plat::err::kNotReady);
  std::vector<uint8_t> buf(200);
  int32_t len = 200;
  uint32_t flags, origin;
  uint8_t id[20];
  EXPECT_EQ(plat::err::kNotReady, bs.get_block(0, 0, 0, buf.data(), &len, &flags, &origin, id));
  EXPECT_EQ(plat::err::kNotReady, bs.free_block(0, 0, 0, a->id));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(tmp.names().empty());
  EXPECT_FALSE(local_store.is_open());
}

}  // namespace
