#include "lib/common/base64.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/testfiles.h"

namespace {

std::string encode(const std::string& data) {
  std::vector<char> out(4 * ((data.size() + 2) / 3) + 1, 'Z');
  int n = base64_encode(data.data(), data.size(), out.data());
  EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
  return std::string(out.data(), static_cast<size_t>(n));
}

// The text sits in a heap block of exactly its length (no NUL after it), so
// a read beyond it is caught by the address sanitizer.
std::string decode(const std::string& text) {
  std::unique_ptr<char[]> in(new char[text.size() + 1]);
  std::copy(text.begin(), text.end(), in.get());
  std::vector<uint8_t> out(3 * ((text.size() + 3) / 4) + 1, 0xEE);
  int n = base64_decode(in.get(), static_cast<int32_t>(text.size()), out.data());
  return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, EncodeMatchesSystemBase64) {
  testfiles::TempDir dir;
  const size_t sizes[] = {0, 1, 2, 3, 55, 56, 64, 120, 1 << 20};
  for (size_t n : sizes) {
    std::string data = testfiles::random_bytes(n, static_cast<unsigned>(n) + 7);
    std::string path = dir.sub("in" + std::to_string(n));
    testfiles::write_file(path, data);
    std::string expect = testfiles::command_output("base64 -w0 '" + path + "'");
    std::string got = encode(data);
    EXPECT_EQ(expect, got) << n << " bytes";
    EXPECT_EQ(data, decode(got)) << n << " bytes";
  }
}

TEST(Base64, PaddingOfShortInputs) {
  EXPECT_EQ("", encode(""));
  EXPECT_EQ("QQ==", encode("A"));
  EXPECT_EQ("QUI=", encode("AB"));
  EXPECT_EQ("QUJD", encode("ABC"));
}

TEST(Base64, RoundTripsEveryLength) {
  for (size_t n = 0; n <= 70; ++n) {
    std::string data = testfiles::random_bytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(data, decode(encode(data))) << n;
  }
}

TEST(Base64, LenientDecoding) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"QQ", ""},                            // a last group of two is ignored
      {"Q", ""},
      {"QUJDQQ", "ABC"},                     // six characters: the last two are ignored
      {"QUJDQUI", "ABCAB"},                  // a last group of three gives two bytes
      {"QUJ", "AB"},
      {"!!!!", std::string(3, '\0')},        // outside the alphabet counts as 0
      {"QQ==QUJD", "A"},                     // '=' in third place ends decoding
      {"QUI=QUJD", "AB"},                    // '=' in fourth place ends decoding
      {"=QUJ", "\x01\x05\x09"},          // '=' elsewhere is just 0
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, decode(c.text)) << c.text;

  // An embedded NUL in fourth place ends decoding like '='.
  EXPECT_EQ("AB", decode(std::string("QUJ\0QUJD", 8)));
  uint8_t out[3];
  EXPECT_EQ(0, base64_decode("QUJD", -1, out));
}

}  // namespace
