/*
 * Checks how a directory node reads its entries, keeps them and sums their sizes, partly on real
 * temporary directories and partly on small trees built by hand. A node goes from kNotOpened
 * through open() to kEnumerating, and to kEnumEnded when reading finds nothing more, either in one
 * go with read_all_entries() or step by step with dfs_backup_step(). Children are keyed by the
 * hash of their full path, so that hash has to be computed before add_entry(). Sizes travel up to
 * the ancestors when a child is attached and go down again when it is dropped. A test deletes the
 * children it has taken out of a tree and leaves the attached ones to the tree.
 */
#include "client/backup/dirnode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/backup/filenode.h"
#include "lib/common/fsutil.h"
#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

// The same hash the nodes use, so a test can work out a child's key from its full path and its
// namehash from the bare name.
uint64_t h(const std::string& s) { return hash64(s.data(), s.size()); }

// A failed ASSERT here returns from this helper only; the calling test is marked as failed but
// goes on.
void write_file(const std::string& path, const std::string& data) {
  ScopedFile f(open_file_w(path, FILE_MODE_CREATE, false));
  ASSERT_TRUE(f.valid()) << path;
  ASSERT_EQ(file_write(f.get(), data.data(), data.size()), static_cast<int64_t>(data.size()));
}

// The listing's callback: name -> 1 for a file, 0 for a directory.
int collect(uint32_t, FSEntry* child, void* argument) {
  (*static_cast<std::map<std::string, int>*>(argument))[child->name] = child->type == FSEntry::kFile;
  // Zero keeps the visit going; any other value would end it early and leave the listing short.
  return 0;
}

// Sorted by name, so comparisons do not depend on the order in which the disk returns entries.
std::map<std::string, int> listing(DirNode& dir) {
  std::map<std::string, int> names;
  dir.foreach_child(collect, &names);
  return names;
}

class DirNodeTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
};

// The skipped names come in various casings, and pagefile.sys.bak shows that the whole name has to
// match, not just its beginning.
TEST_F(DirNodeTest, ReadsFilesAndDirectoriesAndSkipsHousekeepingNames) {
  write_file(tmp_.sub("a.txt"), "abc");
  write_file(tmp_.sub("PAGEFILE.SYS"), "x");
  write_file(tmp_.sub("pagefile.sys.bak"), "12345");
  for (const char* d : {"sub", "$Recycle.Bin", "Lost+Found", "system volume information"})
    ASSERT_EQ(mkdir_recursive(tmp_.sub(d)), 0);

  DirNode dir(tmp_.path());
  // Set before reading, because each entry read takes the three task fields over from its
  // directory, as checked below.
  dir.taskid = 7;
  dir.servertaskid = 70;
  dir.tasktype = 1;
  dir.compute_hashes();
  ASSERT_EQ(dir.open(false), 0);
  EXPECT_EQ(dir.enum_state, DirNode::kEnumerating);
  ASSERT_EQ(dir.read_all_entries(), 0);
  EXPECT_EQ(dir.enum_state, DirNode::kEnumEnded);
  EXPECT_EQ(dir.read_all_entries(), 0);  // nothing more once ended
  dir.close();

  EXPECT_EQ(listing(dir), (std::map<std::string, int>{{"a.txt", 1}, {"pagefile.sys.bak", 1}, {"sub", 0}}));
  const auto it = dir.children.find(h(tmp_.sub("a.txt")));
  ASSERT_NE(it, dir.children.end());
  FSEntry* file = it->second;
  EXPECT_EQ(file->get_full_path(), tmp_.sub("a.txt"));
  EXPECT_EQ(file->namehash, h("a.txt"));
  EXPECT_EQ(file->dirhash, dir.filehash);
  EXPECT_EQ(file->parent, &dir);
  EXPECT_EQ(file->get_size(), 3u);
  EXPECT_NE(file->mtime, 0u);
  EXPECT_EQ(file->mode & 0170000, 0100000);  // the recorded mode: a regular file's type and bits
  EXPECT_EQ(file->taskid, 7u);
  EXPECT_EQ(file->servertaskid, 70u);
  EXPECT_EQ(file->tasktype, 1);
  EXPECT_EQ(file->changed, 1);
  EXPECT_EQ(file->timer_id, 0xFFFFFFFFu);
  // 3 bytes of a.txt and 5 of pagefile.sys.bak; the byte in the skipped PAGEFILE.SYS is not
  // counted.
  EXPECT_EQ(dir.get_size(), 8u);  // the directory sums its files
  EXPECT_NE(dir.children.at(h(tmp_.sub("sub")))->mtime, 0u);
}

TEST_F(DirNodeTest, ReadFailuresGiveTheSystemCode) {
  write_file(tmp_.sub("plain"), "x");
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {tmp_.sub("missing"), plat::err::kFileNotFound},
      {tmp_.sub("plain/below"), plat::err::kPathNotFound},  // a path through a regular file
  };
  for (const auto& c : cases) {
    // The open itself fails: a directory that cannot be opened is never
    // taken for an empty one.
    DirNode dir(c.path);
    EXPECT_EQ(dir.open(true), c.code) << c.path;
    EXPECT_EQ(dir.enum_state, DirNode::kNotOpened);
    EXPECT_EQ(dir.fd, kInvalidFileHandle);
    // Preset to something other than null, so that the null seen afterwards must have been written
    // by next_entry.
    FSEntry* child = &dir;
    EXPECT_NE(dir.next_entry(&child), 0) << c.path;
    EXPECT_EQ(child, nullptr);
  }

  testsupport::LogCapture log;
  // The extra parentheses are needed: without them the line would declare a function and not
  // create a node.
  DirNode nameless((std::string()));
  EXPECT_EQ(nameless.open(false), plat::err::kPathNotFound);
  EXPECT_EQ(nameless.enum_state, DirNode::kNotOpened);
  EXPECT_TRUE(log.contains("opendir() error(3)"));
}

struct StepLog {
  std::vector<std::pair<uint32_t, std::string>> offered;
  int refuse_next = 0;  // result for the next offer, then 0
};

// Logs the offer before deciding, so refused children show up too. The exchange makes a refusal
// last for one offer only.
int step_child(uint32_t index, FSEntry* child, DirProcessor*, void* argument) {
  auto* log = static_cast<StepLog*>(argument);
  log->offered.emplace_back(index, child->name);
  return std::exchange(log->refuse_next, 0);
}

TEST_F(DirNodeTest, BackupStepReadsAheadAndOffersChildrenInTurn) {
  for (const char* f : {"f1", "f2", "f3"}) write_file(tmp_.sub(f), "x");
  DirNode dir(tmp_.path());
  ASSERT_EQ(dir.open(true), 0);
  StepLog log;

  EXPECT_EQ(dir.dfs_backup_step(nullptr, &log, step_child, 2), 0);
  EXPECT_EQ(dir.readahead.size(), 1u);  // two read, one taken
  EXPECT_EQ(dir.children.size(), 2u);

  // The step hands the callback's code through unchanged and keeps the child, so the next step
  // must offer the same one again.
  log.refuse_next = 16;
  EXPECT_EQ(dir.dfs_backup_step(nullptr, &log, step_child, 2), 16);
  EXPECT_EQ(dir.dfs_backup_step(nullptr, &log, step_child, 2), 0);  // the refused child again
  EXPECT_EQ(dir.dfs_backup_step(nullptr, &log, step_child, 2), 0);  // reads the third
  EXPECT_EQ(dir.enum_state, DirNode::kEnumerating);
  // -1 means no child is left. The callback is not called for it, so the log stays at four offers.
  EXPECT_EQ(dir.dfs_backup_step(nullptr, &log, step_child, 2), -1);
  EXPECT_EQ(dir.enum_state, DirNode::kEnumEnded);

  ASSERT_EQ(log.offered.size(), 4u);
  EXPECT_EQ(log.offered[1].second, log.offered[2].second);
  const std::vector<uint32_t> indices = {log.offered[0].first, log.offered[1].first, log.offered[2].first,
                                         log.offered[3].first};
  // The index moves on only when a child is accepted: the second child is offered twice under
  // index 1, and three accepted children leave next_child_index at 3.
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(dir.next_child_index, 3u);
  EXPECT_EQ(dir.children.size(), 3u);

  // A read-ahead setting below one still reads one entry a step.
  DirNode again(tmp_.path());
  ASSERT_EQ(again.open(true), 0);
  EXPECT_EQ(again.dfs_backup_step(nullptr, &log, step_child, 0), 0);
  EXPECT_EQ(again.readahead.size(), 0u);
  EXPECT_EQ(again.children.size(), 1u);
  // Removes the offer just made by the second node, so the count of four can be used again below.
  log.offered.pop_back();

  DirNode empty(tmp_.sub("empty"));
  ASSERT_EQ(mkdir_recursive(empty.get_full_path()), 0);
  ASSERT_EQ(empty.open(true), 0);
  EXPECT_EQ(empty.dfs_backup_step(nullptr, &log, step_child, 2), -1);
  EXPECT_EQ(empty.enum_state, DirNode::kEnumEnded);
  EXPECT_EQ(log.offered.size(), 4u);
}

// root -> mid -> leaf file of size 10, attached as a walk would.
struct SmallTree {
  DirNode root{"/r"};
  DirNode* mid;
  FSEntry* leaf;
  // Each node gets its hash before it is attached, because the parent files it under that hash.
  // mid is attached before leaf is, and leaf has its size by then, so the 10 reaches root as well.
  SmallTree() {
    root.compute_hashes();
    mid = new DirNode("/r", "mid");
    mid->compute_path_hash("/r");
    root.add_entry(mid);
    leaf = new FileNode("/r/mid", "leaf", std::string());
    leaf->set_size(10);
    leaf->compute_path_hash("/r/mid");
    mid->add_entry(leaf);
  }
};

TEST(DirNodeSizes, FinishingAChildKeepsOrDropsItsSize) {
  {
    SmallTree t;
    EXPECT_EQ(t.root.get_size(), 10u);
    EXPECT_EQ(t.mid->get_size(), 10u);
    t.mid->finish_child(t.leaf->filehash, true);
    EXPECT_EQ(t.root.get_size(), 10u);
    EXPECT_EQ(t.mid->get_size(), 10u);
    EXPECT_EQ(t.mid->finished_count, 1u);
    EXPECT_TRUE(t.mid->children.empty());
    // finish_child only takes the node out of the tree; freeing it is left to the caller.
    delete t.leaf;
  }
  {
    SmallTree t;
    // With false the 10 bytes are taken back from mid and from root, and the child does not count
    // as finished.
    t.mid->finish_child(t.leaf->filehash, false);  // ignored: leaves the version
    EXPECT_EQ(t.root.get_size(), 0u);
    EXPECT_EQ(t.mid->get_size(), 0u);
    EXPECT_EQ(t.mid->finished_count, 0u);
    // The node still exists although it is detached, so its hash can be read for this second call.
    t.mid->finish_child(t.leaf->filehash, false);  // unknown now: nothing happens
    EXPECT_EQ(t.root.get_size(), 0u);
    delete t.leaf;
  }
}

TEST(DirNodeSizes, DuplicateAndInheritedChildren) {
  SmallTree t;
  // Has the same path as leaf and so the same hash. It can live on the stack because add_entry
  // refuses it and the tree keeps no pointer to it.
  FileNode twin("/r/mid", "leaf", std::string());
  twin.set_size(99);
  twin.compute_path_hash("/r/mid");
  EXPECT_FALSE(t.mid->add_entry(&twin));
  EXPECT_EQ(t.mid->children.size(), 1u);
  EXPECT_EQ(t.mid->children.at(twin.filehash), t.leaf);
  EXPECT_EQ(t.root.get_size(), 10u);

  // A child carried over from the previous version is replaced by the one read.
  FSEntry* fresh = new FileNode("/r/mid", "again", std::string());
  fresh->compute_path_hash("/r/mid");
  fresh->set_size(4);
  // Imitates a child known from the previous version by hash and size only. mid then stands at 10
  // + 6 = 16, and attaching the real node swaps 6 for 4, which gives 14.
  t.mid->inherited_sizes[fresh->filehash] = 6;
  t.mid->set_size(t.mid->get_size() + 6);
  EXPECT_TRUE(t.mid->add_entry(fresh));
  EXPECT_EQ(t.mid->get_size(), 14u);
  EXPECT_EQ(t.root.get_size(), 14u);
  EXPECT_TRUE(t.mid->inherited_sizes.empty());
}

TEST_F(DirNodeTest, ADuplicateReadFromDiskIsDroppedNotLeaked) {
  write_file(tmp_.sub("a"), "123");
  write_file(tmp_.sub("b"), "4");
  DirNode dir(tmp_.path());
  FSEntry* early = new FileNode(tmp_.path(), "a", std::string());
  early->compute_path_hash(tmp_.path());
  ASSERT_TRUE(dir.add_entry(early));
  ASSERT_EQ(dir.open(false), 0);
  ASSERT_EQ(dir.read_all_entries(), 0);
  EXPECT_EQ(dir.children.size(), 2u);
  EXPECT_EQ(dir.children.at(early->filehash), early);
  // 3 bytes from the early node, which took its size from the file when it was created, and 1 byte
  // from b.
  EXPECT_EQ(dir.get_size(), 4u);  // the second "a" added no size
  EXPECT_EQ(dir.hash_clashes, 1u);  // and is counted for the run to fail
}

TEST(DirNodeChildren, VisitsCountStopsAndCompletion) {
  SmallTree t;
  for (const char* n : {"x", "y"}) {
    FSEntry* f = new FileNode("/r/mid", n, std::string());
    f->compute_path_hash("/r/mid");
    t.mid->add_entry(f);
  }
  // The return value counts completed visits: index 0 passes and index 1 stops, so the result is 1
  // and the code 5 itself is not returned.
  auto stop_at_second = [](uint32_t index, FSEntry*, void*) { return index == 1 ? 5 : 0; };
  EXPECT_EQ(t.mid->foreach_child(stop_at_second, nullptr), 1u);
  // Goes on only while b equals c, so three visits with two nulls show that the extra arguments
  // arrive intact.
  auto count_with = [](uint32_t, FSEntry*, void* a, void* b, void* c) {
    ++*static_cast<int*>(a);
    return b == c ? 0 : 1;
  };
  int seen = 0;
  EXPECT_EQ(t.mid->foreach_child_with(count_with, &seen, nullptr, nullptr), 3u);
  EXPECT_EQ(seen, 3);

  // The walk finishes and deletes children from inside the copy's visit.
  auto finish = [](uint32_t, FSEntry* child, DirProcessor*, void*) {
    // The callback keeps done_count itself. finish_child has to run before the delete, and since
    // it removes the child from the map, the visit must run over a copy.
    child->parent->done_count++;
    child->parent->finish_child(child->filehash, true);
    delete child;
    return 0;
  };
  t.mid->enum_state = DirNode::kEnumerating;
  EXPECT_EQ(t.mid->foreach_child_copy(finish, nullptr, nullptr), 3u);
  EXPECT_FALSE(t.mid->all_children_done());  // still enumerating
  // Three conditions hold all_children_done() together: reading has ended, the children are done
  // and there are no errors. The checks change them one at a time.
  t.mid->enum_state = DirNode::kEnumEnded;
  EXPECT_TRUE(t.mid->all_children_done());
  t.mid->error_count++;
  EXPECT_FALSE(t.mid->all_children_done());
}

TEST(DirNodeChildren, DetachHandsTheChildrenToTheCaller) {
  SmallTree t;
  t.mid->detach_children();
  EXPECT_TRUE(t.mid->children.empty());
  // The link to the parent is cut as well, so the leaf can outlive the tree and is deleted by the
  // test.
  EXPECT_EQ(t.leaf->parent, nullptr);
  EXPECT_EQ(t.leaf->dirhash, 0u);
  delete t.leaf;
}

TEST_F(DirNodeTest, LogicalRootReadsTheRealDirectory) {
  ASSERT_EQ(mkdir_recursive(tmp_.sub("dump/db1")), 0);
  write_file(tmp_.sub("dump/db1/t.sql"), "create");
  const std::string saved = real_path_base;
  // A process-wide setting that maps logical paths to real ones, so the old value is put back at
  // the end of the test.
  real_path_base = tmp_.sub("dump");

  DirNode root(std::string(), "ZRVRPH_mysql");
  EXPECT_NE(root.mtime, 0u);  // times of the real directory
  root.compute_hashes();
  ASSERT_EQ(root.open(true), 0);
  ASSERT_EQ(root.read_all_entries(), 0);
  ASSERT_EQ(listing(root), (std::map<std::string, int>{{"db1", 0}}));
  auto* db1 = static_cast<DirNode*>(root.children.begin()->second);
  // Path and hash use the logical name, so they do not depend on where the real directory lies.
  EXPECT_EQ(db1->get_full_path(), "ZRVRPH_mysql/db1");
  EXPECT_EQ(db1->filehash, h("ZRVRPH_mysql/db1"));
  ASSERT_EQ(db1->open(true), 0);
  ASSERT_EQ(db1->read_all_entries(), 0);
  FSEntry* sql = db1->children.begin()->second;
  EXPECT_EQ(sql->get_full_path(), "ZRVRPH_mysql/db1/t.sql");
  EXPECT_EQ(sql->get_size(), 6u);  // taken from the real file
  EXPECT_EQ(root.get_size(), 6u);

  // The third argument gives the real file to read. No renamed.sql exists on disk, so the 6 bytes
  // can only come from t.sql.
  FileNode redirected("ZRVRPH_mysql", "renamed.sql", tmp_.sub("dump/db1/t.sql"));
  EXPECT_EQ(redirected.get_size(), 6u);
  EXPECT_EQ(redirected.get_real_path(), tmp_.sub("dump/db1/t.sql"));
  real_path_base = saved;
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The kernel's views below a root are never walked; ordinary directories are.
TEST(DirNodePseudo, PseudoFileSystemsBelowARootAreNotOpened) {
  DirNode root("/");
  root.compute_hashes();
  ASSERT_EQ(root.open(false), 0);
  ASSERT_EQ(root.read_all_entries(), 0);
  // Runs against the machine's own root directory. A name that is absent or not a directory gets
  // no entry in the result, so all five have to exist for the maps to be equal.
  std::map<std::string, int> want = {{"proc", 50}, {"sys", 50}, {"dev", 50}, {"etc", 0}, {"usr", 0}};
  std::map<std::string, int> got;
  for (auto& kv : root.children) {
    FSEntry* child = kv.second;
    if (want.count(child->name) == 0 || child->type != FSEntry::kDir) continue;
    auto* dir = static_cast<DirNode*>(child);
    got[child->name] = dir->open(false);
    dir->close();
    dir->close_fd();
  }
  EXPECT_EQ(want, got);
  // A pseudo file system named as a root is walked as asked.
  DirNode proc("/proc");
  proc.compute_hashes();
  EXPECT_EQ(proc.open(false), 0);
}

}  // namespace
}  // namespace vantorel
