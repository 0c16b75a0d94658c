#include "lib/common/inifile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "lib/platform/plat_atomicfile.h"
#include "lib/platform/plat_textfile.h"
#include "tests/common/testfiles.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class IniFileTest : public testing::Test {
 protected:
  // Loads text from a file and returns the load's result; standard output goes to printed.
  int load(const std::string& text) {
    testfiles::write_file(path, text);
    CaptureStdout();
    int rc = ini.ini_load(path.c_str());
    printed = GetCapturedStdout();
    return rc;
  }

  testfiles::TempDir dir;
  std::string path = dir.sub("zerva.ini");
  IniFile ini;
  std::string printed;
};

TEST_F(IniFileTest, ParsesKeysSectionsAndBlanks) {
  ASSERT_EQ(0, load("# comment\n"
                    "  top = 1\n"
                    "\n"
                    "[General]\n"
                    "key = value\n"
                    "spaced = a b \n"
                    "tight=x=y\n"
                    "empty=\n"
                    "; another comment\n"
                    "[ Odd Name ] trailing text\n"
                    "k=v\r\n"
                    "[General]\n"
                    "later=2\n"
                    "key=second\n"));
  EXPECT_EQ("1", ini.ini_get("", "top"));
  EXPECT_EQ("value", ini.ini_get("General", "key"));  // the first value stays
  EXPECT_EQ("a b", ini.ini_get("General", "spaced"));
  EXPECT_EQ("x=y", ini.ini_get("General", "tight"));
  EXPECT_EQ("", ini.ini_get("General", "empty"));
  EXPECT_EQ(1u, ini.ini_section("General").count("empty"));
  EXPECT_EQ("2", ini.ini_get("General", "later"));  // a repeated section is continued
  EXPECT_EQ("v", ini.ini_get(" Odd Name ", "k"));
  EXPECT_EQ("ignore duplicate key:[General] key, line 14", printed);
}

TEST_F(IniFileTest, MalformedLinesAreReportedAndSkipped) {
  ASSERT_EQ(0, load("[A]\na=1\n[B\nb=2\njunk\n"));
  EXPECT_EQ("expect ']', ignore invalid line:3 in [A]expect '=', ignore invalid line:5 in [A]", printed);
  EXPECT_EQ("2", ini.ini_get("A", "b"));  // keys after the broken header stay in [A]
  EXPECT_EQ(0u, ini.sections().count("B"));
}

// Standard output is the journal under a service manager: a value (the data
// key) must not appear in it, whatever is wrong with its line.
TEST_F(IniFileTest, MessagesNeverShowAValue) {
  const std::string key1 = "0123456789ABCDEF0123456789ABCDEF";
  const std::string key2 = "FEDCBA9876543210FEDCBA9876543210";
  ASSERT_EQ(0, load("[General]\nEncryptionKey=" + key1 + "\nEncryptionKey = " + key2 + "\nEncryptionKey " + key2 +
                    "\n[" + key2 + "\n"));
  EXPECT_EQ(key1, ini.ini_get("General", "EncryptionKey"));
  EXPECT_EQ("ignore duplicate key:[General] EncryptionKey, line 3"
            "expect '=', ignore invalid line:4 in [General]"
            "expect ']', ignore invalid line:5 in [General]",
            printed);
  for (const std::string& key : {key1, key2}) {
    for (size_t i = 0; i + 4 <= key.size(); ++i) EXPECT_EQ(std::string::npos, printed.find(key.substr(i, 4))) << i;
  }
}

TEST_F(IniFileTest, ByteOrderMarkAndFailures) {
  ASSERT_EQ(0, load("\xEF\xBB\xBFk=v\n[S]\nx=1\n"));
  EXPECT_EQ("v", ini.ini_get("", "k"));
  EXPECT_EQ("1", ini.ini_get("S", "x"));

  // A first byte of 0x80 or above must begin the mark: the file's text is
  // something this reader cannot tell apart, so it is not taken as empty.
  for (const char* bytes : {"\xEF\x41k=v\n", "\xFFk=v\n", "\xC3\xA4=1\n"}) {
    IniFile bad_mark;
    testfiles::write_file(path, bytes);
    CaptureStdout();
    EXPECT_EQ(plat::kNotPlainText, bad_mark.ini_load(path.c_str()));
    EXPECT_EQ("support utf8 and ascii file\n", GetCapturedStdout());
    EXPECT_TRUE(bad_mark.sections().empty());
  }

  IniFile directory;
  EXPECT_EQ(plat::kIsDirectory, directory.ini_load(dir.path().c_str()));

  IniFile empty;
  testfiles::write_file(path, "");
  EXPECT_EQ(22, empty.ini_load(path.c_str()));

  IniFile missing;
  std::string nowhere = dir.sub("missing.ini");
  EXPECT_EQ(2, missing.ini_load(nowhere.c_str()));
  EXPECT_EQ(nowhere, missing.path());  // kept for a later flush

  IniFile comments;
  testfiles::write_file(path, "# only\n; comments\n");
  EXPECT_EQ(0, comments.ini_load(path.c_str()));
  ASSERT_EQ(1u, comments.sections().size());
  EXPECT_TRUE(comments.sections().at("").empty());
}

TEST_F(IniFileTest, GetAndSet) {
  EXPECT_EQ("", ini.ini_get("nosection", "nokey"));
  EXPECT_TRUE(ini.sections().empty());  // a lookup creates nothing
  EXPECT_EQ(0, ini.ini_set("S", "k", "v 1"));
  EXPECT_EQ("v 1", ini.ini_get("S", "k"));
  EXPECT_EQ("", ini.ini_get("S", "other"));
  EXPECT_EQ(0, ini.ini_set("S", "k", "v2"));
  EXPECT_EQ("v2", ini.ini_get("S", "k"));
}

TEST_F(IniFileTest, SetRefusesLineBreaksAndNul) {
  ASSERT_EQ(0, ini.ini_set("S", "k", "old"));
  const std::string bad[] = {"a\nb", "a\rb", std::string("a\0b", 3), "\n[Other]\nkey=x"};
  for (const std::string& v : bad) {
    EXPECT_EQ(22, ini.ini_set("S", "k", v));
    EXPECT_EQ(22, ini.ini_set("S", v, "x"));
    EXPECT_EQ(22, ini.ini_set(v, "k", "x"));
  }
  EXPECT_EQ("old", ini.ini_get("S", "k"));
  EXPECT_EQ(1u, ini.sections().size());
  EXPECT_EQ(1u, ini.ini_section("S").size());
}

TEST_F(IniFileTest, FlushWritesKeyLinesOnlyUnnamedFirst) {
  ASSERT_EQ(0, load("; settings\n[Net]\n port = 40000 \n\ntop=1\n"));  // "top" belongs to [Net]
  ASSERT_EQ(0, ini.ini_set("", "first", "yes"));
  ASSERT_EQ(0, ini.ini_set("Aaa", "k", "v"));
  ASSERT_EQ(0, ini.ini_flush());
  EXPECT_EQ("first=yes\n[Aaa]\nk=v\n[Net]\nport=40000\ntop=1\n", testfiles::read_file(path));

  IniFile again;
  ASSERT_EQ(0, again.ini_load(path.c_str()));
  EXPECT_EQ(ini.sections(), again.sections());
}

TEST_F(IniFileTest, LongValueStaysOneLineThroughFlushAndLoad) {
  std::string value(5000, 'v');
  value.replace(4093, 5, "x=y[");  // a line split at 4095 characters would turn this into a key
  EXPECT_EQ(22, load(""));  // an empty file fails to load but sets the path for the flush
  ASSERT_EQ(0, ini.ini_set("S", "k", value));
  ASSERT_EQ(0, ini.ini_flush());
  IniFile again;
  ASSERT_EQ(0, again.ini_load(path.c_str()));
  EXPECT_EQ(value, again.ini_get("S", "k"));
  EXPECT_EQ(1u, again.ini_section("S").size());
}

// The new file replaces the old one by rename: a hard link to the old file
// still shows the old bytes, the path shows the new ones with mode 0600, and
// no temporary file is left behind.
TEST_F(IniFileTest, FlushReplacesTheFileInOneStep) {
  ASSERT_EQ(0, load("[S]\nk=old\n"));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  std::string old_link = dir.sub("old-link");
  fs::create_hard_link(path, old_link);
  ASSERT_EQ(0, ini.ini_set("S", "k", "new"));
  ASSERT_EQ(0, ini.ini_flush());
  EXPECT_EQ("[S]\nk=old\n", testfiles::read_file(old_link));
  EXPECT_EQ("[S]\nk=new\n", testfiles::read_file(path));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path).permissions() & fs::perms::all);
  EXPECT_EQ((std::vector<std::string>{"old-link", "zerva.ini"}), dir.names());
}

// A writer killed after its temporary file is written and flushed, just
// before the rename, leaves the old file byte for byte.
TEST_F(IniFileTest, KillBeforeRenameLeavesOldFileIntact) {
  const std::string old_bytes = "[Key]\ndatakey=0123456789ABCDEF\n";
  testfiles::write_file(path, old_bytes);
  const std::string new_bytes = std::string(100000, 'n') + "\n";
  EXPECT_EXIT(
      {
        plat::AtomicFile f;
        if (f.begin(path) != 0 || f.write(new_bytes.data(), new_bytes.size()) != 0 || f.sync() != 0) std::exit(1);
        std::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(old_bytes, testfiles::read_file(path));
  // The dead writer's temporary file sits beside it, whole but never renamed.
  std::vector<std::string> names = dir.names();
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ("zerva.ini", names[0]);
  EXPECT_EQ(0u, names[1].find("zerva.ini.tmp.")) << names[1];
  EXPECT_EQ(new_bytes, testfiles::read_file(dir.sub(names[1])));

  // A later flush still works and replaces the file.
  ASSERT_EQ(0, ini.ini_load(path.c_str()));
  ASSERT_EQ(0, ini.ini_set("Key", "datakey", "new"));
  ASSERT_EQ(0, ini.ini_flush());
  EXPECT_EQ("[Key]\ndatakey=new\n", testfiles::read_file(path));
}

TEST_F(IniFileTest, FlushToUnwritablePlaceReportsAndFails) {
  // A regular file used as a directory: fails even for root.
  std::string blocker = dir.sub("plain");
  testfiles::write_file(blocker, "x");
  IniFile ini2;
  std::string bad = blocker + "/zerva.ini";
  EXPECT_EQ(3, ini2.ini_load(bad.c_str()));
  ASSERT_EQ(0, ini2.ini_set("S", "k", "v"));
  CaptureStdout();
  EXPECT_EQ(3, ini2.ini_flush());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(0u, out.find("flush to file open " + bad + " fail3[")) << out;
  EXPECT_EQ("x", testfiles::read_file(blocker));
}

}  // namespace
