// The JSON reader: what it accepts and how it unescapes, what it refuses,
// that it never reads past its input, and its depth limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "lib/common/jsonreader.h"
#include "lib/common/jsonvalue.h"
#include "tests/support/workratio.h"

namespace {

// A readable picture of a tree: strings in quotes with bytes outside
// printable ASCII as \xHH, numbers as #text, objects as {name=value;...}.
std::string describe(const JsonValue& v) {
  switch (v.type) {
    case JSON_NULL: return "null";
    case JSON_BOOL: return v.text()[0] == 't' ? "true" : "false";
    case JSON_NUMBER: return "#" + std::string(v.text(), v.len);
    case JSON_STRING: {
      EXPECT_EQ(std::strlen(v.text()), v.len);
      std::string s = "\"";
      for (uint32_t i = 0; i < v.len; ++i) {
        const unsigned char c = static_cast<unsigned char>(v.text()[i]);
        if (c >= 0x20 && c < 0x7F) {
          s += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          s += hex;
        }
      }
      return s + "\"";
    }
    case JSON_ARRAY: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + describe(v.at(i));
      return s + "]";
    }
    case JSON_OBJECT: {
      std::string s = "{";
      bool first = true;
      for (const auto& m : v.object()->members) {
        s += (first ? "" : ";") + std::string(m.first) + "=" + describe(m.second);
        first = false;
      }
      return s + "}";
    }
  }
  return "?";
}

// Parses a copy of text in a heap block of exactly its size, so that a read
// past the end is caught by the address sanitizer.
struct Parsed {
  explicit Parsed(const std::string& text) : buf(new char[text.size()]) {
    std::memcpy(buf.get(), text.data(), text.size());
    cursor = buf.get();
    ok = json_parse(&root, &cursor, static_cast<int32_t>(text.size()));
  }
  size_t consumed() const { return static_cast<size_t>(cursor - buf.get()); }

  std::unique_ptr<char[]> buf;
  JsonValue root;  // after buf: destroyed first
  char* cursor = nullptr;
  bool ok = false;
};

TEST(JsonReader, AcceptsAndUnescapes) {
  struct Case {
    std::string in;
    const char* tree;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"  [1,]", "[#1]"},
      {"{'a':'b'}", "{a=\"b\"}"},
      {"{\"a\":1,\"a\":2,}", "{a=#1;a=#2}"},
      // 0x80-0xFF as UTF-8 as well: a raw Latin-1 byte would be no UTF-8 for the writer.
      {"[\"\\u00e9\",\"\\u00C9\",\"\\u007f\\u0080\"]", "[\"\\xc3\\xa9\",\"\\xc3\\x89\",\"\\x7f\\xc2\\x80\"]"},
      {"[\"\\xe9\"]", "[\"\\xe9\"]"},
      {"[\"\\u4e2d\",\"\\u07ff\"]", "[\"\\xe4\\xb8\\xad\",\"\\xdf\\xbf\"]"},
      {"[\"\\ud83d\\ude00\"]", "[\"\\xed\\xa0\\xbd\\xed\\xb8\\x80\"]"},
      {"[\"a\\u0000b\\x00c\",\"\\x41\\x7e\"]", "[\"abc\",\"A~\"]"},
      {std::string("[\"a\0b\"]", 7), "[\"ab\"]"},
      {"[\"\\q\",\"it\\'s\",'say \"hi\"']", "[\"\\q\",\"it\\'s\",\"say \"hi\"\"]"},
      {"[\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"]", "[\"\"/\\\\x08\\x0c\\x0a\\x0d\\x09\"]"},
      {"[-0.5e+3, 12.9,1E5 ,0,-7]", "[#-0.5e+3,#12.9,#1E5,#0,#-7]"},
      {"[true,false,null]", "[true,false,null]"},
      {"\t\n\v\f\r {\"a\" : {\"b\":[[],{}]} }", "{a={b=[[],{}]}}"},
      {"{\"n\":15}", "{n=#15}"},
  };
  for (const Case& c : cases) {
    Parsed p(c.in);
    EXPECT_TRUE(p.ok) << c.in;
    EXPECT_EQ(describe(p.root), c.tree) << c.in;
  }
}

TEST(JsonReader, StopsAfterTheDocument) {
  Parsed p("[1] trailing");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.consumed(), 3u);
}

TEST(JsonReader, RefusesMalformedDocuments) {
  const char* cases[] = {
      "", "   ", "5", "\"x\"", "null", "[1 2]", "[1,,]", "[tru]", "[nul]", "[falsy]",
      "{\"a\" 1}", "{\"a\":]}", "{\"a\":}", "{a:1}", "{\"a\":1 \"b\":2}", "[\"abc", "[\"\\xZ1\"]",
      "[\"\\x4\"]", "[\"\\u12\"]", "[\"\\u12G4\"]", "[\"\\u1234", "[-]", "[.]", "[+1]", "[1e]",
      "[\"a\\", "[1,", "[1", "{\"a\":1", "[}", "{]",
  };
  for (const char* text : cases) {
    Parsed p(text);
    EXPECT_FALSE(p.ok) << text;
  }
}

TEST(JsonReader, KeepsWhatWasReadBeforeAnError) {
  Parsed p("[1,{\"a\":2},x]");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(describe(p.root), "[#1,{a=#2}]");
  EXPECT_EQ(p.consumed(), 11u);  // at the x
}

// Every cut of a document must fail cleanly without touching the byte after the cut.
TEST(JsonReader, NeverReadsPastItsInput) {
  const std::string doc =
      "{\"code\":0,'msg':\"\\u64cd\\x41\\n\",\"data\":[true,false,null,-1.5e-3,{\"k\":[]}],\"z\":\"\"}";
  for (size_t len = 0; len < doc.size(); ++len) {
    Parsed p(doc.substr(0, len));
    EXPECT_FALSE(p.ok) << len;
    EXPECT_LE(p.consumed(), len);
  }
  Parsed whole(doc);
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.consumed(), doc.size());
}

TEST(JsonReader, LimitsNestingDepth) {
  const size_t deep = 100000;
  EXPECT_FALSE(Parsed(std::string(deep, '[')).ok);
  EXPECT_FALSE(Parsed(std::string(deep, '[') + std::string(deep, ']')).ok);
  std::string objects;
  for (size_t i = 0; i < deep; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parsed(objects).ok);

  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  Parsed at_limit(nested(kJsonMaxDepth));
  EXPECT_TRUE(at_limit.ok);
  EXPECT_FALSE(Parsed(nested(kJsonMaxDepth + 1)).ok);
}

TEST(JsonReader, RefusesBadLengthsWithoutReading) {
  char text[] = "[1]";
  char* cursor = text;
  JsonValue root;
  EXPECT_FALSE(json_parse(&root, &cursor, kJsonMaxLength + 1));
  EXPECT_FALSE(json_parse(&root, &cursor, -1));
  EXPECT_EQ(cursor, text);
  EXPECT_FALSE(json_parse(nullptr, &cursor, 3));
  EXPECT_TRUE(json_parse(&root, &cursor, 3));
}

TEST(JsonReader, LookupsAndIntegerView) {
  Parsed p(
      "{\"t\":true,\"f\":false,\"s\":\" -7x\",\"n\":12.9,\"a\":[5],\"o\":{},\"z\":null,"
      "\"big\":99999999999999999999,\"small\":\"-99999999999999999999\",\"min\":-9223372036854775808,"
      "\"dup\":1,\"dup\":2}");
  ASSERT_TRUE(p.ok);
  struct Case {
    const char* name;
    int64_t value;
  } cases[] = {
      {"t", 1},   {"f", 0},   {"s", -7},  {"n", 12}, {"a", 0},
      {"o", 0},   {"z", 0},   {"missing", 0},
      {"big", std::numeric_limits<int64_t>::max()},
      {"small", std::numeric_limits<int64_t>::min()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"dup", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value_to_int64(p.root[c.name]), c.value) << c.name;
  EXPECT_EQ(p.root.size(), 12u);
  EXPECT_EQ(p.root["missing"].type, JSON_NULL);
  EXPECT_EQ(json_value_to_int64(p.root["a"].at(0)), 5);
  EXPECT_EQ(p.root["a"].at(1).type, JSON_NULL);

  JsonValue moved = std::move(p.root);
  EXPECT_EQ(p.root.type, JSON_NULL);
  EXPECT_EQ(moved.size(), 12u);
}

// Member names reach the lookup table from peers (the account web's answers
// are parsed on the console thread, up to the 1 MiB body cap). "AB" and "B!"
// have one x33 hash, so every name made of such pairs shares one hash and one
// bucket: each new name was compared with all before it (a 1 MiB answer of
// 28,571 names: 27 s of the console thread). Names of "AB" and "BA" pairs
// are the same document with hashes apart: reading either must cost about
// the same.
TEST(JsonReader, ObjectsWhoseNamesShareOneHashAreReadInLinearWork) {
  constexpr int kPairs = 15;
  constexpr uint32_t kNames = 20000;
  auto document = [&](const char* one) {
    std::string doc = "{";
    for (uint32_t v = 0; v < kNames; ++v) {
      std::string name;
      for (int i = 0; i < kPairs; ++i) name += (v >> i) & 1 ? one : "AB";
      doc += (v ? ",\"" : "\"") + name + "\":" + std::to_string(v);
    }
    return doc + "}";
  };
  auto seconds = [&](const std::string& doc, const char* one) {
    return testsupport::least_thread_seconds(
        3, [&] { return doc; },
        [&](std::string& buf) {
          char* cursor = &buf[0];
          JsonValue root;
          ASSERT_TRUE(json_parse(&root, &cursor, static_cast<int32_t>(doc.size())));
          EXPECT_EQ(root.size(), kNames);
          std::string third = std::string(one) + one;
          for (int i = 2; i < kPairs; ++i) third += "AB";
          EXPECT_EQ(json_value_to_int64(root[third.c_str()]), 3);
        });
  };
  const std::string hostile = document("B!");
  const std::string benign = document("BA");
  ASSERT_EQ(hostile.size(), benign.size());
  const double hostile_s = seconds(hostile, "B!");
  const double benign_s = seconds(benign, "BA");
  EXPECT_LE(hostile_s, 20 * benign_s) << "reading " << kNames << " names of one hash took " << hostile_s
                                      << " s of processor time, names of other hashes " << benign_s << " s";
}

}  // namespace
