// A backup to a slow node cancelled while chunks wait in the transmitters'
// rings: nothing may read a chunk of the cancelled run once its tree is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/faketransmitter.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;

void write_file(const std::string& path, size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, fill);
  for (size_t i = 0; i < size; i += block.size()) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(fill + (i * 31 + j * 7) % 251);
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - i)));
  }
}

TEST(CancelSlowNode, ChunksWaitingInTheRingsOutliveNothing) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  fs::create_directory(src);
  for (int i = 0; i < 24; ++i) write_file(src + "/f" + std::to_string(i), 300000, static_cast<char>('a' + i));
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  o.cloud = true;  // chunks go to the (fake) node through the rings
  o.chunk_threads = 4;
  fs::create_directory(o.workdir);
  RoundTripDriver driver(o);
  ASSERT_EQ(0, driver.status());
  ASSERT_NE(nullptr, driver.fake_transmitters());
  driver.fake_transmitters()->set_delay_ms(3);
  const RunOutcome cancelled = driver.backup_and_cancel(3, {src}, 1);
  EXPECT_TRUE(cancelled.finished);
  // The node goes on taking what the rings held when the tree was freed.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  driver.fake_transmitters()->set_delay_ms(0);
  const RunOutcome next = driver.backup(3, {src});
  EXPECT_TRUE(next.finished);
  EXPECT_EQ(0, next.errcode) << next.errmsg;
}

}  // namespace
