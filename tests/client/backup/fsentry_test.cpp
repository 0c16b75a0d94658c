/*
 * Checks how tree entries build their path text, the hashes taken from it, the mapping of logical
 * roots to real paths, error messages, live-object counters and the text form of an entry without
 * an index. Most tests hang children on a stack-held root through attach(), which hashes the child
 * and then inserts it, as the path results depend on the parent. The path base and the counters
 * are globals shared by the whole process, so tests restore the former and compare the latter with
 * starting values.
 */
#include "client/backup/fsentry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {
namespace {

uint64_t h(const std::string& s) { return hash64(s.data(), s.size()); }

// A child attached by hand, as a walk builds the tree.
FSEntry* attach(DirNode& dir, FSEntry* child) {
  child->compute_path_hash(dir.get_full_path());
  EXPECT_TRUE(dir.add_entry(child));
  return child;
}

TEST(FSEntryPath, FullPathJoinsNamesWithOneSlash) {
  const struct {
    const char* root;
    const char* child;
    const char* full;
  } cases[] = {
      {"C:", "Windows", "C:/Windows"},
      {"C:/", "Windows", "C:/Windows"},       // no doubled slash
      {"/srv", "/abs", "/srv/abs"},           // a name beginning with "/" is appended as is
      {"", "a", "a"},
      {"/srv", "", "/srv"},
  };
  for (const auto& c : cases) {
    DirNode root(c.root);
    // The child is built with an empty parent path, so the root's part of the expected text can
    // only come from attaching it.
    FSEntry* child = attach(root, new DirNode(std::string(), c.child));
    EXPECT_EQ(child->get_full_path(), c.full) << c.root << " + " << c.child;
  }
}

TEST(FSEntryPath, HashesOverTheExactTexts) {
  DirNode root("C:/");
  FSEntry* child = attach(root, new DirNode(std::string(), "Windows"));
  // The path hash takes the parent text, "/" and the name verbatim, while the
  // full path avoids the doubled slash: catalogue keys depend on the former.
  EXPECT_EQ(child->filehash, h("C://Windows"));
  EXPECT_EQ(child->namehash, h("Windows"));
  EXPECT_EQ(child->dirhash, root.filehash);

  // Rehashes from the joined full path, so the value drops the doubled slash and no longer equals
  // the one attach() set.
  child->compute_hashes();
  EXPECT_EQ(child->filehash, h("C:/Windows"));

  FSEntry bare(FSEntry::kFile, "x", std::string());
  // An empty parent adds no separator: the hashed text is "x", not "/x".
  bare.compute_path_hash(std::string());
  EXPECT_EQ(bare.filehash, h("x"));
}

TEST(FSEntryPath, LogicalRootsMapOntoTheRealBase) {
  const std::string saved = real_path_base;
  real_path_base = "D:/dump/12";
  const struct {
    const char* logical;
    const char* real;
  } cases[] = {
      {"ZRVRPH_x/a/b.sql", "D:/dump/12/a/b.sql"},
      {"ZRVRPH_x", "D:/dump/12"},
      {"ZRVRPH_/a", "D:/dump/12/a"},
      {"C:/ZRVRPH_x/a", "C:/ZRVRPH_x/a"},  // only at the very start
      {"ZRVRPH", "ZRVRPH"},
      {"zrvrph_x/a", "zrvrph_x/a"},
  };
  // A mismatch must not leave the test early, or the changed base would leak into later tests;
  // EXPECT lets the loop reach the restore.
  for (const auto& c : cases) EXPECT_EQ(real_path_of(c.logical), c.real) << c.logical;
  real_path_base = saved;
}

TEST(FSEntryError, TextNamesTheCodeAndThePath) {
  DirNode root("C:/a");
  FSEntry* child = attach(root, new DirNode(std::string(), "b"));
  child->set_error(plat::err::kFileNotFound);
  EXPECT_EQ(child->errcode, plat::err::kFileNotFound);
  EXPECT_EQ(child->errmsg, "[ 2 ] No such file or directory\r\n(C:/a/b)");

  // Zero resets the code, yet the message keeps the path and loses only the bracketed code and
  // system text.
  child->set_error(0);
  EXPECT_EQ(child->errcode, 0);
  EXPECT_EQ(child->errmsg, "(C:/a/b)");
  EXPECT_EQ(format_system_error(424242), "");
}

TEST(FSEntryCounters, ComeBackAfterATreeIsGoneAndKeepThePeak) {
  const uint32_t all = fsenum.current, dirs = dnnum.current, files = fnnum.current;
  {
    auto root = std::make_unique<DirNode>("/nonexistent-root");
    DirNode* sub = static_cast<DirNode*>(attach(*root, new DirNode("/nonexistent-root", "d")));
    attach(*sub, new FileNode(sub->get_full_path(), "f1", std::string()));
    attach(*sub, new FileNode(sub->get_full_path(), "f2", std::string()));
    // A plain entry of kind kFile counts as a file too: two directories, two file nodes and this
    // one give five entries and three files.
    FSEntry plain(FSEntry::kFile, "p", std::string());
    EXPECT_EQ(fsenum.current, all + 5);
    EXPECT_EQ(dnnum.current, dirs + 2);
    EXPECT_EQ(fnnum.current, files + 3);
  }
  EXPECT_EQ(fsenum.current, all);
  EXPECT_EQ(dnnum.current, dirs);
  EXPECT_EQ(fnnum.current, files);
  // The peak may already be higher from earlier tests, so only a lower bound holds.
  EXPECT_GE(fsenum.maximum, all + 5);
  EXPECT_GE(fnnum.maximum, files + 3);
}

TEST(FSEntryIndex, EntryWithoutIndexWritesEmptyText) {
  FSEntry e(FSEntry::kDir, "d", std::string());
  TextBuffer out;
  EXPECT_EQ(&e.serialize(out), &out);
  // Even empty output must have an allocated, terminated buffer, which the test then frees.
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(out.length, 0u);
  EXPECT_STREQ(out.data, "");
  text_buffer_free(out);
  EXPECT_EQ(e.parse_from_string("anything"), 0);
}

}  // namespace
}  // namespace vantorel
