// File-task commands: the marks of a directory listing, the path-list rules
// of create and edit, the account service's answers, and the routes over
// the real local control thread with a real catalogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlhexname.h"
#include "client/console/localctrltaskreads.h"
#include "client/core/systeminfo.h"
#include "lib/common/jsonreader.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/console/taskconsoleharness.h"
#include "tests/support/childguard.h"
#include "tests/support/filebytes.h"

namespace testsupport {
namespace {

using vantorel::ListedEntries;
using vantorel::system_info;

std::vector<std::pair<std::string, int32_t>> marked(const std::string& dir, const std::vector<std::string>& chosen,
                                                    const std::vector<std::pair<std::string, int32_t>>& listed) {
  ListedEntries entries;
  for (const auto& e : listed) entries.add(e.first, e.second);
  vantorel::mark_selected_entries(dir, chosen, &entries);
  return entries.items();
}

TEST(FileTaskPieces, MarksOfListedEntries) {
  struct Case {
    const char* dir;
    std::vector<std::string> chosen;
    const char* name;
    int32_t kind;  // 1 file, 0 directory
    int32_t mark;
  };
  const std::vector<Case> cases = {
      // The roots: "/" leads to every chosen path.
      {"", {"/data"}, "/", 0, 3},
      {"", {"/data"}, "/mnt/usb", 0, 5},
      {"", {"/mnt/usb/x"}, "/mnt/usb", 0, 3},
      {"/", {"/data"}, "data", 0, 4},
      {"/", {"/data"}, "data", 1, 1},      // the chosen path is a file
      {"/", {"/data"}, "etc", 0, 5},
      {"/", {"/dat"}, "data", 0, 5},       // a prefix of the name is no path on the way
      {"/", {"/x/data"}, "data", 0, 5},    // nor is the same name elsewhere
      {"/x", {"/data"}, "data", 0, 5},
      {"/data", {"/data"}, "sub", 0, 4},   // below a chosen directory
      {"/data/", {"/data"}, "sub", 0, 4},
      {"/data", {"/data"}, "a.txt", 1, 0}, // files inside it, with or without a trailing '/'
      {"/data/", {"/data"}, "a.txt", 1, 0},
      {"/data/sub", {"/data"}, "b", 1, 0},
      {"/data", {"/data/a.txt"}, "a.txt", 1, 1},
      {"/data", {"/data/a.txt"}, "b.txt", 1, 2},
      {"/data", {"/Data"}, "a.txt", 1, 2},  // letter case counts
      {"/", {"/data/x/y"}, "data", 0, 3},
      {"/data", {"/data/x/y"}, "x", 0, 3},
      {"/", {"", "/data"}, "etc", 0, 5},   // an empty chosen path marks nothing
      {"/", {"/data/x", "/data"}, "data", 0, 4},  // a later parent wins over an earlier child
      {"/", {"/"}, "etc", 0, 4},
  };
  for (const Case& c : cases) {
    auto got = marked(c.dir, c.chosen, {{c.name, c.kind}});
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.mark, got[0].second) << "dir " << c.dir << " name " << c.name << " chosen " << c.chosen.back();
  }
}

TEST(FileTaskPieces, PathListRules) {
  using V = std::vector<std::string>;
  struct Split {
    const char* text;
    V parts;
  };
  for (const Split& c : std::vector<Split>{{"", {}},
                                           {"/a", {"/a"}},
                                           {"/a|", {"/a"}},
                                           {"/a||/b", {"/a", "", "/b"}},
                                           {"|/a", {"", "/a"}},
                                           {"/a|/b|", {"/a", "/b"}},
                                           {"|", {""}}}) {
    EXPECT_EQ(c.parts, split_fields(c.text, '|')) << c.text;
  }
  struct Nested {
    V in;
    V kept;
  };
  for (const Nested& c : std::vector<Nested>{{{"/a", "/a/b", "/d"}, {"/a", "/d"}},
                                             {{"/a/b", "/a"}, {"/a"}},
                                             {{"/a/", "/a"}, {"/a/"}},
                                             {{"/a", "/ab"}, {"/a", "/ab"}},
                                             {{"/a", "/x/a/b"}, {"/a", "/x/a/b"}},
                                             {{"", "/a"}, {"/a"}}}) {
    EXPECT_EQ(c.kept, vantorel::drop_nested_paths(c.in)) << c.in[0] << " " << c.in[1];
  }
}

TEST(FileTaskPieces, AccountAnswerNumbersAndBodies) {
  struct Case {
    const char* json;
    int64_t value;
  };
  for (const Case& c : std::vector<Case>{{"{\"v\":\"0\"}", 0},
                                         {"{\"v\":0}", 0},
                                         {"{\"v\":true}", 1},
                                         {"{\"v\":false}", 0},
                                         {"{\"v\":\"88\"}", 88},
                                         {"{\"v\":104}", 104},
                                         {"{\"v\":null}", 0},
                                         {"{\"v\":{}}", 0},
                                         {"{}", 0}}) {
    std::string text = c.json;
    char* cursor = &text[0];
    JsonValue root;
    ASSERT_TRUE(json_parse(&root, &cursor, static_cast<int32_t>(text.size()))) << c.json;
    EXPECT_EQ(c.value, vantorel::account_answer_number(root["v"])) << c.json;
  }

  // Every value is encoded, so a name or a path cannot add form fields.
  EXPECT_EQ("method=zrv.task.createfiletask&token=t%2B%2F&device_id=dev-1&task_name=a%26device_id%3Dx"
            "&backup_dir=%2Fa%7C%2Fb%20c",
            vantorel::filetask_create_body("t+/", "dev-1", "a&device_id=x", "/a|/b c"));
  EXPECT_EQ("method=zrv.task.updatestatus&token=t&device_id=d&task_id=88&task_type=0&fields=" +
                url_encode("{\"backup_dir\":\"\\/a\\\"b|\\/c\\\\d&e\"}"),
            vantorel::filetask_edit_body("t", "d", 88, "/a\"b|/c\\d&e"));
}

TEST(FileTaskPieces, NameBytesInHex) {
  // What reads back as itself through JSON and a browser needs no bytes.
  for (const char* plain : {"", "a.txt", "a\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xe4\xb8\xad"}) {
    EXPECT_TRUE(vantorel::name_is_plain_utf8(plain)) << plain;
  }
  for (const std::string& odd : {std::string("bad\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\xbd"),
                                 std::string("a\xe4\xb8"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(vantorel::name_is_plain_utf8(odd)) << odd;
  }
  EXPECT_EQ("2F61FF", vantorel::hex_of_name("/a\xff"));

  struct Case {
    std::string hex;
    int32_t rc;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{{"2F61ff", 0, "/a\xff"},
                                         {"", 0, ""},
                                         {std::string(2 * vantorel::kHexPathMax, 'A'), 0,
                                          std::string(vantorel::kHexPathMax, '\xaa')},
                                         {std::string(2 * vantorel::kHexPathMax + 2, 'A'), 100, ""},
                                         {"2F6", 100, ""},
                                         {"2F6G", 100, ""},
                                         {"0x2F", 100, ""},
                                         {" 2F", 100, ""},
                                         {"2F0061", 100, ""}}) {
    std::string bytes = "left over";
    EXPECT_EQ(c.rc, vantorel::decode_hex_path(c.hex, &bytes)) << c.hex.substr(0, 8);
    EXPECT_EQ(c.bytes, bytes) << c.hex.substr(0, 8);
  }
  std::vector<std::string> paths;
  EXPECT_EQ(0, vantorel::decode_hex_path_list("2F61||2F62|", &paths));
  EXPECT_EQ((std::vector<std::string>{"/a", "", "/b"}), paths);
  EXPECT_EQ(100, vantorel::decode_hex_path_list("2F7C", &paths));  // '|' would split the path
  EXPECT_EQ(100, vantorel::decode_hex_path_list(std::string(vantorel::kHexPathListMax + 1, '|'), &paths));
}

TEST(FileTaskPieces, ListingOfRootsAndDirectories) {
  ListedEntries roots;
  ASSERT_EQ(0, vantorel::list_directory("", &roots));
  ASSERT_FALSE(roots.items().empty());
  EXPECT_EQ("/", roots.items()[0].first);
  for (const auto& e : roots.items()) EXPECT_EQ(0, e.second) << e.first;

  ListedEntries top;
  ASSERT_EQ(0, vantorel::list_directory("/", &top));
  for (const auto& e : top.items()) {
    EXPECT_NE("proc", e.first);
    EXPECT_NE("sys", e.first);
    EXPECT_NE("dev", e.first);
  }
  for (const char* dir : {"/proc", "/sys/", "//proc", "/dev/shm"}) {
    ListedEntries pseudo;
    EXPECT_EQ(0, vantorel::list_directory(dir, &pseudo)) << dir;
    EXPECT_TRUE(pseudo.items().empty()) << dir;
  }
  for (const char* dir : {"/restore/../proc", "/./proc", "data"}) {
    ListedEntries hidden;
    EXPECT_EQ(plat::err::kFileNotFound, vantorel::list_directory(dir, &hidden)) << dir;
    EXPECT_TRUE(hidden.items().empty()) << dir;
  }

  TempDir tmp;
  std::filesystem::create_directories(tmp.sub("d/sub"));
  std::ofstream(tmp.sub("d/f.txt")) << "x";
  ListedEntries listed;
  ASSERT_EQ(0, vantorel::list_directory(tmp.sub("d"), &listed));
  EXPECT_EQ((std::vector<std::pair<std::string, int32_t>>{{"f.txt", 1}, {"sub", 0}}), listed.items());

  ListedEntries missing;
  EXPECT_NE(0, vantorel::list_directory(tmp.sub("none"), &missing));
  ListedEntries through_file;
  EXPECT_NE(0, vantorel::list_directory(tmp.sub("d/f.txt/x"), &through_file));
}

// ---------------------------------------------------------------- routes

using FileTaskRouteTest = TaskConsoleTest;

std::string dir_list_item(const std::string& name, bool isfile, bool checked, bool fselect) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return "{\"name\":\"" + name + "\",\"isfile\":" + b(isfile) + ",\"checked\":" + b(checked) +
         ",\"fselect\":" + b(fselect) + "}";
}

// A listed entry whose path is no UTF-8: the shown name, then its bytes.
std::string dir_list_bytes_item(const std::string& shown, bool isfile, bool checked, bool fselect,
                                const std::string& name, const std::string& path) {
  std::string item = dir_list_item(shown, isfile, checked, fselect);
  item.pop_back();
  return item + ",\"nameHex\":\"" + hex_upper(name) + "\",\"pathHex\":\"" + hex_upper(path) + "\"}";
}

TEST_F(FileTaskRouteTest, DirectoryListingMarksTheTasksPaths) {
  std::filesystem::create_directories(tmp.sub("tree/data/sub"));
  std::filesystem::create_directories(tmp.sub("tree/other"));
  std::ofstream(tmp.sub("tree/data/a.txt")) << "a";
  std::ofstream(tmp.sub("tree/note")) << "n";
  std::ofstream(tmp.sub("tree/bad\xff name")) << "b";
  const std::string root = tmp.sub("tree");
  const uint64_t id = add_task(0, 0, {root + "/data", root + "/note"});
  const std::string q = "/task/file/get_dir_list?taskId=" + std::to_string(id) + "&path=";

  const std::string head = "{\"code\":0,\"msg\":\"" + json_escaped("操作成功.") + "\",\"data\":{\"list\":[";
  EXPECT_EQ(head + dir_list_bytes_item("bad\\ufffd name", true, false, false, "bad\xff name", root + "/bad\xff name") +
                "," +
                dir_list_item("data", false, true, true) + "," + dir_list_item("note", true, true, true) + "," +
                dir_list_item("other", false, false, false) + "]}}",
            curl(q + url_encode(root)).body);
  EXPECT_EQ(head + dir_list_item("a.txt", true, true, false) + "," + dir_list_item("sub", false, true, true) + "]}}",
            curl(q + url_encode(root + "/data/")).body);
  // Without a task nothing is marked.
  EXPECT_EQ(head + dir_list_item("a.txt", true, false, false) + "," + dir_list_item("sub", false, false, false) +
                "]}}",
            curl("/task/file/get_dir_list?path=" + url_encode(root + "/data")).body);
  // A directory that cannot be read: its error code, the default text, no entries.
  const std::string missing = curl(q + url_encode(root + "/none")).body;
  EXPECT_EQ(0u, missing.find("{\"code\":"));
  EXPECT_EQ(std::string::npos, missing.find("{\"code\":0,"));
  EXPECT_NE(std::string::npos, missing.find("\"data\":{\"list\":[]}}"));
  // The roots, each a directory.
  EXPECT_EQ(0u, curl(q).body.find(head + dir_list_item("\\/", false, true, false)));
}

std::string short_name(size_t i) { return "f" + std::to_string(i); }

// The longest name a file may have, of bytes that grow most in JSON (a
// control byte and a byte that is no UTF-8); in the order of i.
std::string odd_long_name(size_t i) {
  std::string name = std::to_string(100000 + i);
  while (name.size() < 255) name += name.size() % 2 ? '\x01' : '\xff';
  return name;
}

// Fills the directory dirfd (which another account owns) with count empty
// files named name_of(i) as that account (nobody); true when all were made.
bool fill_as_nobody(int dirfd, size_t count, std::string (*name_of)(size_t) = short_name) {
  testsupport::ChildGuard child(testsupport::fork_child());
  if (child.pid() == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    testsupport::arm_parent_death();
    for (size_t i = 0; i < count; ++i) {
      const std::string name = name_of(i);
      const int fd = openat(dirfd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) _exit(3);
      close(fd);
    }
    _exit(0);
  }
  int status = -1;
  return child.pid() > 0 && child.wait("nobody making files in its directory", &status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A new directory that the account nobody owns, opened; -1 on a failure.
int nobodys_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 || chown(dir.c_str(), 65534, 65534) != 0) return -1;
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Another account can fill a directory of its own without end; root's
// listing of it stops at the cap and says so.
TEST_F(FileTaskRouteTest, ADirectoryAnotherAccountFilledIsListedUpToTheCap) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  const std::string dir = tmp.sub("full");
  const int dirfd = nobodys_dir(dir);
  ASSERT_GE(dirfd, 0);
  ASSERT_TRUE(fill_as_nobody(dirfd, vantorel::kDirListMax + 50));
  const std::string q = "/task/file/get_dir_list?path=" + url_encode(dir);
  std::string body = curl(q).body;
  EXPECT_EQ(0u, body.find("{\"code\":0,")) << body.substr(0, 200);
  EXPECT_EQ(vantorel::kDirListMax, occurrences(body, "\"name\":"));
  EXPECT_EQ("],\"more\":true}}", body.substr(body.size() - 15));
  // Exactly as many as a listing gives: all of them, and nothing is said.
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(0, unlinkat(dirfd, ("f" + std::to_string(i)).c_str(), 0));
  close(dirfd);
  body = curl(q).body;
  EXPECT_EQ(vantorel::kDirListMax, occurrences(body, "\"name\":"));
  EXPECT_EQ("]}}", body.substr(body.size() - 3));
}

// Long names of such bytes take some 2.6 kB of JSON each: the listing stops
// at its byte budget before its count, and says so in the same way.
TEST_F(FileTaskRouteTest, ADirectoryOfLongOddNamesIsListedUpToTheByteBudget) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  const std::string dir = tmp.sub("odd");
  const int dirfd = nobodys_dir(dir);
  ASSERT_GE(dirfd, 0);
  const size_t made = 1000;
  ASSERT_TRUE(fill_as_nobody(dirfd, made, odd_long_name));
  close(dirfd);
  const std::string body = curl("/task/file/get_dir_list?path=" + url_encode(dir)).body;
  EXPECT_EQ(0u, body.find("{\"code\":0,")) << body.substr(0, 200);
  EXPECT_LE(body.size(), vantorel::kListingJsonBudget + 200);
  EXPECT_EQ("],\"more\":true}}", body.substr(body.size() - 15));
  const size_t listed = occurrences(body, "\"name\":");
  ASSERT_GT(listed, 100u);
  ASSERT_LT(listed, made);
  // The first ones by name, each whole.
  EXPECT_NE(std::string::npos, body.find("\"nameHex\":\"" + hex_upper(odd_long_name(listed - 1)) + "\""));
  EXPECT_EQ(std::string::npos, body.find("\"nameHex\":\"" + hex_upper(odd_long_name(listed)) + "\""));
  EXPECT_EQ(listed, occurrences(body, "\"pathHex\":"));
}

TEST_F(FileTaskRouteTest, NamesThatAreNoUtf8AreListedAndChosenByTheirBytes) {
  const std::string root = tmp.sub("names");
  const std::string smile = "a\xf0\x9f\x98\x80.txt";
  const std::string overlong = "\xc0\xafover";
  const std::string bad = "bad\xff";
  const std::string half = "h\xed\xa0\xbd\xed\xb8\x80";  // 😀 as two surrogate halves
  std::filesystem::create_directories(root + "/dir\xfe");
  for (const std::string& name : {std::string("a.txt"), smile, overlong, bad, half, std::string("dir\xfe/in.txt")}) {
    std::ofstream(root + "/" + name) << name;
  }
  const std::string head = "{\"code\":0,\"msg\":\"" + json_escaped("操作成功.") + "\",\"data\":{\"list\":[";
  const std::string q = "/task/file/get_dir_list?path=" + url_encode(root);
  EXPECT_EQ(head + dir_list_item("a.txt", true, false, false) + "," +
                dir_list_item("a\\ud83d\\ude00.txt", true, false, false) + "," +
                dir_list_bytes_item("bad\\ufffd", true, false, false, bad, root + "/" + bad) + "," +
                dir_list_bytes_item("dir\\ufffd", false, false, false, "dir\xfe", root + "/dir\xfe") + "," +
                dir_list_bytes_item("h\\ud83d\\ude00", true, false, false, half, root + "/" + half) + "," +
                dir_list_bytes_item("\\ufffd\\ufffdover", true, false, false, overlong, root + "/" + overlong) +
                "]}}",
            curl(q).body);
  // Into a directory by its bytes: every entry there carries its path's bytes.
  const std::string dir = root + "/dir\xfe";
  EXPECT_EQ(head + dir_list_bytes_item("in.txt", true, false, false, "in.txt", dir + "/in.txt") + "]}}",
            curl("/task/file/get_dir_list?pathHex=" + hex_upper(dir)).body);

  // Chosen by their bytes, next to a plain path: exactly these files.
  system_info.set_session_token("t");
  auto child = curl_async("/task/file/create",
                          {"-d", "taskName=n", "-d", "dirs=" + url_encode(root + "/" + smile), "-d",
                           "dirsHex=" + hex_upper(root + "/" + bad) + "%7C" + hex_upper(root + "/" + overlong)});
  ThreadMsg* req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST);
  ASSERT_NE(nullptr, req);
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_NEW_RESP, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"task_id\":5}}",
                           msg_extra_word(*req)));
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"taskId\":1,\"serverTid\":\"5\"}}", finish(*child).body);
  EXPECT_EQ((std::vector<std::string>{root + "/" + smile, root + "/" + bad, root + "/" + overlong}), chosen(1));
  EXPECT_EQ(head + dir_list_item("a.txt", true, false, false) + "," +
                dir_list_item("a\\ud83d\\ude00.txt", true, true, true) + "," +
                dir_list_bytes_item("bad\\ufffd", true, true, true, bad, root + "/" + bad) + "," +
                dir_list_bytes_item("dir\\ufffd", false, false, false, "dir\xfe", root + "/dir\xfe") + "," +
                dir_list_bytes_item("h\\ud83d\\ude00", true, false, false, half, root + "/" + half) + "," +
                dir_list_bytes_item("\\ufffd\\ufffdover", true, true, true, overlong, root + "/" + overlong) +
                "]}}",
            curl(q + "&taskId=1").body);
  // The task's list carries the bytes too, so an edit can keep them.
  const std::string listed = curl("/task/file/get_backup_list?taskId=1").body;
  EXPECT_NE(std::string::npos, listed.find("\"nameHex\":\"" + hex_upper(root + "/" + bad) + "\"")) << listed;
  EXPECT_EQ(std::string::npos, listed.find("\"nameHex\":\"" + hex_upper(root + "/" + smile) + "\"")) << listed;

  // An edit by bytes alone (lower-case digits read too) replaces the set.
  auto edit = curl_async("/task/file/edit?taskId=1&dirsHex=" + url_encode(hex_upper(dir) + "2f696e2e747874|"));
  req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, 2);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ((std::vector<std::string>{dir + "/in.txt"}), chosen(1));
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_EDIT_RESP, "{\"code\":0,\"msg\":\"ok\"}", msg_extra_word(*req)));
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{}}", finish(*edit).body);

  // Bytes that are no hexadecimal path are refused, and nothing is stored.
  const std::string too_long(2 * 4097, 'A');
  const std::string form = tmp.sub("form");
  for (const std::string& hex : {std::string("2F6"), std::string("2F7G"), std::string("2F00"), std::string("2F+61"),
                                 std::string("2F7C61"), too_long, "2F|" + std::string(256 * 1024, 'A')}) {
    // From a file: a list this long is no command-line argument.
    const std::string label = hex.substr(0, 8) + " (" + std::to_string(hex.size()) + ")";
    std::ofstream(form, std::ios::trunc) << "taskName=x&taskId=1&dirsHex=" << url_encode(hex);
    for (const char* route : {"/task/file/create", "/task/file/edit"}) {
      EXPECT_EQ(common_reply(100, "请求参数错误!"), curl(route, {"--data-binary", "@" + form}).body) << route << label;
    }
  }
  for (const std::string& target : {std::string("pathHex=2F6"), std::string("pathHex=2F7G"), std::string("pathHex=2F00"), "pathHex=" + too_long,
                                    "pathHex=2F&path=" + url_encode(root)}) {
    EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/file/get_dir_list?" + target).body) << target.substr(0, 20);
  }
  // The bytes of a path go through the checks of a plain path.
  const std::string dotdot = curl("/task/file/get_dir_list?pathHex=" + hex_upper(root + "/../names")).body;
  EXPECT_EQ(0u, dotdot.find("{\"code\":2,")) << dotdot;
  EXPECT_EQ(head + "]}}", curl("/task/file/get_dir_list?pathHex=" + hex_upper("/proc")).body);
  EXPECT_EQ((std::vector<std::string>{dir + "/in.txt"}), chosen(1));
  EXPECT_EQ(1u, vantorel::taskstore::task_store.get_tasknum());
}

TEST_F(FileTaskRouteTest, CreateStoresTheTaskOnlyWhenTheAccountServiceAgrees) {
  system_info.set_session_token("tok en");
  system_info.device_id = "dev-9";
  auto child = curl_async("/task/file/create", {"-d", "taskName=My+task", "-d", "dirs=" + url_encode("/a||/b|")});
  ThreadMsg* req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(MSG_TYPE_LMGR_FILETASK_NEW_RESP, word_from_ctx(req->ctx));
  ASSERT_NE(nullptr, req->data);
  EXPECT_EQ('\0', req->data[req->data_len]);
  EXPECT_EQ("method=zrv.task.createfiletask&token=tok%20en&device_id=dev-9&task_name=My%20task"
            "&backup_dir=%2Fa%7C%7C%2Fb%7C",
            std::string(reinterpret_cast<char*>(req->data), static_cast<size_t>(req->data_len)));
  kit.clock.set_unix_sec(1700000000);
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_NEW_RESP, "{\"code\":\"0\",\"msg\":\"ok\",\"data\":{\"task_id\":\"88\"}}",
                           msg_extra_word(*req)));
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"taskId\":1,\"serverTid\":\"88\"}}", finish(*child).body);
  vantorel::taskstore::TaskRecord t = task(1);
  EXPECT_EQ(88u, t.servertaskid);
  EXPECT_EQ(0, t.ttype);
  EXPECT_EQ("My task", t.taskname);
  EXPECT_EQ("1000000|0100", t.strategy);
  EXPECT_EQ(2, t.stype);
  EXPECT_EQ(0, t.tistate);
  EXPECT_EQ("127.0.0.1", t.host);
  EXPECT_EQ(1700000000u, t.createtime);
  EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), chosen(1));  // an empty path is no root

  // Refusals, error answers, answers that are no JSON and time-outs store nothing.
  struct Case {
    const char* answer;  // null: no answer, the time-out
    std::string body;
  };
  const std::vector<Case> cases = {
      {"{\"code\":104,\"msg\":\"bad token\",\"data\":{}}", "{\"code\":104,\"msg\":\"bad token\",\"data\":{}}"},
      {"{\"code\":true,\"msg\":\"x\"}", "{\"code\":1,\"msg\":\"x\",\"data\":{}}"},
      {"<html>", common_reply(255, "内部错误， 响应格式异常!")},
      {"{\"code\":0,\"msg\":\"ok\"}", common_reply(255, "内部错误， 响应格式异常!")},  // no server task id
      {nullptr, common_reply(123, "操作失败，服务器响应超时!")},
  };
  size_t n = 1;
  for (const Case& c : cases) {
    auto again = curl_async("/task/file/create?taskName=x&dirs=/y");
    ThreadMsg* m = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, ++n);
    ASSERT_NE(nullptr, m);
    if (c.answer != nullptr) {
      ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_NEW_RESP, c.answer, msg_extra_word(*m)));
    } else {
      kit.clock.advance_sec(11);
    }
    EXPECT_EQ(c.body, finish(*again).body) << (c.answer ? c.answer : "time-out");
  }
  // The late answer to the timed-out request finds nothing and stores nothing.
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_NEW_RESP, "{\"code\":0,\"msg\":\"\",\"data\":{\"task_id\":5}}",
                           msg_extra_word(*wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, n))));
  // A server task id already in use: the catalogue refuses the row, and the
  // answer says so instead of a success with task id 0.
  auto dup = curl_async("/task/file/create?taskName=x&dirs=/y");
  ThreadMsg* m = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, ++n);
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_NEW_RESP, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"task_id\":88}}",
                           msg_extra_word(*m)));
  const std::string refused = finish(*dup).body;
  EXPECT_EQ(std::string::npos, refused.find("{\"code\":0,")) << refused;
  EXPECT_EQ(std::string::npos, refused.find("taskId")) << refused;
  EXPECT_NE(std::string::npos, refused.find("UNIQUE constraint failed")) << refused;
  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/file/create?taskName=x").body);
  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/file/create?dirs=/x").body);
  EXPECT_EQ(1u, vantorel::taskstore::task_store.get_tasknum());
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

// A name or a root that a restore could not use is refused at once, before
// the account service hears of the task, and nothing is stored.
TEST_F(FileTaskRouteTest, CreateAndEditRefuseNamesAndRootsARestoreCannotUse) {
  TempDir inst;
  std::filesystem::create_directories(inst.sub("data"));
  // A root may name a file that is there, or a link to one.
  testsupport::write_bytes(inst.sub("key.dat"), "key");
  const std::string via = inst.path() + "-via";
  std::filesystem::create_directory_symlink(inst.path(), via);
  const std::string key_link = inst.path() + "-key";
  std::filesystem::create_symlink(inst.sub("key.dat"), key_link);
  const std::string saved = vantorel::system_info.install_dir;
  vantorel::system_info.install_dir = inst.path();
  const std::string bad_name = common_reply(100, vantorel::kLcMsgBadTaskName);
  const std::string bad_root = common_reply(100, vantorel::kLcMsgBadTaskRoot);
  for (const std::string& name : {std::string("a/b"), std::string(".."), std::string("."), std::string("a\\b"),
                                  std::string(256, 'n'), std::string("tab\there")}) {
    EXPECT_EQ(bad_name, curl("/task/file/create?taskName=" + url_encode(name) + "&dirs=/y").body) << name.size();
  }
  for (const std::string& dirs : {std::string("profiles"), "/y|" + inst.path(), inst.sub("data/t"), via + "/zerva.ini",
                                  inst.sub("key.dat"), key_link, std::string("/y/../etc")}) {
    EXPECT_EQ(bad_root, curl("/task/file/create?taskName=x&dirs=" + url_encode(dirs)).body) << dirs;
    EXPECT_EQ(bad_root, curl("/task/file/edit?taskId=1&dirs=" + url_encode(dirs)).body) << dirs;
  }
  EXPECT_EQ(0u, vantorel::taskstore::task_store.get_tasknum());
  EXPECT_EQ(0u, thread->pending_count());
  EXPECT_FALSE(vantorel::task_name_refused(std::string(255, 'n')));
  EXPECT_FALSE(vantorel::task_name_refused("月报 a..b"));
  vantorel::system_info.install_dir = saved;
  std::filesystem::remove(via);
  std::filesystem::remove(key_link);
}

TEST_F(FileTaskRouteTest, EditStoresThePathsAtOnceAndAnswersWithTheServiceAnswer) {
  const uint64_t id = add_task(0, 0, {"/old"}, 77);
  auto child = curl_async("/task/file/edit", {"-d", "taskId=" + std::to_string(id), "-d",
                                              "dirs=" + url_encode("/a|/a/b|/c/")});
  ThreadMsg* req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(MSG_TYPE_LMGR_FILETASK_EDIT_RESP, word_from_ctx(req->ctx));
  EXPECT_EQ("method=zrv.task.updatestatus&token=&device_id=" + url_encode(system_info.device_id) +
                "&task_id=77&task_type=0&fields=" + url_encode("{\"backup_dir\":\"\\/a|\\/a\\/b|\\/c\\/\"}"),
            std::string(reinterpret_cast<char*>(req->data), static_cast<size_t>(req->data_len)));
  // Stored before the answer, and the paths set a moment ago are replaced,
  // not joined.
  EXPECT_EQ((std::vector<std::string>{"/a", "/c/"}), chosen(id));
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_EDIT_RESP, "{\"code\":0,\"msg\":\"done\"}", msg_extra_word(*req)));
  EXPECT_EQ("{\"code\":0,\"msg\":\"done\",\"data\":{}}", finish(*child).body);

  auto second = curl_async("/task/file/edit?taskId=" + std::to_string(id) + "&dirs=" + url_encode("/a/b|/a"));
  req = wait_msg(login, MSG_TYPE_LMGR_WEB_REQUEST, 2);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ((std::vector<std::string>{"/a"}), chosen(id));  // a path inside another goes, whatever the order
  ASSERT_TRUE(login_answer(MSG_TYPE_LMGR_FILETASK_EDIT_RESP, "not json", msg_extra_word(*req)));
  EXPECT_EQ(common_reply(255, "内部错误， 响应格式异常!"), finish(*second).body);

  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/file/edit?taskId=0&dirs=/a").body);
  EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/file/edit?taskId=1").body);
}

TEST_F(FileTaskRouteTest, ChosenPathsScheduleAndReports) {
  const uint64_t id = add_task(0, 0, {"/x/\"q\"", "/y"});
  const std::string t = std::to_string(id);
  const std::string ok = json_escaped("操作成功.");
  EXPECT_EQ("{\"code\":0,\"msg\":\"" + ok + "\",\"data\":{\"list\":[{\"name\":\"\\/x\\/\\\"q\\\"\"},{\"name\":\"\\/y\"}]}}",
            curl("/task/file/get_backup_list?taskType=0&taskId=" + t).body);
  EXPECT_EQ("{\"code\":0,\"msg\":\"" + ok + "\",\"data\":{\"list\":[]}}",
            curl("/task/file/get_backup_list?taskId=999").body);

  EXPECT_EQ("{\"code\":0,\"msg\":\"" + ok + "\",\"data\":{}}",
            curl("/task/file/set_backup?taskId=" + t + "&schedType=1&schedData=" + url_encode("0111110|2330")).body);
  EXPECT_EQ("{\"code\":0,\"msg\":\"" + ok + "\",\"data\":{\"schedType\":1,\"schedData\":\"0111110|2330\"}}",
            curl("/task/file/get_backup?taskId=" + t).body);
  // What a request leaves out stays as it was.
  const std::string kept = "{\"code\":0,\"msg\":\"" + ok + "\",\"data\":{\"schedType\":1,\"schedData\":\"0111110|2330\"}}";
  curl("/task/file/set_backup?taskId=" + t);
  EXPECT_EQ(kept, curl("/task/file/get_backup?taskId=" + t).body);
  curl("/task/file/set_backup?taskId=" + t + "&schedType=&schedData=");
  EXPECT_EQ(kept, curl("/task/file/get_backup?taskId=" + t).body);
  // A plan the scheduler could not read is refused and nothing changes: a
  // type that is no plan type, or a text the type cannot use.
  for (const std::string& bad : std::vector<std::string>{"schedType=-1", "schedType=5", "schedType=4294967296", "schedType=1x",
                                 "schedType=0&schedData=" + url_encode("garbage|||"),
                                 "schedType=2&schedData=" + url_encode("01|0930")}) {
    EXPECT_EQ(common_reply(100, "请求参数错误!"), curl("/task/file/set_backup?taskId=" + t + "&" + bad).body) << bad;
    EXPECT_EQ(kept, curl("/task/file/get_backup?taskId=" + t).body) << bad;
  }
  // A task without a row: nothing changes, and the answer says so.
  EXPECT_EQ(common_reply(plat::err::kFileNotFound, "任务不存在，请检查后重试."),
            curl("/task/file/set_backup?taskId=999&schedType=3").body);
  EXPECT_EQ("{\"code\":0,\"msg\":\"" + ok + "\",\"data\":{\"schedType\":0,\"schedData\":\"\"}}",
            curl("/task/file/get_backup?taskId=999").body);
  EXPECT_EQ(1u, vantorel::taskstore::task_store.get_tasknum());

  EXPECT_EQ("{\"code\":1,\"data\":{}}", curl("/task/file/get_report_list?taskId=" + t).body);
  EXPECT_EQ("{\"code\":1,\"data\":{}}", curl("/task/db/get_report_list").body);
  for (const char* route : {"/task/file/get_backup_list", "/task/file/get_backup", "/task/file/set_backup",
                            "/task/file/get_report_list"}) {
    EXPECT_EQ(common_reply(100, "请求参数错误!"), curl(std::string(route) + "?taskId=abc").body) << route;
  }

  // A catalogue that fails: its code and text in the reply.
  vantorel::taskstore::task_store.close();
  const std::string failed = curl("/task/file/get_backup?taskId=" + t).body;
  EXPECT_EQ(0u, failed.find("{\"code\":21,\"msg\":\"")) << failed;
  EXPECT_EQ(0u, curl("/task/file/get_backup_list?taskId=" + t).body.find("{\"code\":21,")) ;
}

}  // namespace
}  // namespace testsupport
