/*
 * Checks MD5 digests at three levels: whole messages, two messages digested together, and a single
 * block step. The whole-message tests go through md5_hex and compare its text with fixed digests
 * or with the md5sum command. The pair test compares raw bytes with md5() itself, so it shows
 * agreement only and leans on the earlier tests for correctness.
 */
#include "lib/common/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/common/strconv.h"
#include "tests/common/testfiles.h"

namespace {

std::string md5_hex(const std::string& data) {
  uint8_t digest[16];
  md5(data.data(), static_cast<int32_t>(data.size()), digest);
  // 32 hex digits for 16 bytes, plus the terminator that the string constructor below stops at.
  char hex[33];
  bin_to_hex(digest, sizeof digest, hex);
  std::string s(hex);
  // The expected digests are in lower case, so letter case must not decide the comparison.
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.digest, md5_hex(c.text)) << c.text;
}

// The padding boundaries (55 fits one final block, 56 and 64 need two) and a
// large input, against the system's md5sum.
TEST(Md5, MatchesMd5sum) {
  testfiles::TempDir dir;
  // 120 is 64 + 56, so it needs two final blocks after a full one.
  const size_t sizes[] = {0, 55, 56, 63, 64, 65, 120, 1 << 20};
  for (size_t n : sizes) {
    std::string data = testfiles::random_bytes(n, static_cast<unsigned>(n) + 1);
    std::string path = dir.sub("in" + std::to_string(n));
    testfiles::write_file(path, data);
    std::string out = testfiles::command_output("md5sum '" + path + "'");
    // Stops the test here, since the loop's later comparisons would be meaningless without a
    // digest to read.
    ASSERT_GE(out.size(), 32u) << "md5sum did not run";
    EXPECT_EQ(out.substr(0, 32), md5_hex(data)) << n << " bytes";
  }
}

// Two messages digested together each get the digest of md5() alone, whichever
// of them ends first, and whatever their padding needs.
TEST(Md5, PairGivesEachMessageItsOwnDigest) {
  const int32_t sizes[][2] = {{0, 0}, {0, 100}, {55, 56}, {64, 64}, {65536, 65536}, {65536, 70000},
                              {70001, 65535}, {120, 1}, {-1, 64}};
  for (const auto& size : sizes) {
    // A size of -1 gives an empty buffer, yet -1 itself is still passed as the length below. The
    // seed offsets 7 and 9 differ, so equal sizes such as 64 and 64 get separate seeds, 71 and 73,
    // and swapped digests would show.
    const std::string a = testfiles::random_bytes(size[0] > 0 ? size[0] : 0, static_cast<unsigned>(size[0]) + 7);
    const std::string b = testfiles::random_bytes(size[1] > 0 ? size[1] : 0, static_cast<unsigned>(size[1]) + 9);
    uint8_t pair_a[16], pair_b[16], alone_a[16], alone_b[16];
    md5_pair(a.data(), size[0], pair_a, b.data(), size[1], pair_b);
    md5(a.data(), size[0], alone_a);
    md5(b.data(), size[1], alone_b);
    EXPECT_EQ(0, memcmp(pair_a, alone_a, 16)) << size[0] << " and " << size[1];
    EXPECT_EQ(0, memcmp(pair_b, alone_b, 16)) << size[0] << " and " << size[1];
  }
}

TEST(Md5, TransformIsTheBlockStep) {
  // One block of an empty message's padding, run by hand, gives the empty digest's state.
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  // 0x80 is the padding's leading one bit; the zeros after it include the 64-bit message length, 0
  // here.
  uint8_t block[64] = {0x80};
  md5_transform(state, block);
  // State words are written out low byte first: 0xd98c1dd4 becomes d4 1d 8c d9, the start of the
  // empty message's digest.
  EXPECT_EQ(0xd98c1dd4u, state[0]);
  EXPECT_EQ(0x04b2008fu, state[1]);
  EXPECT_EQ(0x980980e9u, state[2]);
  EXPECT_EQ(0x7e42f8ecu, state[3]);
}

}  // namespace
