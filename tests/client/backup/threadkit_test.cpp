/*
 * Checks the test kit that stands in for the service's threads and clock. One test builds the
 * kit's frame and a frame made by the service's own start-up with the same sizes, then compares
 * thread ids, group ids and group sizes. The others send messages between fakes or set a timer,
 * and nothing is delivered until the test pumps the kit or starts a thread. The thread ids are
 * shared variables, so a kit has to exist before a test uses them as addresses.
 */
#include "tests/support/threadkit.h"

#include <gtest/gtest.h>

#include "client/service/client.h"
#include "client/core/threadaddresses.h"
#include "lib/common/processclock.h"
#include "tests/support/boundedwait.h"

namespace {

using namespace vantorel;

// Adds one to the caller's counter when destroyed, so the counter must outlive every message that
// carries this context.
struct CountingCtx : asyncpp::MsgContext {
  explicit CountingCtx(int* n) : released(n) {}
  ~CountingCtx() override { ++*released; }
  int* released;
};

// A thread whose timer the kit's clock must drive.
class TimerThread : public asyncpp::BaseThread {
 public:
  void on_timer(uint32_t, int32_t, uint64_t, uint32_t) override { ++fired; }
  int fired = 0;
};

// The id must name a group that exists in this frame, as the result is dereferenced unchecked.
uint16_t group_size(asyncpp::AsyncFrame& frame, uint16_t id) {
  return static_cast<uint16_t>(frame.group(id)->threads.size());
}

// The kit is only worth anything if its addresses are the service's: a
// test that sends to blockstore_group_id must reach what start-up builds.
TEST(ThreadKit, AddressesAreThoseOfTheServiceStartUp) {
  testsupport::ThreadKit kit(testsupport::FrameLayout{3, 2});
  // Copied before the second frame is built, because start-up assigns these same variables again;
  // read later, both sides would hold the service's values.
  const uint16_t kit_singles[] = {localctrl_thread_id,     loginmanager_thread_id, chunksync_thread_id,
                                  dirprocessor_thread_id,  taskschedular_thread_id, dbprocessor_thread_id,
                                  tsrprocessor_thread_id};
  const uint16_t kit_groups[] = {fileprocessor_group_id, chunkprocessor_group_id, nettransmitter_group_id,
                                 nettransmitter_group2_id, blockstore_group_id};
  const uint16_t kit_chunk_threads = group_size(kit.frame(), chunkprocessor_group_id);

  asyncpp::AsyncFrame service;
  create_service_threads(service, 3, 2);
  const uint16_t service_singles[] = {localctrl_thread_id,     loginmanager_thread_id, chunksync_thread_id,
                                      dirprocessor_thread_id,  taskschedular_thread_id, dbprocessor_thread_id,
                                      tsrprocessor_thread_id};
  const uint16_t service_groups[] = {fileprocessor_group_id, chunkprocessor_group_id, nettransmitter_group_id,
                                     nettransmitter_group2_id, blockstore_group_id};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(kit_singles[i], service_singles[i]) << "single " << i;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kit_groups[i], service_groups[i]) << "group " << i;
    EXPECT_EQ(group_size(kit.frame(), kit_groups[i]), group_size(service, service_groups[i])) << "group " << i;
  }
  EXPECT_EQ(kit_chunk_threads, 3u);
  EXPECT_EQ(kit.frame().groups.size(), service.groups.size());
}

TEST(ThreadKit, FakesRecordSenderAndOwnTheirMessages) {
  // Declared outside the block so that it is still alive when the kit's destruction releases the
  // context.
  int released = 0;
  {
    testsupport::ThreadKit kit;
    testsupport::FakeThread* sched = kit.fake(0, taskschedular_thread_id);
    testsupport::FakeThread* store = kit.fake(blockstore_group_id, 0);
    ASSERT_NE(sched, nullptr);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->name(), "vantorel::BlockStoreProcessorGroup");
    ASSERT_TRUE(kit.send(sched, blockstore_group_id, kNoAddress, 138, new CountingCtx(&released), MSG_OWN_VIRTUAL));
    EXPECT_EQ(store->count(138), 0u);  // nothing moves until pumped
    kit.pump_all();
    ASSERT_EQ(store->count(138), 1u);
    EXPECT_EQ(store->first(138)->from_group, 0u);
    EXPECT_EQ(store->first(138)->from_thread, taskschedular_thread_id);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);  // released with the fake that kept it
}

TEST(ThreadKit, ClockStandsStillUntilAdvanced) {
  testsupport::ThreadKit kit;
  auto* t = kit.install(0, dirprocessor_thread_id, new TimerThread);
  const uint64_t mono = now_mono_us.load();
  const int64_t sec = now_sec.load();
  // Due after 5 seconds: advancing by 4 fires nothing, and 1 more makes it fire once.
  t->add_timer(5, 1, 0, 0);
  EXPECT_EQ(kit.pump(t), 0u);
  kit.clock.advance_sec(4);
  EXPECT_EQ(kit.pump(t), 0u);
  kit.clock.advance_sec(1);
  EXPECT_EQ(kit.pump(t), 1u);
  EXPECT_EQ(t->fired, 1);
  EXPECT_EQ(now_mono_us.load(), mono + 5000000u);
  // The monotonic clock must move by exactly 5,000,000 microseconds, while the wall clock may be
  // off by one second.
  EXPECT_NEAR(static_cast<double>(now_sec.load()), static_cast<double>(sec + 5), 1.0);
}

TEST(ThreadKit, StartedThreadsRunOnTheirOwnAndStopWithTheKit) {
  testsupport::ThreadKit kit;
  testsupport::FakeThread* sched = kit.fake(0, taskschedular_thread_id);
  testsupport::FakeThread* target = kit.fake(0, dirprocessor_thread_id);
  kit.start(target);
  ASSERT_TRUE(kit.send(sched, 0, dirprocessor_thread_id, 140));
  // pump_all leaves a started thread alone; its own loop takes the message.
  EXPECT_TRUE(testsupport::wait_until([&] { return target->inbox.count() == 0; }));
  // An empty inbox shows that the message was taken, not that its handling is over, so the thread
  // is stopped before its records are read.
  kit.stop();
  EXPECT_EQ(target->count(140), 1u);
}

}  // namespace
