// Chunk uploads and downloads through a real transmitter against the
// simulated data node, and what happens when the node's connection closes
// under requests in flight.
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/client/transfer/ntgfixture.h"

namespace ntgtest {
namespace {

using vantorel::Chunk;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(NtgTest, ChunkPutGetRoundTripEchoesTheGeneration) {
  auto chunk = random_chunk(300000, 1);
  const std::string sent(reinterpret_cast<char*>(chunk->data), chunk->data_len);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunk.get(), MSG_OWN_NONE, 41));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ThreadMsg* put = req_->first(MSG_TYPE_NTG_PUT_CHUNK_RESP);
  EXPECT_EQ(put->ctx, chunk.get());
  EXPECT_EQ(msg_result(*put), 0);
  EXPECT_EQ(put->ctx_extra, 41);
  EXPECT_EQ(file_bytes(node_->store() + "/chunks/" + chunk->hex_id()), sent);

  // The requester may free its bytes once answered; the download brings them back.
  chunk->release_data();
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get(), MSG_OWN_NONE, 42));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 1; }));
  ThreadMsg* got = req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP);
  EXPECT_EQ(got->ctx, chunk.get());
  EXPECT_EQ(got->ctx_extra, 42);
  EXPECT_EQ(got->data_kind, MSG_OWN_FREE);
  ASSERT_EQ(got->data_len, static_cast<int32_t>(sent.size()));
  EXPECT_EQ(std::memcmp(got->data, sent.data(), sent.size()), 0);

  // A chunk the node never stored: the node's code, no payload.
  auto missing = random_chunk(10, 2);
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, missing.get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 2; }));
  ThreadMsg* miss = all(MSG_TYPE_NTG_GET_CHUNK_RESP)[1];
  EXPECT_EQ(miss->data_len, 0);
  EXPECT_EQ(msg_result(*miss), plat::err::kFileNotFound);
}

TEST_F(NtgTest, PutsOfOneChunkInFlightShareOnePackageAndAnswerEachRequester) {
  auto warm = random_chunk(16, 3);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto chunk = random_chunk(5000, 4);
  for (int32_t gen = 1; gen <= 3; ++gen) ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunk.get(), MSG_OWN_NONE, gen));
  ASSERT_TRUE(until([&] { return kit_->frame().group(vantorel::nettransmitter_group_id)->inbox.count() == 0; }));
  ASSERT_TRUE(until([&] { return node_->count(0) == 2; }));
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 4; }));
  auto answered = all(MSG_TYPE_NTG_PUT_CHUNK_RESP);
  for (int32_t gen = 1; gen <= 3; ++gen) {
    EXPECT_EQ(answered[gen]->ctx, chunk.get());
    EXPECT_EQ(answered[gen]->ctx_extra, gen);  // in arrival order
    EXPECT_EQ(msg_result(*answered[gen]), 0);
  }
  EXPECT_EQ(node_->count(0), 2u);  // the warm-up chunk and one SaveFile for the three
}

TEST_F(NtgTest, ReadyConnectionClosedWithChunksInFlightAnswersEachRequesterOnce) {
  auto warm = random_chunk(16, 5);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint32_t i = 0; i < 3; ++i) {
    chunks.push_back(random_chunk(1000 + i, 10 + i));
    ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunks.back().get()));
  }
  ASSERT_TRUE(until([&] { return node_->count(0) == 4; }));
  ASSERT_EQ(node_->cmd("drop"), "ok");
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until([&] { return !ready(); }));
  EXPECT_EQ(ntg_->pending_chunk_ctxs.size(), 3u);
  EXPECT_EQ(record()->failures, 0u);  // a ready connection's close is no failure
  tick();  // the next check reconnects at once
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 4; }));
  // One more round trip on the same connection: nothing answered twice before it.
  auto last = random_chunk(8, 20);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, last.get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 5; }));
  for (auto& c : chunks) {
    size_t n = 0;
    for (ThreadMsg* m : all(MSG_TYPE_NTG_PUT_CHUNK_RESP)) n += m->ctx == c.get() && msg_result(*m) == 0 ? 1 : 0;
    EXPECT_EQ(n, 1u);
  }
  EXPECT_EQ(node_->count(0), 8u);
}

TEST_F(NtgTest, ChunkThatAlwaysClosesTheConnectionFailsAfterEightTries) {
  auto warm = random_chunk(16, 6);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  auto bad = random_chunk(100, 7);
  ASSERT_EQ(node_->cmd("closeon 0 " + bad->hex_id()), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, bad.get()));
  // Every close is followed by a reconnect at the next check, and every try
  // by a longer wait.
  const int64_t start = now_sec.load();
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 2; }));
  int64_t waits = 0;
  for (int32_t n = 1; n < vantorel::kNtgMaxRetries; ++n) waits += vantorel::ntg_retry_delay(n);
  EXPECT_GE(now_sec.load() - start, waits);
  ThreadMsg* failed = all(MSG_TYPE_NTG_PUT_CHUNK_RESP)[1];
  EXPECT_EQ(failed->ctx, bad.get());
  EXPECT_NE(msg_result(*failed), 0);
  EXPECT_EQ(node_->count(0), 1u + vantorel::kNtgMaxRetries);
  EXPECT_TRUE(ntg_->pending_chunk_ctxs.empty());
}

TEST_F(NtgTest, GetFileCutShortByTheCloseIsNeverASuccess) {
  // The node announces the 40,000 stored bytes and closes after 1,000 of
  // its answer: no answer is taken from the cut package, the request goes
  // again on the next connection, and after its last try it fails.
  auto chunk = random_chunk(40000, 21);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunk.get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  // A warm download first, so the receive buffer holds another package's bytes.
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 1; }));
  ASSERT_EQ(req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)->data_len, 40000);
  ASSERT_EQ(node_->cmd("cut 1 1000"), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 2; }));
  ThreadMsg* cut = all(MSG_TYPE_NTG_GET_CHUNK_RESP)[1];
  EXPECT_EQ(cut->ctx, chunk.get());
  EXPECT_EQ(msg_result(*cut), plat::err::kWsaConnReset);
  EXPECT_EQ(cut->data_kind, MSG_OWN_NONE);
  EXPECT_EQ(node_->count(1), 1u + vantorel::kNtgMaxRetries);
  // A whole answer is taken again as soon as the node sends one.
  ASSERT_EQ(node_->cmd("cut off"), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 3; }));
  ThreadMsg* whole = all(MSG_TYPE_NTG_GET_CHUNK_RESP)[2];
  ASSERT_EQ(whole->data_kind, MSG_OWN_FREE);
  ASSERT_EQ(whole->data_len, 40000);
  EXPECT_EQ(std::memcmp(whole->data, chunk->data, 40000), 0);
}

TEST_F(NtgTest, AnswerOfAnotherKindIsAProtocolErrorNeverAStoredChunk) {
  // SaveFile answered with a GetFileResp of ret 0 and the same name.
  ASSERT_EQ(node_->cmd("answeras 0 1"), "ok");
  auto chunk = random_chunk(500, 22);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunk.get()));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_PUT_CHUNK_RESP)), plat::err::kInvalidData);
  EXPECT_EQ(node_->count(0), static_cast<uint64_t>(vantorel::kNtgMaxRetries));
  // And the other way round: a GetFile answered as a SaveFile is no download.
  ASSERT_EQ(node_->cmd("answeras 0 off"), "ok");
  ASSERT_EQ(node_->cmd("answeras 1 0"), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)), plat::err::kInvalidData);
  EXPECT_EQ(req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)->data_kind, MSG_OWN_NONE);
}

TEST_F(NtgTest, UnansweredChunkIsFailedAfterTenMinutes) {
  auto warm = random_chunk(16, 8);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  auto chunk = random_chunk(100, 9);
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, chunk.get()));
  ASSERT_TRUE(until([&] { return node_->count(1) == 1; }));
  // Traffic every 200 s keeps the connection from its idle time-out.
  std::vector<std::unique_ptr<Chunk>> traffic;
  for (uint64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(answers(MSG_TYPE_NTG_GET_CHUNK_RESP), 0u) << "after " << (i - 1) * 200 << " s";
    tick(200);
    traffic.push_back(random_chunk(10, 100 + static_cast<uint32_t>(i)));
    ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, traffic.back().get()));
    ASSERT_TRUE(until([&] { return node_->count(0) == 1 + i; }));
  }
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_GET_CHUNK_RESP)), plat::err::kCrtTimedOut);
}

}  // namespace
}  // namespace ntgtest
