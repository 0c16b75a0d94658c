// Data-node connections of a transmitter: back-off and giving up, the
// node table, authorisation answers, cancel and the abort of all
// connections, against the simulated data node.
#include <vector>

#include "client/core/ntgrings.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "tests/client/transfer/ntgfixture.h"
#include "lib/common/processclock.h"
#include "tests/support/logcapture.h"

namespace vantorel {
// Reads how long the transmitter would sleep now.
class NtgTestPeer {
 public:
  static int idle_wait_ms(const NetTransmitterGroup2& t) { return t.idle_wait_ms(); }
  // The transmitter as it is between deciding to sleep and sleeping.
  static void set_idle(NetTransmitterGroup2& t, bool idle) { t.idle_.store(idle); }
};
}  // namespace vantorel

namespace ntgtest {
namespace {

using State = vantorel::NetTransmitterGroup2::ConnState;

TEST_F(NtgTest, NodeClosingBeforeAuthorizeIsRetriedWithBackOffThenAbandonedAndRequestsGet32) {
  ASSERT_EQ(node_->cmd("authclose on"), "ok");
  auto chunk = random_chunk(10, 1);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunk.get()));
  ASSERT_TRUE(until([&] { return node_->count(4) == 1 && record()->state == State::kIdle; }));
  for (uint32_t failures = 1; failures <= 6; ++failures) {
    EXPECT_EQ(record()->failures, failures);
    tick();  // the check arms the timer
    ASSERT_TRUE(until([&] { return record()->state == State::kConnecting; }));
    const uint64_t wait = 1ull << failures;
    const int32_t attempt = record()->attempt;
    tick(wait - 1);
    // The clock stands: a turn that starts no attempt shows that none starts.
    step();
    EXPECT_EQ(record()->attempt, attempt) << "reconnected before " << wait << " s";
    EXPECT_EQ(node_->count(4), failures);
    tick(1);
    ASSERT_TRUE(until([&] { return node_->count(4) == failures + 1 && record()->state != State::kConnecting &&
                                   record()->state != State::kAuthorising; }));
  }
  EXPECT_EQ(record()->state, State::kAbandoned);
  EXPECT_EQ(answers(MSG_TYPE_NTG_PUT_CHUNK_RESP), 0u);
  tick();
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_PUT_CHUNK_RESP)), plat::err::kCrtBrokenPipe);
  EXPECT_EQ(record()->state, State::kIdle);  // every node is tried again from scratch
  EXPECT_EQ(record()->failures, 0u);
}

TEST_F(NtgTest, NodeTableWithoutUsableNodeAnswersWaitingRequestsWith32) {
  struct Case {
    const char* what;
    uint16_t port;  // 0: refused; 1: no table at all
  };
  for (const Case& c : {Case{"empty table", 1}, Case{"port 0", 0}}) {
    SCOPED_TRACE(c.what);
    vantorel::system_info.clear_nodeaddrs();
    if (c.port == 0) vantorel::system_info.add_nodeaddr("n0", "127.0.0.1", 0);
    req_->received.clear();
    auto chunk = random_chunk(10, 2);
    ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
    auto* get = new vantorel::NetTransmitterGroupGetSmallFileMsgCtx;
    get->deviceid = "DEV-2";
    get->filename = "TASKDB.BAK";
    ASSERT_TRUE(request(MSG_TYPE_NTG_GET_SMALL_FILE, static_cast<asyncpp::MsgContext*>(get), MSG_OWN_VIRTUAL));
    tick();
    ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_SMALL_FILE_RESP) == 1; }));
    ASSERT_EQ(answers(MSG_TYPE_NTG_GET_CHUNK_RESP), 1u);
    EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)), plat::err::kCrtBrokenPipe);
    auto* resp = static_cast<vantorel::NetTransmitterGroupGetSmallFileRespMsgCtx*>(
        static_cast<asyncpp::MsgContext*>(req_->first(MSG_TYPE_NTG_GET_SMALL_FILE_RESP)->ctx));
    EXPECT_EQ(resp->result, plat::err::kCrtBrokenPipe);
    EXPECT_EQ(resp->filename, "TASKDB.BAK");
    EXPECT_EQ(resp->deviceid, "DEV-2");
    EXPECT_TRUE(ntg_->records().empty());
  }
}

TEST_F(NtgTest, NodeWhosePortChangedIsReplacedAtTheNextRefresh) {
  auto warm = random_chunk(16, 30);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  testsupport::TempDir other_dir;
  DataNodeProcess other(other_dir.path());
  vantorel::system_info.clear_nodeaddrs();
  vantorel::system_info.add_nodeaddr("n1", "127.0.0.1", other.port());
  tick(60);
  auto next = random_chunk(100, 31);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, next.get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 2; }));
  EXPECT_EQ(msg_result(*all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[1]), 0);
  EXPECT_EQ(other.count(0), 1u);
  EXPECT_EQ(node_->count(0), 1u);
  EXPECT_EQ(record()->port, other.port());
  ASSERT_TRUE(testsupport::wait_until([&] { return node_->cmd("conns") == "ok 0"; }));
}

TEST_F(NtgTest, AuthorizeRefusedOrUnansweredIsAFailedAttemptAndTheTokenIsNeverLogged) {
  testsupport::LogCapture log;
  struct Case {
    const char* command;
    int32_t error;
    const char* errmsg;
    uint64_t wait_sec;  // before the attempt ends
  };
  const Case cases[] = {
      {"auth 1 account locked", 1, "account locked", 0},
      {"auth 1", 1, "Authorize refused: 1", 0},
      {"authhang on", plat::err::kCrtTimedOut, "Authorize not answered", vantorel::kNtgAuthorizeTimeoutSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ntg_->connecting_map.clear();
    ntg_->valid_conn_map.clear();
    ASSERT_EQ(node_->cmd(c.command), "ok");
    auto chunk = random_chunk(10, 3);
    const uint64_t before = node_->count(4);
    ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunk.get()));
    tick();
    ASSERT_TRUE(until([&] { return node_->count(4) == before + 1 && record() != nullptr; }));
    if (c.wait_sec != 0) {
      // Taken and never answered: the attempt lasts its time-out, no longer.
      tick(c.wait_sec - 1);
      step();
      EXPECT_EQ(record()->state, State::kAuthorising);
      tick(1);
    }
    // The attempt ended, and counts: the record waits for its next one.
    ASSERT_TRUE(until([&] { return record()->failures == 1u && record()->conn == nullptr; }));
    EXPECT_TRUE(record()->state == State::kIdle || record()->state == State::kConnecting);
    EXPECT_EQ(record()->error, c.error);
    EXPECT_EQ(record()->errmsg, c.errmsg);
    EXPECT_EQ(answers(MSG_TYPE_NTG_PUT_CHUNK_RESP), 0u);
    // The request stays queued, never sent on a connection that is not ready.
    EXPECT_EQ(node_->count(0), 0u);
    ASSERT_TRUE(until([&] { return node_->cmd("conns") == "ok 0"; }));
  }
  ASSERT_EQ(node_->cmd("authhang off"), "ok");
  EXPECT_TRUE(log.contains("Authorize on node server"));
  EXPECT_FALSE(log.contains("secret-session-token"));
}

TEST_F(NtgTest, NodeThatNeverAuthorisesIsGivenUpAndItsRequestsEndWithAnError) {
  // The node takes every connection and never answers Authorize: each
  // attempt ends at its time-out, the record backs off and is given up,
  // and the waiting request is answered instead of waiting for ever.
  ASSERT_EQ(node_->cmd("authhang on"), "ok");
  auto chunk = random_chunk(10, 4);
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  const int64_t start = now_sec.load();
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)), plat::err::kCrtTimedOut);
  EXPECT_EQ(node_->count(4), 1u + vantorel::kNtgMaxFailures);
  // Seven attempts of 30 s and the waits of 2 to 64 s between them (the
  // clock moves in whole seconds while the attempts come and go), far from
  // seven idle time-outs.
  const int64_t took = now_sec.load() - start;
  EXPECT_GE(took, 7 * static_cast<int64_t>(vantorel::kNtgAuthorizeTimeoutSec) + 126);
  EXPECT_LE(took, 7 * static_cast<int64_t>(vantorel::kNtgAuthorizeTimeoutSec) + 126 + 120);
  EXPECT_EQ(node_->count(1), 0u);
}

TEST_F(NtgTest, NodeZeroGivenUpFailsWhatOnlyItServesWhileTheStoragesStayUp) {
  testsupport::TempDir other_dir;
  DataNodeProcess storage(other_dir.path());
  vantorel::system_info.add_nodeaddr("n2", "127.0.0.1", storage.port());
  ASSERT_EQ(node_->cmd("authclose on"), "ok");
  auto chunk = random_chunk(10, 5);
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const uint32_t did = step();
        if (answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 1) return true;
        if (waits_for_the_clock({ntg_}, {node_.get(), &storage}, did)) tick();
        return false;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)), plat::err::kCrtBrokenPipe);
  auto& recs = ntg_->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs.at(1u << 16)->state, State::kReady);  // the storage was never given up
}

// A cancel drops the run's requests, in flight, queued and in the inbox,
// and answers each with an error carrying its own ctx_extra, so no
// requester waits for it or takes a later answer for it; deletions are kept.
TEST_F(NtgTest, CancelAnswersEveryDroppedRequestKeepsDeletionsAndAnswers139) {
  auto warm = random_chunk(16, 4);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto in_flight = random_chunk(100, 5);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, in_flight.get(), MSG_OWN_NONE, 21));
  auto* copy = new vantorel::NetTransmitterGroupPutSmallFileMsgCtx;
  copy->filename = "TASKDB.BAK";
  auto* bytes = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(bytes, "copy", 4);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_SMALL_FILE, static_cast<asyncpp::MsgContext*>(copy), MSG_OWN_VIRTUAL, 22,
                      bytes, 4));
  ASSERT_TRUE(until([&] { return node_->count(0) == 2 && ntg_->records().begin()->second->in_flight() == 2; }));
  auto queued = random_chunk(100, 6);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, queued.get(), MSG_OWN_NONE, 23));
  auto* del = new vantorel::NetTransmitterGroupDelChunkMsgCtx;
  del->chunk_ids = new std::vector<std::string>{queued->hex_id()};
  ASSERT_TRUE(request(MSG_TYPE_NTG_DEL_CHUNK, static_cast<asyncpp::MsgContext*>(del), MSG_OWN_VIRTUAL));
  ASSERT_TRUE(kit_->send(req_, vantorel::nettransmitter_group_id, 0, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE,
                         true));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE) == 1; }));
  EXPECT_EQ(kit_->frame().group(vantorel::nettransmitter_group_id)->inbox.count(), 0u);
  EXPECT_EQ(ntg_->retry_del_ctxs.size(), 1u);
  EXPECT_TRUE(ntg_->pending_chunk_ctxs.empty());
  EXPECT_FALSE(ready());
  // Every dropped request has its answer, before the confirmation.
  std::vector<ThreadMsg*> chunks = all(MSG_TYPE_NTG_PUT_CHUNK_RESP);
  ASSERT_EQ(chunks.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(msg_result(*chunks[i]), vantorel::kNtgCancelled);
    EXPECT_EQ(chunks[i]->ctx_extra, chunks[i]->ctx == in_flight.get() ? 21 : 23);
  }
  ASSERT_EQ(answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP), 1u);
  ThreadMsg* copy_answer = all(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP)[0];
  EXPECT_EQ(copy_answer->ctx_extra, 22);
  EXPECT_EQ(static_cast<vantorel::NetTransmitterGroupPutSmallFileRespMsgCtx*>(
                static_cast<asyncpp::MsgContext*>(copy_answer->ctx))->result,
            vantorel::kNtgCancelled);
  size_t before_confirm = 0;
  for (const ThreadMsg& m : req_->received) {
    if (m.type == MSG_TYPE_TS_CANCEL_TASK_COMPLETE) break;
    ++before_confirm;
  }
  EXPECT_EQ(before_confirm, req_->received.size() - 1);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  // The next run works on a new connection; nothing of the old one is answered twice.
  tick();
  auto next = random_chunk(100, 7);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, next.get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 4; }));
  EXPECT_EQ(all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[3]->ctx, next.get());
  EXPECT_EQ(msg_result(*all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[3]), 0);
}

// A node that takes every request after Authorize and never answers: the
// idle close hands the request back and it goes out again on a new
// connection, but its deadline runs from its first send, so it fails
// within the answer time-out instead of after every hand-back's idle wait.
TEST_F(NtgTest, SilentNodeFailsARequestWithinTheAnswerDeadlineAcrossIdleCloses) {
  auto warm = random_chunk(16, 9);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto silent = random_chunk(100, 10);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, silent.get(), MSG_OWN_NONE, 31));
  ASSERT_TRUE(until([&] { return node_->count(0) == 2; }));
  const int64_t start = now_sec.load();
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 2; }, 5));
  const int64_t took = now_sec.load() - start;
  EXPECT_EQ(msg_result(*all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[1]), plat::err::kCrtTimedOut);
  EXPECT_EQ(all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[1]->ctx_extra, 31);
  EXPECT_GE(took, vantorel::kNtgAnswerTimeoutSec - 5);
  EXPECT_LE(took, vantorel::kNtgAnswerTimeoutSec + 10);
  EXPECT_GE(node_->count(0), 3u) << "sent again after the idle close";
  ASSERT_EQ(node_->cmd("hold off"), "ok");
}

// What the tests that move the clock wait for: an answer on its way from
// the node holds the clock; a request the node keeps, or an Authorize it
// hangs, does not.
TEST_F(NtgTest, TheClockWaitsForAnswersOnTheirWayNotForThoseTheNodeKeeps) {
  auto warm = random_chunk(16, 40);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  EXPECT_TRUE(waits_for_the_clock({ntg_}, {node_.get()}, 0));
  EXPECT_FALSE(waits_for_the_clock({ntg_}, {node_.get()}, 1)) << "the last turn did something";
  // Kept by the node: only the answer deadline moves it on.
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto next = random_chunk(16, 41);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, next.get()));
  ASSERT_TRUE(until([&] { return node_->count(0) == 2; }));
  EXPECT_TRUE(waits_for_the_clock({ntg_}, {node_.get()}, 0));
  // Answered by the node, not yet read by the transmitter (it does not turn).
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  EXPECT_FALSE(waits_for_the_clock({ntg_}, {node_.get()}, 0));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 2; }));
  // Nor does an Authorize the node hangs.
  ASSERT_EQ(node_->cmd("drop"), "ok");
  ASSERT_EQ(node_->cmd("authhang on"), "ok");
  ASSERT_TRUE(until([&] { return record()->state == State::kIdle; }));
  auto queued = random_chunk(16, 42);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, queued.get()));
  tick();
  ASSERT_TRUE(until([&] { return record()->state == State::kAuthorising; }));
  ASSERT_TRUE(until([&] { return node_->count(4) == 2; }));
  EXPECT_TRUE(waits_for_the_clock({ntg_}, {node_.get()}, 0));
}

TEST_F(NtgTest, CancelWithoutConnectionStillAnswers) {
  ASSERT_TRUE(kit_->send(req_, vantorel::nettransmitter_group_id, 0, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE,
                         true));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE) == 1; }));
}

TEST_F(NtgTest, AbortClosesEveryConnectionAndTheNextRequestConnectsAnew) {
  auto warm = random_chunk(16, 8);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("conns"), "ok 1");
  kit_->start(ntg_);
  vantorel::abort_node_connections(req_);
  EXPECT_EQ(vantorel::ntg_abort_flag.load(), 0u);
  ASSERT_TRUE(testsupport::wait_until([&] { return node_->cmd("conns") == "ok 0"; }));
  tick();
  auto next = random_chunk(100, 9);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, next.get()));
  ASSERT_TRUE(testsupport::wait_until([&] {
    kit_->pump(req_);
    return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 2;
  }));
  EXPECT_EQ(msg_result(*all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[1]), 0);
  kit_->stop();
}

}  // namespace
}  // namespace ntgtest

namespace ntgtest {
namespace {

// An open connection with nothing on it costs no periodic look: the thread
// sleeps until a socket, a message or its next timer (here the held
// clock's own look); requests in flight are looked at for their deadline,
// queued work keeps the short look.
TEST_F(NtgTest, AnIdleOpenConnectionDoesNotKeepTheThreadPolling) {
  auto warm = random_chunk(16, 11);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_TRUE(ready());
  EXPECT_EQ(vantorel::NtgTestPeer::idle_wait_ms(*ntg_), static_cast<int>(asyncpp::kHeldClockLookUs / 1000));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto held = random_chunk(16, 12);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, held.get()));
  ASSERT_TRUE(until([&] { return record()->in_flight() == 1; }));
  EXPECT_GT(vantorel::NtgTestPeer::idle_wait_ms(*ntg_), 25);
  EXPECT_LE(vantorel::NtgTestPeer::idle_wait_ms(*ntg_), 1000);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 2; }));
}

}  // namespace
}  // namespace ntgtest

namespace ntgtest {
namespace {

// Nothing to do, whatever the settings: both transmitter groups sleep until
// a socket, a message or their next timer (here the held clock's look),
// striping on or off; an upload posted into the striping ring while the
// first group sleeps wakes it, as a request in its inbox does.
TEST_F(NtgTest, AnIdleTransmitterSleepsUntilWorkComesWhateverTheSettings) {
  auto* sync = kit_->install(vantorel::nettransmitter_group2_id, 0, new vantorel::NetTransmitterGroup2);
  struct Restored {
    ~Restored() {
      vantorel::system_info.enable_cloud5 = cloud5;
      vantorel::system_info.storage_number = n;
    }
    uint8_t cloud5 = vantorel::system_info.enable_cloud5;
    int32_t n = vantorel::system_info.storage_number;
  } restored;
  struct Row {
    const char* name;
    uint8_t enable_cloud5;
    int32_t storage_number;
  } rows[] = {{"striping off", 0, 0}, {"striping on", 1, 3}, {"striping on, too few storages", 1, 1}};
  for (const Row& r : rows) {
    vantorel::system_info.enable_cloud5 = r.enable_cloud5;
    vantorel::system_info.storage_number = r.storage_number;
    step();
    sync->run_once();
    const int look = static_cast<int>(asyncpp::kHeldClockLookUs / 1000);
    EXPECT_EQ(vantorel::NtgTestPeer::idle_wait_ms(*ntg_), look) << r.name;
    EXPECT_EQ(vantorel::NtgTestPeer::idle_wait_ms(*sync), look) << r.name << ", the chunk-sync group";
    if (r.enable_cloud5 == 0) continue;
    plat::wake_fd_drain(ntg_->wake_fd());
    vantorel::NtgTestPeer::set_idle(*ntg_, true);
    auto chunk = random_chunk(16, 21);
    ASSERT_TRUE(vantorel::post_put_chunk_to_ntg(req_, chunk.get(), nullptr)) << r.name;
    plat::PollFd woken{ntg_->wake_fd(), plat::kPollRead, 0};
    int ready = 0;
    EXPECT_EQ(plat::poll_sockets(&woken, 1, 0, &ready), 0) << r.name;
    EXPECT_EQ(ready, 1) << r.name << ": the post did not wake the sleeping transmitter";
    vantorel::NtgTestPeer::set_idle(*ntg_, false);
    ThreadMsg m;
    while (vantorel::ntg_put_chunk_ring.pop(&m, 1) == 1) m.release();
  }
}

// The service's own close of a connection that idled is no fault: no ERROR
// line, and the next request opens a new connection. A node that kept a
// request for that long is worth a warning (the request goes again).
TEST_F(NtgTest, AnIdleCloseIsNoError) {
  testsupport::LogCapture log;
  auto warm = random_chunk(16, 60);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_TRUE(until_ticking([&] { return record()->conn == nullptr; }, 10));
  EXPECT_TRUE(log.contains("idle for 300 s, closed")) << log.text();
  EXPECT_FALSE(log.contains("[ERROR]")) << log.text();

  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto kept = random_chunk(16, 61);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, kept.get()));
  ASSERT_TRUE(until([&] { return node_->count(0) == 2; }));
  ASSERT_TRUE(until_ticking([&] { return record()->conn == nullptr; }, 10));
  EXPECT_TRUE(log.contains("nothing came for 300 s, closed; its 1 requests go again")) << log.text();
  ASSERT_EQ(node_->cmd("hold off"), "ok");
}

}  // namespace
}  // namespace ntgtest
