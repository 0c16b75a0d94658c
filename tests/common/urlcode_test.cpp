/*
 * Checks percent-encoding and decoding of byte strings, including NUL bytes and incomplete
 * escapes. The two wrappers size the output, check the terminator and return just the bytes
 * counted.
 */
#include "lib/common/urlcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string encode(const std::string& in) {
  // At worst each byte becomes three characters, plus the NUL; the 'Z' filling makes a missing
  // terminator visible.
  std::vector<char> out(3 * in.size() + 1, 'Z');
  size_t n = url_encode(in.data(), in.size(), out.data());
  EXPECT_EQ('\0', out[n]);
  return std::string(out.data(), n);
}

std::string decode(const std::string& in) {
  std::vector<char> out(in.size() + 1, 'Z');
  size_t n = url_decode(in.data(), in.size(), out.data());
  EXPECT_EQ('\0', out[n]);
  return std::string(out.data(), n);
}

TEST(UrlCode, Encode) {
  EXPECT_EQ("a%20b%2B%C3%A9", encode("a b+\xC3\xA9"));
  EXPECT_EQ("AZaz09!'()*-._~", encode("AZaz09!'()*-._~"));
  // The length is given because the literal starts with a NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ("%00%25%2F%3F%3D%26%7F%FF", encode(std::string("\0%/?=&\x7F\xFF", 8)));
  EXPECT_EQ("", encode(""));
}

TEST(UrlCode, Decode) {
  // "%2x" stays as it is because 'x' is no hex digit.
  EXPECT_EQ("a b%2xA", decode("a+b%2x%41"));
  EXPECT_EQ("\xC3\xA9/", decode("%c3%A9%2f"));
  // A '%' near the end of the input has no two digits inside it.
  EXPECT_EQ("%4", decode("%4"));
  EXPECT_EQ("%", decode("%"));
  EXPECT_EQ("", decode(""));
  // Only n bytes count: the digits after the range are not used.
  std::string text = "%41";
  std::vector<char> out(3, 'Z');
  EXPECT_EQ(2u, url_decode(text.data(), 2, out.data()));
  EXPECT_EQ(std::string("%4"), std::string(out.data(), 2));
}

TEST(UrlCode, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(all, decode(encode(all)));
}

}  // namespace
