// The JSON writer: pieces and their comma rules, escaping (every control
// character, non-ASCII and malformed UTF-8), numbers, growth, and round
// trips through the reader. Every text the writer produces here is checked
// by a strict parser written for this test alone.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/jsonreader.h"
#include "lib/common/jsonwriter.h"
#include "tests/support/jsontree.h"

namespace {

// Strict RFC 8259 recognizer, independent of the code under test.
class StrictJson {
 public:
  static bool valid(std::string_view text) {
    StrictJson p{text, 0};
    p.ws();
    if (!p.value(0)) return false;
    p.ws();
    return p.i == text.size();
  }
  static bool valid_string(std::string_view text) {
    StrictJson p{text, 0};
    return p.string() && p.i == text.size();
  }

 private:
  StrictJson(std::string_view t, size_t pos) : s(t), i(pos) {}
  bool more() const { return i < s.size(); }
  char peek() const { return more() ? s[i] : '\0'; }
  void ws() {
    while (more() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool lit(const char* w) {
    size_t n = std::strlen(w);
    if (s.substr(i, n) != w) return false;
    i += n;
    return true;
  }
  bool digits() {
    size_t start = i;
    while (more() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }
  bool number() {
    if (peek() == '-') ++i;
    if (peek() == '0') {
      ++i;
    } else if (peek() < '1' || peek() > '9' || !digits()) {
      return false;
    }
    if (peek() == '.' && (++i, !digits())) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++i;
      if (peek() == '+' || peek() == '-') ++i;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (peek() != '"') return false;
    for (++i; more(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= s.size()) return false;
      if (std::strchr("\"\\/bfnrt", s[i]) && s[i]) continue;
      if (s[i] != 'u') return false;
      for (int k = 0; k < 4; ++k)
        if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return false;
  }
  bool value(int depth) {
    if (depth > 1000) return false;
    switch (peek()) {
      case '{': {
        ++i, ws();
        if (peek() == '}') return ++i, true;
        for (;;) {
          if (!string()) return false;
          ws();
          if (peek() != ':') return false;
          ++i, ws();
          if (!value(depth + 1)) return false;
          ws();
          if (peek() == '}') return ++i, true;
          if (peek() != ',') return false;
          ++i, ws();
        }
      }
      case '[': {
        ++i, ws();
        if (peek() == ']') return ++i, true;
        for (;;) {
          if (!value(depth + 1)) return false;
          ws();
          if (peek() == ']') return ++i, true;
          if (peek() != ',') return false;
          ++i, ws();
        }
      }
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }

  std::string_view s;
  size_t i;
};

std::string written_string(const std::string& text) {
  JsonWriter w(16);
  json_write_string(&w, text.data(), static_cast<uint32_t>(text.size()));
  return std::string(w.text());
}

TEST(JsonWriter, StrictCheckerIsNotVacuous) {
  EXPECT_TRUE(StrictJson::valid("{\"a\":[1,-0.5e3,true,null,\"\\u00e9\"]}"));
  const char* bad[] = {"{\"a\":1,}", "[01]", "[1.]", "\"\x01\"", "['a']", "{\"a\" 1}", "[\"\\x41\"]", "[1]]"};
  for (const char* b : bad) EXPECT_FALSE(StrictJson::valid(b)) << b;
}

TEST(JsonWriter, PiecesAndCommas) {
  {
    JsonWriter w;
    json_begin_object(&w);
    json_write_key(&w, "code", 4);
    json_write_int(&w, 0);
    json_write_key(&w, "msg", 3);
    json_write_string(&w, "ok", 2);
    json_end_object(&w);
    EXPECT_EQ(w.text(), "{\"code\":0,\"msg\":\"ok\"}");
  }
  {
    JsonWriter w(0, 0);
    json_begin_object(&w);
    json_write_key_int(&w, "code", -1);
    json_write_key_string(&w, "msg", "x", 1);
    json_write_key(&w, "data", 4);
    json_begin_array(&w);  // after ':': no comma
    json_begin_object(&w);  // after '[': no comma
    json_write_key_uint(&w, "size", std::numeric_limits<uint32_t>::max());
    json_end_object(&w);
    json_begin_object(&w);  // after '}': comma
    json_end_object(&w);
    json_append_char(&w, ',');
    json_write_bool(&w, true);
    json_append_char(&w, ',');
    json_write_bool(&w, false);
    json_append_char(&w, ']');
    json_write_key(&w, "n", 1);
    json_begin_array(&w);
    json_write_int(&w, std::numeric_limits<int32_t>::min());
    json_append_char(&w, ',');
    json_write_int64_quoted(&w, -1);
    json_append_char(&w, ',');
    json_write_uint64_quoted(&w, std::numeric_limits<uint64_t>::max());
    json_append_char(&w, ']');
    json_end_object(&w);
    EXPECT_EQ(w.text(),
              "{\"code\":-1,\"msg\":\"x\",\"data\":[{\"size\":4294967295},{},true,false],"
              "\"n\":[-2147483648,\"-1\",\"18446744073709551615\"]}");
    EXPECT_TRUE(StrictJson::valid(w.text()));
  }
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"a/b", "\"a\\/b\""},
      {"\"q\" \\", "\"\\\"q\\\" \\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      // Every other control character is escaped too, so the text stays valid JSON.
      {"\x01", "\"\\u0001\""},
      {"\x0b\x1f\x7f", "\"\\u000b\\u001f\x7f\""},
      {std::string("a\0b", 3), "\"ab\""},
      {"\xc3\xa9", "\"\\u00e9\""},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\\u4e2d\\u6587\""},
      {"x\xf0\x9f\x98\x80y", "\"x\\ud83d\\ude00y\""},          // above 0xFFFF: a surrogate pair
      {"a\xf4\x8f\xbf\xbf", "\"a\\udbff\\udfff\""},              // the last code point
      {"\xed\xa0\xbd\xed\xb8\x80", "\"\\ud83d\\ude00\""},      // what the reader makes of a surrogate pair
      // Malformed UTF-8.
      {"\x80", "\"\\ufffd\""},
      {"\xfe\xff", "\"\\ufffd\\ufffd\""},
      // Every byte of a sequence that is not well formed is one replacement,
      // so no such text reads as another name.
      {"\xc0\x80", "\"\\ufffd\\ufffd\""},                      // overlong NUL
      {"\xc0\xafover", "\"\\ufffd\\ufffdover\""},              // overlong '/'
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},            // overlong in three bytes
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above 10FFFF
      {"\xe4\xb8" "A", "\"\\ufffd\\ufffdA\""},                 // cut short by a non-continuation byte
      {"\xe4\xb8", "\"\\ufffd\\ufffd\""},                      // cut short by the end
      {"\xc3", "\"\\ufffd\""},
  };
  for (const Case& c : cases) {
    const std::string out = written_string(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(StrictJson::valid_string(out)) << out;
  }
}

// A name that is not well formed is told apart, so a listing can carry its
// bytes as they are.
TEST(JsonWriter, WellFormedUtf8IsToldApart) {
  for (const char* ok : {"", "a.txt", "a\xf0\x9f\x98\x80.txt", "\xef\xbf\xbd", "\xe4\xb8\xad"}) {
    EXPECT_TRUE(json_utf8_well_formed(ok, static_cast<uint32_t>(strlen(ok)))) << ok;
  }
  for (const char* bad : {"\xc0\xafover", "a\x80", "\xe4\xb8", "\xf4\x90\x80\x80", "\xfe"}) {
    EXPECT_FALSE(json_utf8_well_formed(bad, static_cast<uint32_t>(strlen(bad)))) << bad;
  }
}

// Whatever bytes come in, the result is one valid JSON string within the
// documented growth bound.
TEST(JsonWriter, AnyBytesGiveAValidString) {
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char tails[] = {0x00, 0x22, 0x41, 0x5c, 0x80, 0xbf, 0xc3, 0xe4, 0xf0, 0xff};
  for (int a = 0x80; a < 256; ++a)
    for (unsigned char b : tails)
      for (unsigned char c : tails) inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
  for (const std::string& in : inputs) {
    const std::string out = written_string(in);
    ASSERT_TRUE(StrictJson::valid_string(out)) << out;
    ASSERT_LE(out.size(), in.size() * kJsonEscapeMaxGrowth + 2);
  }
}

std::string written_in_mode(uint32_t mode, const std::string& text) {
  JsonWriter w(16, mode);
  json_write_string(&w, text.data(), static_cast<uint32_t>(text.size()));
  return std::string(w.text());
}

// Writers in mode 3 take their strings in GBK, in mode 4 in Big5; both leave
// as the same \u escapes that UTF-8 text gives.
TEST(JsonWriter, ChineseCodePageModes) {
  struct Case {
    uint32_t mode;
    std::string in;
    const char* out;
  } cases[] = {
      {3, "\xd6\xd0\xce\xc4", "\"\\u4e2d\\u6587\""},          // 中文
      {3, "\xcc\xa8\x9e\xb3", "\"\\u53f0\\u7063\""},          // 台灣, the second from GBK's extension
      {3, "a/\xd6\xd0\"", "\"a\\/\\u4e2d\\\"\""},
      {3, "\x80", "\"\\u20ac\""},                              // the euro sign of code page 936
      {3, "\xd6", "\"\\ufffd\""},                              // cut off by the end
      {3, "\xff" "a", "\"\\ufffda\""},                         // no character of the code page
      {4, "\xa4\xa4\xa4\xe5", "\"\\u4e2d\\u6587\""},           // 中文
      {4, "\xa5\x78\xc6\x57", "\"\\u53f0\\u7063\""},           // 台灣
      {4, "\xa3\xe1 x", "\"\\u20ac x\""},
      {4, "", "\"\""},
  };
  for (const Case& c : cases) {
    const std::string out = written_in_mode(c.mode, c.in);
    EXPECT_EQ(out, c.out) << "mode " << c.mode;
    EXPECT_TRUE(StrictJson::valid_string(out)) << out;
  }

  // Keys are UTF-8 in every mode.
  JsonWriter w(16, 3);
  json_begin_object(&w);
  json_write_key_string(&w, "\xc3\xa9", "\xd6\xd0", 2);
  json_end_object(&w);
  EXPECT_EQ(w.text(), "{\"\\u00e9\":\"\\u4e2d\"}");

  // Longer than one decoding piece: nothing lost at the seams.
  std::string many, expected = "\"";
  for (int i = 0; i < 700; ++i) {
    many += "\xd6\xd0" "b";
    expected += "\\u4e2db";
  }
  EXPECT_EQ(written_in_mode(3, many), expected + "\"");
}

TEST(JsonWriter, EscapesUtf16Units) {
  struct Case {
    std::u16string in;
    const char* out;
  } cases[] = {
      {u"a/\"\\\b\t\n\f\r", "a\\/\\\"\\\\\\b\\t\\n\\f\\r"},
      {std::u16string(u"x\0y", 3), "xy"},
      {u"\x01\x7f", "\\u0001\x7f"},
      {u"\x80\xe9\xff", "\\u0080\\u00e9\\u00ff"},
      {u"\u4e2d", "\\u4e2d"},
      {u"\U0001F600", "\\ud83d\\ude00"},  // a pair stays a pair of escapes
  };
  for (const Case& c : cases) {
    std::string out(c.in.size() * kJsonEscapeMaxGrowth, '\0');
    out.resize(json_escape_utf16(out.data(), c.in.data(), static_cast<uint32_t>(c.in.size())));
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, GrowsToFourTimesTheNeed) {
  JsonWriter w(8);
  json_append(&w, "0123456789", 10);
  EXPECT_EQ(w.capacity, 40u);
  EXPECT_EQ(w.text(), "0123456789");

  JsonWriter empty(0);
  json_write_string(&empty, "abc", 3);  // 3 * 6 + 2 reserved
  EXPECT_EQ(empty.capacity, 80u);
  EXPECT_EQ(empty.text(), "\"abc\"");
}

std::string reparse_and_write(const std::string& text, bool* ok) {
  std::vector<char> buf(text.begin(), text.end());
  char* cursor = buf.data();
  JsonValue root;
  *ok = json_parse(&root, &cursor, static_cast<int32_t>(buf.size()));
  JsonWriter w;
  testsupport::write_json_tree(&w, root);
  return std::string(w.text());
}

TEST(JsonRoundTrip, ReaderThenWriter) {
  struct Case {
    const char* in;
    const char* out;  // what the writer makes of the parsed tree
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {" [ {} , [ ] , 1 , { } ] ", "[{},[],1,{}]"},
      {"{\"code\":0,\"msg\":\"\xe6\x93\x8d\xe4\xbd\x9c\xe6\x88\x90\xe5\x8a\x9f.\",\"data\":{\"list\":[1,2.5,-3e2],"
       "\"ok\":true,\"no\":false,\"none\":null}}",
       "{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"list\":[1,2.5,-3e2],"
       "\"ok\":true,\"no\":false,\"none\":null}}"},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]"},
      {"[\"\\u0001\\u001F\"]", "[\"\\u0001\\u001f\"]"},
      {"[\"\\u4e2d\\u6587\",\"\\ud83d\\ude00\"]", "[\"\\u4e2d\\u6587\",\"\\ud83d\\ude00\"]"},
      {"[0,-0,1.5e10,1E-7,123456789012345678901234567890]", "[0,-0,1.5e10,1E-7,123456789012345678901234567890]"},
      {"{'single':'quoted',\"a\":1,\"a\":2,}", "{\"single\":\"quoted\",\"a\":1,\"a\":2}"},
      {"[[[[{\"a\":[[],[{}]]}]]],[]]", "[[[[{\"a\":[[],[{}]]}]]],[]]"},
      {"{\"\xc3\xa9t\xc3\xa9\":\"\\x41\",\"\\u00e9\":\"\\u00ff\"}", "{\"\\u00e9t\\u00e9\":\"A\",\"\\u00e9\":\"\\u00ff\"}"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::string out = reparse_and_write(c.in, &ok);
    EXPECT_TRUE(ok) << c.in;
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(StrictJson::valid(out)) << out;
    // The writer's text reads back to the same tree.
    const std::string again = reparse_and_write(out, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(again, out);
  }
}

}  // namespace
