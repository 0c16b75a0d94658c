// The user's whole path through the installed service, over the console API
// as the browser console drives it: register and log in at the simulated
// account web service, set the data key, create a file task for a generated
// directory, start a backup and follow its progress until the version ends,
// list the versions and what the version holds, restore into a new
// directory and compare it with the source. The simulated control node and
// two data nodes carry the run. Each case runs in a network namespace of its
// own, so the fixed ports are free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/base64.h"
#include "lib/common/hashes.h"
#include "lib/common/jsonreader.h"
#include "lib/common/jsonvalue.h"
#include "lib/common/urlcode.h"
#include "tests/e2e/nodescene.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecurl.h"
#include "tests/support/consolepassword.h"
#include "tests/support/ctrlnodeprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/pathlock.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using e2escene::Answer;
using testsupport::ChildProcess;
using testsupport::CtrlNodeProcess;
using testsupport::TempDir;
using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::scrambled_password;
using testsupport::wait_until;
using testsupport::write_bytes;

// The code a version shows that ended well but left entries out because
// another path held their path hash: it restores as any other.
constexpr int64_t kLeftOutForPathHash = 299;

// The newest version of a task/get_info answer that succeeded (0: none); a
// failed run stays listed, but a restore by its name is refused.
int64_t newest_good_version(const Answer& info) {
  int64_t newest = 0;
  for (size_t i = 0; i < info.data()["backupList"].size(); ++i) {
    const auto& v = info.data()["backupList"].at(i);
    const int64_t code = json_value_to_int64(v["errCode"]);
    if (code != 0 && code != kLeftOutForPathHash) continue;
    newest = std::max(newest, json_value_to_int64(v["backupDate"]));
  }
  return newest;
}

constexpr uint16_t kCtrlPort = 1286;
constexpr uint16_t kDataPorts[] = {41001, 41002};
// Safety nets, never verdicts: a loaded machine or a sanitizer build is slow.
constexpr auto kRunLimit = std::chrono::seconds(240);

class UserPathE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.sub("account"));
    write_bytes(dir_.sub("account/state.json"), "{\"mode\":\"normal\",\"next_user\":300,\"users\":[]}");
    peers_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{ACCOUNTWEB_PATH, dir_.sub("account")},
                                                    dir_.path()));
    std::string nodes;
    for (size_t i = 0; i < 2; ++i) {
      const std::string d = dir_.sub("node" + std::to_string(i));
      fs::create_directories(d);
      peers_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{DATANODE_PATH, "--dir", d, "--port", std::to_string(kDataPorts[i]), "--port-file",
                                   d + ".ports"},
          dir_.path()));
      ASSERT_TRUE(wait_until([&] { return fs::exists(d + ".ports") && fs::file_size(d + ".ports") > 0; }));
      nodes += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(kDataPorts[i]) + ":n" + std::to_string(i + 1);
    }
    fs::create_directories(dir_.sub("ctrl"));
    ctrl_ = std::make_unique<CtrlNodeProcess>(dir_.sub("ctrl"),
                                              std::vector<std::string>{"--port", std::to_string(kCtrlPort), "--nodes", nodes});
    ASSERT_TRUE(ctrl_->started());
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.sub("account/listening")); })) << peers_[0]->output();

    fs::create_directories(dir_.sub("inst/profiles"));
    fs::copy_file(ZERVASRV_PATH, dir_.sub("inst/zervasrv"));
    write_bytes(dir_.sub("inst/profiles/zerva.ini"), "[General]\nDeviceID=USERPATH-E2E\n[CtrlSrv]\nhost=127.0.0.1\nport=" +
                                                        std::to_string(kCtrlPort) + "\n");
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_.sub("inst/zervasrv")}, dir_.sub("inst"));
    ASSERT_TRUE(testsupport::wait_console_listening(40000, *service_, kRunLimit)) << service_->output();
    ASSERT_TRUE(wait_until([&] { return raw("/sysinfo/get").find("HTTP/1.1 200") == 0; }, kRunLimit))
        << service_->output();
  }
  void TearDown() override {
    if (service_) {
      service_->signal(SIGTERM);
      EXPECT_TRUE(service_->wait(60000));
    }
  }

  std::string raw(const std::string& target, const std::vector<std::string>& args = {}) {
    return testsupport::console_curl(40000, target, args, dir_.path());
  }
  // The body of an answer.
  std::string get(const std::string& target) { return body(raw(target)); }
  std::string post(const std::string& target, const std::string& form) { return body(raw(target, {"-d", form})); }
  // task/restore right after a backup may meet the service busy with it.
  std::string post_restore(const std::string& form) {
    return e2escene::ask_until_not_busy([&] { return post("/task/restore", form); }, kRunLimit);
  }
  static std::string body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  }
  // The task's newest version of the filter once its state is `state`.
  bool wait_state(uint64_t task, int filter, int64_t state, std::string* last) {
    const std::string target =
        "/task/get_progress?taskId=" + std::to_string(task) + "&taskFilter=" + std::to_string(filter);
    return wait_until(
        [&] {
          *last = get(target);
          Answer a(*last);
          if (!a.ok || a.data()["list"].size() != 1) return false;
          if (json_value_to_int64(a.data()["list"].at(0)["taskState"]) == state) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        kRunLimit);
  }
  // Runs a backup of task to its end: its errCode, -1 when it never ended.
  int64_t run_backup(uint64_t task, std::string* last) {
    if (Answer(post("/task/backup", "taskId=" + std::to_string(task))).code() != 0) return -1;
    if (!wait_state(task, 1, 1, last)) return -1;
    return json_value_to_int64(Answer(*last).data()["list"].at(0)["errCode"]);
  }
  // The message of a task's newest run, as the task list gives it.
  std::string run_message(const std::string& task) {
    Answer listed(get("/task/get_list?taskId=" + task));
    if (!listed.ok || listed.data()["list"].size() != 1) return "(no list) " + listed.text;
    const char* text = listed.data()["list"].at(0)["errMsg"].text();
    return text != nullptr ? text : "(no message) " + listed.text;
  }
  std::string tail() const {
    const std::string out = service_->output();
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  }
  // Logged in as a new account `who` with a data key; *mine is a directory
  // of uid 65534's that root may reach.
  void log_in_beside_nobodys_dir(const std::string& who, std::string* mine) {
    const std::string form_login = "email=" + who + "%40path.example&password=" + scrambled_password(who + "-pw");
    ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
    ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
    ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    *mine = dir_.sub("mine");
    fs::create_directories(*mine);
    ASSERT_EQ(::chown(mine->c_str(), 65534, 65534), 0);
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> peers_;
  std::unique_ptr<CtrlNodeProcess> ctrl_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(UserPathE2E, RegisterCreateBackupListRestoreAndCompare) {
  const std::string form_login = "email=user%40path.example&password=" + scrambled_password("user-path-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());

  const fs::path src = dir_.sub("src");
  fs::create_directories(src / "docs" / "deep");
  write_bytes(src / "hello.txt", "hello, user path\n");
  write_bytes(src / "empty.txt", "");
  write_bytes(src / "docs" / "random.bin", random_bytes(3 * 1024 * 1024 + 11, 7));
  write_bytes(src / "docs" / "deep" / "zeros.bin", std::string(1024 * 1024, '\0'));

  Answer created(post("/task/file/create", "dirs=" + src.string() + "&taskName=userpath"));
  ASSERT_EQ(0, created.code()) << created.text;
  const int64_t task = json_value_to_int64(created.data()["taskId"]);
  ASSERT_GT(task, 0) << created.text;
  Answer list(get("/task/get_list"));
  ASSERT_EQ(1u, list.data()["list"].size()) << list.text;

  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + std::to_string(task))).code());
  std::string last;
  ASSERT_TRUE(wait_state(static_cast<uint64_t>(task), 1, 1, &last)) << last << "\n" << tail();
  Answer ended(last);
  EXPECT_EQ(0, json_value_to_int64(ended.data()["list"].at(0)["errCode"])) << last;

  Answer info(get("/task/get_info?taskId=" + std::to_string(task) + "&taskType=0"));
  ASSERT_EQ(1u, info.data()["backupList"].size()) << info.text;
  const int64_t version = json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]);
  ASSERT_GT(version, 0);
  Answer top(get("/task/get_restore_list?taskId=" + std::to_string(task) + "&taskType=0&date=" +
                 std::to_string(version)));
  ASSERT_EQ(1u, top.data()["list"].size()) << top.text;
  EXPECT_STREQ(src.string().c_str(), top.data()["list"].at(0)["name"].text());
  Answer inside(get("/task/get_restore_list?taskId=" + std::to_string(task) + "&taskType=0&date=" +
                    std::to_string(version) + "&path=" + src.string()));
  EXPECT_EQ(3u, inside.data()["list"].size()) << inside.text;  // hello.txt, empty.txt, docs

  // Requests that would write over live files or into the installation
  // directory are refused before the scheduler hears of them.
  const std::string tid = std::to_string(task);
  const std::string chosen = "&backupTime=" + std::to_string(version) + "&restoreFiles=" + src.string();
  write_bytes(src / "hello.txt", "hello, user path\nchanged\n");
  fs::create_directories(dir_.sub("outside"));
  fs::create_directory_symlink(dir_.sub("inst"), dir_.sub("outside/to-inst"));
  for (const std::string& form : {"taskId=" + tid + "&isRTBackup=1",  // no version time, no files
                                  "taskId=" + tid + "&taskType=4",
                                  "taskId=" + tid + "&taskType=0&restoreFiles=" + src.string(),
                                  "taskId=" + tid + "&isRTBackup=1&backupTime=" + std::to_string(version),
                                  "taskId=" + tid + chosen + "&restorePath=/proc/self/cwd/web",
                                  "taskId=" + tid + chosen + "&restorePath=" + dir_.sub("outside/to-inst/web")}) {
    Answer refused(post("/task/restore", form));
    EXPECT_EQ(100, refused.code()) << form << " " << refused.text;
  }
  Answer migrate(post("/task/migrate", "destPath=/proc/self/cwd/web&taskList=" + tid));
  EXPECT_EQ(100, migrate.code()) << migrate.text;
  // The own device's catalogue is no migration source.
  Answer own(post("/task/migrate", "destPath=" + dir_.sub("migrated") + "&taskList=" + tid));
  EXPECT_EQ(3, own.code()) << own.text;
  EXPECT_EQ(4, Answer(get("/task/migrate/get_progress")).code());
  EXPECT_EQ("hello, user path\nchanged\n", read_bytes(src / "hello.txt"));
  EXPECT_FALSE(fs::exists(dir_.sub("inst/web/127.0.0.1")));
  write_bytes(src / "hello.txt", "hello, user path\n");

  const fs::path dest = dir_.sub("restored");
  Answer restore(post_restore("taskId=" + std::to_string(task) + "&taskType=0&backupTime=" +
                                  std::to_string(version) + "&restorePath=" + dest.string() +
                                  "&restoreFiles=" + src.string()));
  ASSERT_EQ(0, restore.code()) << restore.text;
  ASSERT_TRUE(wait_state(static_cast<uint64_t>(task), 2, 21, &last)) << last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

  // The source's absolute path is re-rooted below the destination.
  fs::path copy;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    const std::string p = e.path().string();
    if (e.is_directory() && p.size() >= src.string().size() &&
        p.compare(p.size() - src.string().size(), std::string::npos, src.string()) == 0) {
      copy = e.path();
      break;
    }
  }
  ASSERT_FALSE(copy.empty()) << "no restored copy below " << dest;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), src);
    ASSERT_TRUE(fs::is_regular_file(copy / rel)) << rel;
    EXPECT_TRUE(read_bytes(e.path()) == read_bytes(copy / rel)) << rel << " differs";
    ++files;
  }
  EXPECT_EQ(4u, files);
}

// A healthy service that logged in, backed up, restored, backed up again and
// deleted a version, then idles past the data nodes' idle time-out: it closes
// those connections itself, which is no fault. Its log holds no ERROR line
// from start to end, and no WARN line but the few its rules always give.
TEST_F(UserPathE2E, AHealthyServiceIdleAfterABackupAndARestoreLogsNoError) {
  std::string mine;
  log_in_beside_nobodys_dir("idle", &mine);
  write_bytes(fs::path(mine) / "a.txt", "idle after a restore\n");
  write_bytes(fs::path(mine) / "b.bin", random_bytes(700 * 1024, 3));
  Answer created(post("/task/file/create", "dirs=" + mine + "&taskName=idle"));
  ASSERT_EQ(0, created.code()) << created.text;
  const uint64_t task = static_cast<uint64_t>(json_value_to_int64(created.data()["taskId"]));
  std::string last;
  ASSERT_EQ(0, run_backup(task, &last)) << last << "\n" << tail();
  Answer info(get("/task/get_info?taskId=" + std::to_string(task) + "&taskType=0"));
  ASSERT_EQ(1u, info.data()["backupList"].size()) << info.text;
  const int64_t version = json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]);
  Answer restore(post_restore("taskId=" + std::to_string(task) + "&taskType=0&backupTime=" + std::to_string(version) +
                              "&restorePath=" + dir_.sub("restored") + "&restoreFiles=" + mine));
  ASSERT_EQ(0, restore.code()) << restore.text;
  ASSERT_TRUE(wait_state(task, 2, 21, &last)) << last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

  // A second version without b.bin, then the first one deleted: its chunks go.
  fs::remove(fs::path(mine) / "b.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(0, run_backup(task, &last)) << last << "\n" << tail();
  Answer deleted(get("/task/delete?taskId=" + std::to_string(task) + "&backupTime=" + std::to_string(version)));
  ASSERT_EQ(0, deleted.code()) << deleted.text << "\n" << tail();

  // The idle close comes some 300 s after the last traffic of the restore.
  const auto idle_closed = [&] { return service_->output().find(" s, closed") != std::string::npos; };
  ASSERT_TRUE(wait_until(
      [&] {
        if (idle_closed()) return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
      },
      std::chrono::seconds(450)))
      << "no connection was closed for idling\n" << tail();
  const std::string out = service_->output();
  size_t errors = 0;
  std::string first;
  for (size_t at = out.find("[ERROR]"); at != std::string::npos; at = out.find("[ERROR]", at + 1)) {
    if (errors++ == 0) first = out.substr(at, out.find('\n', at) - at);
  }
  EXPECT_EQ(0u, errors) << "the first: " << first;
  // WARN lines this day may hold, each fixed by the service's own rules:
  const char* const allowed[] = {
      "[basethread.cpp:",                           // each thread names its class as it starts
      "No success login info found.",               // a first start, before any login
      "User information isn't completed, skip auto login",  // the same first start
      "compress will be skipped on file[",          // b.bin is random: its compression is given up
  };
  for (size_t at = out.find("[WARN]"); at != std::string::npos; at = out.find("[WARN]", at + 1)) {
    const size_t begin = out.rfind('\n', at) + 1;  // npos + 1 == 0: the first line
    const std::string line = out.substr(begin, out.find('\n', at) - begin);
    const bool ok = std::any_of(std::begin(allowed), std::end(allowed),
                                [&](const char* a) { return line.find(a) != std::string::npos; });
    if (!ok) ADD_FAILURE() << line;
  }
}

// Names that are no UTF-8 show U+FFFD in the console; chosen and restored by
// the bytes the listings carry, they name exactly their files.
TEST_F(UserPathE2E, NamesThatAreNoUtf8AreBackedUpAndRestoredByTheirBytes) {
  const std::string form_login = "email=bytes%40path.example&password=" + scrambled_password("bytes-path-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());

  const std::string src = dir_.sub("src");
  fs::create_directories(src + "/dir\xfe");
  const std::vector<std::string> chosen = {"a\xf0\x9f\x98\x80.txt", "bad\xff", "\xc0\xafover", "dir\xfe"};
  for (const std::string& name : {std::string("a.txt"), chosen[0], chosen[1], chosen[2], std::string("dir\xfe/in")}) {
    write_bytes(src + "/" + name, "content of " + name);
  }
  // Every entry but the two plain ones carries the bytes of its path.
  Answer listed(get("/task/file/get_dir_list?path=" + url_encode(src)));
  ASSERT_EQ(5u, listed.data()["list"].size()) << listed.text;
  std::string dirs_hex;
  for (size_t i = 0; i < 5; ++i) {
    const JsonValue& e = listed.data()["list"].at(i);
    if (e["pathHex"].type != JSON_STRING) continue;
    dirs_hex += (dirs_hex.empty() ? "" : "|") + std::string(e["pathHex"].text(), e["pathHex"].len);
  }
  Answer created(post("/task/file/create", "taskName=bytes&dirs=" + url_encode(src + "/" + chosen[0]) +
                                               "&dirsHex=" + url_encode(dirs_hex)));
  ASSERT_EQ(0, created.code()) << created.text;
  const int64_t task = json_value_to_int64(created.data()["taskId"]);
  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + std::to_string(task))).code());
  std::string last;
  ASSERT_TRUE(wait_state(static_cast<uint64_t>(task), 1, 1, &last)) << last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

  Answer info(get("/task/get_info?taskId=" + std::to_string(task) + "&taskType=0"));
  ASSERT_EQ(1u, info.data()["backupList"].size()) << info.text;
  const std::string version = std::to_string(json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]));
  Answer top(get("/task/get_restore_list?taskId=" + std::to_string(task) + "&taskType=0&date=" + version));
  ASSERT_EQ(4u, top.data()["list"].size()) << top.text;
  // The plain name goes as text (as a browser reads its \u pair back).
  const std::string files_plain = src + "/" + chosen[0];
  std::string files_hex;
  size_t by_bytes = 0;
  for (size_t i = 0; i < 4; ++i) {
    const JsonValue& e = top.data()["list"].at(i);
    if (e["pathHex"].type != JSON_STRING) continue;
    files_hex += (files_hex.empty() ? "" : "|") + std::string(e["pathHex"].text(), e["pathHex"].len);
    ++by_bytes;
  }
  EXPECT_EQ(3u, by_bytes) << top.text;
  const std::string dest = dir_.sub("restored");
  Answer restore(post_restore("taskId=" + std::to_string(task) + "&taskType=0&backupTime=" + version +
                                  "&restorePath=" + url_encode(dest) + "&restoreFiles=" +
                                  url_encode(files_plain) + "&restoreFilesHex=" + url_encode(files_hex)));
  ASSERT_EQ(0, restore.code()) << restore.text;
  ASSERT_TRUE(wait_state(static_cast<uint64_t>(task), 2, 21, &last)) << last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

  // The source's absolute path is re-rooted below the destination.
  std::string copy;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    const std::string p = e.path().string();
    if (e.is_directory() && p.size() > src.size() && p.compare(p.size() - src.size(), src.size(), src) == 0) copy = p;
  }
  ASSERT_FALSE(copy.empty()) << "no restored copy below " << dest;
  for (const std::string& name : {chosen[0], chosen[1], chosen[2], std::string("dir\xfe/in")}) {
    EXPECT_EQ("content of " + name, read_bytes(copy + "/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists(copy + "/a.txt"));  // never chosen
}

// Another account (uid 65534) of the machine prepares the places root's
// backup and restore will reach: the directories a restore into a shared
// directory makes, the place of a root restored in place, and a backup root
// of its own swapped for a link to root's private directory. It never gets
// to read what root backed up, nor a set-user-id copy of root's program.
TEST_F(UserPathE2E, AnotherAccountsDirectoriesAndLinksGiveItNoneOfRootsFiles) {
  const std::string form_login = "email=other%40path.example&password=" + scrambled_password("other-path-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());
  auto as_nobody = [&](const std::string& script) {
    std::string out;
    const int rc = testsupport::run_program(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, "/", &out);
    return rc == 0 ? std::string() : script + ": " + out;
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string secret = shared + "/secret";
  fs::create_directories(secret + "/sub");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  write_bytes(secret + "/sub/data.txt", "root's secret\n");
  fs::copy_file("/bin/true", secret + "/sub/prog");
  ASSERT_EQ(::chmod((secret + "/sub/prog").c_str(), 04755), 0);
  ASSERT_EQ("", as_nobody("mkdir -p " + shared + "/mine/docs && echo mine > " + shared + "/mine/docs/own.txt"));

  auto backup = [&](const std::string& path, const std::string& name, std::string* last) {
    Answer created(post("/task/file/create", "dirs=" + path + "&taskName=" + name));
    EXPECT_EQ(0, created.code()) << created.text;
    const int64_t task = json_value_to_int64(created.data()["taskId"]);
    EXPECT_EQ(0, Answer(post("/task/backup", "taskId=" + std::to_string(task))).code());
    EXPECT_TRUE(wait_state(static_cast<uint64_t>(task), 1, 1, last)) << *last << "\n" << tail();
    return task;
  };
  auto restore = [&](int64_t task, const std::string& dest, std::string* last) {
    Answer info(get("/task/get_info?taskId=" + std::to_string(task) + "&taskType=0"));
    const std::string version = std::to_string(json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]));
    Answer r(post_restore("taskId=" + std::to_string(task) + "&taskType=0&backupTime=" + version +
                              "&restorePath=" + dest + "&restoreFiles=" + secret));
    EXPECT_EQ(0, r.code()) << r.text;
    EXPECT_TRUE(wait_state(static_cast<uint64_t>(task), 2, 21, last)) << *last << "\n" << tail();
    return json_value_to_int64(Answer(*last).data()["list"].at(0)["errCode"]);
  };
  std::string last;
  const int64_t task = backup(secret, "secret", &last);
  ASSERT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

  // Into a shared directory, along the chain of names the restore makes.
  const std::string drop = shared + "/drop";
  const std::string chain = drop + "/127.0.0.1/secret" + secret;
  ASSERT_EQ("", as_nobody("umask 0 && mkdir -p " + chain));
  EXPECT_NE(0, restore(task, drop, &last)) << last;
  EXPECT_NE("", as_nobody("cat " + chain + "/sub/data.txt"));
  EXPECT_FALSE(fs::exists(chain + "/sub/prog"));

  // In place, where the directory is gone and another account made it anew.
  fs::remove_all(secret);
  ASSERT_EQ("", as_nobody("umask 0 && mkdir " + secret));
  EXPECT_NE(0, restore(task, "", &last)) << last;
  EXPECT_FALSE(fs::exists(secret + "/sub"));
  fs::remove_all(secret);
  EXPECT_EQ(0, restore(task, "", &last)) << last;
  EXPECT_EQ("root's secret\n", read_bytes(secret + "/sub/data.txt"));

  // The other account's own backup root becomes a link to root's directory.
  const int64_t docs_task = backup(shared + "/mine/docs", "docs", &last);
  ASSERT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;
  ASSERT_EQ("", as_nobody("cd " + shared + "/mine && mv docs docs.real && ln -s " + secret + " docs"));
  EXPECT_EQ(0, Answer(post("/task/backup", "taskId=" + std::to_string(docs_task))).code());
  ASSERT_TRUE(wait_state(static_cast<uint64_t>(docs_task), 1, 1, &last)) << last << "\n" << tail();
  EXPECT_NE(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;
  Answer info(get("/task/get_info?taskId=" + std::to_string(docs_task) + "&taskType=0"));
  for (size_t i = 0; i < info.data()["backupList"].size(); ++i) {
    const std::string version = std::to_string(json_value_to_int64(info.data()["backupList"].at(i)["backupDate"]));
    Answer listed(get("/task/get_restore_list?taskId=" + std::to_string(docs_task) + "&taskType=0&date=" + version +
                      "&path=" + shared + "/mine/docs/sub"));
    EXPECT_EQ(listed.text.find("prog"), std::string::npos) << listed.text;
    EXPECT_EQ(listed.text.find("data.txt"), std::string::npos) << listed.text;
  }
}

// A directory tree as deep as another account likes costs the walk no more
// than a bounded depth: a chain deeper than the service's open-file limit
// neither fails root's backup of the account's directory nor leaves the
// service without descriptors meanwhile.
TEST_F(UserPathE2E, AChainDeeperThanTheOpenFileLimitIsBackedUp) {
  std::string mine;
  ASSERT_NO_FATAL_FAILURE(log_in_beside_nobodys_dir("deep", &mine));
  // The service's limit made small, so that the chain is quick to make and
  // to walk (the default of 20000 levels takes minutes).
  const struct rlimit lim {1024, 1024};
  ASSERT_EQ(0, ::prlimit(service_->pid(), RLIMIT_NOFILE, &lim, nullptr));
  const unsigned long depth = static_cast<unsigned long>(lim.rlim_max) + 100;
  // The temporary directory's removal cannot reach that deep; rm(1) can.
  struct RemoveChain {
    std::string path;
    ~RemoveChain() {
      std::string ignored;
      testsupport::run_program({"/bin/rm", "-rf", path}, "/", &ignored);
    }
  } remove_chain{mine};
  const std::string make =
      "import os\nos.chdir('" + mine + "')\nfor i in range(" + std::to_string(depth) + "):\n"
      "  os.mkdir('d'); os.chdir('d')\nopen('leaf.txt','w').write('leaf')\n";
  std::string out;
  ASSERT_EQ(0, testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3", "-c", make},
                                        "/", &out))
      << out;
  Answer created(post("/task/file/create", "dirs=" + mine + "&taskName=deep"));
  ASSERT_EQ(0, created.code()) << created.text;
  const std::string tid = std::to_string(json_value_to_int64(created.data()["taskId"]));
  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + tid)).code());
  std::string last;
  ASSERT_TRUE(wait_state(std::stoull(tid), 1, 1, &last)) << last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << "depth " << depth << ": " << last;
  EXPECT_EQ(0u, raw("/sysinfo/get").find("HTTP/1.1 200")) << tail();
  const std::string t = tail();
  EXPECT_EQ(t.find("error: 24"), std::string::npos) << t;
}

// A file that costs another account no disk (a sparse file of 4 GiB, all
// holes) must cost root no disk either when it is restored: its holes come
// back as holes, else an account fills the disk through root's restore with
// a file as large as the file system allows.
TEST_F(UserPathE2E, ASparseFileOfAnotherAccountComesBackSparse) {
  std::string mine;
  ASSERT_NO_FATAL_FAILURE(log_in_beside_nobodys_dir("sparse", &mine));
  std::string out;
  ASSERT_EQ(0, testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/truncate", "-s", "4G", mine + "/holes"},
                                        "/", &out))
      << out;
  Answer created(post("/task/file/create", "dirs=" + mine + "&taskName=sparse"));
  ASSERT_EQ(0, created.code()) << created.text;
  const std::string tid = std::to_string(json_value_to_int64(created.data()["taskId"]));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + tid)).code());
  std::string last;
  ASSERT_TRUE(wait_state(std::stoull(tid), 1, 1, &last)) << last << "\n" << tail();
  const auto backup_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;
  Answer info(get("/task/get_info?taskId=" + tid + "&taskType=0"));
  const std::string version = std::to_string(json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]));
  const std::string dest = dir_.sub("restored");
  Answer r(post_restore("taskId=" + tid + "&taskType=0&backupTime=" + version + "&restorePath=" + dest +
                            "&restoreFiles=" + mine));
  ASSERT_EQ(0, r.code()) << r.text;
  ASSERT_TRUE(wait_state(std::stoull(tid), 2, 21, &last)) << last << "\n" << tail();
  struct stat st {};
  ASSERT_EQ(0, ::stat((dest + "/127.0.0.1/sparse" + mine + "/holes").c_str(), &st)) << last;
  EXPECT_EQ(4294967296, st.st_size);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20)
      << "the restore wrote " << static_cast<int64_t>(st.st_blocks) * 512 << " bytes of disk for a file of holes "
      << "(the backup read it for " << backup_s.count() << " s)";
}

// A length is free to give a file: another account's sparse file of 2^63-1
// bytes (four bytes at its end, on tmpfs) is left out and named, the normal
// file beside it is in the version, and another task's backup runs too.
TEST_F(UserPathE2E, ASparseFileOfHugeLengthIsLeftOutAndTheRestIsKept) {
  std::string unused;
  ASSERT_NO_FATAL_FAILURE(log_in_beside_nobodys_dir("huge", &unused));
  const std::string mine = "/dev/shm/zerva-huge-" + std::to_string(::getpid());
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{mine};
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  std::string out;
  ASSERT_EQ(0, testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/bin/sh", "-c",
                                         "printf 'tail' | dd of=" + mine +
                                             "/huge bs=1 seek=9223372036854775803 status=none && "
                                             "printf 'normal bytes\\n' > " + mine + "/normal.txt"},
                                        "/", &out))
      << out;
  ASSERT_EQ(fs::file_size(mine + "/huge"), 9223372036854775807ull);
  const std::string other = dir_.sub("other");
  fs::create_directories(other);
  write_bytes(other + "/b.txt", "the other task's bytes\n");

  auto create = [&](const std::string& dir, const std::string& name) {
    Answer created(post("/task/file/create", "dirs=" + dir + "&taskName=" + name));
    return created.code() == 0 ? std::to_string(json_value_to_int64(created.data()["taskId"])) : std::string();
  };
  const std::string huge_task = create(mine, "huge");
  const std::string other_task = create(other, "other");
  ASSERT_FALSE(huge_task.empty());
  ASSERT_FALSE(other_task.empty());
  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + huge_task)).code());
  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + other_task)).code());
  std::string last;
  ASSERT_TRUE(wait_state(std::stoull(huge_task), 1, 1, &last)) << last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;
  const std::string listed_run = run_message(huge_task);
  EXPECT_NE(listed_run.find(mine + "/huge"), std::string::npos) << "the huge file is not named: " << listed_run;
  std::string other_last;
  ASSERT_TRUE(wait_state(std::stoull(other_task), 1, 1, &other_last)) << other_last << "\n" << tail();
  EXPECT_EQ(0, json_value_to_int64(Answer(other_last).data()["list"].at(0)["errCode"])) << other_last;

  Answer info(get("/task/get_info?taskId=" + huge_task + "&taskType=0"));
  const std::string version = std::to_string(json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]));
  const std::string dest = dir_.sub("restored");
  Answer r(post_restore("taskId=" + huge_task + "&taskType=0&backupTime=" + version +
                            "&restorePath=" + dest + "&restoreFiles=" + mine));
  ASSERT_EQ(0, r.code()) << r.text;
  ASSERT_TRUE(wait_state(std::stoull(huge_task), 2, 21, &last)) << last << "\n" << tail();
  EXPECT_EQ("normal bytes\n", read_bytes(dest + "/127.0.0.1/huge" + mine + "/normal.txt")) << last;
  EXPECT_FALSE(fs::exists(dest + "/127.0.0.1/huge" + mine + "/huge"));
  // With no level configured the log holds no line per walked entry (a
  // name another account makes would fill it).
  EXPECT_EQ(service_->output().find(mine + "/normal.txt"), std::string::npos) << tail();
}

// A backup root that is a single file is opened as a directory root is: a
// root another account swapped for a link (the file itself, a directory on
// its path, or a directory root now a link to a file) fails, and root's file
// never comes back at the account's path. Here 65534 links its own root file to a 0644 file kept private by
// its 0700 directory; the restore in place would hand the account a
// root-owned 0644 copy.
TEST_F(UserPathE2E, AFileRootSwappedForALinkIsNotFollowed) {
  const std::string form_login = "email=fileroot%40path.example&password=" + scrambled_password("file-root-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());
  auto as_nobody = [&](const std::string& script) {
    std::string out;
    const int rc = testsupport::run_program(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, "/", &out);
    return rc == 0 ? std::string() : script + ": " + out;
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // A home directory as /home is: root's, writable by nobody else.
  const std::string home = dir_.sub("home");
  fs::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  const std::string secret = dir_.sub("secret");
  fs::create_directories(secret + "/sub");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  write_bytes(secret + "/sub/data.txt", "root's secret\n");
  ASSERT_EQ(::chmod((secret + "/sub/data.txt").c_str(), 0644), 0);
  const std::string mine = home + "/mine";
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);

  struct Case {
    const char* what;
    std::string root;   // the task's root, a file of 65534's
    std::string swap;   // what 65534 runs after the first backup
  };
  const std::vector<Case> cases = {
      {"the file is a link", mine + "/report.txt",
       "cd " + mine + " && mv report.txt report.real && ln -s " + secret + "/sub/data.txt report.txt"},
      {"a directory on its path is a link", mine + "/d/data.txt",
       "cd " + mine + " && mv d d.real && ln -s " + secret + "/sub d"},
      {"a directory root is now a link to a file", mine + "/docs",
       "cd " + mine + " && mv docs docs.real && ln -s " + secret + "/sub/data.txt docs"},
  };
  ASSERT_EQ("", as_nobody("cd " + mine + " && echo mine > report.txt && mkdir d docs && echo mine > d/data.txt && "
                          "echo mine > docs/own.txt"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "fileroot" + std::to_string(++n);
    Answer created(post("/task/file/create", "dirs=" + c.root + "&taskName=" + name));
    ASSERT_EQ(0, created.code()) << created.text;
    const std::string tid = std::to_string(json_value_to_int64(created.data()["taskId"]));
    std::string last;
    ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + tid)).code());
    ASSERT_TRUE(wait_state(std::stoull(tid), 1, 1, &last)) << last << "\n" << tail();
    ASSERT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;
    ASSERT_EQ("", as_nobody(c.swap));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a version time of its own
    ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + tid)).code());
    ASSERT_TRUE(wait_state(std::stoull(tid), 1, 1, &last)) << last << "\n" << tail();
    EXPECT_NE(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

    // Whatever the run answered, no version holds root's bytes at the
    // account's path: the newest one restored in place (the account's
    // file and link removed first, as after a loss) gives it nothing.
    ASSERT_EQ("", as_nobody("cd " + mine + " && rm -rf report.txt d docs"));
    Answer info(get("/task/get_info?taskId=" + tid + "&taskType=0"));
    const int64_t newest = newest_good_version(info);
    ASSERT_NE(0, newest) << info.text;
    Answer r(post_restore("taskId=" + tid + "&taskType=0&backupTime=" + std::to_string(newest) +
                              "&restorePath=&restoreFiles=" + c.root));
    ASSERT_EQ(0, r.code()) << r.text;
    ASSERT_TRUE(wait_state(std::stoull(tid), 2, 21, &last)) << last << "\n" << tail();
    const std::string back = fs::is_regular_file(c.root) ? read_bytes(c.root) : std::string();
    EXPECT_EQ(back.find("root's secret"), std::string::npos) << c.root << " holds: " << back << "\n" << tail();
    // The account's own view: a file root restored into its directory.
    std::string seen;
    testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat",
                              c.root},
                             "/", &seen);
    EXPECT_EQ(seen.find("root's secret"), std::string::npos) << "65534 reads " << c.root << ": " << seen;
    for (const char* n : {"report.txt", "report.real", "d", "d.real", "docs", "docs.real"}) fs::remove_all(mine + "/" + n);
    ASSERT_EQ("", as_nobody("cd " + mine + " && echo mine > report.txt && mkdir d docs && echo mine > d/data.txt && "
                            "echo mine > docs/own.txt"));
  }
}


// The attributes of a file root and its bytes are read from one opened
// file: 65534 flips its root file between a link to root's set-user-id
// program and its own program while backups run; no version may pair the
// program's set-user-id mode (root's) with the account's bytes, which a
// restore would make a root-owned set-user-id copy of the account's program.
TEST_F(UserPathE2E, AFileRootsModeAndBytesComeFromOneFile) {
  const std::string form_login = "email=suidrace%40path.example&password=" + scrambled_password("suid-race-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_.sub("home");
  fs::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  const std::string priv = dir_.sub("priv");
  fs::create_directories(priv);
  ASSERT_EQ(::chmod(priv.c_str(), 0700), 0);
  fs::copy_file("/bin/true", priv + "/suid");
  ASSERT_EQ(::chmod((priv + "/suid").c_str(), 04755), 0);
  const std::string mine = home + "/mine";
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  // The account's own program: a copy of id(1), which shows the effective user.
  const std::string theirs_bytes = read_bytes("/usr/bin/id");
  const std::string root = mine + "/tool";
  auto as_nobody = [&](const std::vector<std::string>& argv, std::string* out) {
    std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return testsupport::run_program(all, "/", out);
  };
  std::string out;
  ASSERT_EQ(0, as_nobody({"/bin/sh", "-c", "cd " + mine + " && cp /usr/bin/id evil && cp evil tool"}, &out)) << out;
  Answer created(post("/task/file/create", "dirs=" + root + "&taskName=suidrace"));
  ASSERT_EQ(0, created.code()) << created.text;
  const std::string tid = std::to_string(json_value_to_int64(created.data()["taskId"]));
  // The flipper: link to root's program, then to its own, as fast as it can,
  // for at most two minutes of its own processor time (it is stopped between
  // backups, and a bound in wall time would run out while later backups still
  // need it). A stopped process cannot end itself: should this test program
  // die while it is stopped, the parent-death signal ends it.
  const std::string flip =
      "import os,time\n"
      "os.chdir('" + mine + "')\n"
      "while time.process_time()<120 and not os.path.exists('stop'):\n"
      "  for t in ('" + priv + "/suid','evil'):\n"
      "    try:\n"
      "      os.symlink(t,'t.new'); os.replace('t.new','tool')\n"
      "    except OSError: pass\n";
  auto flipper = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "--pdeathsig=KILL", "/usr/bin/python3", "-c", flip},
      "/");
  // A race the account wins in a fair share of runs (both lookups land on
  // either file): forty runs leave a pass by luck unlikely. The flipper
  // runs only while a backup may look at the root; stopped in between, it
  // leaves the processor to the rest of the test and to other tests.
  int64_t paired_version = 0;
  std::string last;
  for (int run = 0; run < 40 && paired_version == 0; ++run) {
    flipper->signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a version time of its own
    flipper->signal(SIGCONT);
    // A root caught as another account's link is refused (2) before any run.
    Answer asked(post("/task/backup", "taskId=" + tid));
    if (asked.code() == 2) continue;
    ASSERT_EQ(0, asked.code()) << asked.text;
    const bool ended = wait_state(std::stoull(tid), 1, 1, &last);
    flipper->signal(SIGSTOP);
    ASSERT_TRUE(ended) << last << "\n" << tail();
    const int64_t newest = newest_good_version(Answer(get("/task/get_info?taskId=" + tid + "&taskType=0")));
    if (newest == 0) continue;  // no run succeeded: nothing to restore
    const std::string dest = dir_.sub("restored" + std::to_string(run));
    Answer r(post_restore("taskId=" + tid + "&taskType=0&backupTime=" + std::to_string(newest) +
                              "&restorePath=" + dest + "&restoreFiles=" + root));
    if (r.code() == 2) continue;  // a failed run's version holds no file to restore
    ASSERT_EQ(0, r.code()) << r.text;
    ASSERT_TRUE(wait_state(std::stoull(tid), 2, 21, &last)) << last << "\n" << tail();
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (!e.is_regular_file() || e.path().filename() != "tool") continue;
      struct stat st {};
      ASSERT_EQ(0, ::stat(e.path().c_str(), &st));
      const bool suid = (st.st_mode & S_ISUID) != 0 && st.st_uid == 0;
      const bool theirs = read_bytes(e.path().string()) == theirs_bytes;
      EXPECT_FALSE(suid && theirs) << "run " << run << ": " << e.path() << " is root's set-user-id copy of 65534's "
                                   << "program (mode " << std::oct << (st.st_mode & 07777) << ")";
      if (suid && theirs) paired_version = newest;
    }
  }
  ::close(::open((mine + "/stop").c_str(), O_CREAT | O_WRONLY, 0600));
  flipper->signal(SIGCONT);
  flipper->wait(10000);
  flipper.reset();
  if (paired_version == 0) return;
  ASSERT_EQ(0, as_nobody({"/bin/rm", "-f", root, mine + "/t.new"}, &out)) << out;
  // What the account gets from it: that version restored in place of its
  // own file, then run by the account.
  Answer r(post_restore("taskId=" + tid + "&taskType=0&backupTime=" + std::to_string(paired_version) +
                            "&restorePath=&restoreFiles=" + root));
  ASSERT_EQ(0, r.code()) << r.text;
  ASSERT_TRUE(wait_state(std::stoull(tid), 2, 21, &last)) << last << "\n" << tail();
  out.clear();
  as_nobody({root}, &out);
  EXPECT_EQ(out.find("euid=0"), std::string::npos) << "65534 runs " << root << ": " << out;
}

// In place, the directories on the way to a root are reused as the root
// itself is: root's directory sub/deep/secret (0755, with a 0644 file) was
// private only through its 0700 grandparent; gone, and made again by 65534
// in a shared directory, the restore must not write root's files into the
// account's directories.
TEST_F(UserPathE2E, InPlaceTheDirectoriesAboveARootAreNotAnotherAccounts) {
  const std::string form_login = "email=above%40path.example&password=" + scrambled_password("above-root-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string secret = shared + "/sub/deep/secret";
  fs::create_directories(secret);
  ASSERT_EQ(::chmod((shared + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((shared + "/sub/deep").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0755), 0);
  write_bytes(secret + "/data.txt", "root's secret\n");
  ASSERT_EQ(::chmod((secret + "/data.txt").c_str(), 0644), 0);

  Answer created(post("/task/file/create", "dirs=" + secret + "&taskName=above"));
  ASSERT_EQ(0, created.code()) << created.text;
  const std::string tid = std::to_string(json_value_to_int64(created.data()["taskId"]));
  std::string last;
  ASSERT_EQ(0, Answer(post("/task/backup", "taskId=" + tid)).code());
  ASSERT_TRUE(wait_state(std::stoull(tid), 1, 1, &last)) << last << "\n" << tail();
  ASSERT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last;

  fs::remove_all(shared + "/sub");
  std::string out;
  ASSERT_EQ(0, testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/bin/sh", "-c", "umask 0 && mkdir -p " + shared + "/sub/deep"},
                                        "/", &out))
      << out;
  Answer info(get("/task/get_info?taskId=" + tid + "&taskType=0"));
  const std::string version = std::to_string(json_value_to_int64(info.data()["backupList"].at(0)["backupDate"]));
  Answer r(post_restore("taskId=" + tid + "&taskType=0&backupTime=" + version + "&restorePath=&restoreFiles=" +
                            secret));
  ASSERT_EQ(0, r.code()) << r.text;
  ASSERT_TRUE(wait_state(std::stoull(tid), 2, 21, &last)) << last << "\n" << tail();
  out.clear();
  testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat",
                            secret + "/data.txt"},
                           "/", &out);
  EXPECT_EQ(out.find("root's secret"), std::string::npos) << "65534 reads " << secret << "/data.txt: " << out
                                                           << "\nrestore: " << last;
}

// The catalogue keys a file's rows by hash64 of its path (lookup2 above,
// h * 31 below): no secure hash, so another account can name a file in its
// own directory whose path has the hash of a file of root's elsewhere in the
// same backup root (the name below took three minutes of processor time:
// "Aa" and "BB" pairs keep the low half, seven letters set it, the pairs
// search the high half). One row cannot hold both: a name only root could have given
// keeps it against one the other account chose, whatever the last versions
// held and whichever the walk meets first; the other is left out and named,
// and the version keeps root's bytes.
TEST_F(UserPathE2E, AFileNamedForThePathHashOfRootsFileTakesNothingOfIt) {
  const std::string form_login = "email=hash%40path.example&password=" + scrambled_password("hash-path-pw");
  ASSERT_EQ(0, Answer(post("/user/register", form_login)).code());
  ASSERT_EQ(0, Answer(post("/user/login", form_login)).code());
  ASSERT_EQ(0, Answer(post("/device/set", "encrptKey=UserPathKey-0123")).code());
  // The name was found for exactly these paths. They lie at the top of the
  // file system, whose mode lets every account through, whatever the mode of
  // /tmp or TMPDIR.
  const std::string base = "/zerva-path-hash";
  // Two runs of the suite at once take turns with it.
  const testsupport::PathLock lock(base + ".lock");
  ASSERT_TRUE(lock.held());
  const std::string secret = base + "/root/secret.txt";
  const std::string planted =
      base + "/pub/AaBBBBBBAaBBBBAaAaAaAaBBAaBBAaAaBBAaBBBBBBBBAaAaBBAaBBBBAaBBBBAaAaAaAaAaAaAakH9VAKu";
  ASSERT_EQ(hash64(secret.data(), secret.size()), hash64(planted.data(), planted.size()));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{base};
  fs::remove_all(base);
  fs::create_directories(base + "/root");
  fs::create_directories(base + "/pub");
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base + "/root").c_str(), 0700), 0);
  ASSERT_EQ(::chown((base + "/pub").c_str(), 65534, 65534), 0);
  write_bytes(secret, "root's secret bytes\n");
  write_bytes(base + "/root/other.txt", "root's other bytes\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  auto plant = [&] {
    std::string out;
    return testsupport::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/bin/sh", "-c", "printf 'nobody wrote this..\\n' > '" + planted + "'"},
                                    "/", &out) == 0;
  };
  auto create_task = [&](const std::string& name) {
    Answer created(post("/task/file/create", "dirs=" + base + "&taskName=" + name));
    return created.code() == 0 ? json_value_to_int64(created.data()["taskId"]) : -1;
  };
  auto newest_version = [&](int64_t task) {
    const Answer info(get("/task/get_info?taskId=" + std::to_string(task) + "&taskType=0"));
    return std::to_string(newest_good_version(info));
  };
  auto restore_copy = [&](int64_t task, const std::string& version, const std::string& name) {
    const std::string dest = dir_.sub(name);
    std::string last;
    Answer restore(post_restore("taskId=" + std::to_string(task) + "&taskType=0&backupTime=" + version +
                                    "&restorePath=" + dest + "&restoreFiles=" + base));
    EXPECT_EQ(0, restore.code()) << restore.text << "\n" << tail();
    if (restore.code() != 0) return fs::path();
    EXPECT_TRUE(wait_state(static_cast<uint64_t>(task), 2, 21, &last)) << last << "\n" << tail();
    EXPECT_EQ(0, json_value_to_int64(Answer(last).data()["list"].at(0)["errCode"])) << last << "\n" << tail();
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      const std::string p = e.path().string();
      if (e.is_directory() && p.size() >= base.size() &&
          p.compare(p.size() - base.size(), std::string::npos, base) == 0) {
        return e.path();
      }
    }
    return fs::path();
  };

  // Each case is a task of its own; its last backup must keep root's bytes
  // of the moment and leave the planted name out, named.
  enum Step { kBackup, kPlant, kChange, kRemove, kRecreate };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the name comes after root's file had the key", {kBackup, kPlant, kChange}},
      {"the name had the key in the one version without root's file", {kBackup, kPlant, kRemove, kBackup, kRecreate}},
      {"a new task meets both names at once", {kPlant}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(planted, ec);
    std::string bytes = "root's secret bytes\n";
    write_bytes(secret, bytes);
    const int64_t task = create_task("pathhash" + std::to_string(++n));
    ASSERT_GT(task, 0);
    std::string last;
    for (const Step step : c.steps) {
      switch (step) {
        case kBackup:
          ASSERT_EQ(0, run_backup(static_cast<uint64_t>(task), &last)) << last << "\n" << tail();
          std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a version time of its own
          break;
        case kPlant:
          ASSERT_TRUE(plant());
          break;
        case kChange:
        case kRecreate:
          bytes = step == kChange ? "root's changed secret\n" : "root's secret written anew\n";
          write_bytes(secret, bytes);
          break;
        case kRemove:
          ASSERT_TRUE(fs::remove(secret));
          break;
      }
    }
    // The version is kept, and shown as one that left an entry out.
    EXPECT_EQ(kLeftOutForPathHash, run_backup(static_cast<uint64_t>(task), &last)) << last << "\n" << tail();
    const std::string listed_run = run_message(std::to_string(task));
    EXPECT_NE(listed_run.find(planted), std::string::npos) << "the planted name is not named: " << listed_run;
    const std::string log = service_->output();
    const size_t named = log.rfind(planted + " not backed up: its path hash");
    ASSERT_NE(named, std::string::npos) << tail();
    EXPECT_NE(log.find(secret.substr(secret.rfind('/') + 1), named), std::string::npos) << tail();

    const std::string version = newest_version(task);
    const fs::path copy = restore_copy(task, version, "restored" + std::to_string(n));
    ASSERT_FALSE(copy.empty()) << "no restored copy of " << base;
    EXPECT_EQ(bytes, read_bytes(copy.string() + "/root/secret.txt"));
    EXPECT_EQ("root's other bytes\n", read_bytes(copy.string() + "/root/other.txt"));
    EXPECT_FALSE(fs::exists(copy.string() + planted.substr(base.size())));
    Answer listed(get("/task/get_restore_list?taskId=" + std::to_string(task) + "&taskType=0&date=" + version +
                      "&path=" + base + "/root"));
    EXPECT_NE(listed.text.find("secret.txt"), std::string::npos) << listed.text;
    EXPECT_EQ(listed.text.find("AaAa"), std::string::npos) << listed.text;
  }
}

}  // namespace
