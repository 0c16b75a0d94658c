/*
 * Runs a placeholder thread in a real frame and has it ask for two listeners, one on an occupied
 * port and one on port 0, then checks the result and port handed to its callback for each.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "client/service/placeholderthread.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/platform/plat_socket.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"

namespace {

using vantorel::PlaceholderHttpThread;

// The local control thread asks for its own listener, so the answer comes
// back to it (not to "no sender") and reports whether the port is bound.
TEST(LocalCtrlListen, TheAnswerReachesTheThreadWithTheBindResult) {
  const uint8_t any[4] = {0, 0, 0, 0};
  int taken = -1;
  ASSERT_EQ(plat::socket_tcp(false, &taken), 0);
  // Port 0 lets the system pick a free port; local_name then reads which one. The socket stays
  // open until the frame is gone, so the first request must collide.
  ASSERT_EQ(plat::bind_ipv4(taken, any, 0), 0);
  ASSERT_EQ(plat::listen_socket(taken, 1), 0);
  std::string addr;
  uint16_t taken_port = 0;
  ASSERT_EQ(plat::local_name(taken, &addr, &taken_port), 0);

  testsupport::LogCapture log;
  std::mutex lock;
  std::vector<std::pair<int32_t, uint16_t>> answers;
  {
    asyncpp::AsyncFrame frame;
    auto* thread = new PlaceholderHttpThread([&](int32_t result, uint16_t port) {
      std::lock_guard<std::mutex> hold(lock);
      answers.emplace_back(result, port);
    });
    uint16_t index = frame.group(0)->add_thread(thread);
    ASSERT_TRUE(asyncpp::add_listener_any(taken_port, index, index, &frame, thread));
    ASSERT_TRUE(asyncpp::add_listener_any(0, index, index, &frame, thread));  // any free port
    frame.start_threads();
    // EXPECT rather than ASSERT, so that a timeout still reaches the stop and run below.
    EXPECT_TRUE(testsupport::wait_until([&] {
      std::lock_guard<std::mutex> hold(lock);
      return answers.size() == 2;
    }));
    frame.request_stop();
    frame.run();
  }
  plat::close_socket(taken);

  // Read without the lock, as the frame and its threads ended with the block above.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(int32_t{10048}, taken_port));  // in use
  // The port is the one asked for, 0, not the one the system chose.
  EXPECT_EQ(answers[1], std::make_pair(int32_t{0}, uint16_t{0}));
  EXPECT_FALSE(log.contains("invalid thread msg")) << log.text();
}

}  // namespace
