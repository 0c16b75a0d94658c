/*
 * Feeds archives built in memory to the zip index reader and checks the entries it returns, then
 * feeds it damaged bytes and expects a refusal with code 13. A second test runs entry names
 * through the check that decides which may be unpacked below a directory.
 */
#include "loader/zipindex.h"

#include <gtest/gtest.h>

#include "tests/support/zipwriter.h"

namespace {

using vantorel::read_zip_index;
using vantorel::ZipEntry;

TEST(ZipIndex, ReadsNamesSizesChecksumsAndKinds) {
  std::string zip = testsupport::make_zip(
      {{"zervasrv", "abc"}, {"web/", "", 040755}, {"link", "/etc", 0120777}, {"web/a.txt", "", 0100644}});
  std::vector<ZipEntry> entries;
  std::string why;
  ASSERT_EQ(read_zip_index(zip.data(), zip.size(), &entries, &why), 0) << why;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "zervasrv");
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[0].crc32, 0x352441C2u);  // CRC-32 of "abc"
  EXPECT_FALSE(entries[0].is_dir || entries[0].is_symlink);
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_TRUE(entries[2].is_symlink);
  EXPECT_EQ(entries[3].size, 0u);
  // A link is a link whichever system made the entry.
  for (uint32_t host : {0u, 10u, 19u}) {
    std::string foreign = testsupport::make_zip({{"link", "/etc", 0120777, host}, {"plain", "x", 0100644, host}});
    // The same vector is passed again and index 0 must be the new archive's link, so a read has to
    // replace old entries, not append to them.
    ASSERT_EQ(read_zip_index(foreign.data(), foreign.size(), &entries, &why), 0) << why;
    EXPECT_TRUE(entries[0].is_symlink) << host;
    EXPECT_FALSE(entries[1].is_symlink) << host;
  }

  // Damaged forms are refused, never read past their end.
  std::string damaged[] = {"", "PK", zip.substr(0, zip.size() - 1), zip.substr(10), std::string(100000, '\0')};
  std::string wrong_count = zip;
  // The end record is the last 22 bytes, so these are the low bytes of its two little-endian
  // counts, at offsets 8 and 10: 4 becomes 9.
  wrong_count[zip.size() - 14] = 9;  // entries in the end record: more than there are
  wrong_count[zip.size() - 12] = 9;
  for (const std::string& d : {damaged[0], damaged[1], damaged[2], damaged[3], damaged[4], wrong_count}) {
    EXPECT_EQ(read_zip_index(d.data(), d.size(), &entries, &why), 13) << d.size();
  }
}

TEST(ZipIndex, NamesThatStayBelowTheDirectory) {
  struct Case {
    const char* name;
    bool safe;
  };
  // Control bytes and backslashes are refused anywhere in a name, while UTF-8 bytes above 0x7f
  // must pass.
  const Case cases[] = {{"zervasrv", true},  {"web/index.html", true}, {"web/", true},   {"", false},
                        {"/etc/passwd", false}, {"../x", false},     {"web/../../x", false}, {"./x", false},
                        {"a//b", false},     {"web\\..\\x", false},    {"..", false},
                        {"web/a\nb", false},   {"a\rb", false},          {"a\x1b[2Jb", false}, {"a\x7f", false},
                        {"web/\xE6\x96\xB0.html", true}};
  for (const Case& c : cases) EXPECT_EQ(vantorel::zip_name_is_safe(c.name), c.safe) << c.name;
}

}  // namespace
