/*
 * Drives the snapshot handler with a scripted provider and checks the order of its calls, the
 * state it reaches and the paths it returns. The script sets the volumes, devices and failing
 * steps, and the fake notes the steps in a list owned by the test. create() works forward through
 * the states and release() undoes what was reached. The fixture puts such a fake into the global
 * handler, to see file opening and listing follow the redirection.
 */
#include "lib/common/vsshandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "lib/common/fsutil.h"
#include "tests/support/tempdir.h"

namespace {

// A snapshot service that records every call, fails the steps it is told to,
// and reads volume V's snapshot from devices[V].
class FakeProvider : public plat::SnapshotProvider {
 public:
  // Plan for one fake, which takes it by value and uses up its own in_progress count. A step with
  // no entry in fail returns 0.
  struct Script {
    std::vector<std::string> volumes;
    std::map<std::string, std::string> devices;  // volume -> device; others are refused
    std::map<std::string, int32_t> fail;         // step -> result
    int in_progress = 0;                         // start_set reports "in progress" this often
    std::vector<plat::SnapshotWriter> writers;
  };
  // Keeps the pointer to calls, so that list must outlive the provider.
  FakeProvider(Script script, std::vector<std::string>* calls)
      : s_(std::move(script)), calls_(calls) {}

  // Leaves no entry in calls, as list_volumes does, so the expected sequences start at
  // begin_session.
  bool load() override { return true; }
  int32_t begin_session() override { return step("begin_session"); }
  int32_t create_backup() override { return step("create_backup"); }
  int32_t init_backup() override { return step("init_backup"); }
  int32_t gather_writers(std::vector<plat::SnapshotWriter>* w) override {
    *w = s_.writers;
    return step("gather_writers");
  }
  int32_t start_set(std::string* id) override {
    *id = "set-1";
    // Busy answers are recorded too: with in_progress at 2, start_set appears three times, the
    // third being the one that succeeds.
    if (s_.in_progress > 0) {
      --s_.in_progress;
      calls_->push_back("start_set");
      return plat::kSnapshotSetInProgress;
    }
    return step("start_set");
  }
  std::vector<std::string> list_volumes() override { return s_.volumes; }
  int32_t add_volume(const std::string& volume, std::string* id) override {
    calls_->push_back("add_volume " + volume);
    // The lookup uses the name as the handler passes it, with a trailing slash. A device for the
    // listed volume "/data" must therefore be keyed "/data/", or the volume is refused.
    if (!s_.devices.count(volume)) return static_cast<int32_t>(0x8004230Cu);
    *id = "id:" + volume;
    return 0;
  }
  int32_t add_component(const plat::SnapshotWriter& w,
                        const plat::SnapshotComponent& c) override {
    // The names are part of the step, so a script can fail a single component, as with
    // "add_component db/again".
    return step("add_component " + w.name + "/" + c.component_name);
  }
  int32_t set_backup_state() override { return step("set_backup_state"); }
  int32_t prepare_backup() override { return step("prepare_backup"); }
  int32_t make_snapshots() override { return step("make_snapshots"); }
  int32_t snapshot_device(const std::string& id, std::string* name, std::string* dev) override {
    // Strips the "id:" that add_volume put in front of the volume.
    std::string volume = id.substr(3);
    *name = volume;
    *dev = s_.devices[volume];
    return step("snapshot_device " + volume);
  }
  void delete_set(const std::string& id) override { calls_->push_back("delete_set " + id); }
  void finish_backup(bool completed) override {
    calls_->push_back(completed ? "complete_backup" : "abort_backup");
  }
  void release_backup() override { calls_->push_back("release_backup"); }
  void end_session() override { calls_->push_back("end_session"); }

 private:
  // Records the step before looking up its result, so a failing step also shows in calls.
  int32_t step(const std::string& name) {
    calls_->push_back(name);
    auto it = s_.fail.find(name);
    return it == s_.fail.end() ? 0 : it->second;
  }
  Script s_;
  std::vector<std::string>* calls_;
};

constexpr int32_t kFailure = static_cast<int32_t>(0x80042302u);

std::unique_ptr<plat::SnapshotProvider> fake(FakeProvider::Script s, std::vector<std::string>* calls) {
  return std::make_unique<FakeProvider>(std::move(s), calls);
}

TEST(VssHandler, WithoutServiceNothingIsTakenAndPathsStayLive) {
  vantorel::VssHandler h;  // the system's provider: none on Linux
  // A missing service is no error: create() returns 0 and the state stays idle, so 0 alone does
  // not mean that a snapshot exists.
  EXPECT_EQ(h.create(), 0);
  EXPECT_EQ(h.state(), vantorel::VssHandler::kIdle);
  EXPECT_EQ(h.get_vss_path("/data/x"), "/data/x");
  h.release();
  EXPECT_EQ(h.state(), vantorel::VssHandler::kIdle);
}

TEST(VssHandler, TakesSetAndRedirectsIntoDeepestVolume) {
  std::vector<std::string> calls;
  FakeProvider::Script s;
  s.volumes = {"/", "/data", "/net/"};
  s.devices = {{"/", "/snap/root"}, {"/data/", "/snap/data"}};
  plat::SnapshotWriter w;
  w.name = "db";
  // The component with 0 in its second field must not reach add_component; the expected calls
  // below hold only "sel" and "again".
  w.components = {{"p", 1, 0, "sel", 1}, {"p", 0, 0, "unsel", 1}, {"p", 1, 0, "again", 1}};
  s.writers = {w};
  s.fail["add_component db/again"] = plat::kSnapshotObjectExists;  // tolerated
  s.in_progress = 2;
  vantorel::VssHandler h(fake(s, &calls));
  // Removes the pause between the repeated start_set calls, which would only slow the test.
  h.set_retry_wait_ms(0);

  ASSERT_EQ(h.create(), 0);
  EXPECT_EQ(h.state(), vantorel::VssHandler::kUsable);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "begin_session", "create_backup", "init_backup", "gather_writers",
                       "start_set", "start_set", "start_set", "add_volume /",
                       "add_volume /data/", "add_volume /net/", "add_component db/sel",
                       "add_component db/again", "set_backup_state", "prepare_backup",
                       "make_snapshots", "snapshot_device /", "snapshot_device /data/"}));
  ASSERT_EQ(h.snapshots().size(), 2u);  // the refused volume is read live
  EXPECT_EQ(h.snapshots()[1].known, 1);

  // A volume matches on whole path components: "/database/f" begins with the text "/data" but
  // belongs to the root volume, while "/data" itself counts as inside "/data/". Relative and empty
  // paths come back unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/etc/x", "/snap/root/etc/x"},  {"/data/f", "/snap/data/f"},
      {"/data", "/snap/data/"},        {"/database/f", "/snap/root/database/f"},
      {"/net/share/f", "/snap/root/net/share/f"},  // refused: the root's snapshot holds it
      {"relative", "relative"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.get_vss_path(c.in), c.out) << c.in;

  calls.clear();
  h.release();
  // Teardown runs opposite to setup: the set goes first, then the backup is completed and
  // released, and the session ends last.
  EXPECT_EQ(calls, (std::vector<std::string>{"delete_set set-1", "complete_backup",
                                             "release_backup", "end_session"}));
  EXPECT_EQ(h.state(), vantorel::VssHandler::kIdle);
  EXPECT_TRUE(h.snapshots().empty());
  EXPECT_TRUE(h.writers().empty());
  EXPECT_EQ(h.get_vss_path("/etc/x"), "/etc/x");
}

TEST(VssHandler, FailedStepIsReleasedExactlyAsFarAsItGot) {
  struct Case {
    const char* failing;
    // State in which create() stops: 0 without a session, 1 once it has begun, 2 in the
    // preparation steps tried here, and 3 after make_snapshots, when there is a set to delete.
    int state;
    std::vector<std::string> release_calls;
  } cases[] = {
      {"begin_session", 0, {}},
      {"create_backup", 1, {"end_session"}},
      {"prepare_backup", 2, {"abort_backup", "release_backup", "end_session"}},
      {"add_component w/c", 2, {"abort_backup", "release_backup", "end_session"}},
      {"snapshot_device /", 3,
       {"delete_set set-1", "abort_backup", "release_backup", "end_session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<std::string> calls;
    FakeProvider::Script s;
    s.volumes = {"/"};
    s.devices = {{"/", "/snap"}};
    s.writers = {plat::SnapshotWriter{"", "", "w", {{"p", 1, 0, "c", 0}}}};
    s.fail[c.failing] = kFailure;
    vantorel::VssHandler h(fake(s, &calls));
    EXPECT_EQ(h.create(), kFailure);
    EXPECT_EQ(h.last_result(), kFailure);
    EXPECT_EQ(h.state(), c.state);
    // Even in state 3, with snapshots made, paths stay live because the set never became usable.
    EXPECT_EQ(h.get_vss_path("/x"), "/x");
    // Clearing here shows that the undoing is left to release(): a failed create() keeps what it
    // has got until then.
    calls.clear();
    h.release();
    EXPECT_EQ(calls, c.release_calls);
    EXPECT_EQ(h.state(), 0);
  }
}

// Live and snapshot copies of one directory; the global handler is pointed at
// a fake whose snapshot of the live directory is the other one.
class SnapshotFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.sub("vss");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir_recursive(root_ + "/live"), 0);
    ASSERT_EQ(mkdir_recursive(root_ + "/snap"), 0);
    std::ofstream(root_ + "/live/f.txt") << "live";
    std::ofstream(root_ + "/snap/f.txt") << "snap";
    // Exists only on the snapshot side, so a listing reveals which directory was read.
    std::ofstream(root_ + "/snap/only_in_snapshot") << "";
    FakeProvider::Script s;
    s.volumes = {root_ + "/live/"};
    s.devices = {{root_ + "/live/", root_ + "/snap"}};
    vantorel::vss_handler.use_provider(fake(s, &calls_));
  }
  void TearDown() override {
    // The handler is global and outlives the fixture, so the fake pointing at calls_ must be
    // replaced before that member is destroyed.
    vantorel::vss_handler.use_provider(plat::system_snapshot_provider());
    ASSERT_EQ(remove_dir_tree(root_), 0);
  }

  std::string read_through(bool use_snapshot) {
    ScopedFile f(open_file_w(root_ + "/live/f.txt", FILE_MODE_READ, use_snapshot));
    // A text of its own for failure, since an empty file properly reads as "".
    if (!f.valid()) return "(failed)";
    char buf[16];
    int64_t n = file_read_at(f.get(), buf, sizeof buf, 0);
    return n < 0 ? "(failed)" : std::string(buf, static_cast<size_t>(n));
  }
  std::set<std::string> list_through(bool use_snapshot) {
    std::set<std::string> out;
    DirIter it = dir_open(root_ + "/live", use_snapshot);
    DirEntry e;
    while (dir_next_entry(it, &e) == 1) out.insert(e.name);
    return out;
  }

  testsupport::TempDir tmp_;
  std::string root_;
  std::vector<std::string> calls_;
};

TEST_F(SnapshotFlagTest, OpenAndListAreRedirectedOnlyWhileSetIsUsable) {
  EXPECT_EQ(read_through(true), "live");  // no set yet
  ASSERT_EQ(vantorel::vss_handler.create(), 0);
  EXPECT_EQ(read_through(true), "snap");
  EXPECT_EQ(read_through(false), "live");
  EXPECT_EQ(list_through(true).count("only_in_snapshot"), 1u);
  EXPECT_EQ(list_through(false).count("only_in_snapshot"), 0u);
  // Done while the set is usable, so a redirected truncation would empty the snapshot's copy; the
  // plain stream below reads that copy without going through the handler.
  EXPECT_EQ(path_truncate(root_ + "/live/f.txt"), 0);  // never redirected
  std::ifstream snap(root_ + "/snap/f.txt");
  std::string text;
  snap >> text;
  EXPECT_EQ(text, "snap");

  vantorel::vss_handler.release();
  EXPECT_EQ(read_through(true), "");  // live again (and truncated above)
  EXPECT_EQ(list_through(true).count("only_in_snapshot"), 0u);
}

TEST_F(SnapshotFlagTest, IncompleteSetIsNotUsed) {
  FakeProvider::Script s;
  s.volumes = {root_ + "/live/"};
  s.devices = {{root_ + "/live/", root_ + "/snap"}};
  s.fail["make_snapshots"] = kFailure;
  // Replaces the working fake from SetUp with one that fails at make_snapshots.
  vantorel::vss_handler.use_provider(fake(s, &calls_));
  EXPECT_EQ(vantorel::vss_handler.create(), kFailure);
  // Asking for the snapshot is no error without a usable set; the live file is read instead.
  EXPECT_EQ(read_through(true), "live");
  EXPECT_EQ(list_through(true).count("only_in_snapshot"), 0u);
  // Undoes the partial set while its own provider is still installed, before TearDown swaps it.
  vantorel::vss_handler.release();
}

}  // namespace
