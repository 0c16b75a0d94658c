/*
 * Checks the log upload from the framing of single messages up to a whole transfer over loopback.
 * The fixture tests run a LogUploader in a FrameRunner against a peer on the log server's port:
 * the program at LOGSRV_PATH, a bare socket or a listener of another account. The installation
 * directory supplies the settings and the files to send, the server directory takes what the peer
 * program writes, and the upload test compares the two. The port is fixed, so each of these tests
 * has its listener up before it starts the uploader.
 */
#include "autoupdate/loguploader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "autoupdate/logmessage.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
#include "tests/support/nobodylistener.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using autest::FrameRunner;
using autest::read_file;
using autest::write_file;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::random_bytes;
using testsupport::wait_until;

TEST(LogMessage, FramingWaitsForWholeMessagesAndRefusesNonsense) {
  uint8_t msg[18 + 3];
  log_msg_write_head(msg, kLogCmdHelloAck, "abc", 0);
  struct Case {
    const char* name;
    int32_t have;
    int32_t want;
  } cases[] = {
      {"header split before its length", 5, 12},
      {"header complete, tag not yet", 14, 21},
      {"whole message", 21, 21},
  };
  // The result is the message size the reader has to reach, or 0 for a refusal. With 5 bytes the
  // length field in bytes 8 to 11 is still missing, so 12 are asked for. With 14 it can be read:
  // it counts what follows byte 12, here 2 of command, 4 of tag length and 3 of tag, which makes
  // 21.
  for (const Case& c : cases) EXPECT_EQ(log_msg_frame(msg, c.have), c.want) << c.name;
  uint8_t bad[18];
  // Every case starts from a freshly written head whose length is 6, so the one patched byte alone
  // causes the refusal.
  log_msg_write_head(bad, 1, "", 0);
  bad[8] = 5;  // shorter than command and tag length
  EXPECT_EQ(log_msg_frame(bad, 18), 0);
  log_msg_write_head(bad, 1, "", 0);
  bad[10] = 0x10;  // 1 MiB from a server that sends bare commands
  EXPECT_EQ(log_msg_frame(bad, 18), 0);
  log_msg_write_head(bad, 1, "", 0);
  bad[14] = 7;  // a tag longer than the message
  EXPECT_EQ(log_msg_frame(bad, 18), 0);
}

// An installation whose settings point at a log server on loopback, and a separate directory for
// the peer, so that its output is not among the files to upload.
class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(install.sub("profiles"));
    write_file(install.sub("profiles/zerva.ini"), "[General]\nDeviceID=ABC\n[LogSrv]\nhost=127.0.0.1\n");
    settings.install_dir = install.path() + "/";
  }
  std::string server_file(const std::string& name) { return read_file(server.sub(name)); }

  TempDir install;
  TempDir server;
  AuSettings settings;
};

TEST_F(LogUploadTest, UploadsSortedLogsThenDumpsSegmentBySegment) {
  // Names are created out of order; the server infers files from the order.
  std::string log2 = random_bytes(70000, 2);
  std::string log0 = "zervasrv started\nline two\n";
  // A segment holds 26214400 bytes, so the last byte needs a segment of its own.
  std::string dump = random_bytes(26214401, 3);  // one full segment and one byte
  write_file(install.sub("zervasrv.log.2"), log2);
  write_file(install.sub("zervasrv_1.dmp"), dump);
  write_file(install.sub("zervasrv.log"), log0);
  write_file(install.sub("zervasrv.log.1"), "");  // no message at all
  // From here on come names and links that must be passed over. A single byte from one of them
  // would break the comparison of the stream below.
  write_file(install.sub("other.log"), "not ours");
  write_file(install.sub("zervasrvx.txt"), "not a log");
  fs::create_directory_symlink("/etc", install.sub("zervasrv.log.dir"));
  ASSERT_EQ(symlink("/etc/hostname", install.sub("zervasrv.log.3").c_str()), 0);

  ChildProcess peer({LOGSRV_PATH, server.path(), "--ask"}, server.path());
  // The peer creates this file once it listens; an uploader started earlier could find the port
  // closed.
  ASSERT_TRUE(wait_until([&] { return autest::file_exists(server.sub("listening")); }));
  auto* t = new LogUploader(settings);
  FrameRunner run(t);
  run.start();
  // Sorted logs come first, then the dump, whatever the order of creation.
  std::string want = log0 + log2 + dump;
  ASSERT_TRUE(wait_until([&] { return fs::exists(server.sub("stream.bin")) &&
                                      fs::file_size(server.sub("stream.bin")) >= want.size(); },
                         std::chrono::seconds(120)));
  run.stop();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over 26 MB each, on a
  // mismatch.
  EXPECT_TRUE(server_file("stream.bin") == want);
  // One segment for each of the two logs with content and two for the dump.
  EXPECT_EQ(server_file("segments"), "4");
  EXPECT_FALSE(autest::file_exists(server.sub("errors")));
  // The hello for "ABC": 18 bytes of head, the tag "device id" and the id.
  std::string messages = server_file("messages.bin");
  // The length 0x12 is 18: 2 of command, 4 of tag length, 9 of tag and 3 of id. The literal is
  // split before "device" because "de" would be read as more hex digits of the last escape.
  const char hello[] = "\x01\x00\x00\x00\x01\x00\x00\x00\x12\x00\x00\x00\x00\x00\x09\x00\x00\x00" "device idABC";
  ASSERT_GE(messages.size(), 30u);
  EXPECT_EQ(messages.substr(0, 30), std::string(hello, 30));
}

TEST_F(LogUploadTest, ServerMessageAnnouncingTooMuchClosesTheConnection) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets the bind succeed while connections of an earlier test on this port are still in
  // TIME_WAIT.
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LogUploader::kLogServerPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  auto* t = new LogUploader(settings);
  FrameRunner run(t);
  run.start();
  int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A header announcing 4 GiB, split over two writes.
  const unsigned char head[12] = {1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The first six bytes end before the length field, so the uploader can judge the message only
  // after the second write.
  ASSERT_EQ(send(fd, head, 6, MSG_NOSIGNAL), 6);
  ASSERT_EQ(send(fd, head + 6, 6, MSG_NOSIGNAL), 6);
  // The uploader closes its end instead of waiting for (or allocating) it.
  char buf[256];
  ssize_t n;
  // Whatever the uploader had already sent is drained first. The loop then ends with 0 for an
  // orderly close, or -1 for an error, which fails the check below.
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  run.stop();
  close(fd);
  close(ls);
}

// Any account may take the log server's port on loopback before a server
// of root's does: the uploader then closes its connection before the hello,
// and root's logs and dumps stay here.
TEST_F(LogUploadTest, AListenerOfAnotherAccountGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  write_file(install.sub("zervasrv.log"), "backed up /root/secret/plan.txt\n");
  write_file(install.sub("zervasrv.dmp"), "backtrace\n");
  testsupport::NobodyListener squatter("127.0.0.1", LogUploader::kLogServerPort);
  ASSERT_TRUE(squatter.ok());
  // Capturing starts before the uploader does, so its message about the port's owner cannot be
  // missed.
  testsupport::LogCapture log;
  auto* t = new LogUploader(settings);
  FrameRunner run(t);
  run.start();
  EXPECT_EQ(squatter.next_connection(), 0);
  run.stop();
  EXPECT_TRUE(log.contains("127.0.0.1:1280 is held by uid 65534")) << log.text();
}

TEST(LogUploader, CollectsRegularLogsSortedThenDumps) {
  TempDir dir;
  EXPECT_TRUE(LogUploader::collect_upload_files(dir.path()).empty());
  for (const char* name : {"zervasrv.log.10", "zervasrv.dmp", "zervasrv.log", "zervasrv.log.9",
                           "zervasrv.log.dmp", "zervasrv.txt", "other.log", "zervasrv"}) {
    write_file(dir.sub(name), "x");
  }
  ASSERT_EQ(symlink("/etc/hostname", dir.sub("zervasrv.log.link").c_str()), 0);
  fs::create_directory(dir.sub("zervasrv.log.d"));
  // The order is by characters, not by number: "10" sorts before "9" because '1' is less than '9'.
  // "zervasrv.log.dmp" matches as a log and as a dump and is listed in both groups. The link and
  // the directory are left out.
  std::vector<std::string> want = {"zervasrv.log", "zervasrv.log.10", "zervasrv.log.9", "zervasrv.log.dmp",
                                   "zervasrv.dmp", "zervasrv.log.dmp"};
  EXPECT_EQ(LogUploader::collect_upload_files(dir.path()), want);
}

}  // namespace
}  // namespace vantorel
