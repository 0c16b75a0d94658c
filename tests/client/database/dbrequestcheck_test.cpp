// The boundary checks that keep hostile request values away from the
// database tools and statements.
#include "client/database/dbrequestcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vantorel;

TEST(DbRequestCheck, HostsArePlainNamesOrAddresses) {
  for (const char* good : {"db.example.com", "127.0.0.1", "[::1]", "fe80::1", "my_host-2"}) {
    EXPECT_TRUE(db_host_valid(good)) << good;
  }
  // The list holds std::string rather than const char* because the 254-byte name is built by the
  // fill constructor.
  for (const std::string& bad : {std::string(""), std::string("db host"), std::string("h;rm"), std::string("h'"),
                                 std::string("h\n"), std::string(254, 'a'), std::string("h/x")}) {
    EXPECT_FALSE(db_host_valid(bad)) << bad;
  }
  // Pins the length limit from both sides: 253 bytes pass here, while 254 of the same letter fail
  // above.
  EXPECT_TRUE(db_host_valid(std::string(253, 'a')));
}

// Quotes reach the engines, which quote them; control bytes never do.
TEST(DbRequestCheck, TextsAndDumpDirectories) {
  // An empty text passes, unlike an empty host or dump path.
  for (const std::string& good : {std::string(), std::string(".\\SQLEXPRESS"), std::string("p w$;x#\\"),
                                  std::string("o'brien"), std::string("pw\"x"), std::string("a`b c;d"),
                                  std::string("库 存"), std::string("a]b")}) {
    EXPECT_TRUE(db_text_valid(good)) << good;
  }
  // The explicit length 3 keeps the NUL and the w; built from the bare literal, the string would
  // end at "p" and test no control byte.
  for (const std::string& bad : {std::string("p\0w", 3), std::string("D:\\bak\r\n"), std::string("x\x7f"),
                                 std::string("a\tb")}) {
    EXPECT_FALSE(db_text_valid(bad)) << bad;
  }
  // The last literal is \bak\3 once unescaped, so a leading backslash counts as rooted too.
  for (const char* good : {"/var/bak/3/", "/var/bak", "/o'brien/dumps", "\\bak\\3"}) {
    EXPECT_TRUE(db_backup_path_valid(good)) << good;
  }
  // Refused are the empty path, the bare root, a relative path, dot components and a line break.
  for (const char* bad : {"", "/", "//", "bak/3/", "/bak/../etc/", "/bak/./x", "/bak\n/x"}) {
    EXPECT_FALSE(db_backup_path_valid(bad)) << bad;
  }
}

}  // namespace
