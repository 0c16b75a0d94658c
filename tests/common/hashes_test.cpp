#include "lib/common/hashes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kAbc = "abc";
const std::string kTwoHigh = "\xC3\xA9";
// "abcdefghijklmnop", FF, 80, "xyz": long enough for a full lookup2 round and
// the four-byte steps of the checksum, with bytes that differ signed and unsigned.
const std::string kMixed = std::string("abcdefghijklmnop") + "\xFF\x80" + "xyz";

TEST(Hashes, StoredHashesReproduceKnownValues) {
  struct Case {
    const std::string* data;
    uint32_t lookup2;
    uint64_t h64;
    uint32_t weak;
  };
  const std::string empty;
  const Case cases[] = {
      {&empty, 0xAD9A0439u, 0xAD9A043900000000ull, 0u},
      {&kAbc, 0x514B3952u, 0x514B395200017862ull, 0x024A0126u},
      {&kMixed, 0xAA577082u, 0xAA5770822F48DE90ull, 0x57A70772u},
  };
  ASSERT_EQ(21u, kMixed.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.data);
    EXPECT_EQ(c.lookup2, lookup2_hash(c.data->data(), c.data->size()));
    EXPECT_EQ(c.h64, hash64(c.data->data(), c.data->size()));
    EXPECT_EQ(c.weak, weak_checksum(c.data->data(), static_cast<int32_t>(c.data->size())));
  }
  EXPECT_EQ(0xFF2FFF6Cu, weak_checksum(kTwoHigh.data(), 2));
}

TEST(Hashes, StrHash33TakesBytesSigned) {
  EXPECT_EQ(0x0001A9A6u, str_hash33("abc"));
  EXPECT_EQ(0xFFFFF7CCu, str_hash33(kTwoHigh.c_str()));
  EXPECT_EQ(0u, str_hash33(""));
}

// Every tail length of lookup2 and every remainder of the checksum's
// four-byte loop must agree with the plain byte-by-byte definition.
TEST(Hashes, WeakChecksumMatchesPlainDefinitionForEveryLength) {
  std::string data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(i * 37 + 0x70));
  for (size_t n = 0; n <= data.size(); ++n) {
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
      s1 += static_cast<uint32_t>(static_cast<int8_t>(data[i]));
      s2 += s1;
    }
    EXPECT_EQ((s2 << 16) + (s1 & 0xFFFF), weak_checksum(data.data(), static_cast<int32_t>(n))) << n;
  }
  EXPECT_EQ(0u, weak_checksum(data.data(), -5));
}

}  // namespace
