// Round trips through the whole local backup path (directory processor, file
// processor group, chunk processors, block store, catalogue) driven by the
// round-trip driver: a generated tree is backed up and restored into a fresh
// directory and compared byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "lib/common/hashes.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/peercontrol.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;
using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::write_bytes;

std::string text_bytes(size_t n) {
  static const char* const kWords[] = {"backup ", "chunk ", "store ", "restore ", "version\n"};
  std::string out;
  std::mt19937 gen(7);
  while (out.size() < n) out += kWords[gen() % 5];
  out.resize(n);
  return out;
}

// The acceptance tree, with sizes small enough for a unit run.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "empty1" / "empty2" / "empty3");
  write_bytes(root / "empty.bin", "");
  write_bytes(root / "one.bin", "x");
  write_bytes(root / "a" / "65535.bin", random_bytes(65535, 1));
  write_bytes(root / "a" / "65536.bin", random_bytes(65536, 2));
  write_bytes(root / "a" / "65537.bin", random_bytes(65537, 3));
  write_bytes(root / "a" / "b" / "text.txt", text_bytes(3 << 20));
  write_bytes(root / "a" / "b" / "random.bin", random_bytes(3 << 20, 4));
  const std::string same = random_bytes(1 << 20, 5);
  write_bytes(root / "a" / "b" / "c" / "dup1.bin", same);
  write_bytes(root / "a" / "b" / "c" / "dup2.bin", same);
  const std::string block = random_bytes(65536, 6);
  std::string repeated;
  for (int i = 0; i < 64; ++i) repeated += block;
  write_bytes(root / "a" / "blocks64.bin", repeated);
  write_bytes(root / "with space % colon: hash#.txt", "odd name");
  write_bytes(root / "unicode \xE6\x96\x87\xE4\xBB\xB6 \xC3\xA9.txt", "utf-8 name");
  write_bytes(root / "latin1 \xE9\xFF.txt", "not utf-8");
  write_bytes(root / std::string(255, 'n'), "long name");
  {
    // Sparse: a hole and data in the last 4 KiB.
    std::ofstream out(root / "sparse.bin", std::ios::binary);
    out.seekp((20 << 20) - 4096);
    const std::string tail = random_bytes(4096, 8);
    out.write(tail.data(), 4096);
  }
  fs::create_symlink(root / "one.bin", root / "link");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
}

uint64_t tree_bytes(const fs::path& root) {
  uint64_t sum = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) sum += e.file_size();
  }
  return sum;
}

// Every regular file and directory of src is in dst with the same bytes, and
// dst holds nothing else.
void expect_same_tree(const fs::path& src, const fs::path& dst) {
  ASSERT_TRUE(fs::is_directory(dst)) << dst;
  size_t in_src = 0;
  for (auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path rel = e.path().lexically_relative(src);
    const fs::path other = dst / rel;
    if (e.is_symlink() || (!e.is_regular_file() && !e.is_directory())) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(other))) << "special entry restored: " << rel;
      continue;
    }
    ++in_src;
    if (e.is_directory()) {
      EXPECT_TRUE(fs::is_directory(other)) << rel;
    } else {
      ASSERT_TRUE(fs::is_regular_file(other)) << rel;
      EXPECT_EQ(fs::file_size(other), e.file_size()) << rel;
      EXPECT_TRUE(read_bytes(other) == read_bytes(e.path())) << "content differs: " << rel;
    }
  }
  size_t in_dst = 0;
  for (auto& e : fs::recursive_directory_iterator(dst)) {
    (void)e;
    ++in_dst;
  }
  EXPECT_EQ(in_dst, in_src) << "the restore holds entries the source does not";
}

uint64_t blocks_bytes(const std::string& dir) {
  uint64_t sum = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

std::vector<fs::path> block_files(const std::string& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // The block files beside the store's own database.
    if (e.is_regular_file() && e.path().filename().string().rfind("zrvlocal", 0) != 0) out.push_back(e.path());
  }
  return out;
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.sub("src");
    fs::create_directories(src);
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work");
    driver = std::make_unique<RoundTripDriver>(o);
    ASSERT_EQ(driver->status(), 0);
  }

  void expect_ok(const RunOutcome& r, const char* what) {
    EXPECT_TRUE(r.finished) << what;
    EXPECT_EQ(r.refused, 0) << what;
    EXPECT_EQ(r.errcode, 0) << what << ": " << r.errmsg;
    EXPECT_FALSE(r.cancelled) << what;
  }

  // Restores `version` of the source into a new directory below the temp dir
  // and returns where the source's copy lies.
  fs::path restore(uint64_t version, const std::string& name, RunOutcome* out = nullptr) {
    const std::string target = tmp.sub(name);
    RunOutcome r = driver->restore(version, target, {src});
    if (out != nullptr) {
      *out = r;
    } else {
      expect_ok(r, "restore");
    }
    return fs::path(target) / fs::path(src).relative_path();
  }

  testsupport::TempDir tmp;
  std::string src;
  std::unique_ptr<RoundTripDriver> driver;
};

TEST_F(RoundTripTest, GeneratedTreeRestoresEqualAndAnUnchangedBackupAddsNoBytes) {
  make_tree(src);
  const RunOutcome first = driver->backup(1, {src});
  expect_ok(first, "first backup");
  EXPECT_NE(first.errmsg.find("2 special entries skipped"), std::string::npos) << first.errmsg;

  const auto files = block_files(driver->blocks_dir());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_EQ(read_bytes(f).substr(0, 9), "ZRV-BLOCK") << f;
  const uint64_t stored = blocks_bytes(driver->blocks_dir());
  EXPECT_LT(stored, tree_bytes(src) / 2) << "duplicates, repeated blocks and the hole were not shared";

  expect_same_tree(src, restore(first.version, "r1"));
  const fs::path sparse = fs::path(tmp.sub("r1")) / fs::path(src).relative_path() / "sparse.bin";
  EXPECT_EQ(fs::file_size(sparse), static_cast<uintmax_t>(20 << 20));

  const RunOutcome second = driver->backup(1, {src});
  expect_ok(second, "unchanged backup");
  EXPECT_EQ(second.changefilenum, 0u);
  EXPECT_EQ(blocks_bytes(driver->blocks_dir()), stored);
  expect_same_tree(src, restore(second.version, "r2"));
}

TEST_F(RoundTripTest, IncrementalChangeAndDeletionKeepEveryVersion) {
  make_tree(src);
  const std::string original = read_bytes(fs::path(src) / "a" / "b" / "random.bin");
  const RunOutcome v1 = driver->backup(2, {src});
  expect_ok(v1, "v1");

  // One byte changed in the middle, a new file in an existing directory whose
  // access time is then put back, and a file deleted.
  std::string changed = original;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5A);
  const fs::path dir = fs::path(src) / "a" / "b";
  struct stat before;
  ASSERT_EQ(stat(dir.c_str(), &before), 0);
  write_bytes(dir / "random.bin", changed);
  write_bytes(dir / "new.txt", "a new file");
  // Only the access time is put back: a directory's access time does not
  // show that an entry was added, its modification time does.
  struct timespec times[2];
  times[0] = before.st_atim;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  fs::remove(fs::path(src) / "a" / "65535.bin");

  const RunOutcome v2 = driver->backup(2, {src});
  expect_ok(v2, "v2");
  const fs::path r2 = restore(v2.version, "r2");
  expect_same_tree(src, r2);
  EXPECT_EQ(read_bytes(r2 / "a" / "b" / "new.txt"), "a new file");
  EXPECT_FALSE(fs::exists(r2 / "a" / "65535.bin"));

  const fs::path r1 = restore(v1.version, "r1");
  EXPECT_EQ(read_bytes(r1 / "a" / "b" / "random.bin"), original);
  EXPECT_TRUE(fs::exists(r1 / "a" / "65535.bin"));
  EXPECT_FALSE(fs::exists(r1 / "a" / "b" / "new.txt"));
}

// Where a file may hold data: its stretches between holes, as the file
// system reports them.
std::vector<std::pair<uint64_t, uint64_t>> data_stretches(const fs::path& path) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{0, UINT64_MAX}};
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    at = ::lseek(fd, data, SEEK_HOLE);
    out.emplace_back(data, at);
  }
  ::close(fd);
  return out;
}

std::string bytes_at(const fs::path& path, uint64_t offset, uint64_t count) {
  std::string out(count, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, &out[0], count, static_cast<off_t>(offset));
  if (fd >= 0) ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// Another account's sparse file of a huge length and a little data costs a
// backup what its data costs: its holes are neither read nor hashed, yet
// their chunks are the chunks of zeros read from disk (so a second backup
// stores nothing new), and the file restores equal and sparse.
TEST_F(RoundTripTest, ASparseFileCostsWhatItsDataCosts) {
  const uint64_t kGiB = 1ull << 30;
  const uint64_t size = 16 * kGiB;
  const fs::path file = fs::path(src) / "holes";
  const struct {
    uint64_t at;
    std::string bytes;
  } islands[] = {
      {0, text_bytes(100000)},
      {5 * kGiB - 300000, random_bytes(1 << 20, 11)},  // across a chunk boundary
      {size - 4096, random_bytes(4096, 12)},
  };
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (const auto& i : islands) {
      ASSERT_EQ(::pwrite(fd, i.bytes.data(), i.bytes.size(), static_cast<off_t>(i.at)),
                static_cast<ssize_t>(i.bytes.size()));
    }
    ::close(fd);
  }
  uint64_t data = 0;
  for (const auto& i : islands) data += i.bytes.size();
  static uint64_t read_bytes_seen = 0;
  static uint64_t hashed = 0;
  vantorel::FileNode::on_disk_read = [](const vantorel::FileNode&, uint64_t, uint64_t n) { read_bytes_seen += n; };
  vantorel::Chunk::on_digest = [](uint32_t n) { hashed += n; };
  const uint64_t chunk = vantorel::chunk_size_for_file_size(size);
  for (const char* run : {"first backup", "backup after a touch"}) {
    SCOPED_TRACE(run);
    read_bytes_seen = 0;
    hashed = 0;
    const uint64_t stored = blocks_bytes(driver->blocks_dir());
    const RunOutcome r = driver->backup(7, {src});
    expect_ok(r, run);
    // The islands' blocks of the file system; the chunks that hold them (four)
    // and the chunk of zeros (once).
    EXPECT_LE(read_bytes_seen, data + 2 * 3 * 4096);
    EXPECT_LE(hashed, 5 * chunk);
    if (stored != 0) {
      EXPECT_EQ(blocks_bytes(driver->blocks_dir()), stored) << "a second backup stored more";
    }
    const fs::path back = restore(r.version, std::string("r-") + (stored != 0 ? "2" : "1")) / "holes";
    ASSERT_EQ(fs::file_size(back), size);
    struct stat st {};
    ASSERT_EQ(::stat(back.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16u << 20) << "not restored sparse";
    // Outside the stretches of either file both read as zeros; inside they must agree.
    for (const fs::path& p : {file, back}) {
      for (const auto& s : data_stretches(p)) {
        ASSERT_LE(s.second - s.first, 16u << 20);
        EXPECT_TRUE(bytes_at(file, s.first, s.second - s.first) == bytes_at(back, s.first, s.second - s.first))
            << p << " at " << s.first;
      }
    }
    // Touched: the next backup reads the file again.
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  }
  vantorel::FileNode::on_disk_read = nullptr;
  vantorel::Chunk::on_digest = nullptr;
}

TEST_F(RoundTripTest, CorruptBlockFailsItsFileAndLeavesNoWrongContent) {
  fs::create_directories(fs::path(src) / "d");
  write_bytes(fs::path(src) / "d" / "only.bin", random_bytes(100000, 9));
  const RunOutcome v = driver->backup(3, {src});
  expect_ok(v, "backup");
  // The last bytes of the only block file lie in the last record's data.
  const auto files = block_files(driver->blocks_dir());
  ASSERT_EQ(files.size(), 1u);
  std::string bytes = read_bytes(files[0]);
  ASSERT_GT(bytes.size(), 100u);
  bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] ^ 1);
  write_bytes(files[0], bytes);

  RunOutcome r;
  const fs::path copy = restore(v.version, "r", &r);
  EXPECT_TRUE(r.finished);
  EXPECT_NE(r.errcode, 0);
  EXPECT_FALSE(fs::exists(copy / "d" / "only.bin"));
  for (auto& e : fs::recursive_directory_iterator(tmp.sub("r"))) {
    EXPECT_FALSE(e.is_regular_file()) << "left at the target: " << e.path();
  }
}

TEST_F(RoundTripTest, StoredChildNamedDotDotNeverLeavesTheTarget) {
  write_bytes(fs::path(src) / "fine.txt", "fine");
  const RunOutcome v = driver->backup(4, {src});
  expect_ok(v, "backup");

  // A stored child whose name would climb out of its directory.
  auto* store = vantorel::taskstore::current_task_store.load();
  vantorel::taskstore::FileRecord evil;
  evil.filehash = 0x1234567890ull;
  evil.name = "../escape";
  evil.backuptime = v.version;
  evil.filesize = 4;
  int one = 1;
  ASSERT_EQ(store->add_file(&evil, &one), 0);
  const uint64_t dirhash = hash64(src.data(), src.size());
  const uint64_t dirtime = store->get_dir_backuptime(dirhash, v.version);
  ASSERT_NE(dirtime, 0u);
  one = 1;
  ASSERT_EQ(store->add_dirfile(dirhash, dirtime, &evil.filehash, &one), 0);

  RunOutcome r;
  const fs::path copy = restore(v.version, "target/r", &r);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.errcode, 22) << r.errmsg;
  EXPECT_EQ(read_bytes(copy / "fine.txt"), "fine");
  for (auto& e : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().filename(), "escape") << e.path();
  }
}

TEST_F(RoundTripTest, CancelledBackupLeavesTheTaskUsable) {
  write_bytes(fs::path(src) / "big.bin", random_bytes(48 << 20, 10));
  write_bytes(fs::path(src) / "small.txt", "small");
  const RunOutcome cancelled = driver->backup_and_cancel(5, {src}, 1);
  EXPECT_TRUE(cancelled.finished) << "the workers did not confirm the cancel";
  // Whether the run was still going when the cancel came or had ended, the
  // next backup of the task succeeds and restores the same bytes.
  const RunOutcome next = driver->backup(5, {src});
  expect_ok(next, "backup after cancel");
  expect_same_tree(src, restore(next.version, "r"));
}

TEST_F(RoundTripTest, RunRequestsWithoutPathsOrWhileBusyAreRefused) {
  EXPECT_EQ(driver->backup(6, {}).refused, 22);
  EXPECT_EQ(driver->restore(1, tmp.sub("r"), {}).refused, 22);
  // A root that does not exist: nothing starts.
  EXPECT_EQ(driver->backup(6, {tmp.sub("missing")}).refused, 2);
  // A path without a stored version fails alone and the run ends.
  const RunOutcome r = driver->restore(1, tmp.sub("r"), {tmp.sub("never")});
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.errcode, 2);
}

}  // namespace

namespace {

// The driver as a program: killed with SIGKILL in the middle of a backup
// (its first, or one after a whole run, which leaves the catalogue's clock
// ahead of the wall clock), started again after files were removed and one
// edited, it backs up and restores the tree as it is then: nothing the
// killed walk listed comes back.
TEST(RoundTripProcessTest, KilledDuringBackupThenBackedUpAgainRestoresIdentically) {
  for (const bool after_whole_run : {false, true}) {
    SCOPED_TRACE(after_whole_run ? "after a whole run" : "the first run");
    testsupport::TempDir tmp;
    const fs::path src = tmp.sub("src");
    fs::create_directories(src / "d");
    write_bytes(src / "d" / "big.bin", random_bytes(48 << 20, 11));
    write_bytes(src / "text.txt", text_bytes(1 << 20));
    const std::string work = tmp.sub("work");
    std::string output;
    if (after_whole_run) {
      ASSERT_EQ(testsupport::run_program({ROUNDTRIP_PATH, work, "backup", "7", src.string()}, tmp.path(), &output), 0)
          << output;
      write_bytes(src / "d" / "big.bin", random_bytes(48 << 20, 12));
    }
    // Listed by the walk before the big file's blocks are written.
    for (int i = 0; i < 8; ++i) write_bytes(src / ("a" + std::to_string(i) + ".txt"), text_bytes(100 + i));
    const uint64_t stored = blocks_bytes(work + "/blocks");
    {
      testsupport::ChildProcess child({ROUNDTRIP_PATH, work, "backup", "7", src.string()}, tmp.path());
      ASSERT_TRUE(child.started());
      // Killed once blocks are being written, or whenever it ended by then:
      // either way the next run must cope with what is on disk.
      testsupport::wait_until([&] { return blocks_bytes(work + "/blocks") > stored + (1u << 20); });
      child.signal(SIGKILL);
      ASSERT_TRUE(child.wait(60000));
    }
    for (int i = 0; i < 8; ++i) fs::remove(src / ("a" + std::to_string(i) + ".txt"));
    write_bytes(src / "text.txt", text_bytes(2000));
    ASSERT_EQ(testsupport::run_program({ROUNDTRIP_PATH, work, "backup", "7", src.string()}, tmp.path(), &output), 0)
        << output;
    const std::string target = tmp.sub("r");
    ASSERT_EQ(
        testsupport::run_program({ROUNDTRIP_PATH, work, "restore", "7", "0", target, src.string()}, tmp.path(), &output),
        0)
        << output;
    expect_same_tree(src, fs::path(target) / src.relative_path());
  }
}

}  // namespace

namespace {

// The version time the driver program printed, or 0.
uint64_t printed_version(const std::string& output) {
  const size_t at = output.find("result finished=");
  if (at == std::string::npos) return 0;
  const size_t v = output.find(" version=", at);
  return v == std::string::npos ? 0 : std::strtoull(output.c_str() + v + 9, nullptr, 10);
}

// A driver whose run was slow leaves its held clock ahead of the wall clock
// (it moves on while the driver waits for reports); here the first process's
// clock starts an hour ahead to stand for that. The next process starts from
// the wall clock, yet its version comes after the first one, and each
// version restores its own files.
TEST(RoundTripProcessTest, AVersionOfTheNextProcessComesAfterOneWhoseClockRanAhead) {
  testsupport::TempDir tmp;
  const fs::path src = tmp.sub("src");
  fs::create_directories(src / "sub");
  write_bytes(src / "big.bin", random_bytes(8 << 20, 21));
  write_bytes(src / "sub" / "a.txt", "one");
  const std::string work = tmp.sub("work");
  const std::string ahead = std::to_string(static_cast<long long>(::time(nullptr)) + 3600);
  std::string output;
  ASSERT_EQ(testsupport::run_program({ROUNDTRIP_PATH, "--clock", ahead, work, "backup", "7", src.string()}, tmp.path(),
                                     &output),
            0)
      << output;
  const uint64_t first = printed_version(output);
  write_bytes(src / "sub" / "a.txt", "one, then changed");
  ASSERT_EQ(testsupport::run_program({ROUNDTRIP_PATH, work, "backup", "7", src.string()}, tmp.path(), &output), 0)
      << output;
  const uint64_t second = printed_version(output);
  EXPECT_GT(second, first);

  const std::pair<uint64_t, std::string> versions[] = {{first, "one"}, {second, "one, then changed"}};
  for (const auto& [version, text] : versions) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::string target = tmp.sub("r" + std::to_string(version));
    ASSERT_EQ(testsupport::run_program(
                  {ROUNDTRIP_PATH, work, "restore", "7", std::to_string(version), target, src.string()}, tmp.path(),
                  &output),
              0)
        << output;
    const fs::path got = fs::path(target) / src.relative_path();
    EXPECT_EQ(text, read_bytes(got / "sub" / "a.txt"));
    EXPECT_TRUE(read_bytes(got / "big.bin") == read_bytes(src / "big.bin"));
  }
}

// A data node that takes the connection and then answers nothing: the
// restore ends with the transmitters' time-out, the reason named, once the
// answer deadline has passed on the driver's clock (which moves on while
// it waits); it never waits for ever.
TEST(RoundTripProcessTest, ARestoreFromANodeThatFallsSilentEndsWithTheTimeOut) {
  testsupport::TempDir tmp;
  const fs::path src = tmp.sub("src");
  fs::create_directories(src);
  for (int i = 0; i < 30; ++i) write_bytes(src / ("f" + std::to_string(i)), random_bytes(70000, 40 + i));
  constexpr uint16_t kNodePort = 41555;
  constexpr uint16_t kControlPort = 41556;
  fs::create_directories(tmp.sub("node"));
  testsupport::ChildProcess node({DATANODE_PATH, "--dir", tmp.sub("node"), "--port", std::to_string(kNodePort),
                                  "--control-port", std::to_string(kControlPort), "--port-file", tmp.sub("node.ports")},
                                 tmp.path());
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return fs::exists(tmp.sub("node.ports")) && fs::file_size(tmp.sub("node.ports")) > 0; }))
      << node.output();
  const std::string work = tmp.sub("work");
  const std::vector<std::string> driver{ROUNDTRIP_PATH, "--datanode", std::to_string(kNodePort), "--cloud", work};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = driver;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  std::string output;
  ASSERT_EQ(testsupport::run_program(with({"backup", "7", src.string()}), tmp.path(), &output), 0) << output;
  const uint64_t version = printed_version(output);
  ASSERT_NE(version, 0u) << output;

  ASSERT_EQ("ok", testsupport::peer_command(kControlPort, "hold on"));
  // The driver's clock passes the 600 s deadline in about a minute; a
  // loaded machine takes longer, and only a restore that never ends is a
  // failure here.
  testsupport::ChildProcess restore(with({"restore", "7", std::to_string(version), tmp.sub("r"), src.string()}),
                                    tmp.path());
  ASSERT_TRUE(restore.started());
  ASSERT_TRUE(restore.wait(480000)) << "the restore still waits";
  output = restore.output();
  EXPECT_NE(restore.exit_code(), 0);
  const size_t result = output.find("result finished=");
  ASSERT_NE(result, std::string::npos) << output;
  EXPECT_EQ(output.substr(result, 36), "result finished=1 refused=0 errcode=") << output.substr(result);
  EXPECT_NE(output.find("errcode=10060", result), std::string::npos) << output.substr(result);
  EXPECT_NE(output.find("not answered in 600 s"), std::string::npos) << "the time-out is not named";
}

}  // namespace
