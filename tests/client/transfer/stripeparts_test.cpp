// The pieces of striping that need no data node: parity and padding, the
// choice of a group's storages, placement and deletion names, and the
// stored usage text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/backup/chunk.h"
#include "client/transfer/stripeplacement.h"
#include "client/transfer/stripeusage.h"
#include "client/transfer/stripexor.h"

namespace {

using vantorel::Chunk;

// Checks the striping helpers on chunks and byte buffers built in memory, with expected values
// worked out in the tests themselves. The chunk tests wrap text in a heap chunk with its id
// computed, XOR such chunks and compare contents and ids; each chunk made there is released with
// its own free() at the end. The storage test relies on a rotation that persists between calls, so
// it compares successive groups and assumes no starting point. The remaining tests give fixed
// inputs to the flag, record, deletion-name and usage functions.
Chunk* chunk_of(const std::string& bytes) {
  auto* c = new Chunk;
  // malloc(0) may return null, so empty text still gets one byte and memcpy a valid target.
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  std::memcpy(buf, bytes.data(), bytes.size());
  c->attach_data(buf, static_cast<uint32_t>(bytes.size()));
  c->compute_id();
  return c;
}

// Built from pointer and length, because parity and padding contain zero bytes that would end a C
// string early.
std::string bytes_of(const Chunk* c) { return std::string(reinterpret_cast<const char*>(c->data), c->data_len); }

TEST(StripeParts, ParityOfUnevenMembersRebuildsEachOfThem) {
  Chunk* a = chunk_of("hello world");
  Chunk* b = chunk_of(std::string("\x01\x02\x03", 3));
  Chunk* parity = vantorel::cloud5_make_xor_chunk({a, b}, nullptr);
  ASSERT_NE(parity, nullptr);
  EXPECT_EQ(parity->data_len, a->data_len);  // the longest member
  // Any member is the XOR of the others, cut to its own length.
  Chunk* again = vantorel::cloud5_make_xor_chunk({parity, a}, nullptr);
  // parity ^ a leaves b extended with zeros to 11 bytes: its 3 bytes first, then 8 zeros.
  EXPECT_EQ(bytes_of(again).substr(0, b->data_len), bytes_of(b));
  EXPECT_EQ(bytes_of(again).substr(b->data_len), std::string(a->data_len - b->data_len, '\0'));
  // A new chunk over the same bytes must arrive at the same id, so the parity's id has to match
  // its final contents.
  Chunk* id_check = chunk_of(bytes_of(parity));
  EXPECT_EQ(std::memcmp(id_check->id, parity->id, sizeof parity->id), 0);
  for (Chunk* c : {a, b, parity, again, id_check}) c->free();
}

// Lengths around the word width and uneven pairs, also with the result
// written over the first input, against a byte-by-byte reference.
TEST(StripeParts, XorOfUnevenLengthsMatchesTheByteWiseDefinition) {
  // Each row is a_len, b_len, n. For {9, 8, 16}, bytes 0 to 7 are a ^ b, byte 8 is a's alone and
  // bytes 9 to 15 are zero; {64, 64, 32} stops before either input ends.
  const uint32_t cases[][3] = {{0, 0, 0},   {0, 5, 9},    {1, 1, 1},     {7, 8, 8},      {8, 8, 8},  {9, 8, 16},
                               {8, 9, 17},  {31, 33, 40}, {33, 31, 33},  {64, 64, 32},   {1000, 3, 1003},
                               {3, 1000, 1000}, {1000, 1000, 1000}};
  for (const auto& c : cases) {
    const uint32_t a_len = c[0], b_len = c[1], n = c[2];
    SCOPED_TRACE(std::to_string(a_len) + "," + std::to_string(b_len) + "," + std::to_string(n));
    // a is also the output of the second call, so it must hold n bytes even when a_len is smaller.
    // The bytes past a_len and b_len carry the fill pattern too, so reading them as input would
    // spoil the result.
    std::vector<uint8_t> a(std::max(a_len, n) + 1), b(b_len + 1);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> want(n);
    for (uint32_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>((i < a_len ? a[i] : 0) ^ (i < b_len ? b[i] : 0));
    std::vector<uint8_t> out(n + 1, 0xEE);
    vantorel::cloud5_xor_bytes(a.data(), a_len, b.data(), b_len, out.data(), n);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), want);
    EXPECT_EQ(out[n], 0xEE);  // nothing written past n
    // This call overwrites a, so it has to follow the computation of want and the call with a
    // separate output.
    vantorel::cloud5_xor_bytes(a.data(), a_len, b.data(), b_len, a.data(), n);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + n), want);
  }
}

TEST(StripeParts, PaddingOfAShortGroupIsTheDataThenZeros) {
  Chunk* a = chunk_of("only one data chunk");
  std::deque<Chunk*> padding;
  padding.push_back(vantorel::cloud5_make_xor_chunk({a}, &padding));
  // The first call saw an empty deque and returned a copy of a. This one also takes in that copy,
  // and a ^ a is all zeros at a's length.
  padding.push_back(vantorel::cloud5_make_xor_chunk({a}, &padding));
  EXPECT_EQ(bytes_of(padding[0]), bytes_of(a));
  EXPECT_EQ(bytes_of(padding[1]), std::string(a->data_len, '\0'));
  a->free();
  for (Chunk* c : padding) c->free();
}

TEST(StripeParts, GroupsTakeDistinctStoragesInTurnAcrossThreads) {
  for (uint32_t n : {2u, 3u, 7u}) {
    const auto first = vantorel::cloud5_choose_storages(n);
    const auto next = vantorel::cloud5_choose_storages(n);
    ASSERT_EQ(first.size(), n);
    // Storages are numbered from 1 and wrap at n: with n = 3 and a first entry of 2, the group is
    // 2, 3, 1, and the next group starts at 3.
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(first[i], (first[0] - 1 + i) % n + 1);
    EXPECT_EQ(next[0], first[0] % n + 1);
  }
  EXPECT_TRUE(vantorel::cloud5_choose_storages(0).empty());
  EXPECT_TRUE(vantorel::cloud5_choose_storages(8).empty());
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the outer vector never reallocates. Each thread appends
  // only to its own element, and the results are read after the joins, so no lock is needed.
  std::vector<std::vector<std::vector<uint32_t>>> seen(4);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 2000; ++i) seen[t].push_back(vantorel::cloud5_choose_storages(5));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& per_thread : seen) {
    // The set drops duplicates, so a size of 5 means five different storages. The order between
    // threads is not fixed and is not checked.
    for (const auto& g : per_thread) EXPECT_EQ(std::set<uint32_t>(g.begin(), g.end()).size(), 5u);
  }
}

TEST(StripeParts, PlacementAndDeletionNames) {
  // The input has 5 above the low byte. Storage 2 must replace it, since merging the two would
  // give 7; bits 0x08 and 0x80 are added, for 0x28B in total.
  EXPECT_EQ(vantorel::stripe_stored_flags(0x03 | (5u << 8), 2), 0x03u | 0x08u | 0x80u | (2u << 8));
  std::string text;
  uint8_t id[20];
  for (int i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>(i);
  vantorel::stripe_append_record(&text, id, 0x12345678);
  vantorel::stripe_append_record(&text, id, 7);
  std::vector<vantorel::StripeRecord> recs;
  ASSERT_TRUE(vantorel::stripe_parse_records(text, &recs));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].flags, 0x12345678u);
  EXPECT_EQ(std::memcmp(recs[1].id, id, 20), 0);
  EXPECT_EQ(static_cast<uint8_t>(text[20]), 0x78);  // little-endian
  // Without its first byte the text no longer divides into whole records.
  EXPECT_FALSE(vantorel::stripe_parse_records(text.substr(1), &recs));

  const std::string hex(40, 'C');
  const std::string tagged = vantorel::stripe_deletion_id(hex, 3);
  // The storage follows a zero byte, so reading up to that byte still gives the plain id.
  EXPECT_EQ(tagged.substr(0, tagged.find('\0')), hex);
  EXPECT_EQ(vantorel::stripe_deletion_storage(tagged), 3u);
  // Names without a valid tag map to 0: no zero byte, nothing after it, a 9, or two digits. The
  // literals are split because "\033" would be read as one octal escape.
  for (const std::string& plain : {hex, hex + std::string(1, '\0'), hex + std::string("\0" "9", 2),
                                   hex + std::string("\0" "33", 3)}) {
    EXPECT_EQ(vantorel::stripe_deletion_storage(plain), 0u);
  }
}

TEST(StripeParts, StoredUsageTexts) {
  struct Case {
    const char* text;
    bool ok;
    // Indexed by storage number from 1, so slot 0 is unused. In the four-element text the last
    // value is dropped, as only 3 are asked for.
    uint64_t want[4];
  };
  const Case cases[] = {
      {"[\"12\",\"0\",\"7\"]", true, {0, 12, 0, 7}},
      {"[\"5\"]", true, {0, 5, 0, 0}},  // fewer elements: the rest read as 0
      {"[1,2,3,4]", true, {0, 1, 2, 3}},
      {"{\"a\":1}", false, {}},
      {"[\"1\",", false, {}},
      {"garbage", false, {}},
  };
  for (const Case& c : cases) {
    uint64_t got[4] = {};
    EXPECT_EQ(vantorel::cloud5_usage_parse(c.text, 3, got), c.ok) << c.text;
    if (c.ok) {
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(got[i], c.want[i]) << c.text << " " << i;
    }
  }
}

}  // namespace
