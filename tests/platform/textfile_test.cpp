#include "lib/platform/plat_textfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/tempdir.h"

namespace {

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(SmallTextFile, ContentsAndEncoding) {
  testsupport::TempDir dir;
  const std::string path = dir.sub("f.txt");
  const struct {
    std::string bytes;
    int rc;
    std::string text;
  } cases[] = {
      {"", 0, ""},
      {"k=v\nx\n", 0, "k=v\nx\n"},
      {"\xEF\xBB\xBFk=\xC3\xA4\n", 0, "k=\xC3\xA4\n"},  // the mark goes, the rest stays as it is
      {"k=\xC3\xA4\n", 0, "k=\xC3\xA4\n"},              // only the first byte decides
      {"\xEF\x41k=v\n", plat::kNotPlainText, ""},
      {"\xEF\xBB", plat::kNotPlainText, ""},
      {"\xFFk=v\n", plat::kNotPlainText, ""},
      {"\xC3\xA4=1\n", plat::kNotPlainText, ""},  // UTF-8 needs its mark
      {std::string(65, 'x'), 223, ""},
      {std::string(64, 'x'), 0, std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    std::string text = "stale";
    EXPECT_EQ(c.rc, plat::read_small_text_file(path.c_str(), &text, 64)) << c.bytes.size();
    EXPECT_EQ(c.text, text);
  }
}

// Nothing that is not a readable regular file ever reads as missing (2),
// since a caller may write a missing file anew.
TEST(SmallTextFile, WhatCannotBeRead) {
  testsupport::TempDir dir;
  write_file(dir.sub("plain"), "x");
  ASSERT_EQ(0, mkfifo(dir.sub("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("/proc/self/mem", dir.sub("mem").c_str()));
  const struct {
    std::string path;
    int rc;
  } cases[] = {
      {dir.sub("missing"), 2},
      {dir.path(), plat::kIsDirectory},
      {dir.sub("plain/under"), 3},  // a path through a regular file
      {dir.sub("fifo"), 1},          // refused at once, never waited on
      {dir.sub("mem"), 1117},        // reading at offset 0 is an I/O error
  };
  for (const auto& c : cases) {
    std::string text = "stale";
    EXPECT_EQ(c.rc, plat::read_small_text_file(c.path.c_str(), &text)) << c.path;
    EXPECT_EQ("", text);
  }
}

}  // namespace
