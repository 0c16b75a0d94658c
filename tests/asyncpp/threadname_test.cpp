// Every thread names itself as it starts: the name its creator gave, with
// its index in a worker group, cut to the kernel's 15 bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib/asyncpp/asyncframe.h"
#include "lib/platform/plat_thread.h"
#include "tests/support/boundedwait.h"

namespace {

// Records the name its operating-system thread has, then ends.
class NameProbe : public asyncpp::BaseThread {
 public:
  void run() override {
    seen = plat::current_thread_name();
    done.store(true);
  }
  std::string seen;
  std::atomic<bool> done{false};
};

TEST(ThreadName, AThreadIsNamedAsItStartsAndAGroupsThreadsCarryTheirIndex) {
  asyncpp::AsyncFrame frame;
  auto* single = new NameProbe;
  single->thread_name = "sched";
  frame.group(0)->add_thread(single);
  const uint16_t g = frame.add_group();
  NameProbe* chunks[3];
  for (auto*& c : chunks) {
    c = new NameProbe;
    c->thread_name = "chunk";
    frame.group(g)->add_thread(c);
  }
  auto* unnamed = new NameProbe;
  frame.group(0)->add_thread(unnamed);
  auto* long_name = new NameProbe;
  long_name->thread_name = "a-name-far-longer-than-fifteen";
  frame.group(0)->add_thread(long_name);

  frame.start_threads();
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (auto* c : chunks) {
      if (!c->done.load()) return false;
    }
    return single->done.load() && unnamed->done.load() && long_name->done.load();
  }));
  EXPECT_EQ(single->seen, "sched");
  EXPECT_EQ(chunks[0]->seen, "chunk-0");
  EXPECT_EQ(chunks[2]->seen, "chunk-2");
  EXPECT_EQ(long_name->seen, "a-name-far-long");
  EXPECT_EQ(long_name->seen.size(), plat::kThreadNameMax);
  EXPECT_NE(unnamed->seen, "");  // the program's name, untouched
  frame.request_stop();
}

TEST(ThreadName, AnOsThreadTakesTheNameItIsStartedWith) {
  std::string seen;
  plat::OsThread t;
  ASSERT_EQ(t.start([&seen] { seen = plat::current_thread_name(); }, "signals"), 0);
  t.join();
  EXPECT_EQ(seen, "signals");
}

}  // namespace
