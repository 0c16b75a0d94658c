#include "lib/common/httprequest.h"
#include "lib/common/httpframe.h"
#include "tests/support/workratio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int32_t h33(const char* s) { return http_hash33(s, static_cast<uint32_t>(strlen(s))); }

// Room for the end marks the parsers write after the text.
std::vector<char> buffer(const std::string& s) {
  std::vector<char> b(s.begin(), s.end());
  b.resize(b.size() + 32, '\0');
  return b;
}

std::string value_of(const HttpTarget& t, const char* key) {
  const HttpParam* p = t.find(h33(key));
  return p ? std::string(p->value, static_cast<size_t>(p->value_len)) : "<none>";
}

TEST(HttpRequest, Hash33TakesBytesAsSignedChars) {
  EXPECT_EQ(h33(""), 0);
  EXPECT_EQ(h33("ab"), 97 * 33 + 98);
  EXPECT_EQ(h33("\xff"), -1);
  EXPECT_EQ(h33("\xff" "a"), -33 + 97);
}

TEST(HttpRequest, TargetWithQuery) {
  std::string line = "GET /sysinfo/get?nver=1&x=&flag&x=2 HTTP/1.1\r\n";
  std::vector<char> b = buffer(line);
  HttpTarget t_;
  char* target = b.data() + 4;
  uint32_t len = static_cast<uint32_t>(strchr(target, ' ') - target);
  ASSERT_EQ(http_parse_target(t_, target, len), 0);
  EXPECT_STREQ(t_.path, "sysinfo/get");
  EXPECT_EQ(t_.path_hash, h33("sysinfo/get"));
  ASSERT_EQ(t_.params.size(), 3u);  // "flag" has no '=' and is skipped
  EXPECT_EQ(value_of(t_, "nver"), "1");
  EXPECT_EQ(value_of(t_, "x"), "");  // the first of a repeated key
  EXPECT_STREQ(t_.params[2].value, "2");
  EXPECT_EQ(value_of(t_, "flag"), "<none>");
}

TEST(HttpRequest, TargetForms) {
  struct Case {
    std::string target;
    int rc;
    const char* path;
    size_t params;
  } cases[] = {
      {"/", 0, "", 0},
      {"/a/b", 0, "a/b", 0},
      {"/a?", 0, "a", 0},
      {"HTTP://host:80/x/y?k=v", 0, "x/y", 1},
      {"http://host-without-path", 134, nullptr, 0},
  };
  for (const Case& c : cases) {
    HttpTarget t;
    std::vector<char> b = buffer(c.target + " HTTP/1.1\r\n");
    ASSERT_EQ(http_parse_target(t, b.data(), static_cast<uint32_t>(c.target.size())), c.rc) << c.target;
    if (c.rc != 0) continue;
    EXPECT_STREQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.params.size(), c.params) << c.target;
  }
}

TEST(HttpRequest, FormBody) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1&b&c=3", {{"a", "1"}, {"c", "3"}}},
      {"a=", {{"a", ""}}},
      {"user=x%20y&pw=a=b", {{"user", "x%20y"}, {"pw", "a=b"}}},  // not decoded; '=' inside a value stays
      {"&&", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    HttpTarget t;
    std::vector<char> b = buffer(c.body);
    ASSERT_EQ(http_parse_query(t, b.data(), static_cast<uint32_t>(c.body.size())), 0);
    ASSERT_EQ(t.params.size(), c.want.size()) << c.body;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(t.params[i].key_hash, h33(c.want[i].first.c_str())) << c.body;
      EXPECT_EQ(std::string(t.params[i].value), c.want[i].second) << c.body;
    }
  }
}

// The console parses a request's form before it checks who is asking, so any
// local account can send this. The index is an unordered_multimap keyed by
// the 32-bit x33 hash: in libstdc++ an insert walks its bucket up to the
// first node of its key, and after 351,062 entries the table has 712,697
// buckets. "aDhp" hashes to 5 * 712,697, into the bucket of the empty key
// (hash 0); sent first, it ends up behind every empty key, so each later
// "aDhp" walks them all (the whole 1 MiB body: minutes of the console thread).
// "aDhq" (one more) is the same form with nothing to walk: indexing either
// must cost about the same.
TEST(HttpRequest, AFormOfKeysSharingOneBucketIsIndexedInLinearWork) {
  ASSERT_EQ(h33("aDhp"), 5 * 712697);
  auto form = [](const std::string& key) {
    std::string body = key + "=1&";
    for (int i = 0; i < 351070; ++i) body += "=&";
    for (int i = 0; i < 4000; ++i) body += key + "=&";
    return body;
  };
  const std::string hostile = form("aDhp");
  const std::string benign = form("aDhq");
  ASSERT_LE(hostile.size(), kHttpBodyCapDefault);
  ASSERT_EQ(hostile.size(), benign.size());
  auto seconds = [](const std::string& body) {
    return testsupport::least_thread_seconds(
        3, [&] { return buffer(body); },
        [&](std::vector<char>& b) {
          HttpTarget t;
          ASSERT_EQ(http_parse_query(t, b.data(), static_cast<uint32_t>(body.size())), 0);
          EXPECT_EQ(value_of(t, body.substr(0, 4).c_str()), "1");
        });
  };
  const double hostile_s = seconds(hostile);
  const double benign_s = seconds(benign);
  EXPECT_LE(hostile_s, 20 * benign_s) << "indexing a form of " << hostile.size() << " bytes took " << hostile_s
                                      << " s of processor time, the benign form " << benign_s << " s";
}

TEST(HttpRequest, Cookies) {
  std::string list = "sessionid=abc; userid=7";
  const char* v = nullptr;
  uint32_t n = 0;
  uint32_t len = static_cast<uint32_t>(list.size());
  ASSERT_EQ(http_find_cookie(list.data(), len, "userid", 6, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "7");
  ASSERT_EQ(http_find_cookie(list.data(), len, "sessionid", 9, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "abc");
  EXPECT_EQ(http_find_cookie(list.data(), len, "user", 4, &v, &n), 2);
  EXPECT_EQ(http_find_cookie(list.data(), len, "missing", 7, &v, &n), 2);
  EXPECT_EQ(http_find_cookie("", 0, "a", 1, &v, &n), 2);
}

}  // namespace
