#include "lib/common/hashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The checksum exactly as defined: four-byte steps while i < n - 4, then one
// byte at a time. The fast form sums whole blocks at once; it must agree for
// every block remainder, every alignment, the extreme byte values (largest
// products per lane) and inputs long enough for both sums to wrap.
uint32_t weak_checksum_by_definition(const unsigned char* b, int32_t n) {
  auto sb = [](unsigned char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))); };
  uint32_t s1 = 0, s2 = 0;
  int32_t i = 0;
  for (; i < n - 4; i += 4) {
    s2 += 4 * (s1 + sb(b[i])) + 3 * sb(b[i + 1]) + 2 * sb(b[i + 2]) + sb(b[i + 3]);
    s1 += sb(b[i]) + sb(b[i + 1]) + sb(b[i + 2]) + sb(b[i + 3]);
  }
  for (; i < n; ++i) {
    s1 += sb(b[i]);
    s2 += s1;
  }
  return (s2 << 16) + (s1 & 0xFFFF);
}

TEST(Hashes, WeakChecksumBlocksAgreeWithTheDefinition) {
  std::vector<unsigned char> data(4 * 1024 * 1024 + 77);
  uint32_t x = 12345;
  for (unsigned char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  for (size_t offset = 0; offset < 4; ++offset) {
    for (int32_t n = 0; n <= 200; ++n) {
      ASSERT_EQ(weak_checksum_by_definition(data.data() + offset, n), weak_checksum(data.data() + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
  const int32_t whole = static_cast<int32_t>(data.size());
  EXPECT_EQ(weak_checksum_by_definition(data.data(), whole), weak_checksum(data.data(), whole));
  for (unsigned char fill : {0x80, 0x7F, 0xFF}) {
    std::vector<unsigned char> same(data.size(), fill);
    EXPECT_EQ(weak_checksum_by_definition(same.data(), whole), weak_checksum(same.data(), whole)) << int{fill};
  }
}

}  // namespace
