// The pieces every MySQL dump and restore shares: dump file names that
// cannot leave their directory, the dump directory's checks and emptying,
// the option file that carries the credentials, and the tool's error text.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/database/mysqltool.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/childguard.h"
#include "tests/support/filebytes.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;
using testsupport::read_bytes;

// Slashes, backslashes, percent signs, control bytes and a leading dot are escaped as % and two
// hex digits, while blanks, quotes and UTF-8 pass through. In "../etc" the first dot becomes %2E,
// so the second is no longer leading and stays, and the slash becomes %2F.
TEST(DumpNames, EncodeToOneNameInTheDirectoryAndBack) {
  struct Case {
    std::string db;
    std::string file;
  } cases[] = {
      {"sales", "sales"},
      {"a;touch X\"'", "a;touch X\"'"},
      {"../etc", "%2E.%2Fetc"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"100%", "100%25"},
      {"tab\there", "tab%09here"},
      {"销售", "销售"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.file, encode_dump_name(c.db)) << c.db;
    std::string back;
    ASSERT_TRUE(decode_dump_name(c.file, &back)) << c.file;
    EXPECT_EQ(c.db, back);
  }
  std::string out;
  // Decoding accepts just what encoding can produce, so no two file names stand for one database.
  // "%41" is well-formed hex for "A", but the encoder leaves "A" bare; ".x" would have been
  // written "%2Ex".
  for (const char* bad : {"a/b", "%2", "%zz", "%41", ".x"}) {
    EXPECT_FALSE(decode_dump_name(bad, &out)) << bad << ": no encoding gives it";
  }
}

// The check looks at the form of the path: the good ones are accepted though the test creates none
// of them. Backslash counts as a separator too, so "/a/..\b/" holds a ".." step, while "..b" is an
// ordinary name.
TEST(DumpDir, RefusesPathsThatAreNotAPlainAbsoluteDirectory) {
  for (const char* bad : {"", "/", "//", "relative/dir/", "/a/../b/", "/a/./b", "\\", "/a/..\\b/"}) {
    EXPECT_EQ(plat::err::kCrtBadArgument, check_dump_dir(bad)) << bad;
    // Emptying has to refuse the same paths itself, since it deletes files.
    EXPECT_EQ(plat::err::kCrtBadArgument, empty_dump_dir(bad)) << bad;
  }
  for (const char* good : {"/a/b/", "/a/b", "/a/..b/", "\\srv\\dump\\"}) EXPECT_EQ(0, check_dump_dir(good)) << good;
}

TEST(DumpDir, EmptyingDeletesFilesOnlyAndNothingBelowOrBehindALink) {
  testsupport::TempDir outside;
  std::ofstream(outside.sub("precious")) << "keep";
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("old.sql")) << "x";
  std::ofstream(tmp.sub(".hidden")) << "x";
  mkdir(tmp.sub("sub").c_str(), 0700);
  std::ofstream(tmp.sub("sub/inner")) << "x";
  // The link leads to a directory with a file in it, so following it would lose "precious".
  ASSERT_EQ(0, symlink(outside.path().c_str(), tmp.sub("link").c_str()));
  ASSERT_EQ(0, empty_dump_dir(tmp.path() + "/"));
  EXPECT_EQ((std::vector<std::string>{"link", "sub"}), tmp.names());
  EXPECT_EQ("x", read_bytes(tmp.sub("sub/inner")));
  EXPECT_EQ("keep", read_bytes(outside.sub("precious")));
  // A well-formed path to a directory that does not exist gets its own error, not the bad-argument
  // one.
  EXPECT_EQ(plat::err::kFileNotFound, empty_dump_dir(tmp.sub("missing/")));
}

TEST(OptionFile, CarriesAnyPasswordQuotedAndGoesAwayWithItsDirectory) {
  // Inside the quotes only the double quote and the backslash need escaping; a bare # would start
  // a comment in an option file.
  EXPECT_EQ("password=\"p w\\\"$;x#\"\n", mysql_option_line("password", "p w\"$;x#"));
  EXPECT_EQ("user=\"a\\\\b\"\n", mysql_option_line("user", "a\\b"));
  // The server's port, held by root.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname below
  // reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(server, 1));
  ASSERT_EQ(0, getsockname(server, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::string dir;
  {
    // The inner block ends this object's life before the directory is looked for again.
    MysqlOptionFile file;
    ASSERT_EQ(0, file.create("zt", "p w\"$;x#", "", ntohs(a.sin_port)));
    dir = file.error_path().substr(0, file.error_path().rfind('/'));
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    ASSERT_EQ(0, stat(file.path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ("--defaults-file=" + file.path(), file.argument());
    EXPECT_EQ("[client]\nuser=\"zt\"\npassword=\"p w\\\"$;x#\"\ndefault-character-set=utf8mb4\nhost=\"127.0.0.1\"\n"
              "protocol=TCP\nport=" + port +
                  "\nplugin-dir=\"" + dir + "/plugins\"\n",
              read_bytes(file.path()))
        << "an empty host with a port goes by TCP to the address checked";
  }
  close(server);
  EXPECT_NE(0, access(dir.c_str(), F_OK)) << "removed with the object";

  MysqlOptionFile remote;
  // An empty password writes no password line at all, and port 0 becomes 3306.
  ASSERT_EQ(0, remote.create("u", "", "192.0.2.1", 0));
  const std::string remote_dir = remote.error_path().substr(0, remote.error_path().rfind('/'));
  EXPECT_EQ("[client]\nuser=\"u\"\ndefault-character-set=utf8mb4\nhost=\"192.0.2.1\"\nprotocol=TCP\nport=3306\n"
            "plugin-dir=\"" + remote_dir + "/plugins\"\n",
            read_bytes(remote.path()))
      << "a remote server without a port gets the default one, whatever another option file says";
  MysqlOptionFile broken;
  // A line break would end the option's line and let the rest be read as another option, so
  // creation fails and the path stays empty.
  EXPECT_EQ(plat::err::kCrtBadArgument, broken.create("u", "line\nbreak", "", 0));
  EXPECT_TRUE(broken.path().empty());
}

// A service killed outright runs no destructor: whatever its option file
// left on disk would keep the password in clear. The credentials live no
// longer than the process that wrote them.
TEST(OptionFile, APasswordDoesNotOutliveAProcessKilledOutright) {
  const std::string secret = "s3cret kill-9 password";
  int report[2];
  ASSERT_EQ(0, pipe(report));
  testsupport::ChildGuard child(testsupport::fork_child());
  ASSERT_GE(child.pid(), 0);
  // The child leaves by signal or _exit on every path, so it never returns into the test runner or
  // runs the object's destructor.
  if (child.pid() == 0) {
    close(report[0]);
    MysqlOptionFile file;
    if (file.create("zt", secret, "", 0) != 0) _exit(1);
    const std::string where = file.error_path() + "\n" + file.path() + "\n";
    if (write(report[1], where.data(), where.size()) != static_cast<ssize_t>(where.size())) _exit(1);
    // SIGKILL cannot be caught, and the paths are already in the pipe by now.
    raise(SIGKILL);
    _exit(1);
  }
  // While the parent held its own write end open, the read loop would never see end of file.
  close(report[1]);
  std::string where;
  char buf[512];
  ssize_t got;
  while ((got = read(report[0], buf, sizeof buf)) > 0) where.append(buf, static_cast<size_t>(got));
  close(report[0]);
  int status = 0;
  ASSERT_TRUE(child.wait("a service killed with its option file made", &status));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to be killed with its option file made";
  const size_t eol = where.find('\n');
  ASSERT_NE(std::string::npos, eol);
  // With "/d/err\n/d/opt\n" eol is 6: the last slash at or before it is at 2, giving "/d", and the
  // option path is the 6 characters from 7, "/d/opt".
  const std::string dir = where.substr(0, where.rfind('/', eol));
  const std::string option_path = where.substr(eol + 1, where.find('\n', eol + 1) - eol - 1);
  EXPECT_EQ(std::string::npos, read_bytes(option_path).find(secret)) << "gone with the process: " << option_path;
  std::error_code ec;
  // If the directory is already gone, ec is set and the loop body never runs.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    EXPECT_EQ(std::string::npos, read_bytes(it->path().string()).find(secret)) << it->path();
  }
  // The killed child could not clean up, so the parent does, after the search.
  std::filesystem::remove_all(dir, ec);
}

TEST(ErrorFile, DropsThePasswordWarningAndKeepsWholeCharacters) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("only-warning")) << "Warning: Using a password on the command line interface can be insecure.\n";
  EXPECT_EQ("", read_mysql_error_file(tmp.sub("only-warning")));
  std::ofstream(tmp.sub("both")) << "Warning: Using a password on the command line interface can be insecure.\n"
                                    "mysqldump: Got error: 1049: Unknown database\n";
  EXPECT_EQ("mysqldump: Got error: 1049: Unknown database\n", read_mysql_error_file(tmp.sub("both")));
  EXPECT_EQ("", read_mysql_error_file(tmp.sub("missing")));
  std::string chinese;
  for (int i = 0; i < 400; ++i) chinese += "错";  // 3 bytes each, 1200 in all
  std::ofstream(tmp.sub("long")) << chinese;
  std::string text = read_mysql_error_file(tmp.sub("long"));
  // 1023 bytes are 341 characters of 3 bytes.
  EXPECT_EQ(1023u, text.size()) << "1023 is a whole number of characters here";
  EXPECT_EQ(chinese.substr(0, 1023), text);
  std::ofstream(tmp.sub("odd")) << "x" + chinese;
  // The leading "x" shifts the characters: 1 + 340 * 3 = 1021, and one more would make 1024, past
  // the limit of 1023.
  EXPECT_EQ(1021u, read_mysql_error_file(tmp.sub("odd")).size()) << "never half a character";
}

// An empty argument is shown as "" so that it stays visible, and plain ones stay bare. Inner
// double quotes get a backslash, single quotes do not.
TEST(DisplayCommand, QuotesWhatHoldsBlanksOrQuotes) {
  EXPECT_EQ("/usr/bin/mysqldump -B -- \"a;touch X\\\"'\" \"\"",
            mysql_display_command({"/usr/bin/mysqldump", "-B", "--", "a;touch X\"'", ""}));
}

}  // namespace
