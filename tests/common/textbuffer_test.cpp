/*
 * Checks how the growable text buffer sizes itself, counts its length and is released. The appends
 * build on one another, so the expected capacities depend on their order.
 */
#include "lib/common/textbuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextBuffer, GrowsByDoublingPlusTwoAndStaysTerminated) {
  TextBuffer buf;
  text_buffer_append(buf, nullptr);
  EXPECT_EQ(nullptr, buf.data);
  EXPECT_EQ(0u, buf.capacity);

  text_buffer_append(buf, "a");  // needs 2
  EXPECT_EQ(2u, buf.capacity);
  text_buffer_append(buf, "bcd");  // needs 5: 6
  EXPECT_EQ(6u, buf.capacity);
  // 6 * 2 + 2 is exactly the 14 needed for 13 characters and the NUL.
  text_buffer_append(buf, "efghijklm");  // needs 14: 14
  EXPECT_EQ(14u, buf.capacity);
  text_buffer_append(buf, "n");  // needs 15: 30
  EXPECT_EQ(30u, buf.capacity);
  EXPECT_EQ(14u, buf.length);
  EXPECT_STREQ("abcdefghijklmn", buf.data);

  text_buffer_append(text_buffer_append(buf, ""), nullptr);
  EXPECT_EQ(14u, buf.length);

  text_buffer_free(buf);
  EXPECT_EQ(nullptr, buf.data);
  EXPECT_EQ(0u, buf.length);
  EXPECT_EQ(0u, buf.capacity);
}

TEST(TextBuffer, LargeAppends) {
  TextBuffer buf;
  // Far beyond one doubling of an empty buffer, so a single append must still reach the full size
  // needed.
  std::string big(100000, 'x');
  std::string expect;
  for (int i = 0; i < 5; ++i) {
    text_buffer_append(buf, big.c_str());
    text_buffer_append(buf, "\n");
    expect += big + "\n";
  }
  ASSERT_EQ(expect.size(), buf.length);
  EXPECT_EQ(expect, std::string(buf.data));
  EXPECT_GE(buf.capacity, buf.length + 1);
  text_buffer_free(buf);
}

}  // namespace
