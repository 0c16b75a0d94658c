/*
 * Exercises name resolution and its cache by passing messages through a frame whose main loop
 * never runs. A query goes into the resolver's inbox, one pass of the resolver handles it, and one
 * pass of the recorder stores the answer for the test to compare. Tests also reach into the
 * resolver's cache directly, to plant, alter or expire entries between queries.
 */
#include "lib/asyncpp/dnsthread.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/asyncpp/net_test_util.h"

namespace {

// The resolver and a recorder in one frame, driven pass by pass on the
// test's thread.
class DnsThreadTest : public ::testing::Test {
 protected:
  DnsThreadTest() {
    recorder = new nettest::Recorder;
    frame.group(0)->add_thread(recorder);
    dns = static_cast<asyncpp::DnsThread*>(frame.group(frame.dns_group_id)->threads[frame.dns_thread_id]);
  }

  nettest::Recorder::Answer query(const char* host) {
    size_t len = strlen(host);
    // The terminator is copied too but left out of the length sent, so "localhost" goes out as 9
    // bytes in a buffer of 10.
    uint8_t* text = new uint8_t[len + 1];
    memcpy(text, host, len + 1);
    size_t before = recorder->answers().size();
    EXPECT_TRUE(frame.send_msg(asyncpp::NET_QUERY_DNS, text, static_cast<int32_t>(len), MSG_OWN_DELETE_ARRAY,
                               MSG_OWN_VIRTUAL, frame.dns_group_id, frame.dns_thread_id, recorder, true,
                               static_cast<asyncpp::MsgContext*>(new asyncpp::QueryDnsCtx), 0));
    // The resolver must run before the recorder, or the recorder's pass would find no answer yet.
    dns->poll_once();
    recorder->poll_once();
    auto answers = recorder->answers();
    EXPECT_EQ(answers.size(), before + 1);
    // EXPECT_EQ does not stop the helper, so back() must be guarded against an empty list.
    return answers.empty() ? nettest::Recorder::Answer{} : answers.back();
  }

  asyncpp::AsyncFrame frame;
  nettest::Recorder* recorder;
  asyncpp::DnsThread* dns;
};

TEST_F(DnsThreadTest, FrameCreatesTheResolverFirst) {
  EXPECT_EQ(frame.dns_group_id, 0);
  EXPECT_EQ(frame.dns_thread_id, 0);
  EXPECT_NE(dynamic_cast<asyncpp::DnsThread*>(frame.group(0)->threads[0]), nullptr);
}

TEST_F(DnsThreadTest, LocalhostResolvesAndIsCached) {
  auto a = query("localhost");
  EXPECT_EQ(a.type, asyncpp::NET_QUERY_DNS_RESP);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.addr, "127.0.0.1");
  EXPECT_EQ(a.payload, "localhost");
  ASSERT_EQ(dns->cache.size(), 1u);
  EXPECT_EQ(dns->timers.size(), 1u);
  // An answer that only the cache could give proves the second query never
  // reached the resolver.
  dns->cache.begin()->second.addr = "10.9.8.7";
  EXPECT_EQ(query("localhost").addr, "10.9.8.7");
  // The hour is up: the entry goes and the next query resolves afresh.
  uint64_t key = dns->cache.begin()->first;
  // The 64-bit key travels in two halves, low word first; calling the handler directly expires the
  // entry without waiting.
  dns->on_timer(0, 0, key & 0xFFFFFFFFu, static_cast<uint32_t>(key >> 32));
  EXPECT_TRUE(dns->cache.empty());
  EXPECT_EQ(query("localhost").addr, "127.0.0.1");
}

TEST_F(DnsThreadTest, HitNeedsTheFullName) {
  // Plants another host under the key of "localhost" (length 9), as a key collision would.
  uint64_t key = asyncpp::DnsThread::cache_key("localhost", 9);
  dns->cache[key] = asyncpp::DnsCacheEntry{"otherhost", "10.1.1.1", 0};
  auto a = query("localhost");
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.addr, "127.0.0.1");
  EXPECT_EQ(dns->cache[key].host, "localhost");
}

TEST_F(DnsThreadTest, UnknownNameIsNotCached) {
  // The top-level domain "invalid" is reserved and never resolves.
  auto a = query("no-such-host.invalid");
  EXPECT_TRUE(a.result == 11001 || a.result == 11002) << a.result;
  EXPECT_EQ(a.addr, "");
  EXPECT_TRUE(dns->cache.empty());
}

TEST_F(DnsThreadTest, OtherMessagesGetNoAnswer) {
  // The recorder is the sender, so a mistaken answer would reach it and raise the count to 2.
  EXPECT_TRUE(frame.send_msg(77, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, frame.dns_group_id, frame.dns_thread_id,
                             recorder, true, nullptr, 0));
  query("localhost");  // answered after message 77 was taken
  EXPECT_EQ(recorder->answers().size(), 1u);
}

}  // namespace
