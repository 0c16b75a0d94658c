#include "client/backup/walkedpaths.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantorel {
namespace {

TEST(WalkedPaths, AHashIsGivenOutOnceAndNamesTheDirectoryOfItsHolder) {
  WalkedPaths w;
  const uint32_t root = w.add_dir(WalkedPaths::kNoDir, "/srv/data");
  const uint32_t pub = w.add_dir(root, "pub");
  const uint32_t top = w.add_dir(WalkedPaths::kNoDir, "/");
  EXPECT_EQ(w.dir_path(pub), "/srv/data/pub");
  EXPECT_EQ(w.dir_path(w.add_dir(top, "etc")), "/etc");
  EXPECT_EQ(w.dir_path(WalkedPaths::kNoDir), "");

  // 0 is a hash like any other, not an empty slot.
  for (const uint64_t hash : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) {
    uint32_t holder = 77;
    EXPECT_FALSE(w.contains(hash));
    EXPECT_TRUE(w.claim(hash, pub, &holder)) << hash;
    EXPECT_EQ(holder, 77u) << "a first claim names no holder";
    EXPECT_TRUE(w.contains(hash));
    EXPECT_FALSE(w.claim(hash, root, &holder)) << hash;
    EXPECT_EQ(holder, pub) << hash;
  }
  EXPECT_EQ(w.size(), 3u);

  w.clear();
  EXPECT_FALSE(w.contains(42));
  EXPECT_TRUE(w.claim(42, WalkedPaths::kNoDir, nullptr));
}

// A run of a million entries: every hash stays claimed through the growth,
// and the table stays compact (about 12 bytes a slot, at most a quarter empty
// after its last growth: 24 MiB and the directory table).
TEST(WalkedPaths, AMillionHashesStayClaimedInLittleMemory) {
  WalkedPaths w;
  constexpr uint64_t kCount = 1000000;
  // Hashes alike in their low bits (as an outsider could make them) spread
  // like any others: the buckets come from the keyed mix.
  for (uint64_t i = 1; i <= kCount; ++i) ASSERT_TRUE(w.claim(i << 32, static_cast<uint32_t>(i), nullptr)) << i;
  EXPECT_EQ(w.size(), kCount);
  uint32_t holder = 0;
  for (uint64_t i = 1; i <= kCount; i += 9973) {
    ASSERT_FALSE(w.claim(i << 32, 0, &holder)) << i;
    EXPECT_EQ(holder, static_cast<uint32_t>(i));
  }
  EXPECT_FALSE(w.contains(uint64_t{kCount + 1} << 32));
  EXPECT_LE(w.memory_bytes(), (size_t{24} << 20) + 4096);
}

}  // namespace
}  // namespace vantorel
