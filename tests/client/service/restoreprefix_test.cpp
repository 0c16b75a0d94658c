#include "client/service/restoreprefix.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using vantorel::make_restore_prefix;
using vantorel::prefix_component;

TEST(RestorePrefix, BuildsOrRefuses) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string dest, host, taskname;
    int rc;
    const char* prefix;  // expected when rc is 0
  } cases[] = {
      {"", "pc1", "docs", 0, ""},  // restore into the original places
      {"/restore/x", "pc1", "docs", 0, "/restore/x/pc1/docs"},
      {"/restore/x/", "pc1", "docs", 0, "/restore/x/pc1/docs"},
      {"\\restore\\x\\", "pc1", "docs", 0, "/restore/x/pc1/docs"},
      {"/restore/x", "", "docs", 0, "/restore/x/docs"},
      {"/restore/x", "pc1", "my..docs", 0, "/restore/x/pc1/my..docs"},
      {"/", "pc1", "docs", 0, "/pc1/docs"},
      // Destinations that are relative or climb.
      {"/restore/x/../../etc", "pc1", "docs", 22, nullptr},
      {"/restore/x/..", "pc1", "docs", 22, nullptr},
      {"\\restore\\..\\etc", "pc1", "docs", 22, nullptr},
      {"restore/x", "pc1", "docs", 22, nullptr},
      {"C:/restore", "pc1", "docs", 22, nullptr},
      {"/restore/" + nul, "pc1", "docs", 22, nullptr},
  };
  for (const Case& c : cases) {
    std::string prefix = "untouched";
    const int rc = make_restore_prefix(c.dest, c.host, c.taskname, &prefix);
    EXPECT_EQ(rc, c.rc) << c.dest << " | " << c.host << " | " << c.taskname;
    EXPECT_EQ(prefix, c.rc == 0 ? std::string(c.prefix) : std::string("untouched")) << c.dest;
  }
}

// Names of tasks made before names were checked: each still restores, into
// one directory of a bounded length below the destination, and two names
// never share one.
TEST(RestorePrefix, NamesThatCannotBeADirectoryAreMappedToOne) {
  const std::string nul("a\0b", 3);
  const std::string names[] = {"../../etc", "..", ".", "a/b", "a\\b", nul, "a_b", std::string(10000, 'n'),
                               std::string(300, 'x') + "/", std::string(99, 'y') + "\xc3\xa9\xc3\xa9"};
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string mapped = prefix_component(name);
    EXPECT_TRUE(seen.insert(mapped).second) << mapped;
    EXPECT_LE(mapped.size(), vantorel::kMaxPrefixComponentBytes) << name.size();
    EXPECT_TRUE(vantorel::is_safe_prefix_component(mapped)) << mapped;
    std::string prefix;
    ASSERT_EQ(make_restore_prefix("/restore/x", name, name, &prefix), 0);
    EXPECT_EQ(prefix, "/restore/x/" + mapped + "/" + mapped);
  }
  // A usable name stays as it is; a cut never splits a character.
  EXPECT_EQ(prefix_component("a_b"), "a_b");
  EXPECT_EQ(prefix_component(std::string(255, 'z')), std::string(255, 'z'));
  const std::string cut = prefix_component(std::string(99, 'y') + "\xc3\xa9\xc3\xa9" + std::string(300, 'q'));
  EXPECT_EQ(cut.substr(0, 100), std::string(99, 'y') + "~") << cut;
}

}  // namespace
