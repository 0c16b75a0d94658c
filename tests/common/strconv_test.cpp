/*
 * Pins the results of the number, hex and case-insensitive search helpers, mostly on input that is
 * malformed, out of range or cut short. The parsers return no error: bad text gives 0 and large
 * values wrap, so the cases spell out the value expected for such texts. The tests share no state
 * and can run in any order.
 */
#include "lib/common/strconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StrConv, SignedParsers) {
  struct Case {
    const char* text;
    int64_t v64;
    int32_t v32;
  };
  const Case cases[] = {
      {"  -12x", -12, -12},
      {"-x", 0, 0},
      {"- 5", 0, 0},
      {"+7", 7, 7},
      {"-+7", 0, 0},
      {"\t\n\v\f\r 42", 42, 42},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-2147483648", -2147483648LL, INT32_MIN},
      {"4294967297", 4294967297LL, 1},
      {"-9223372036854775808", INT64_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v64, dec_to_int64(c.text));
    // The 32-bit parser keeps the low half of the 64-bit value: 4294967297 is 2^32 + 1 and gives
    // 1, while INT64_MIN has a zero low half and gives 0.
    EXPECT_EQ(c.v32, dec_to_int(c.text));
  }
}

TEST(StrConv, UnsignedParsersWrapAndReportEnd) {
  EXPECT_EQ(1u, dec_to_uint("4294967297"));
  EXPECT_EQ(4294967297ull, dec_to_uint64("4294967297"));
  // 2^64 + 1 wraps to 1; the parser does not stop at the largest value.
  EXPECT_EQ(1ull, dec_to_uint64("18446744073709551617"));
  // The unsigned parsers take no minus sign, so this is 0 and not 5 wrapped to 4294967291.
  EXPECT_EQ(0u, dec_to_uint("-5"));

  const char* text = " +123abc";
  char* end = nullptr;
  EXPECT_EQ(123u, dec_to_uint_end(text, &end));
  // One space, the plus sign and three digits make 5, so end points at the 'a'.
  EXPECT_EQ(text + 5, end);
  EXPECT_EQ(123u, dec_to_uint64_end(text, &end));
  EXPECT_EQ(text + 5, end);
  EXPECT_EQ(9u, dec_to_uint_end("9", nullptr));
}

TEST(StrConv, IntEndSignRules) {
  struct Case {
    const char* text;
    int32_t value;
    size_t end;
  };
  const Case cases[] = {
      {"-x", 0, 1},       // a letter counts as a sign's follower and stops at once
      {"- 5", 0, 1},      // anything else: 0, end just after '-'
      {"  -42,", -42, 5},
      {"17 ", 17, 2},
      {"-+7", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(c.value, dec_to_int_end(c.text, &end));
    EXPECT_EQ(c.text + c.end, end);
  }
}

TEST(StrConv, DecimalFormatting) {
  char buf[24];
  EXPECT_EQ(1, uint_to_dec(0, buf));
  EXPECT_STREQ("0", buf);
  EXPECT_EQ(10, uint_to_dec(4294967295u, buf));
  EXPECT_STREQ("4294967295", buf);
  EXPECT_EQ(20, uint64_to_dec(18446744073709551615ull, buf));
  EXPECT_STREQ("18446744073709551615", buf);
  // The magnitude 2^63 does not fit in int64_t, so negating the value as a signed number would
  // overflow.
  EXPECT_EQ("-9223372036854775808", int64_to_string(INT64_MIN));
  EXPECT_EQ("-1", int64_to_string(-1));
  EXPECT_EQ("0", int64_to_string(0));
  EXPECT_EQ("18446744073709551615", uint64_to_string(UINT64_MAX));
}

TEST(StrConv, HexCoding) {
  const unsigned char bytes[] = {0x00, 0x0A, 0xFF, 0x5C};
  // Two digits for each of the 4 bytes plus the NUL make 9; the returned 8 leaves the NUL out.
  char hex[9];
  EXPECT_EQ(8u, bin_to_hex(bytes, sizeof bytes, hex));
  EXPECT_STREQ("000AFF5C", hex);

  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(1u, hex_to_bin("0aF", 3, out));
  EXPECT_EQ(0x0A, out[0]);
  EXPECT_EQ(0xEE, out[1]);  // the odd character is ignored, no NUL written
  EXPECT_EQ(2u, hex_to_bin("ffFF", 4, out));
  EXPECT_EQ(0xFF, out[0]);
  EXPECT_EQ(0xFF, out[1]);
  // Not validated: 'G' counts 16, so the high half overflows into the truncation.
  EXPECT_EQ(1u, hex_to_bin("G1", 2, out));
  // 16 * 16 + 1 is 257, or 0x101, and storing it in one byte leaves 0x01.
  EXPECT_EQ(0x01, out[0]);
}

TEST(StrConv, DigitTable) {
  EXPECT_EQ(0, kDigitValue[static_cast<unsigned char>('0')]);
  EXPECT_EQ(35, kDigitValue[static_cast<unsigned char>('z')]);
  EXPECT_EQ(35, kDigitValue[static_cast<unsigned char>('Z')]);
  EXPECT_EQ(0xFF, kDigitValue[static_cast<unsigned char>('@')]);
  // The index must be an unsigned byte: where plain char is signed, 0xC3 would be a negative
  // index.
  EXPECT_EQ(0xFF, kDigitValue[0xC3]);
}

TEST(StrConv, Stristr) {
  const char* text = "Content-LENGTH: 5";
  EXPECT_EQ(text + 8, stristr(text, "length"));
  EXPECT_EQ(text, stristr(text, ""));
  EXPECT_EQ(nullptr, stristr("", ""));
  EXPECT_EQ(nullptr, stristr("", "a"));
  EXPECT_EQ(nullptr, stristr(text, "lengthy"));
  EXPECT_EQ(nullptr, stristr("ab", "abc"));
  const char* repeat = "aaAB";
  // The 'a' at offset 1 matches only the first letter, so the search has to resume at offset 2 to
  // find "AB".
  EXPECT_EQ(repeat + 2, stristr(repeat, "ab"));
}

}  // namespace
