// The scheduler's control-node session against the simulated control node
// (ctrlsession_fixture.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "client/catalogue/taskstore.h"
#include "protobuf/ctrlnode.pb.h"
#include "tests/client/service/ctrlsession_fixture.h"
#include "tests/support/nobodylistener.h"

namespace {

using namespace ctrltest;

TEST_F(CtrlSession, AuthorizesKeepsAliveAndStoresTheDataNodes) {
  ASSERT_TRUE(ready());
  std::vector<NodePackage> pkgs = node_->packages();
  ASSERT_GE(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[0].cmd, kAuthorize);
  EXPECT_EQ(pkgs[0].version, 1u);
  EXPECT_EQ(pkgs[0].msg.u64(1), 77u);
  EXPECT_EQ(pkgs[0].msg.str(2), "DEV-1");
  EXPECT_EQ(pkgs[0].msg.str(3), kToken);
  EXPECT_EQ(pkgs[1].cmd, kQueryResource);
  EXPECT_EQ(pkgs[1].msg.u64(1), 77u);
  EXPECT_EQ(pkgs[1].msg.u64(2), 0u);
  EXPECT_EQ(pkgs[1].msg.str(4), "DEV-1");
  ASSERT_TRUE(pkgs[1].msg.has(5));  // the node type is always sent
  EXPECT_EQ(pkgs[1].msg.i32(5), 0);

  const std::vector<NodeAddr> nodes = system_info.get_nodeaddrs();
  ASSERT_EQ(nodes.size(), 2u);
  bool named = false, numbered = false;
  for (const NodeAddr& n : nodes) {
    if (n.label == "n1") named = n.host == "127.0.0.1" && n.port == 40100;
    if (n.label != "n1") numbered = n.host == "127.0.0.2" && n.port == 40101 && std::stoll(n.label) > 0;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(numbered);

  // First keep-alive 1 s after the authorisation, the next at the node's expiry.
  EXPECT_EQ(due_in(TS_TIMER_KEEPALIVE), 1);
  h_->advance(1);
  ASSERT_TRUE(run_until([&] { return ts().keepalive_timeout_timer == -1 && ts().keepalive_timer != -1; }));
  ASSERT_EQ(node_->packages(kKeepAlive).size(), 1u);
  EXPECT_EQ(node_->packages(kKeepAlive)[0].msg.str(2), "DEV-1");
  EXPECT_EQ(due_in(TS_TIMER_KEEPALIVE), 3);

  // A new token in a keep-alive answer is the one the next Authorize carries.
  EXPECT_EQ(node_->command("token tok-new-22"), "ok");
  h_->advance(3);
  ASSERT_TRUE(run_until([&] { return system_info.get_session_token() == "tok-new-22"; }));
  EXPECT_EQ(node_->command("drop"), "ok");
  ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED; }));
  EXPECT_EQ(due_in(TS_TIMER_CONNECT), 2);
  reconnect(1);
  EXPECT_EQ(node_->packages(kAuthorize)[1].msg.str(3), "tok-new-22");
  ASSERT_TRUE(ready());

  // One counter over the whole session, also across connections.
  pkgs = node_->packages();
  for (size_t i = 1; i < pkgs.size(); ++i) EXPECT_LT(pkgs[i - 1].seq, pkgs[i].seq) << i;

  // The tokens never reach the log; their masked form does.
  EXPECT_FALSE(log_.contains(kToken));
  EXPECT_FALSE(log_.contains("tok-new-22"));
  EXPECT_TRUE(log_.contains("token=tok-...(12)")) << log_.text();
}

TEST_F(CtrlSession, NoTokenMeansNoConnectionUntilOneIsSet) {
  system_info.set_session_token("");
  for (int i = 0; i < 5; ++i) {
    h_->poll();
    EXPECT_EQ(due_in(TS_TIMER_CONNECT), 1);
    h_->advance(1);
  }
  h_->poll();
  EXPECT_EQ(events("accept"), 0u);
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_CONNECT), 1u);  // one polling chain, not one per second
  system_info.set_session_token(kToken);
  h_->advance(1);
  ASSERT_TRUE(ready());
  EXPECT_EQ(events("accept"), 1u);
}

TEST_F(CtrlSession, ReconnectsWithBackOffAndResetsItAfterAuthorisation) {
  EXPECT_EQ(node_->command("refuse"), "ok");
  for (int64_t expected : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
    ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED && due_in(TS_TIMER_CONNECT) >= 0; }));
    EXPECT_EQ(due_in(TS_TIMER_CONNECT), expected);
    EXPECT_EQ(h_->timers_of_type(TS_TIMER_CONNECT), 1u);
    h_->advance(static_cast<uint64_t>(expected));
  }
  // The attempt after the last wait fails too; the one after it meets the node.
  ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED && due_in(TS_TIMER_CONNECT) >= 0; }));
  EXPECT_EQ(due_in(TS_TIMER_CONNECT), 300);
  EXPECT_EQ(node_->command("accept"), "ok");
  h_->advance(300);
  ASSERT_TRUE(ready());
  EXPECT_EQ(ts().reconnect_delay, 2u);
  EXPECT_EQ(node_->command("drop"), "ok");
  ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED; }));
  EXPECT_EQ(due_in(TS_TIMER_CONNECT), 2);
  EXPECT_TRUE(log_.contains("try to connect: 127.0.0.1:"));
}

TEST_F(CtrlSession, KeepAliveExpiryIsHeldToItsRangeAndASilentNodeIsLeft) {
  ASSERT_TRUE(ready());
  struct Case {
    const char* expire;
    int64_t due;
  };
  const Case cases[] = {{"0", 1}, {"-5", 1}, {"7", 7}};
  uint64_t step = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(node_->command(std::string("expire ") + c.expire), "ok");
    const size_t sent = node_->packages(kKeepAlive).size();
    h_->advance(step);
    ASSERT_TRUE(run_until([&] { return node_->packages(kKeepAlive).size() > sent && ts().keepalive_timeout_timer == -1; }));
    EXPECT_EQ(due_in(TS_TIMER_KEEPALIVE), c.due) << c.expire;
    EXPECT_EQ(h_->timers_of_type(TS_TIMER_KEEPALIVE), 1u);
    step = static_cast<uint64_t>(c.due);
  }
  EXPECT_TRUE(log_.contains("keepalive expiretime=-5 out of 1..3600, 1s is used"));

  // No answer within 10 s: the session is closed and started again.
  EXPECT_EQ(node_->command("keepalive off"), "ok");
  const size_t sent = node_->packages(kKeepAlive).size();
  h_->advance(step);
  ASSERT_TRUE(run_until([&] { return node_->packages(kKeepAlive).size() > sent && ts().keepalive_timeout_timer != -1; }));
  EXPECT_EQ(due_in(TS_TIMER_KEEPALIVE_TIMEOUT), 10);
  h_->advance(10);
  ASSERT_TRUE(run_until([&] { return events("close") == 1 && ts().ctrl_state == CTRL_NOT_CONNECTED; }));
  EXPECT_EQ(h_->timers_of_type(TS_TIMER_KEEPALIVE), 0u);
  EXPECT_TRUE(log_.contains("keepalive timeout!!! conn will be closed..."));
  reconnect(1);
}

TEST_F(CtrlSession, BrokenFramesCloseTheSessionAndItComesBack) {
  ASSERT_TRUE(ready());
  const char* const misdeeds[] = {"header 104857601", "header 3", "badmsglen", "garbage 129", "garbage 4"};
  size_t closes = 0, authorizes = 1;
  for (const char* m : misdeeds) {
    EXPECT_EQ(node_->command(m).substr(0, 2), "ok") << m;
    ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED; })) << m;
    ASSERT_TRUE(node_->wait_events("close", ++closes)) << m;
    reconnect(authorizes++);
    ASSERT_TRUE(ready()) << m;
  }
  EXPECT_TRUE(log_.contains("recv unexpected len=104857601"));
  EXPECT_TRUE(log_.contains("recv unexpected len=3"));
  EXPECT_TRUE(log_.contains("recv unexpected msg len=1000 in len=8"));
  EXPECT_TRUE(log_.contains("recv cmd=129 whose message does not parse"));
  EXPECT_TRUE(log_.contains("recv cmd=4 whose message does not parse"));
}

TEST_F(CtrlSession, ALargeFrameIsBufferedAsItArrives) {
  ASSERT_TRUE(ready());
  // A header announcing a 32 MiB frame (within the thread's buffer cap, so
  // only the frame's own growth keeps it small), then a little of its body.
  EXPECT_EQ(node_->command("raw 0100000000000000000000020100000000"), "ok conn=1");
  asyncpp::NetConnect* conn = nullptr;
  ASSERT_TRUE(run_until([&] {
    conn = ts().find_conn(ts().ctrl_conn);
    return conn != nullptr && conn->recv_len == 17;
  }));
  EXPECT_LT(conn->recv_cap, 1 << 20);
  EXPECT_EQ(ts().ctrl_state, CTRL_READY);
}

TEST_F(CtrlSession, ResourceErrorCancelsTheRunAndClosesTheSession) {
  EXPECT_EQ(node_->command("resource 5"), "ok");
  const uint64_t id = h_->add_task(0, 0, "5|0800");
  ASSERT_EQ(h_->add_version(id, 1000, taskstore::TLS_BACKUP_FILES), 0);
  ts().cur_taskid = id;
  ts().cur_scheduletime = 1000;
  ts().status = TS_FILE_BACKUP;
  ts().run_state = taskstore::TLS_BACKUP_FILES;
  ts().life.force(RunPhase::kWalking);
  system_info.key_flags.store(2);
  ASSERT_TRUE(run_until([&] { return node_->packages(kQueryResource).size() == 1 && events("close") == 1; }));
  EXPECT_EQ(ts().status, TS_BACKUP_CANCELLING);
  EXPECT_EQ(h_->versions(id)[0].tstate, taskstore::TLS_BACKUP_CANCELLING);
  EXPECT_EQ(ts().cancel_code, 5);
  EXPECT_EQ(ts().cancel_msg, "Control connection error: 5");
  EXPECT_EQ(system_info.key_flags.load(), 4u);
  EXPECT_EQ(ts().rebuild_state, 3);
  EXPECT_EQ(ts().taskdb_download_state, 3);
  EXPECT_NE(ts().ctrl_state, CTRL_READY);
  EXPECT_TRUE(log_.contains("get data node addr error: 5, no resource"));
}

// Another account listening where the control node is expected gets no
// Authorize (it carries the session token): the connection closes unwritten
// and the session tries again later, as after any failed connect.
TEST_F(CtrlSession, AListenerOfAnotherAccountGetsNoToken) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  testsupport::NobodyListener squatter("127.0.0.1", 0);
  ASSERT_TRUE(squatter.ok());
  system_info.ctrl_srv_port = squatter.port();
  std::future<long> got = std::async(std::launch::async, [&] { return squatter.next_connection(); });
  ASSERT_TRUE(run_until([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(got.get(), 0);
  ASSERT_TRUE(run_until([&] { return ts().ctrl_state == CTRL_NOT_CONNECTED && due_in(TS_TIMER_CONNECT) >= 0; }));
  EXPECT_TRUE(log_.contains("127.0.0.1:" + std::to_string(squatter.port()) + " is held by uid 65534")) << log_.text();
  EXPECT_EQ(events("accept"), 0u);
}

// A node list is taken up to the table's bound; the rest is refused in one
// line, and a host costs a DEBUG line, never an INFO one.
TEST_F(CtrlSession, AnOversizedNodeListIsBounded) {
  QueryResourceResp resp;
  resp.set_ret(0);
  const int total = TaskSchedular::kMaxDataNodes + 500;
  for (int i = 0; i < total; ++i) {
    QueryResourceResp::Resource* h = resp.add_host();
    h->set_label("n" + std::to_string(i));
    h->set_addr("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    h->set_port(i == 3 ? 0 : 40000);  // one without a usable address
  }
  ts().process_QueryResourceResp(resp);
  const std::vector<NodeAddr> nodes = system_info.get_nodeaddrs();
  ASSERT_EQ(nodes.size(), static_cast<size_t>(TaskSchedular::kMaxDataNodes));
  bool last_taken = false, first_refused = false;
  for (const NodeAddr& n : nodes) {
    last_taken = last_taken || n.label == "n1024";
    first_refused = first_refused || n.label == "n1025";
  }
  EXPECT_TRUE(last_taken);
  EXPECT_FALSE(first_refused);
  EXPECT_TRUE(log_.contains("data node list of 1524 hosts: 1024 taken, the rest from n1025(10.0.4.26:40000) on refused"))
      << log_.text();
  size_t info_lines = 0, debug_lines = 0;
  std::istringstream lines(log_.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("get data node addr: ") == std::string::npos) continue;
    info_lines += line.find("[INFO]") != std::string::npos ? 1 : 0;
    debug_lines += line.find("[DEBUG]") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(info_lines, 0u);
  EXPECT_EQ(debug_lines, static_cast<size_t>(TaskSchedular::kMaxDataNodes));
}

// Hosts under one label are one node: the repeats are named in one line
// each answer, take no room in the table, and
// keep no later host out of it. A host name longer than any resolver takes
// is no usable address.
TEST_F(CtrlSession, RepeatedNodeLabelsCostOneLineAndNoRoom) {
  QueryResourceResp resp;
  resp.set_ret(0);
  QueryResourceResp::Resource* huge = resp.add_host();
  huge->set_label("huge");
  huge->set_addr(std::string(100000, 'h'));
  huge->set_port(40000);
  const int repeats = TaskSchedular::kMaxDataNodes + 100;
  for (int i = 0; i < repeats; ++i) {
    QueryResourceResp::Resource* h = resp.add_host();
    h->set_label("same\n[ERROR] forged");
    h->set_addr("10.0.0." + std::to_string(i % 250 + 1));
    h->set_port(40000);
  }
  for (int i = 0; i < 10; ++i) {
    QueryResourceResp::Resource* h = resp.add_host();
    h->set_label("late" + std::to_string(i));
    h->set_addr("10.1.0." + std::to_string(i + 1));
    h->set_port(40000);
  }
  ts().process_QueryResourceResp(resp);
  EXPECT_EQ(system_info.get_nodeaddrs().size(), 11u);
  size_t warn_lines = 0;
  std::istringstream lines(log_.text());
  for (std::string line; std::getline(lines, line);) {
    warn_lines += line.find("[WARN") != std::string::npos ? 1 : 0;
  }
  EXPECT_LE(warn_lines, 3u) << log_.text();
}

// Task commands and their answers, spelled as the node expects them.
TEST_F(CtrlSession, TaskCommandsAreAnswered) {
  const uint64_t active = h_->add_task(0, 0, "5|0800");
  const uint64_t paused = h_->add_task(0, 0, "5|0800", 1);
  taskstore::TaskRecord a, p;
  a.taskid = active;
  p.taskid = paused;
  ASSERT_EQ(taskstore::task_store.get_task(a), 0);
  ASSERT_EQ(taskstore::task_store.get_task(p), 0);
  const std::string good = " taskid=" + std::to_string(a.servertaskid) + " tasktype=0";
  std::string root;
  int one = 1;
  ASSERT_EQ(taskstore::task_store.get_taskfile(active, &root, &one, 0), 0);
  ASSERT_TRUE(ready());
  // An installation directory whose pages anyone may fetch, and a link to it.
  testsupport::TempDir inst;
  std::filesystem::create_directories(inst.sub("site/web"));
  std::filesystem::create_directory_symlink(inst.sub("site"), inst.sub("via"));
  const std::string saved_install = system_info.install_dir;
  system_info.install_dir = inst.sub("site");

  struct Case {
    std::string cmd;
    std::function<void()> before;
    int32_t ret;
    const char* text;
    uint32_t taskstatus;
  };
  auto nothing = [] {};
  const Case cases[] = {
      {"taskcmd cmd=0 taskid=999999 tasktype=0", nothing, 2, "invaild task id.", 1},
      {"taskcmd cmd=0 taskid=" + std::to_string(a.servertaskid) + " tasktype=3", nothing, 2, "invaild task id.", 1},
      {"taskcmd cmd=0 taskid=" + std::to_string(p.servertaskid) + " tasktype=0", nothing, 4, "unavaiable task.", 1},
      {"taskcmd cmd=0" + good, nothing, 0, "success.", 0},
      // A backup is taken while a run goes on; a restore is not.
      {"taskcmd cmd=0" + good, [&] { ts().status = TS_FILE_BACKUP; }, 0, "success.", 0},
      {"taskcmd cmd=1 destdir=/srv/r target=/a" + good, [&] { ts().status = TS_FILE_BACKUP; }, 1, "system busy.", 1},
      {"taskcmd cmd=1 destdir=/srv/r target=" + root + "/a version=5" + good, nothing, 0, "success.", 0},
      // A refused restore is answered with its refusal (a text that ends in
      // ": " stands for its beginning), before anything is acknowledged.
      {"taskcmd cmd=1 destdir=/srv/r target=/a version=5" + good, nothing, 4,
       "restore refused: a path outside the task: ", 1},
      {"taskcmd cmd=1 destdir=/srv/../etc target=/a" + good, nothing, 4, "restore refused: ", 1},
      {"taskcmd cmd=1 target=/a" + good, nothing, 4, "restore refused: ", 1},
      // The console's refusal holds for the node too: not in the installation.
      {"taskcmd cmd=1 destdir=" + inst.sub("site/web") + " target=/a" + good, nothing, 4, "restore refused: ", 1},
      {"taskcmd cmd=1 destdir=" + inst.sub("via/web/x") + " target=/a" + good, nothing, 4, "restore refused: ", 1},
      {"taskcmd cmd=1 destdir=/srv/r target=../../x" + good, nothing, 4, "restore refused: ", 1},
      {"taskcmd cmd=1 destdir=/srv/r target=/a" + good, [] { system_info.allow_remote_restore = 0; }, 4,
       "unavaiable task.", 1},
      // A command the service does not know is answered too, never left waiting.
      {"taskcmd cmd=2" + good, nothing, 3, "internal error.", 1},
      {"taskcmd cmd=4294967295 taskid=999999 tasktype=0", nothing, 3, "internal error.", 1},
  };
  size_t answers = 0;
  for (const Case& c : cases) {
    ts().status = TS_IDLE;
    system_info.allow_remote_restore = 1;
    c.before();
    EXPECT_EQ(node_->command(c.cmd).substr(0, 2), "ok") << c.cmd;
    ASSERT_TRUE(run_until([&] { return node_->packages(kTaskCmdResp).size() > answers; })) << c.cmd;
    const std::vector<NodePackage> got = node_->packages(kTaskCmdResp);
    ASSERT_EQ(got.size(), ++answers) << c.cmd;
    const peers::ProtoMessage& m = got.back().msg;
    EXPECT_EQ(m.i32(1, -1), c.ret) << c.cmd;
    const std::string text = c.text;
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(m.str(2).compare(0, text.size(), text), 0) << c.cmd << ": " << m.str(2);
    } else {
      EXPECT_EQ(m.str(2), text) << c.cmd;
    }
    EXPECT_EQ(m.u64(3, 99), c.taskstatus) << c.cmd;
    EXPECT_TRUE(m.has(4) && m.has(5)) << c.cmd;
  }
  ts().status = TS_IDLE;
  system_info.install_dir = saved_install;
  // The backups taken above wait as rows of their own until the scheduler is free.
  EXPECT_TRUE(run_until([&] {
    for (const taskstore::TaskLegacyRecord& v : h_->versions(a.taskid)) {
      if (v.tstate == taskstore::TLS_BACKUP_WAITING) return true;
    }
    return false;
  }));
  EXPECT_TRUE(log_.contains("restore of task " + std::to_string(a.servertaskid) +
                            " pushed by the control node refused: [CtrlSrv] AllowRemoteRestore=0"));
}

}  // namespace
