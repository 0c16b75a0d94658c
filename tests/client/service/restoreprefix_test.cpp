#include "client/service/restoreprefix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantorel::make_restore_prefix;

TEST(RestorePrefix, BuildsOrRefuses) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string dest, host, taskname;
    int rc;
    const char* prefix;  // expected when rc is 0
  } cases[] = {
      {"", "pc1", "docs", 0, ""},  // restore into the original places
      {"/tmp/x", "pc1", "docs", 0, "/tmp/x/pc1/docs"},
      {"/tmp/x/", "pc1", "docs", 0, "/tmp/x/pc1/docs"},
      {"\\tmp\\x\\", "pc1", "docs", 0, "/tmp/x/pc1/docs"},
      {"/tmp/x", "", "docs", 0, "/tmp/x/docs"},
      {"/tmp/x", "pc1", "my..docs", 0, "/tmp/x/pc1/my..docs"},
      {"/", "pc1", "docs", 0, "/pc1/docs"},
      // Components that would leave the destination or name two directories.
      {"/tmp/x", "pc1", "../../etc", 22, nullptr},
      {"/tmp/x", "pc1", "..", 22, nullptr},
      {"/tmp/x", "pc1", ".", 22, nullptr},
      {"/tmp/x", "pc1", "a/b", 22, nullptr},
      {"/tmp/x", "pc1", "a\\b", 22, nullptr},
      {"/tmp/x", "..", "docs", 22, nullptr},
      {"/tmp/x", "p/c", "docs", 22, nullptr},
      {"/tmp/x", nul, "docs", 22, nullptr},
      {"/tmp/x", "pc1", nul, 22, nullptr},
      // Destinations that are relative or climb.
      {"/tmp/x/../../etc", "pc1", "docs", 22, nullptr},
      {"/tmp/x/..", "pc1", "docs", 22, nullptr},
      {"\\tmp\\..\\etc", "pc1", "docs", 22, nullptr},
      {"tmp/x", "pc1", "docs", 22, nullptr},
      {"C:/restore", "pc1", "docs", 22, nullptr},
      {"/tmp/" + nul, "pc1", "docs", 22, nullptr},
  };
  for (const Case& c : cases) {
    std::string prefix = "untouched";
    const int rc = make_restore_prefix(c.dest, c.host, c.taskname, &prefix);
    EXPECT_EQ(rc, c.rc) << c.dest << " | " << c.host << " | " << c.taskname;
    EXPECT_EQ(prefix, c.rc == 0 ? std::string(c.prefix) : std::string("untouched")) << c.dest;
  }
}

}  // namespace
