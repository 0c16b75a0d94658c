// The backup service starting on catalogues that are not what it left:
// empty files, a file of garbage, a data directory that cannot exist, and
// the files a kill during the very first start leaves behind. The program is
// installed into an empty directory as a user would, and driven by signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/boundedwait.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecurl.h"
#include "tests/support/filebytes.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::catalogue_gaps;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::read_bytes;

const char kStartLine[] = "===================== START";

std::string install(const TempDir& dir) {
  std::string target = dir.sub("zervasrv");
  fs::copy_file(ZERVASRV_PATH, target);
  return target;
}

bool output_has(const ChildProcess& p, const std::string& needle) {
  return p.output().find(needle) != std::string::npos;
}

// Lines of text holding every one of the needles.
int lines_with(const std::string& text, const std::vector<std::string>& needles) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool all = true;
    for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
    n += all ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// Starts the service in dir, waits for its start line and stops it with
// SIGTERM; returns its output, or the failure.
::testing::AssertionResult start_and_stop(const std::string& program, const TempDir& dir, std::string* output) {
  ChildProcess service({program}, dir.path());
  if (!testsupport::wait_until([&] { return output_has(service, kStartLine); }, std::chrono::seconds(120))) {
    return ::testing::AssertionFailure() << "no start line: " << service.output();
  }
  service.signal(SIGTERM);
  if (!service.wait(120000)) return ::testing::AssertionFailure() << "no stop after SIGTERM";
  *output = service.output();
  if (service.exit_code() != 0) return ::testing::AssertionFailure() << "exit " << service.exit_code() << *output;
  return ::testing::AssertionSuccess();
}

// Writes a user into the configuration a start left, as a login would.
::testing::AssertionResult log_in(const TempDir& dir) {
  std::string ini = read_bytes(dir.sub("profiles/zerva.ini"));
  const size_t general = ini.find("[General]\n");
  if (general == std::string::npos) return ::testing::AssertionFailure() << "no [General]: " << ini;
  ini.insert(general + 10, "UserID=300\n");
  std::ofstream(dir.sub("profiles/zerva.ini"), std::ios::binary | std::ios::trunc) << ini;
  return ::testing::AssertionSuccess();
}

TEST(CatalogueStartE2E, AnEmptyBlockFileGetsItsTables) {
  TempDir dir;
  std::string program = install(dir);
  fs::create_directory(dir.sub("data"));
  std::ofstream(dir.sub("data/b0")).close();
  std::string out;
  ASSERT_TRUE(start_and_stop(program, dir, &out));
  EXPECT_EQ(catalogue_gaps(dir.sub("data"), true), std::vector<std::string>{});
  testsupport::RawDb b0(dir.sub("data/b0"));
  EXPECT_EQ(b0.one("select count(*) from sqlite_master where type='table'"), "89");
}

TEST(CatalogueStartE2E, AGarbageTaskDatabaseIsReportedOnceAndAsksTheRebuildThread) {
  TempDir dir;
  std::string program = install(dir);
  fs::create_directory(dir.sub("data"));
  const std::string garbage(64 * 1024, '\x5a');
  std::ofstream(dir.sub("data/t"), std::ios::binary) << garbage;
  // The start that made the catalogue wrote the device's id.
  fs::create_directory(dir.sub("profiles"));
  std::ofstream(dir.sub("profiles/zerva.ini")) << "[General]\nDeviceID=E2E-GARBAGE\n";

  ChildProcess service({program}, dir.path());
  // The request reaches the rebuild thread once the threads run; without
  // data nodes the rebuild waits for its download.
  ASSERT_TRUE(testsupport::wait_until([&] { return output_has(service, "catalogue rebuild 1 of"); }))
      << service.output();
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(120000));
  EXPECT_EQ(service.exit_code(), 0);
  const std::string out = service.output();
  EXPECT_EQ(lines_with(out, {"[ERROR]", dir.sub("data/t"), "file is not a database"}), 1) << out;
  EXPECT_EQ(lines_with(out, {"[ERROR]", "data/"}), 1) << out;
  EXPECT_EQ(lines_with(out, {"catalogue rebuild", "starts"}), 1) << "one request: " << out;
  EXPECT_EQ(read_bytes(dir.sub("data/t")), garbage) << "the damaged file is kept for the rebuild";
}

// A task database cut to nothing (a file system's crash, or by hand) after a
// login is a catalogue lost, as a garbage or a removed one is: named, and the
// nodes' copy asked for. Taken as a first start instead, it lists no task,
// and the next backup's copy would replace the nodes' one.
TEST(CatalogueStartE2E, AnEmptiedTaskDatabaseAfterALoginIsNamedAndAsksTheRebuildThread) {
  TempDir dir;
  std::string program = install(dir);
  std::string out;
  ASSERT_TRUE(start_and_stop(program, dir, &out));
  ASSERT_TRUE(log_in(dir));
  ASSERT_GT(fs::file_size(dir.sub("data/t")), 0u);
  fs::resize_file(dir.sub("data/t"), 0);

  ChildProcess service({program}, dir.path());
  const bool asked = testsupport::wait_until([&] { return output_has(service, "catalogue rebuild 1 of"); },
                                             std::chrono::seconds(120));
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(120000));
  out = service.output();
  EXPECT_TRUE(asked) << "an emptied task database is taken as a first start: " << out;
}

// The "code" of a console answer's body, or -1 when there is none.
long answer_code(const std::string& answer) {
  const size_t at = answer.find("\"code\":");
  return at == std::string::npos ? -1 : std::strtol(answer.c_str() + at + 7, nullptr, 10);
}

// The bytes of a database that holds no table, as a tool that opens a file
// and writes nothing but its header leaves it.
std::string empty_database_bytes(const TempDir& dir) {
  const std::string path = dir.sub("empty.db");
  {
    testsupport::RawDb db(path, true);
    db.exec("pragma user_version=7");
  }
  return read_bytes(path);
}

// The same, with the service running: the emptied file is never read as a
// catalogue without tasks, nor filled with fresh tables. The console
// answers an error, the log names the file once, and the nodes' copy is
// asked for as at a start.
TEST(CatalogueStartE2E, ATaskDatabaseEmptiedWhileRunningIsAnErrorNamedOnceAndAsksTheRebuild) {
  struct Case {
    const char* name;
    bool truncate;  // else an empty database is written over it
  };
  for (const Case& c : {Case{"cut to nothing", true}, Case{"an empty database written over it", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string program = install(dir);
    std::string out;
    ASSERT_TRUE(start_and_stop(program, dir, &out));
    ASSERT_TRUE(log_in(dir));
    const std::string empty_db = empty_database_bytes(dir);

    ChildProcess service({program}, dir.path());
    // The start line comes before the console listens: the first answer
    // is waited for.
    std::string before;
    ASSERT_TRUE(testsupport::wait_until([&] {
      before = testsupport::console_curl(40000, "/task/get_list", {}, dir.path());
      return answer_code(before) >= 0;
    })) << service.output();
    EXPECT_EQ(answer_code(before), 0) << before;
    if (c.truncate) {
      fs::resize_file(dir.sub("data/t"), 0);
    } else {
      std::ofstream(dir.sub("data/t"), std::ios::binary | std::ios::trunc) << empty_db;
    }
    const std::string after = testsupport::console_curl(40000, "/task/get_list", {}, dir.path());
    const std::string again = testsupport::console_curl(40000, "/task/get_list", {}, dir.path());
    const bool asked = testsupport::wait_until([&] { return output_has(service, "catalogue rebuild 1 of"); },
                                               std::chrono::seconds(120));
    service.signal(SIGTERM);
    ASSERT_TRUE(service.wait(120000));
    out = service.output();
    EXPECT_GT(answer_code(after), 0) << "an emptied catalogue listed as one without tasks: " << after;
    EXPECT_GT(answer_code(again), 0) << again;
    // Spoiled while a write of the service was open, the file holds that
    // write's pages afterwards and reads as damaged rather than emptied.
    EXPECT_EQ(lines_with(out, {"[ERROR]", dir.sub("data/t"), "emptied or replaced"}) +
                  lines_with(out, {"[ERROR]", dir.sub("data/t"), "damaged while in use"}),
              1)
        << out;
    EXPECT_TRUE(asked) << out;
  }
}

TEST(CatalogueStartE2E, ADataPathThatIsAFileEndsTheStartWithOneFatalLine) {
  TempDir dir;
  std::string program = install(dir);
  std::ofstream(dir.sub("data")) << "not a directory";
  ChildProcess service({program}, dir.path());
  ASSERT_TRUE(service.wait(120000)) << "still running";
  EXPECT_NE(service.exit_code(), 0);
  const std::string out = service.output();
  EXPECT_EQ(lines_with(out, {"[FATAL]"}), 1) << out;
  EXPECT_EQ(lines_with(out, {"[FATAL]", dir.sub("data")}), 1) << out;
  EXPECT_LE(lines_with(out, {"[WARN]"}), 2) << out;
  EXPECT_FALSE(output_has(service, kStartLine));
}

TEST(CatalogueStartE2E, KillsDuringAFirstStartLeaveCataloguesTheNextStartCompletes) {
  // How long a first start takes here, so the kills fall all over it.
  int64_t first_start_us = 0;
  {
    TempDir dir;
    std::string program = install(dir);
    auto begin = std::chrono::steady_clock::now();
    ChildProcess service({program}, dir.path());
    ASSERT_TRUE(testsupport::wait_until([&] { return output_has(service, kStartLine); }, std::chrono::seconds(120)));
    first_start_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
    service.signal(SIGTERM);
    ASSERT_TRUE(service.wait(120000));
  }
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int64_t> moment(0, first_start_us + first_start_us / 5);
  int complete = 0;
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::string program = install(dir);
    int64_t kill_at = moment(rng);
    {
      ChildProcess first({program}, dir.path());
      ASSERT_TRUE(first.started());
      usleep(static_cast<useconds_t>(kill_at));
      first.signal(SIGKILL);
      ASSERT_TRUE(first.wait(120000));
    }
    std::string out;
    ASSERT_TRUE(start_and_stop(program, dir, &out)) << "round " << round << ", killed at " << kill_at << " us";
    std::vector<std::string> gaps = catalogue_gaps(dir.sub("data"), true);
    std::vector<std::string> archive_gaps = catalogue_gaps(dir.sub("archivedata"), false);
    gaps.insert(gaps.end(), archive_gaps.begin(), archive_gaps.end());
    EXPECT_EQ(gaps, std::vector<std::string>{}) << "round " << round << ", killed at " << kill_at << " us";
    complete += gaps.empty() ? 1 : 0;
  }
  EXPECT_EQ(complete, 20);
}

}  // namespace
