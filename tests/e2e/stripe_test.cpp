// The installed service with striping on, against the simulated control
// node and four simulated data nodes (node 0 for the index objects,
// storages 1 to 3 for the striped chunks): a backup, then one storage lost
// with everything it held, or one storage whose every chunk is damaged, and
// a restore that still gives every file byte for byte, rebuilt from the
// other members of each group.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/e2e/nodescene.h"

namespace {

using namespace e2escene;

constexpr size_t kNodes = 4;

// The whole scene: installation, data nodes, control node, service. Node 0
// keeps the index objects; nodes 1 to 3 are the storages.
SceneConfig stripe_config() {
  SceneConfig c;
  c.nodes = kNodes;
  c.first_name = 0;
  c.ini_extra = "[Cloud5]\nEnableCloud5=1\nStorageNumber=" + std::to_string(kNodes - 1) + "\n";
  return c;
}

// A tree at src backed up once through the striped nodes, the service
// stopped again: *version is the version.
void back_up_tree(NodeScene& s, const fs::path& src, uint64_t* version) {
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  make_tree(src, 5 * 1024 * 1024 + 3);
  ASSERT_NE(seed_task(s.data_dir(), src.string()), 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();
  *version = backup(s);
  ASSERT_NE(*version, 0u);
  ASSERT_TRUE(s.stop_service());
}

TEST(StripeE2E, EveryFileRestoresAfterAStorageIsLost) {
  NodeScene s(stripe_config());
  const fs::path src = s.sub("src");
  uint64_t version = 0;
  back_up_tree(s, src, &version);
  ASSERT_FALSE(HasFatalFailure());

  // Every block is striped: on the storage its flags name, with the
  // placement of its group; node 0 holds no chunk.
  const auto blocks = all_blocks(s.data_dir(), true);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(s.node_chunks(0), 0u);
  for (const auto& b : blocks) {
    const std::string id = hex_of(b.blockhash);
    const auto storage = static_cast<size_t>((static_cast<uint32_t>(b.flag) >> 8) & 7u);
    EXPECT_NE(b.flag & 0x88, 0) << id;
    ASSERT_GE(storage, 1u) << id;
    ASSERT_LT(storage, kNodes) << id;
    EXPECT_TRUE(s.node_has_chunk(storage, id)) << id;
    EXPECT_EQ(b.r5blocks.size(), (kNodes - 2) * 24u) << id;
  }

  s.lose_node(2);
  s.start_service();
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);
  EXPECT_TRUE(s.stop_service());
}

TEST(StripeE2E, EveryFileRestoresWhenAStorageServesDamagedChunks) {
  NodeScene s(stripe_config());
  const fs::path src = s.sub("src");
  uint64_t version = 0;
  back_up_tree(s, src, &version);
  ASSERT_FALSE(HasFatalFailure());

  // The first byte of every chunk on storage 1 flipped; the node still
  // serves them, and the other storages are whole.
  ASSERT_GT(s.damage_node(1), 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_session(2)) << s.service().output();
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);
  const fs::path twin = fs::path(dest) / "cloud" / src.relative_path();
  const std::string diff = "diff -r '" + src.string() + "' '" + twin.string() + "' > /dev/null";
  EXPECT_EQ(std::system(diff.c_str()), 0) << diff;
  EXPECT_TRUE(s.stop_service());
}

}  // namespace
