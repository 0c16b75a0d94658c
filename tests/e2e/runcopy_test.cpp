// The task-database copy a backup uploads at its end, against data nodes that
// refuse it: the version stays a success and restores, and the copy reaches
// the nodes once they take small files again. Each case runs in a network
// namespace of its own, so the fixed ports are free.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/e2e/nodescene.h"

namespace {

using namespace e2escene;

// SaveTaskMeta on the data nodes' control port, and the code a node refuses it with.
constexpr int kSaveTaskMetaCmd = 5;
constexpr int kRefusal = 7;

TEST(RunCopyE2E, AVersionWhoseCopyTheNodesRefuseStaysASuccessAndTheCopyFollows) {
  SceneConfig config;
  config.device_id = "DEV-RUNCOPY";
  NodeScene s(config);
  ASSERT_TRUE(s.nodes_started());
  ASSERT_TRUE(s.ctrl().started());
  for (size_t i = 0; i < s.node_count(); ++i) {
    ASSERT_EQ(s.node_command(i, "fail " + std::to_string(kSaveTaskMetaCmd) + " " + std::to_string(kRefusal)), "ok");
  }
  const fs::path src = s.sub("src");
  make_tree(src, 1024 * 1024 + 5);
  ASSERT_NE(seed_task(s.data_dir(), src.string()), 0u);
  s.start_service();
  ASSERT_TRUE(s.wait_session()) << s.service().output();

  // backup() expects the version's end reported without error.
  const uint64_t version = backup(s);
  ASSERT_NE(version, 0u);
  EXPECT_TRUE(testsupport::wait_until([&] { return s.service().output().find("copy is pending") != std::string::npos; },
                                      kRunLimit))
      << tail_of(s.service().output());
  EXPECT_TRUE(node_copy(s, config.device_id).empty());
  const std::string dest = s.sub("restored");
  restore(s, version, dest);
  expect_restored_equal(src, dest);

  // The nodes take small files again: the copy that is still marked
  // outdated goes out on its next try.
  for (size_t i = 0; i < s.node_count(); ++i) {
    ASSERT_EQ(s.node_command(i, "fail " + std::to_string(kSaveTaskMetaCmd) + " 0"), "ok");
  }
  EXPECT_TRUE(testsupport::wait_until([&] { return !node_copy(s, config.device_id).empty(); }, kRunLimit))
      << tail_of(s.service().output());
  ASSERT_TRUE(s.stop_service());
}

}  // namespace
