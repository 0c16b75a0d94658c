// Batch deletions and subscriptions through a real transmitter against the
// simulated data node: what reaches the node, refusals sent again later,
// the bound on refusals, requests that survive a cancel or a lost
// connection, and an upload on another thread's connection of a chunk
// whose deletion the node has not answered yet.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/backup/chunk.h"
#include "client/catalogue/taskstore.h"
#include "client/core/chunksinflight.h"
#include "client/core/ntgrings.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "client/transfer/deletionguard.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "tests/client/transfer/ntgfixture.h"
#include "tests/support/logcapture.h"

namespace ntgtest {
namespace {

using vantorel::NetTransmitterGroupDelChunkMsgCtx;
using vantorel::NetTransmitterGroupDelIndexMsgCtx;
using vantorel::NetTransmitterGroupSubChunkMsgCtx;

std::string chunk_name(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040X", i);
  return buf;
}

std::vector<std::string> names(int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(chunk_name(first + i));
  return out;
}

// The words after "ok" of a node answer.
std::vector<std::string> listed(const std::string& answer) {
  std::vector<std::string> out;
  std::istringstream in(answer);
  std::string w;
  in >> w;
  if (w != "ok") return {"<" + answer + ">"};
  while (in >> w) out.push_back(w);
  return out;
}

class DelSubTest : public NtgTest {
 protected:
  // The transmitter asks a catalogue of its own before each deletion.
  void SetUp() override {
    NtgTest::SetUp();
    catalogue_.set_dir(own_dir_);
    ASSERT_EQ(catalogue_.open(), 0);
    archive_.set_dir(tmp_.sub("archivedata/"));
    ASSERT_EQ(vantorel::taskstore::attach_archive_taskstore(archive_, catalogue_), 0);
    ntg_->deletion_guard = &guard_;
  }
  void TearDown() override {
    NtgTest::TearDown();
    vantorel::taskstore::detach_archive_taskstore(archive_);
    catalogue_.close();
  }
  // A backup stored the chunk again: its block row is back.
  void store_chunk_again(const std::string& hex) {
    vantorel::taskstore::BlockRecord b;
    ASSERT_EQ(::hex_to_bin(hex.data(), hex.size(), b.blockhash), sizeof b.blockhash);
    b.flag = static_cast<int32_t>(vantorel::kChunkFlagEncrypted | vantorel::kChunkFlagCloud);  // on a node
    int one = 1;
    ASSERT_EQ(catalogue_.add_block(&b, &one), 0);
  }
  // A rebuild brought back the file row of this version.
  void file_row_again(uint64_t filehash, uint64_t version) {
    vantorel::taskstore::FileRecord f;
    f.filehash = filehash;
    f.backuptime = version;
    f.name = "f" + std::to_string(filehash);
    int one = 1;
    ASSERT_EQ(catalogue_.add_file(&f, &one), 0);
  }
  bool del_chunks(const std::vector<std::string>& ids) {
    auto* ctx = new NetTransmitterGroupDelChunkMsgCtx;
    ctx->chunk_ids = new std::vector<std::string>(ids);
    return request(MSG_TYPE_NTG_DEL_CHUNK, static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL);
  }
  bool del_index(uint64_t task, int32_t type, uint64_t version, const std::vector<uint64_t>& hashes) {
    auto* ctx = new NetTransmitterGroupDelIndexMsgCtx;
    ctx->servertaskid = task;
    ctx->tasktype = type;
    ctx->backuptime = version;
    ctx->filehashes = new std::vector<uint64_t>(hashes);
    return request(MSG_TYPE_NTG_DEL_INDEX, static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL);
  }
  std::vector<std::string> deleted_chunks() { return listed(node_->cmd("deleted chunks")); }
  std::string state() {
    auto* r = record();
    return "retry_del=" + std::to_string(ntg_->retry_del_ctxs.size()) +
           " retry_sub=" + std::to_string(ntg_->retry_sub_ctxs.size()) +
           " del=" + std::to_string(r ? r->del_ctxs.size() : 99) + " sub=" + std::to_string(r ? r->subscribe_ctxs.size() : 99) +
           " due=" + std::to_string(ntg_->retry_sub_ctxs.empty() ? 0 : ntg_->retry_sub_ctxs.front()->due_sec) +
           " now=" + std::to_string(now_sec.load()) +
           " deleted=" + std::to_string(deleted_chunks().size()) + " conn=" + std::to_string(r ? static_cast<int>(r->state) : -1);
  }
  // Nothing of these requests is left anywhere in the transmitter.
  bool settled() {
    auto* r = record();
    return ntg_->retry_del_ctxs.empty() && ntg_->retry_sub_ctxs.empty() && r != nullptr && r->del_ctxs.empty() &&
           r->subscribe_ctxs.empty();
  }
  void write_store_file(const std::string& rel) {
    std::ofstream out(node_->store() + "/" + rel, std::ios::binary);
    out << "x";
  }
  bool store_has(const std::string& rel) { return std::ifstream(node_->store() + "/" + rel).good(); }

  const std::string own_dir_ = tmp_.sub("catalogue/");
  vantorel::taskstore::TaskStore catalogue_;
  vantorel::taskstore::TaskStore archive_{&catalogue_};
  vantorel::CatalogueDeletionGuard guard_{&catalogue_, &archive_, own_dir_};
};

TEST_F(DelSubTest, DeletionsAndSubscriptionsReachTheNodeInOrder) {
  write_store_file("chunks/" + chunk_name(1));
  write_store_file("index/77_0_1000_5");
  ASSERT_TRUE(del_chunks(names(1, 3)));
  ASSERT_TRUE(del_index(77, 0, 1000, {5, 6}));
  // A batch of 100 through the ring, as the subscriber posts it.
  ASSERT_TRUE(vantorel::post_sub_chunk_to_ntg(nullptr, new std::vector<std::string>(names(100, 100))));
  ASSERT_TRUE(until([&] { return node_->count(7) == 1 && node_->count(8) == 1 && node_->count(9) == 1 && settled(); }));
  EXPECT_EQ(deleted_chunks(), names(1, 3));
  EXPECT_EQ(listed(node_->cmd("deleted index")), (std::vector<std::string>{"77_0_1000_5", "77_0_1000_6"}));
  EXPECT_EQ(listed(node_->cmd("subscribed")), names(100, 100));
  EXPECT_FALSE(store_has("chunks/" + chunk_name(1)));
  EXPECT_FALSE(store_has("index/77_0_1000_5"));
  // No requester waits for any of them.
  EXPECT_TRUE(req_->received.empty());
}

TEST_F(DelSubTest, AHugeDeletionGoesOutInSeveralPackagesInOrder) {
  const int n = static_cast<int>(2 * vantorel::kNtgDelBatchMax + 17);
  ASSERT_TRUE(del_chunks(names(1, n)));
  ASSERT_TRUE(until([&] { return node_->count(7) == 3 && settled(); }));
  EXPECT_EQ(deleted_chunks(), names(1, n));
}

TEST_F(DelSubTest, RefusedRequestsGoAgainAfterAGrowingDelayUnderANewSequence) {
  ASSERT_EQ(node_->cmd("fail 7 5"), "ok");
  ASSERT_EQ(node_->cmd("fail 9 5"), "ok");
  ASSERT_TRUE(del_chunks(names(1, 2)));
  ASSERT_TRUE(vantorel::post_sub_chunk_to_ntg(nullptr, new std::vector<std::string>(names(50, 2))));
  ASSERT_TRUE(until([&] { return ntg_->retry_del_ctxs.size() == 1 && ntg_->retry_sub_ctxs.size() == 1; }));
  const uint32_t first_seq = ntg_->retry_del_ctxs.front()->seq;
  // Not before its delay: one second after the first refusal. The clock
  // stands, so a turn that does not send it shows that none will.
  step();
  EXPECT_TRUE(record()->del_ctxs.empty());
  EXPECT_EQ(node_->count(7), 1u);
  tick(1);
  ASSERT_TRUE(until([&] {
    return node_->count(7) == 2 && node_->count(9) == 2 && ntg_->retry_del_ctxs.size() == 1 &&
           ntg_->retry_sub_ctxs.size() == 1;
  }));
  EXPECT_NE(ntg_->retry_del_ctxs.front()->seq, first_seq);
  // The second refusal waits two seconds.
  tick(1);
  step();
  EXPECT_TRUE(record()->del_ctxs.empty());
  EXPECT_EQ(node_->count(7), 2u);
  ASSERT_EQ(node_->cmd("fail 7 0"), "ok");
  ASSERT_EQ(node_->cmd("fail 9 0"), "ok");
  tick(1);
  ASSERT_TRUE(until([&] { return settled(); })) << state();
  EXPECT_EQ(node_->count(7), 3u);
  EXPECT_EQ(deleted_chunks(), names(1, 2));
  EXPECT_EQ(listed(node_->cmd("subscribed")), names(50, 2));
}

// Nodes refuse deletions for a while; meanwhile a backup stores one of the
// chunks again (and a rebuild brings back one index object's row): the
// deletion that finally goes out leaves both on the nodes. A deletion whose
// every id is referenced never reaches the node at all.
TEST_F(DelSubTest, WhatTheCatalogueReferencesAgainIsNeverDeleted) {
  ASSERT_EQ(node_->cmd("fail 7 1"), "ok");
  ASSERT_EQ(node_->cmd("fail 8 1"), "ok");
  ASSERT_TRUE(del_chunks(names(1, 3)));
  ASSERT_TRUE(del_index(77, 0, 1000, {5, 6}));
  ASSERT_TRUE(until([&] { return ntg_->retry_del_ctxs.size() == 2; })) << state();
  store_chunk_again(chunk_name(2));
  file_row_again(6, 1000);
  file_row_again(9, 1000);
  ASSERT_EQ(node_->cmd("fail 7 0"), "ok");
  ASSERT_EQ(node_->cmd("fail 8 0"), "ok");
  ASSERT_TRUE(until_ticking([&] { return settled() && node_->count(7) == 2 && node_->count(8) == 2; })) << state();
  EXPECT_EQ(deleted_chunks(), (std::vector<std::string>{chunk_name(1), chunk_name(3)}));
  EXPECT_EQ(listed(node_->cmd("deleted index")), (std::vector<std::string>{"77_0_1000_5"}));

  ASSERT_TRUE(del_chunks(names(2, 1)));
  ASSERT_TRUE(del_index(77, 0, 1000, {9}));
  // Both taken from the inbox and dropped there: one sent would be in
  // flight (or counted by the node) until its answer.
  ASSERT_TRUE(until([&] {
    return kit_->frame().group(vantorel::nettransmitter_group_id)->inbox.count() == 0 && settled();
  })) << state();
  EXPECT_EQ(node_->count(7), 2u);
  EXPECT_EQ(node_->count(8), 2u);
}

// A catalogue that cannot say (closed, failed) deletes nothing: the deletion
// waits as a refused one does and goes once the catalogue answers again.
TEST_F(DelSubTest, ADeletionTheCatalogueCannotCheckWaits) {
  ASSERT_EQ(catalogue_.close(), 0);
  ASSERT_TRUE(del_chunks(names(1, 2)));
  ASSERT_TRUE(until([&] { return ntg_->retry_del_ctxs.size() == 1; })) << state();
  EXPECT_EQ(ntg_->retry_del_ctxs.front()->refusals, 1);
  EXPECT_EQ(node_->count(7), 0u);
  ASSERT_EQ(catalogue_.open(), 0);
  store_chunk_again(chunk_name(1));
  ASSERT_TRUE(until_ticking([&] { return settled() && node_->count(7) == 1; })) << state();
  EXPECT_EQ(deleted_chunks(), names(2, 1));
}

// The version deletion round closes the archive store for its own swap and
// sends its deletions meanwhile: they wait for the round's end, said once
// at INFO, counted as no refusal. A store closed for another reason, or a
// node that refuses, still warns, naming what happened.
enum class Hold { kTheRoundsSwap, kStoreClosed, kNodeRefuses };

class GateLogTest : public DelSubTest, public ::testing::WithParamInterface<Hold> {};

TEST_P(GateLogTest, OnlyAProblemWarns) {
  testsupport::LogCapture log;
  {
    std::unique_ptr<vantorel::DeletionRoundMark> round;
    if (GetParam() == Hold::kTheRoundsSwap) round.reset(new vantorel::DeletionRoundMark);
    if (GetParam() == Hold::kNodeRefuses) ASSERT_EQ(node_->cmd("fail 7 3"), "ok");
    else vantorel::taskstore::detach_archive_taskstore(archive_);
    ASSERT_TRUE(del_chunks(names(1, 2)));
    ASSERT_TRUE(until([&] {
      return ntg_->retry_del_ctxs.size() == 1 && record() != nullptr && record()->del_ctxs.empty();
    })) << state();
    for (int i = 0; i < 3; ++i) {
      tick(1);
      step();
    }
    if (GetParam() != Hold::kNodeRefuses) {
      EXPECT_EQ(node_->count(7), 0u);
      ASSERT_EQ(vantorel::taskstore::attach_archive_taskstore(archive_, catalogue_), 0);
    }
  }
  ASSERT_EQ(node_->cmd("fail 7 0"), "ok");
  ASSERT_TRUE(until_ticking([&] { return settled() && !deleted_chunks().empty(); })) << state();
  EXPECT_EQ(deleted_chunks(), names(1, 2));
  const std::string text = log.text();
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
  switch (GetParam()) {
    case Hold::kTheRoundsSwap:
      EXPECT_EQ(text.find("[WARN]"), std::string::npos) << text;
      EXPECT_TRUE(log.contains("[INFO]")) << text;
      EXPECT_TRUE(log.contains("chunk deletion of 2 ids waits for the version deletion round to end")) << text;
      break;
    case Hold::kStoreClosed:
      EXPECT_TRUE(log.contains("held back: the archive store is closed")) << text;
      EXPECT_TRUE(log.contains("[WARN]")) << text;
      break;
    case Hold::kNodeRefuses:
      EXPECT_TRUE(log.contains("chunk deletion of 2 ids refused by a node: 3, sent again in")) << text;
      EXPECT_FALSE(log.contains("lost with its connection")) << text;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, GateLogTest,
                         ::testing::Values(Hold::kTheRoundsSwap, Hold::kStoreClosed, Hold::kNodeRefuses));

TEST_F(DelSubTest, ARequestRefusedTenTimesIsDropped) {
  ASSERT_EQ(node_->cmd("fail 8 3"), "ok");
  ASSERT_TRUE(del_index(1, 0, 2, {3}));
  for (uint64_t sent = 1; sent <= static_cast<uint64_t>(vantorel::kNtgMaxRefusals); ++sent) {
    ASSERT_TRUE(until([&] { return node_->count(8) == sent && record()->del_ctxs.empty(); })) << sent;
    tick(vantorel::kNtgRetryDelayMaxSec);
  }
  ASSERT_TRUE(until([&] { return settled(); }));
  // Nothing is left to send it again.
  tick(vantorel::kNtgRetryDelayMaxSec);
  step();
  EXPECT_TRUE(settled());
  EXPECT_EQ(node_->count(8), static_cast<uint64_t>(vantorel::kNtgMaxRefusals));
}

TEST_F(DelSubTest, DeletionsSurviveACancelAndALostConnection) {
  ASSERT_TRUE(del_chunks(names(1, 1)));
  ASSERT_TRUE(until([&] { return settled() && node_->count(7) == 1; }));
  // In flight when the connection goes: sent again on the next one.
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  ASSERT_TRUE(del_chunks(names(2, 1)));
  ASSERT_TRUE(until([&] { return node_->count(7) == 2; }));
  // Waiting in the inbox at a cancel: kept, not dropped.
  ASSERT_TRUE(del_chunks(names(3, 1)));
  ASSERT_TRUE(kit_->send(req_, vantorel::nettransmitter_group_id, 0, MSG_TYPE_TS_CANCEL_TASK));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE) == 1; }));
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  // A held request may be answered as its connection closes: a deletion
  // can reach the node twice, never not at all.
  auto unique_deleted = [&] {
    std::vector<std::string> got = deleted_chunks();
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    return got;
  };
  ASSERT_TRUE(until_ticking([&] { return settled() && unique_deleted().size() == 3; })) << state();
  EXPECT_EQ(unique_deleted(), names(1, 3));
}

TEST_F(DelSubTest, ADeletionThatMakesTheNodeDropTheConnectionBacksOffUntilItIsAnswered) {
  // Each hand-back counts as a refusal: the next try waits longer. The node
  // may have carried out what it received each time, so the deletion is
  // never given up: past the bound on refusals it goes again once every
  // longest delay, and its ids count as being deleted until it is answered.
  testsupport::LogCapture log;
  ASSERT_EQ(node_->cmd("closeon 7"), "ok");
  ASSERT_TRUE(del_chunks(names(1, 2)));
  const int64_t start = now_sec.load();
  const auto lost_n = [&](uint64_t n) {
    return until_ticking(
        [&] { return node_->count(7) == n && record()->del_ctxs.empty() && !ntg_->retry_del_ctxs.empty(); });
  };
  ASSERT_TRUE(lost_n(static_cast<uint64_t>(vantorel::kNtgMaxRefusals))) << state();
  int64_t waits = 0;
  for (int32_t n = 1; n < vantorel::kNtgMaxRefusals; ++n) waits += vantorel::ntg_retry_delay(n);
  EXPECT_GE(now_sec.load() - start, waits);
  for (uint64_t more = 1; more <= 2; ++more) {
    tick(vantorel::kNtgRetryDelayMaxSec - 2);
    step();
    EXPECT_TRUE(record()->del_ctxs.empty());
    EXPECT_EQ(node_->count(7), static_cast<uint64_t>(vantorel::kNtgMaxRefusals) + more - 1);
    EXPECT_TRUE(vantorel::chunk_deletion_in_flight(chunk_name(1)));
    ASSERT_TRUE(lost_n(static_cast<uint64_t>(vantorel::kNtgMaxRefusals) + more)) << state();
  }
  // Every try was lost with its connection, none refused: the lines say so.
  EXPECT_TRUE(log.contains("not accepted by a node: lost with its connection 10 times (last: lost with its "
                           "connection"))
      << log.text();
  EXPECT_FALSE(log.contains("refused by")) << log.text();
  ASSERT_EQ(node_->cmd("closeon off"), "ok");
  ASSERT_TRUE(until_ticking([&] { return settled(); })) << state();
  EXPECT_EQ(deleted_chunks(), names(1, 2));
  EXPECT_FALSE(vantorel::chunk_deletion_in_flight(chunk_name(1)));
  // The connection itself was never given up.
  EXPECT_EQ(record()->failures, 0u);
}

TEST_F(DelSubTest, ABatchAnswerOfAnotherKindIsAProtocolError) {
  // BatDelData answered with a BatDelIndexResp under its sequence number.
  ASSERT_EQ(node_->cmd("answeras 7 8"), "ok");
  ASSERT_TRUE(del_chunks(names(1, 1)));
  ASSERT_TRUE(until([&] { return node_->count(7) == 1 && ntg_->retry_del_ctxs.size() == 1; }));
  EXPECT_EQ(ntg_->retry_del_ctxs.front()->refusals, 1);
  ASSERT_EQ(node_->cmd("answeras 7 off"), "ok");
  ASSERT_TRUE(until_ticking([&] { return settled() && node_->count(7) == 2; }));
  EXPECT_EQ(deleted_chunks(), names(1, 1));
}

// Two transmitter threads, each with its own connection to the node (a
// NetThreadNum of 2): a chunk deletion goes out on the first thread's, an
// upload of the same chunk is taken by the second.
class TwoConnectionsTest : public DelSubTest {
 protected:
  TwoConnectionsTest() { net_threads_ = 2; }
  void SetUp() override {
    DelSubTest::SetUp();
    other_ = kit_->install(vantorel::nettransmitter_group_id, 1, new vantorel::NetTransmitterGroup2);
    other_->deletion_guard = &guard_;
  }
  void TearDown() override {
    if (uploading_) vantorel::chunk_upload_settled(chunk_->id);
    DelSubTest::TearDown();
    // Every deletion went with its transmitter: none stays registered.
    EXPECT_EQ(vantorel::chunk_deletions_in_flight(), 0u);
  }
  // The chunk's deletion sent on the first thread's connection, and kept
  // unanswered (not carried out yet) by the node.
  void deletion_unanswered() {
    ASSERT_EQ(node_->cmd("hold 7"), "ok");
    ASSERT_TRUE(del_chunks({id_}));
    ASSERT_TRUE(until([&] { return node_->count(7) == 1; }));
  }
  // A chunk processor's upload of the chunk, registered before it is asked
  // for, and taken by the second thread alone; true once it was sent or
  // waits.
  bool upload_on_the_other() {
    vantorel::chunk_upload_begins(chunk_->id);
    uploading_ = true;
    if (!request(MSG_TYPE_NTG_PUT_CHUNK, chunk_.get())) return false;
    return testsupport::wait_until([&] {
      other_->run_once();
      return node_->count(0) == 1 || !other_->pending_chunk_ctxs.empty();
    });
  }
  // Turns of both threads until pred holds; ticking: the clock moves on by
  // sec whenever both wait for it alone, so lost connections come back and
  // deadlines pass, never before the node had its turn.
  template <typename Pred>
  bool until_both(Pred pred, bool ticking = false, uint64_t sec = 1) {
    return testsupport::wait_until(
        [&] {
          const uint32_t did = step() + other_->run_once();
          if (pred()) return true;
          if (ticking && waits_for_the_clock({ntg_, other_}, {node_.get()}, did)) tick(sec);
          return false;
        },
        std::chrono::seconds(120));
  }
  // A request answered on the connection of thread t, so it does not idle out.
  void exchange_on(vantorel::NetTransmitterGroup2* t) {
    const size_t before = answers(MSG_TYPE_NTG_GET_CHUNK_RESP);
    ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, probe_.get()));
    ASSERT_TRUE(testsupport::wait_until([&] {
      t->run_once();
      kit_->pump(req_);
      return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == before + 1;
    }));
  }
  ThreadMsg* put_answer() {
    std::vector<ThreadMsg*> got = all(MSG_TYPE_NTG_PUT_CHUNK_RESP);
    return got.empty() ? nullptr : got.front();
  }
  bool stored() { return store_has("chunks/" + id_); }

  std::unique_ptr<vantorel::Chunk> chunk_ = random_chunk(4000, 11);
  const std::string id_ = chunk_->hex_id();
  std::unique_ptr<vantorel::Chunk> probe_ = random_chunk(10, 12);  // never stored
  vantorel::NetTransmitterGroup2* other_ = nullptr;
  bool uploading_ = false;
};

TEST_F(TwoConnectionsTest, AnUploadWaitsForTheAnswerToADeletionOfItsChunk) {
  deletion_unanswered();
  ASSERT_TRUE(upload_on_the_other());
  // Sent now, it would be stored and then deleted by the deletion ahead of it.
  EXPECT_EQ(node_->count(0), 0u);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until_both([&] { return put_answer() != nullptr; }));
  EXPECT_EQ(msg_result(*put_answer()), 0);
  EXPECT_EQ(deleted_chunks(), std::vector<std::string>{id_});
  EXPECT_TRUE(stored()) << "the chunk a version needs was deleted after its upload";
}

// However the deletion ends, the upload waiting for it is settled, and the
// chunk it stores is on the node at the end. A node that lost the
// connection of a deletion may still carry it out (lateapply): until a
// later send of the deletion is answered the upload keeps waiting.
enum class DeletionEnd { kConnectionDropped, kNeverAnswered, kItsConnectionCancelled, kRunCancelled };

class DeletionEndTest : public TwoConnectionsTest, public ::testing::WithParamInterface<DeletionEnd> {
 protected:
  static constexpr int64_t kStep = 100;  // well below the idle time-out
  // Both connections kept up (an answered request on each) while the
  // clock moves on by about secs.
  void keep_up_for(int64_t secs) {
    for (int64_t t = 0; t < secs; t += kStep) {
      tick(kStep);
      exchange_on(ntg_);
      exchange_on(other_);
    }
  }
  // The lost deletion went to the node again, or (wrongly) the upload went
  // ahead of it.
  bool sent_again_or_uploaded() {
    return until_both([&] { return node_->count(7) >= 2 || node_->count(0) != 0; }, true);
  }
};

TEST_P(DeletionEndTest, TheUploadWaitingForItIsSettled) {
  ASSERT_EQ(node_->cmd("lateapply on"), "ok");
  deletion_unanswered();
  tick(kStep);
  ASSERT_TRUE(upload_on_the_other());
  ASSERT_EQ(other_->pending_chunk_ctxs.size(), 1u);
  switch (GetParam()) {
    case DeletionEnd::kConnectionDropped:
      ASSERT_EQ(node_->cmd("drop"), "ok");
      ASSERT_TRUE(sent_again_or_uploaded());
      break;
    case DeletionEnd::kNeverAnswered:
      // At its deadline the deletion's connection is closed; it goes again
      // on a new one, where the node holds it once more. The upload has
      // waited longer than its own deadline by then, which does not count
      // while it waits.
      keep_up_for(vantorel::kNtgAnswerTimeoutSec - 2 * kStep);
      tick(kStep);
      ASSERT_TRUE(sent_again_or_uploaded());
      keep_up_for(2 * kStep);
      break;
    case DeletionEnd::kItsConnectionCancelled:
      // A cancel closes every connection of the deletion's thread at once.
      ASSERT_TRUE(kit_->send(req_, vantorel::nettransmitter_group_id, 0, MSG_TYPE_TS_CANCEL_TASK));
      ASSERT_TRUE(until_both([&] { return answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE) == 1; }));
      ASSERT_TRUE(sent_again_or_uploaded());
      break;
    case DeletionEnd::kRunCancelled:
      ASSERT_TRUE(kit_->send(req_, vantorel::nettransmitter_group_id, 1, MSG_TYPE_TS_CANCEL_TASK));
      ASSERT_TRUE(until_both([&] { return answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE) == 1; }));
      ASSERT_NE(put_answer(), nullptr);
      EXPECT_EQ(msg_result(*put_answer()), vantorel::kNtgCancelled);
      EXPECT_EQ(node_->count(0), 0u);
      EXPECT_TRUE(deleted_chunks().empty());
      return;
  }
  EXPECT_EQ(node_->count(0), 0u) << "the upload went while the lost deletion could still be carried out";
  EXPECT_EQ(put_answer(), nullptr);
  // The node carries out the deletion of the lost connection, then answers
  // the one sent again; only then does the upload go.
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until_both([&] { return put_answer() != nullptr; }, true));
  EXPECT_EQ(msg_result(*put_answer()), 0);
  EXPECT_TRUE(stored()) << "the chunk a version needs was deleted after its upload";
  EXPECT_FALSE(deleted_chunks().empty());
}


// The deletion lost with its connection is sent again and the node refuses
// that send, while it still holds the first one to carry out. A refusal
// settles nothing the node received earlier: the upload goes on waiting.
TEST_F(DeletionEndTest, ARefusedResendOfALostDeletionKeepsTheUploadWaiting) {
  ASSERT_EQ(node_->cmd("lateapply on"), "ok");
  deletion_unanswered();
  tick(kStep);
  ASSERT_TRUE(upload_on_the_other());
  ASSERT_EQ(other_->pending_chunk_ctxs.size(), 1u);
  ASSERT_EQ(node_->cmd("drop"), "ok");      // the first send is kept, to be carried out late
  ASSERT_EQ(node_->cmd("hold 99"), "ok");   // later sends are answered at once ...
  ASSERT_EQ(node_->cmd("fail 7 1"), "ok");  // ... with a refusal
  ASSERT_TRUE(until_both([&] { return node_->count(7) >= 2 || node_->count(0) != 0; }, true));
  keep_up_for(2 * kStep);
  EXPECT_EQ(node_->count(0), 0u) << "the upload went after a refused resend, while the first send was unsettled";
  ASSERT_EQ(node_->cmd("fail 7 0"), "ok");
  ASSERT_EQ(node_->cmd("hold off"), "ok");  // the node carries out the first send now
  ASSERT_TRUE(until_both([&] { return put_answer() != nullptr; }, true));
  EXPECT_EQ(msg_result(*put_answer()), 0);
  EXPECT_TRUE(stored()) << "upload answered and then deleted by the lost deletion";
}

// While a deletion lost with its connection waits to go again, the
// catalogue references its chunk again (a rebuild, a version that copied
// the rows). The send that goes again leaves it out, but the lost one may
// still delete it: the id stays held until a node settles the deletion, and
// its row then no longer counts it as stored on the nodes, so the next run
// stores it anew; the row itself stays for the versions that list it.
TEST_F(DeletionEndTest, AnIdReferencedAgainStaysHeldAndIsNoLongerCountedAsStoredOnceSettled) {
  write_store_file("chunks/" + id_);
  ASSERT_EQ(node_->cmd("lateapply on"), "ok");
  deletion_unanswered();
  ASSERT_EQ(node_->cmd("drop"), "ok");  // the first send is kept, to be carried out late
  store_chunk_again(id_);
  keep_up_for(vantorel::kNtgRetryDelayMaxSec + 2 * kStep);
  EXPECT_TRUE(vantorel::chunk_deletion_in_flight(id_)) << "released while the lost send could still delete it";
  // Sent again with nothing left to delete, held by the node as well.
  EXPECT_EQ(node_->count(7), 2u);
  vantorel::taskstore::BlockRecord row;
  std::memcpy(row.blockhash, chunk_->id, sizeof row.blockhash);
  ASSERT_EQ(catalogue_.get_block(row), 0);
  ASSERT_EQ(node_->cmd("hold off"), "ok");  // the first send is carried out, then the second answered
  ASSERT_TRUE(until_both([&] { return !vantorel::chunk_deletion_in_flight(id_); }, true));
  ASSERT_EQ(catalogue_.get_block(row), 0) << "the row the versions listing the chunk need was removed";
  EXPECT_EQ(static_cast<uint32_t>(row.flag), vantorel::kChunkFlagEncrypted)
      << "a chunk the lost send may have deleted is still counted as stored (or the row lost its other flags)";
}

// An upload waiting for a deletion on a node that takes connections and
// then answers nothing (the deletion goes again at each deadline, for
// ever) ends as an upload sent to such a node does: it times out, after the
// deletion's deadline and its own.
TEST_F(DeletionEndTest, AnUploadWaitingForADeletionANodeNeverAnswersTimesOut) {
  deletion_unanswered();
  ASSERT_TRUE(upload_on_the_other());
  ASSERT_EQ(other_->pending_chunk_ctxs.size(), 1u);
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  const int64_t start = now_sec.load();
  ASSERT_TRUE(until_both(
      [&] { return put_answer() != nullptr || now_sec.load() - start >= 3 * vantorel::kNtgAnswerTimeoutSec; }, true,
      10));
  ASSERT_NE(put_answer(), nullptr) << "the upload waits for ever";
  EXPECT_EQ(msg_result(*put_answer()), vantorel::kNtgTimedOut);
  EXPECT_EQ(node_->count(0), 0u);
}

// The send lost with its connection never reached the node's store (the
// node dropped it with the connection), and the catalogue references the
// chunk again meanwhile (a rebuild brought its row back; a backup found the
// row and listed the chunk in its version). Once a later send is accepted,
// the chunk is still on the node: the row every version that lists it needs
// to be restored must stay.
TEST_F(DeletionEndTest, TheRowOfAChunkTheNodeStillHoldsIsKept) {
  write_store_file("chunks/" + id_);
  deletion_unanswered();                // held, lateapply off
  ASSERT_EQ(node_->cmd("drop"), "ok");  // the node forgets the held send: the chunk stays
  store_chunk_again(id_);
  keep_up_for(vantorel::kNtgRetryDelayMaxSec + 2 * kStep);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until_both([&] { return !vantorel::chunk_deletion_in_flight(id_); }, true));
  ASSERT_TRUE(stored()) << "precondition: the node still holds the chunk";
  vantorel::taskstore::BlockRecord row;
  std::memcpy(row.blockhash, chunk_->id, sizeof row.blockhash);
  EXPECT_EQ(catalogue_.get_block(row), 0)
      << "the block row of a chunk the node holds and versions list was removed: their restore fails";
}

// The answer comes while the gate is shut (here the archive store is closed;
// equally another device's catalogue loaded, whose rows name the same chunk
// ids): no row is changed then, and the decision is not lost either; the
// next chunk deletion that passes the gate carries it out.
TEST_F(DeletionEndTest, ASettleWhileTheGateIsShutMarksTheRowOnceItOpens) {
  write_store_file("chunks/" + id_);
  deletion_unanswered();
  ASSERT_EQ(node_->cmd("drop"), "ok");
  store_chunk_again(id_);
  keep_up_for(vantorel::kNtgRetryDelayMaxSec + 2 * kStep);
  vantorel::taskstore::detach_archive_taskstore(archive_);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until_both([&] { return !vantorel::chunk_deletion_in_flight(id_); }, true));
  vantorel::taskstore::BlockRecord row;
  std::memcpy(row.blockhash, chunk_->id, sizeof row.blockhash);
  ASSERT_EQ(catalogue_.get_block(row), 0);
  EXPECT_NE(static_cast<uint32_t>(row.flag) & vantorel::kChunkFlagCloud, 0u) << "written past a shut gate";
  EXPECT_EQ(ntg_->distrust_pending, std::vector<std::string>{id_});
  ASSERT_EQ(vantorel::taskstore::attach_archive_taskstore(archive_, catalogue_), 0);
  ASSERT_TRUE(del_chunks(names(1, 1)));
  ASSERT_TRUE(until_both([&] { return ntg_->distrust_pending.empty(); }, true));
  ASSERT_EQ(catalogue_.get_block(row), 0);
  EXPECT_EQ(static_cast<uint32_t>(row.flag), vantorel::kChunkFlagEncrypted);
}

// A node that works through a long deletion: neither the first send nor the
// one sent again after the first deadline is answered for 1300 s, while
// every other request is answered at once. The upload that waits for it
// could go once the node answers; it is not failed for the node's slowness.
TEST_F(DeletionEndTest, AnUploadBehindASlowButLiveNodeIsNotFailed) {
  ASSERT_EQ(node_->cmd("lateapply on"), "ok");
  deletion_unanswered();
  ASSERT_TRUE(upload_on_the_other());
  ASSERT_EQ(other_->pending_chunk_ctxs.size(), 1u);
  // The clock moves only while both threads wait for it alone: each
  // connection's Authorize is answered before its 30 s can pass.
  const int64_t start = now_sec.load();
  ASSERT_TRUE(until_both(
      [&] { return put_answer() != nullptr || now_sec.load() - start >= 2 * vantorel::kNtgAnswerTimeoutSec + kStep; },
      true, 10));
  // The clock stands still from here: the node answers the deletion sent
  // last on its live connection, however long the machine takes to carry
  // it over.
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until_both([&] { return put_answer() != nullptr; }));
  EXPECT_EQ(msg_result(*put_answer()), 0) << "the upload failed though the node answered the deletion";
  EXPECT_TRUE(stored());
}

INSTANTIATE_TEST_SUITE_P(Ends, DeletionEndTest,
                         ::testing::Values(DeletionEnd::kConnectionDropped, DeletionEnd::kNeverAnswered,
                                           DeletionEnd::kItsConnectionCancelled, DeletionEnd::kRunCancelled));

// The service ends while a chunk deletion may still be carried out: lost
// with its connection, or merely unanswered (a kill). Its row was written
// before it went out, so the next run takes it up from the catalogue, holds
// its chunks at once and sends it again; an upload of one of them waits
// until a node accepts it, and the row goes then. (One a node refused left
// nothing pending: see RefusedThenRestartTest.)
enum class Ended { kLost, kUnanswered, kLostThenRefused };

class RestartTest : public TwoConnectionsTest, public ::testing::WithParamInterface<Ended> {
 protected:
  // The process ends: its threads and their holds go, the catalogue stays.
  void restart() {
    kit_.reset();
    ASSERT_FALSE(vantorel::chunk_deletion_in_flight(id_));
    vantorel::taskstore::detach_archive_taskstore(archive_);
    ASSERT_EQ(catalogue_.close(), 0);
    ASSERT_EQ(catalogue_.open(), 0);
    ASSERT_EQ(vantorel::taskstore::attach_archive_taskstore(archive_, catalogue_), 0);
    kit_.reset(new testsupport::ThreadKit(layout()));
    ntg_ = kit_->install(vantorel::nettransmitter_group_id, 0, new vantorel::NetTransmitterGroup2);
    other_ = kit_->install(vantorel::nettransmitter_group_id, 1, new vantorel::NetTransmitterGroup2);
    req_ = kit_->fake(vantorel::chunkprocessor_group_id, 0);
    ntg_->deletion_guard = &guard_;
    other_->deletion_guard = &guard_;
  }
};

TEST_P(RestartTest, ADeletionThatMayStillBeCarriedOutKeepsItsHoldAcrossARestart) {
  std::vector<vantorel::taskstore::UnsettledDeletion> kept;
  ASSERT_EQ(node_->cmd("lateapply on"), "ok");
  deletion_unanswered();
  if (GetParam() != Ended::kUnanswered) {
    ASSERT_EQ(node_->cmd("drop"), "ok");  // carried out late
  }
  if (GetParam() == Ended::kLostThenRefused) {
    // The send that goes again is refused: that settles nothing the node
    // kept from the lost one.
    ASSERT_EQ(node_->cmd("hold 99"), "ok");
    ASSERT_EQ(node_->cmd("fail 7 1"), "ok");
    ASSERT_TRUE(until_both(
        [&] { return node_->count(7) == 2 && ntg_->retry_del_ctxs.size() == 1 && record()->del_ctxs.empty(); },
        true));
    ASSERT_EQ(node_->cmd("fail 7 0"), "ok");
    ASSERT_EQ(node_->cmd("hold 7"), "ok");
  }
  ASSERT_TRUE(until_both([&] { return catalogue_.get_unsettled_deletions(&kept) == 0 && kept.size() == 1; }))
      << "the deletion was not kept in the catalogue";
  EXPECT_EQ(kept[0].ids, std::vector<std::string>{id_});
  const uint64_t sent_before = node_->count(7);

  restart();
  ASSERT_EQ(ntg_->take_up_unsettled_deletions(), 1u);
  EXPECT_TRUE(vantorel::chunk_deletion_in_flight(id_)) << "the hold did not outlive the restart";

  ASSERT_TRUE(upload_on_the_other());
  ASSERT_TRUE(until_both([&] { return node_->count(7) == sent_before + 1 || node_->count(0) != 0; }, true));
  EXPECT_EQ(node_->count(0), 0u) << "the upload went while the deletion sent before the restart was unsettled";
  // The node carries out what it kept from before the restart, then
  // answers the one sent again; only then does the upload go.
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until_both([&] { return put_answer() != nullptr; }, true));
  EXPECT_EQ(msg_result(*put_answer()), 0);
  EXPECT_TRUE(stored()) << "the chunk a version needs was deleted after its upload";
  ASSERT_EQ(catalogue_.get_unsettled_deletions(&kept), 0);
  EXPECT_TRUE(kept.empty()) << "a settled deletion is still kept for the next start";
}

INSTANTIATE_TEST_SUITE_P(Ends, RestartTest,
                         ::testing::Values(Ended::kLost, Ended::kUnanswered, Ended::kLostThenRefused));

// A deletion a node accepts at once leaves no row behind.
TEST_F(DelSubTest, AnAcceptedDeletionLeavesNoRow) {
  ASSERT_TRUE(del_chunks({names(1, 1)[0]}));
  ASSERT_TRUE(until([&] { return settled() && node_->count(7) == 1; }));
  std::vector<vantorel::taskstore::UnsettledDeletion> kept;
  ASSERT_EQ(catalogue_.get_unsettled_deletions(&kept), 0);
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace ntgtest

namespace ntgtest {
namespace {

// A node refuses a chunk deletion (it took nothing of it) and keeps
// refusing it. In one run the refusal releases its chunks at once and the
// deletion is dropped after kNtgMaxRefusals. A restart in between must not
// turn the same refused deletion into one "lost with its connection": held
// for ever, never dropped, and failing every upload of its chunks.
class RefusedThenRestartTest : public TwoConnectionsTest {
 protected:
  void restart() {
    kit_.reset();
    vantorel::taskstore::detach_archive_taskstore(archive_);
    ASSERT_EQ(catalogue_.close(), 0);
    ASSERT_EQ(catalogue_.open(), 0);
    ASSERT_EQ(vantorel::taskstore::attach_archive_taskstore(archive_, catalogue_), 0);
    kit_.reset(new testsupport::ThreadKit(layout()));
    ntg_ = kit_->install(vantorel::nettransmitter_group_id, 0, new vantorel::NetTransmitterGroup2);
    other_ = kit_->install(vantorel::nettransmitter_group_id, 1, new vantorel::NetTransmitterGroup2);
    req_ = kit_->fake(vantorel::chunkprocessor_group_id, 0);
    ntg_->deletion_guard = &guard_;
    other_->deletion_guard = &guard_;
  }
};

TEST_F(RefusedThenRestartTest, ARefusedDeletionDoesNotBlockItsChunksForEverAfterARestart) {
  ASSERT_EQ(node_->cmd("fail 7 3"), "ok");  // refused, every time
  ASSERT_TRUE(del_chunks({id_}));
  ASSERT_TRUE(until([&] { return node_->count(7) == 1 && ntg_->retry_del_ctxs.size() == 1; }));
  EXPECT_FALSE(vantorel::chunk_deletion_in_flight(id_)) << "a refused deletion holds its chunks in this run";

  restart();
  ASSERT_EQ(ntg_->take_up_unsettled_deletions(), 1u);
  ASSERT_TRUE(upload_on_the_other());
  const int64_t start = now_sec.load();
  ASSERT_TRUE(until_both(
      [&] {
        // Refused by the node or held back by the gate (the upload's run
        // stores its chunk), it is dropped in the end.
        const bool settled = put_answer() != nullptr && ntg_->retry_del_ctxs.empty();
        return settled || now_sec.load() - start >= 2 * vantorel::kNtgParkedTimeoutSec;
      },
      true, 10));
  EXPECT_TRUE(ntg_->retry_del_ctxs.empty()) << "a deletion refused every time is never dropped";
  ASSERT_NE(put_answer(), nullptr) << "the upload waits for ever behind a refused deletion";
  EXPECT_EQ(msg_result(*put_answer()), 0) << "the upload failed behind a deletion the node refused every time";
  std::vector<vantorel::taskstore::UnsettledDeletion> kept;
  ASSERT_EQ(catalogue_.get_unsettled_deletions(&kept), 0);
  EXPECT_TRUE(kept.empty()) << "a deletion refused every time is kept for the next start";
}

// Refused before the restart, it is taken up as a fresh deletion; once the
// catalogue references every id of it again nothing is left to send, and
// its row goes with it rather than being taken up at every start.
TEST_F(RefusedThenRestartTest, ARowWhoseIdsAreAllReferencedAgainGoes) {
  ASSERT_EQ(node_->cmd("fail 7 3"), "ok");
  ASSERT_TRUE(del_chunks({id_}));
  ASSERT_TRUE(until([&] { return node_->count(7) == 1 && ntg_->retry_del_ctxs.size() == 1; }));
  restart();
  store_chunk_again(id_);
  ASSERT_EQ(ntg_->take_up_unsettled_deletions(), 1u);
  ASSERT_TRUE(until_both([&] { return ntg_->retry_del_ctxs.empty(); }, true));
  EXPECT_EQ(node_->count(7), 1u);
  std::vector<vantorel::taskstore::UnsettledDeletion> kept;
  ASSERT_EQ(catalogue_.get_unsettled_deletions(&kept), 0);
  EXPECT_TRUE(kept.empty()) << "a deletion with nothing left to send is kept for every next start";
}

}  // namespace
}  // namespace ntgtest
