// Answer deadlines of requests that a node never answers, counted from the
// moment each was asked for: also those that wait behind others for room on
// a connection, or in the group inbox, and never go out before their
// deadline.
#include <algorithm>
#include <functional>
#include <map>

#include "client/backup/filenode.h"
#include "client/backup/indexrequest.h"
#include "tests/client/transfer/ntgfixture.h"

namespace ntgtest {
namespace {

class NtgDeadlineTest : public NtgTest {
 protected:
  // Answers that fail together arrive together: spread over several
  // requesters, none of whose inboxes they overflow while this thread
  // drives the transmitter.
  static constexpr uint8_t kRequesters = 4;
  // The requests' ctx_extra numbers, clear of the warm-up request's.
  static constexpr int32_t kFirstExtra = 1000;
  void SetUp() override {
    chunk_threads_ = kRequesters;
    NtgTest::SetUp();
    for (uint16_t i = 0; i < kRequesters; ++i) requesters_.push_back(kit_->fake(vantorel::chunkprocessor_group_id, i));
  }

  bool ask_from(size_t i, uint32_t type, void* ctx, uint8_t ctx_kind) {
    return kit_->frame().send_msg(type, nullptr, 0, MSG_OWN_NONE, ctx_kind, vantorel::nettransmitter_group_id,
                                  kNoAddress, requesters_[i % kRequesters], false, ctx, kFirstExtra + static_cast<int32_t>(i));
  }

  struct Answered {
    std::map<int32_t, int64_t> at;  // ctx_extra: the clock at its answer
    std::map<int32_t, int32_t> code;
  };

  // Turns the transmitter until n answers of answer_type came back; each
  // time it can go on only once the held clock moves, on_clock moves it
  // (and may tell the node to answer some).
  bool collect_answers(uint32_t answer_type, size_t n, const std::function<void()>& on_clock, Answered* out) {
    // Answers taken by an earlier call are not counted again.
    std::vector<size_t>& seen = seen_;
    seen.resize(kRequesters, 0);
    auto collect = [&] {
      for (size_t r = 0; r < kRequesters; ++r) {
        kit_->pump(requesters_[r]);
        for (; seen[r] < requesters_[r]->received.size(); ++seen[r]) {
          const ThreadMsg& m = requesters_[r]->received[seen[r]];
          if (m.type != answer_type || m.ctx_extra < kFirstExtra) continue;
          out->at.emplace(m.ctx_extra, now_sec.load());
          out->code.emplace(m.ctx_extra, msg_result(m));
        }
      }
      return out->at.size() == n;
    };
    return testsupport::wait_until(
        [&] {
          const uint32_t did = ntg_->run_once();
          if (collect()) return true;
          if (waits_for_the_clock({ntg_}, {node_.get()}, did)) on_clock();
          return false;
        },
        std::chrono::seconds(120));
  }

  // Brings the connection up with a warm-up upload, then has the node hold
  // every request.
  void connect_and_hold() {
    warm_ = random_chunk(16, 900);
    connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm_.get());
    ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
    ASSERT_EQ(node_->cmd("hold on"), "ok");
  }

  // Asks for n requests at once (each numbered in its ctx_extra) while
  // the node holds every request, then moves the clock on while nothing
  // else can happen, and records the clock at each answer. Every one must
  // fail as timed out within the deadline of its asking.
  void expect_each_fails_within_the_deadline(uint32_t answer_type, size_t n,
                                             const std::function<bool(size_t)>& ask) {
    connect_and_hold();
    const int64_t asked = now_sec.load();
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(ask(i));
    Answered got;
    ASSERT_TRUE(collect_answers(answer_type, n, [&] { tick(5); }, &got))
        << got.at.size() << " of " << n << " answered by clock +" << now_sec.load() - asked;
    int64_t latest = 0;
    for (const auto& a : got.at) {
      EXPECT_EQ(got.code[a.first], plat::err::kCrtTimedOut) << "request " << a.first;
      EXPECT_GE(a.second - asked, vantorel::kNtgAnswerTimeoutSec - 5) << "request " << a.first << " failed early";
      latest = std::max(latest, a.second - asked);
    }
    // The expiry looks once a second; the clock moves in steps of 5.
    EXPECT_LE(latest, vantorel::kNtgAnswerTimeoutSec + 10) << "a request waited for room past its deadline";
    ASSERT_EQ(node_->cmd("hold off"), "ok");
  }

  void expect_chunk_requests_fail_within_the_deadline(uint32_t type, uint32_t answer_type) {
    const size_t n = vantorel::kNtgMaxInFlight + 50;
    std::vector<std::unique_ptr<vantorel::Chunk>> chunks;
    for (size_t i = 0; i < n; ++i) chunks.push_back(random_chunk(16, 1000 + static_cast<uint32_t>(i)));
    const int cmd = type == MSG_TYPE_NTG_GET_CHUNK ? 1 : 0;
    const uint64_t sent_before = node_->count(cmd);
    expect_each_fails_within_the_deadline(answer_type, n, [&](size_t i) {
      return ask_from(i, type, chunks[i].get(), MSG_OWN_NONE);
    });
    EXPECT_GT(node_->count(cmd) - sent_before, n) << "none went out again on a new connection";
  }

  // The wall clock set back or forward by step while requests wait for a
  // silent node: they still fail within the deadline of their asking as
  // time really passes (the monotonic clock), none at once and none late.
  void expect_deadline_across_a_wall_clock_step(int64_t step) {
    const size_t n = vantorel::kNtgMaxInFlight + 20;
    std::vector<std::unique_ptr<vantorel::Chunk>> chunks;
    for (size_t i = 0; i < n; ++i) chunks.push_back(random_chunk(16, 5000 + static_cast<uint32_t>(i)));
    connect_and_hold();
    const uint64_t asked_mono = now_mono_us.load();
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(ask_from(i, MSG_TYPE_NTG_GET_CHUNK, chunks[i].get(), MSG_OWN_NONE));
    ASSERT_TRUE(until([&] { return ntg_->records().begin()->second->in_flight() != 0; }));
    kit_->clock.set_unix_sec(now_sec.load() + step);
    Answered got;
    std::map<int32_t, uint64_t> mono_at;
    auto note = [&] {
      for (const auto& a : got.at) mono_at.emplace(a.first, now_mono_us.load());
    };
    ASSERT_TRUE(collect_answers(
        MSG_TYPE_NTG_GET_CHUNK_RESP, n,
        [&] {
          note();
          tick(5);
        },
        &got));
    note();
    for (const auto& m : mono_at) {
      const int64_t waited = static_cast<int64_t>((m.second - asked_mono) / 1000000u);
      EXPECT_EQ(got.code[m.first], plat::err::kCrtTimedOut) << "request " << m.first;
      EXPECT_GE(waited, vantorel::kNtgAnswerTimeoutSec - 5) << "request " << m.first << " failed early";
      EXPECT_LE(waited, vantorel::kNtgAnswerTimeoutSec + 10) << "request " << m.first << " failed late";
    }
    ASSERT_EQ(node_->cmd("hold off"), "ok");
  }

  std::vector<testsupport::FakeThread*> requesters_;
  std::unique_ptr<vantorel::Chunk> warm_;
  std::vector<size_t> seen_;
};

// More chunk requests than a connection carries at once: those waiting for
// room fail at the same deadline as those the node took, also across the
// idle close of the silent connection and the sends on the next one.
TEST_F(NtgDeadlineTest, ChunkDownloadsBeyondTheConnectionsRoomFailWithinTheDeadlineOfTheirAsking) {
  expect_chunk_requests_fail_within_the_deadline(MSG_TYPE_NTG_GET_CHUNK, MSG_TYPE_NTG_GET_CHUNK_RESP);
}

TEST_F(NtgDeadlineTest, ChunkUploadsBeyondTheConnectionsRoomFailWithinTheDeadlineOfTheirAsking) {
  expect_chunk_requests_fail_within_the_deadline(MSG_TYPE_NTG_PUT_CHUNK, MSG_TYPE_NTG_PUT_CHUNK_RESP);
}

TEST_F(NtgDeadlineTest, IndexDownloadsBeyondTheConnectionsRoomFailWithinTheDeadlineOfTheirAsking) {
  const size_t n = vantorel::kNtgMaxInFlight + 50;
  std::vector<std::unique_ptr<vantorel::FileNode>> files;
  for (size_t i = 0; i < n; ++i) {
    files.emplace_back(new vantorel::FileNode("/data", "f" + std::to_string(i), ""));
    vantorel::FileNode& f = *files.back();
    f.servertaskid = 77;
    f.tasktype = 0;
    f.backuptime = 1700000000000000ull;
    f.filehash = 5000 + i;
  }
  expect_each_fails_within_the_deadline(MSG_TYPE_NTG_GET_FILE_INDEX_RESP, n, [&](size_t i) {
    asyncpp::MsgContext* ctx = vantorel::new_index_request(*files[i], files[i].get());
    return ask_from(i, MSG_TYPE_NTG_GET_FILE_INDEX, ctx, MSG_OWN_VIRTUAL);
  });
}

// A healthy node that answers every request, only slowly: one answer per
// 5 s of the clock, so each request is answered 500 s after it went out,
// while the last ones asked for wait far longer than the deadline for room
// on the connection. None of them may fail.
TEST_F(NtgDeadlineTest, ASlowNodeThatAnswersEveryRequestInTimeFailsNoneThatWaitedForRoom) {
  const size_t n = vantorel::kNtgMaxInFlight + 150;
  std::vector<std::unique_ptr<vantorel::Chunk>> chunks;
  for (size_t i = 0; i < n; ++i) chunks.push_back(random_chunk(16, 3000 + static_cast<uint32_t>(i)));
  connect_and_hold();
  const int64_t asked = now_sec.load();
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(ask_from(i, MSG_TYPE_NTG_PUT_CHUNK, chunks[i].get(), MSG_OWN_NONE));
  Answered got;
  const bool all = collect_answers(
      MSG_TYPE_NTG_PUT_CHUNK_RESP, n,
      [&] {
        tick(5);
        EXPECT_EQ(node_->cmd("release 1").rfind("ok", 0), 0u);
      },
      &got);
  ASSERT_TRUE(all) << got.at.size() << " of " << n << " answered by clock +" << now_sec.load() - asked;
  size_t failed = 0;
  for (const auto& c : got.code) failed += c.second != 0 ? 1 : 0;
  EXPECT_EQ(failed, 0u) << "of " << n << " requests the slow node answered in time";
  EXPECT_GT(now_sec.load() - asked, vantorel::kNtgAnswerTimeoutSec) << "the last ones waited past a deadline";
  ASSERT_EQ(node_->cmd("hold off"), "ok");
}

TEST_F(NtgDeadlineTest, AWallClockSetBackDoesNotStretchTheDeadline) { expect_deadline_across_a_wall_clock_step(-3600); }

TEST_F(NtgDeadlineTest, AWallClockSetForwardDoesNotCutTheDeadline) { expect_deadline_across_a_wall_clock_step(3600); }

}  // namespace
}  // namespace ntgtest
