// The fixture of the control-node session and report tests: the simulated
// control node as a separate process on a loopback port (it frames and
// decodes packages with its own codec), the real scheduler in a SchedHarness
// whose clock moves only when the test moves it, and the settings the
// session reads, restored afterwards.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "lib/common/processclock.h"
#include "tests/support/boundedwait.h"
#include "tests/support/ctrlnodeprocess.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"
#include "tests/support/tempdir.h"

namespace ctrltest {

using namespace vantorel;
using testsupport::NodePackage;

enum : uint16_t { kAuthorize = 0, kKeepAlive = 1, kQueryResource = 2, kProgress = 3, kMail = 5, kDelResult = 6 };
enum : uint16_t { kTaskCmdResp = 132 };

inline constexpr char kToken[] = "tok-5f3a9c71";

class CtrlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_host_ = system_info.ctrl_srv_host;
    saved_port_ = system_info.ctrl_srv_port;
    saved_device_ = system_info.device_id;
    saved_user_ = system_info.user_id.load();
    saved_token_ = system_info.get_session_token();
    saved_flags_ = system_info.key_flags.load();
    saved_allow_ = system_info.allow_remote_restore;
    saved_notify_ = system_info.email_notify.load();
    saved_register_ = system_info.get_register_id();
    saved_mailbox_ = system_info.get_notify_mailbox();
    start_node({});
  }

  void TearDown() override {
    h_.reset();
    node_.reset();
    system_info.ctrl_srv_host = saved_host_;
    system_info.ctrl_srv_port = saved_port_;
    system_info.device_id = saved_device_;
    system_info.user_id.store(saved_user_);
    system_info.set_session_token(saved_token_);
    system_info.key_flags.store(saved_flags_);
    system_info.allow_remote_restore = saved_allow_;
    system_info.email_notify.store(saved_notify_);
    system_info.set_register_id(saved_register_);
    system_info.set_notify_mailbox(saved_mailbox_);
    system_info.clear_nodeaddrs();
  }

  void start_node(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--nodes", "127.0.0.1:40100:n1,127.0.0.2:40101", "--expire", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    node_ = std::make_unique<testsupport::CtrlNodeProcess>(dir_.path(), args);
    ASSERT_TRUE(node_->started()) << node_->output();
    system_info.ctrl_srv_host = "127.0.0.1";
    system_info.ctrl_srv_port = node_->port();
    system_info.device_id = "DEV-1";
    system_info.user_id.store(77);
    system_info.set_session_token(kToken);
    system_info.key_flags.store(0);
    system_info.allow_remote_restore = 1;
    system_info.clear_nodeaddrs();
    h_ = std::make_unique<testsupport::SchedHarness>(layout_);
  }

  TaskSchedular& ts() { return h_->sched(); }

  // Runs the scheduler's loop (and the fakes) until pred holds.
  bool run_until(const std::function<bool()>& pred) {
    return testsupport::wait_until([&] {
      h_->poll();
      return pred();
    });
  }

  bool ready() {
    return run_until([&] { return ts().ctrl_state == CTRL_READY; });
  }

  // Seconds until the pending timer of that type is due; -1 when none.
  int64_t due_in(int32_t type) {
    for (uint32_t id = 0; id < 4096; ++id) {
      if (ts().timers.is_live(id) && ts().timers.entry(id).type == type) {
        return static_cast<int64_t>(ts().timers.entry(id).due - now_mono_us.load()) / 1000000;
      }
    }
    return -1;
  }

  // Moves the clock to the pending connect attempt and waits for its Authorize.
  void reconnect(size_t authorizes_before) {
    const int64_t wait = due_in(TS_TIMER_CONNECT);
    ASSERT_GE(wait, 0);
    h_->advance(static_cast<uint64_t>(wait));
    ASSERT_TRUE(run_until([&] { return node_->packages(kAuthorize).size() > authorizes_before; }));
  }

  size_t events(const std::string& kind) {
    size_t n = 0;
    for (const auto& e : node_->events()) n += e.kind == kind ? 1 : 0;
    return n;
  }

  // The thread layout of the harness, for tests that put real workers in it.
  testsupport::FrameLayout layout_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::CtrlNodeProcess> node_;
  std::unique_ptr<testsupport::SchedHarness> h_;

 private:
  std::string saved_host_, saved_device_, saved_token_, saved_register_, saved_mailbox_;
  uint8_t saved_notify_ = 0;
  uint16_t saved_port_ = 0;
  uint64_t saved_user_ = 0;
  uint32_t saved_flags_ = 0;
  uint8_t saved_allow_ = 1;
};

}  // namespace ctrltest
