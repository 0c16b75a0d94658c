// Replacing a file by rename: the catalogue's copies rely on the old file
// staying readable until the new one takes its name.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib/platform/plat_fs.h"
#include "tests/support/filebytes.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::read_bytes;

TEST(RenameReplace, ReplacesAFileAndReportsWhatItCannotDo) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("old")) << "old";
  std::ofstream(tmp.sub("new")) << "new";
  ASSERT_EQ(0, plat::rename_replace(tmp.sub("new").c_str(), tmp.sub("old").c_str()));
  EXPECT_EQ("new", read_bytes(tmp.sub("old")));
  EXPECT_EQ(std::vector<std::string>{"old"}, tmp.names());

  EXPECT_EQ(2, plat::rename_replace(tmp.sub("gone").c_str(), tmp.sub("old").c_str()));
  ASSERT_EQ(0, plat::make_dir(tmp.sub("dir").c_str()));
  EXPECT_NE(0, plat::rename_replace(tmp.sub("old").c_str(), tmp.sub("dir").c_str())) << "a directory stays";
  EXPECT_EQ("new", read_bytes(tmp.sub("old")));
}

}  // namespace
