// The task query commands over a real catalogue in a temporary directory:
// the task table and progress, task info and the restore list. Answers are
// parsed back and checked by value and by key order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskinfo.h"
#include "client/console/localctrltasklist.h"
#include "client/console/localctrltaskreads.h"
#include "lib/common/hashes.h"
#include "lib/common/jsonreader.h"
#include "lib/common/jsonvalue.h"
#include "lib/common/jsonwriter.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/cataloguefixture.h"

namespace vantorel {
namespace {

using taskstore::FileRecord;
using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

// A parsed answer; the buffer outlives the tree that points into it.
struct Answer {
  // Kept as written, so that tests can compare exact JSON; the parser gets the copy in buf, which
  // it takes through a non-const pointer.
  std::string text;
  std::string buf;
  JsonValue root;
  const JsonValue& data() const { return root["data"]; }
  const JsonValue& list() const { return root["data"]["list"]; }
};

// Serialises the command, then parses the text back, which also proves that the answer is valid
// JSON. It returns void because ASSERT_TRUE needs that, and a failed parse leaves this function
// but not the calling test. One Answer can be rendered into again: text, buf and root are each
// replaced.
template <typename Cmd>
void render(Cmd& cmd, Answer* a) {
  JsonWriter w;
  cmd.to_json(&w);
  a->text = std::string(w.text());
  a->buf = a->text;
  char* cursor = &a->buf[0];
  ASSERT_TRUE(json_parse(&a->root, &cursor, static_cast<int32_t>(a->buf.size()))) << a->text;
}

// The marker makes a value of the wrong JSON type fail the comparison instead of being converted.
// This pins that large counters such as totalSize are written as strings.
std::string str(const JsonValue& v) { return v.type == JSON_STRING ? std::string(v.text(), v.len) : "<not a string>"; }
// A number sent as a string yields -999, a value no test here expects.
int64_t num(const JsonValue& v) { return v.type == JSON_NUMBER ? json_value_to_int64(v) : -999; }
// Joins the member names in the order the parsed object holds them, so a reordered, missing or
// extra key changes the result. Anything that is not an object gives an empty string.
std::string keys(const JsonValue& v) {
  std::string out;
  if (v.object() == nullptr) return out;
  for (const auto& m : v.object()->members) out += std::string(out.empty() ? "" : ",") + m.first;
  return out;
}

class TaskQueryTest : public testsupport::OpenCatalogue {
 protected:
  // Adds a task and returns the id that is in the record after the store took it. tistate 0 is a
  // task switched on and 1 one switched off. limit goes into backuplimit unparsed, for example
  // "0|5".
  uint64_t add_task(const std::string& host, int32_t ttype = 0, int32_t tistate = 0, const std::string& limit = "") {
    TaskRecord t;
    // Gives each task of a test its own server id: 1000, 1001 and so on.
    t.servertaskid = 1000 + next_++;
    t.ttype = ttype;
    t.tistate = tistate;
    t.host = host;
    t.port = 3306;
    t.taskname = "task " + host;
    t.createtime = 1700000000;
    t.backuplimit = limit;
    int n = 1;
    EXPECT_EQ(0, store.add_task(&t, &n));
    return t.taskid;
  }
  // Builds a version whose times all follow from scheduletime, so a test can tell which field an
  // answer used: version(100, 1) starts at 101 and finishes at 160. States 1 and 21 are a finished
  // backup and a finished restore; other states, such as 4 or 23, get a finish time of 0.
  TaskLegacyRecord version(uint64_t scheduletime, int32_t tstate, int32_t errcode = 0, const std::string& errmsg = "") {
    TaskLegacyRecord v;
    v.scheduletime = scheduletime;
    v.starttime = scheduletime + 1;
    v.finishtime = tstate == 1 || tstate == 21 ? scheduletime + 60 : 0;
    v.tstate = tstate;
    v.errcode = errcode;
    v.errmsg = errmsg;
    // Larger than 32 bits can hold, so a size that is narrowed on the way shows up in the answer.
    v.totalsize = 5000000000ull;
    v.changesize = 7;
    v.totalfilenum = 3;
    return v;
  }
  void add_version(uint64_t taskid, const TaskLegacyRecord& v) { ASSERT_EQ(0, store.add_tasklegacy(taskid, &v, 1)); }
  // Stores one file row. The key is the hash of the full path, while name is what the row shows:
  // the whole path for a root, the last part for an entry below it. filetype 1 is a directory and
  // 0 a file.
  void add_row(const std::string& path, const std::string& name, uint64_t backuptime, int32_t filetype) {
    FileRecord r;
    r.filehash = hash64(path.data(), path.size());
    r.name = name;
    r.backuptime = backuptime;
    r.filetype = filetype;
    int n = 1;
    ASSERT_EQ(0, store.add_file(&r, &n));
  }

  // The restore list of a new database task that selected `names`, with one
  // version in state `tstate`.
  Answer database_restore_list(const std::vector<std::string>& names, int32_t tstate) {
    // Task type 1 is the database type. date and path stay at their defaults, so the command lists
    // what the task selected.
    const uint64_t db = add_task("127.0.0.1", 1);
    int n = static_cast<int>(names.size());
    EXPECT_EQ(0, store.add_taskfile(db, names.data(), &n));
    add_version(db, version(100, tstate));
    LocalCtrlTaskGetRestoreCmd databases;
    databases.taskId = static_cast<int32_t>(db);
    databases.taskType = 1;
    databases.run(store);
    Answer a;
    render(databases, &a);
    return a;
  }

  int next_ = 0;
};

TEST_F(TaskQueryTest, ListRefusedWithAnotherDevicesCatalogue) {
  // With a task in the catalogue, an empty list can only come from the refusal.
  add_task("h");
  LocalCtrlTaskGetListCmd list;
  // The second argument decides whether the catalogue may be listed: 2 is refused here, while the
  // tests that expect tasks pass 1.
  list.run(store, 2);
  Answer a;
  render(list, &a);
  EXPECT_EQ("{\"code\":3,\"msg\":\"\\u5f53\\u524d\\u6a21\\u5f0f\\u4e0d\\u652f\\u6301\\u83b7\\u53d6\\u4efb\\u52a1"
            "\\u5217\\u8868.\",\"data\":{\"list\":[]}}",
            a.text);
  LocalCtrlTaskGetProgressCmd progress;
  progress.run(store, 2);
  render(progress, &a);
  EXPECT_EQ(kLcWrongMode, num(a.root["code"]));
  EXPECT_EQ("当前模式不支持获取任务进度信息.", str(a.root["msg"]));
  EXPECT_EQ(0u, a.list().size());
}

TEST_F(TaskQueryTest, ListOrderTypesVersionsAndAdvice) {
  // The tasks are added in another order than the answer must have: loop is added third but listed
  // first, and remote is added first but listed fourth. Tasks of this machine and the one without
  // a host come before those of 10.0.0.5.
  const uint64_t remote = add_task("10.0.0.5");
  const uint64_t local = add_task("localhost", 0, 0, "0|5");
  const uint64_t loop = add_task("127.0.0.1", 1, 0, "3|5");
  const uint64_t blank = add_task("", 0, 1);  // switched off
  const uint64_t remote2 = add_task("10.0.0.5", 2);
  add_version(remote, version(100, 1));
  add_version(remote, version(200, 1, 5, "/d/<b>.txt"));  // newest, failed: advice
  add_version(remote, version(300, 21));                  // a restore is no backup
  add_version(local, version(100, 1, 7, "x"));            // code without advice
  add_version(loop, version(100, 1, 1, "Got error: 2003: Can't connect to MySQL server on 'db'"));
  add_version(blank, version(100, 1, 5, "x"));
  add_version(remote2, version(100, 1, 5, "x"));  // type 2: no advice builder

  LocalCtrlTaskGetListCmd cmd;
  cmd.run(store, 1);
  Answer a;
  render(cmd, &a);
  EXPECT_EQ(0, num(a.root["code"]));
  ASSERT_EQ(5u, a.list().size());
  const uint64_t order[] = {loop, local, blank, remote, remote2};
  // The task id is a string in the answer, hence the conversion.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(std::to_string(order[i]), str(a.list().at(i)["taskId"])) << i;

  const JsonValue& r = a.list().at(3);
  EXPECT_EQ("taskId,serverTid,taskType,host,port,switchState,backupedNum,taskState,startTime,transedFiles,"
            "changedFiles,totalFiles,tranSize,changedSize,scanSize,totalSize,errCode,errMsg,progress,errDetail",
            keys(r));
  EXPECT_EQ(1, num(r["backupedNum"]));  // the failed backup and the restore do not count
  // This startTime is the scheduletime of the version, 200, and not its starttime, 201. It also
  // shows that the newest backup fills the row although the restore at 300 is later.
  EXPECT_EQ(200, num(r["startTime"]));
  EXPECT_EQ("5000000000", str(r["totalSize"]));
  EXPECT_EQ("文件或目录拒绝访问", str(r["errDetail"]["prob"]));
  // The error text ends up in markup, so the angle brackets of the file name are escaped while the
  // line break before it stays a real tag.
  EXPECT_EQ("请给泽瓦达程序用户授予相应的访问权限<br/>/d/&lt;b&gt;.txt", str(r["errDetail"]["solsummary"]));
  EXPECT_EQ("prob,solsummary,soladdr,solname", keys(r["errDetail"]));

  // The stored type of this task is 0, so the 6 is worked out for the answer. The task with "3|5"
  // is stored as type 1 and keeps it.
  EXPECT_EQ(6, num(a.list().at(1)["taskType"]));  // limit "0|5"
  EXPECT_EQ(1, num(a.list().at(0)["taskType"]));  // limit "3|5"
  // A code without advice is still reported; just errDetail becomes null.
  EXPECT_EQ(7, num(a.list().at(1)["errCode"]));
  EXPECT_EQ(JSON_NULL, a.list().at(1)["errDetail"].type);
  // The host in the advice is cut out of the quoted part of the MySQL message, 'db', and is not
  // the task's own host, 127.0.0.1.
  EXPECT_EQ("无法连接到db", str(a.list().at(0)["errDetail"]["prob"]));  // MySQL task
  EXPECT_EQ(JSON_NULL, a.list().at(4)["errDetail"].type);

  // Switched off: an empty version.
  const JsonValue& off = a.list().at(2);
  // This task does have a stored version with state 1 and code 5, so the zeros and empty strings
  // show that the list leaves it out for a task switched off.
  EXPECT_EQ(0, num(off["taskState"]));
  EXPECT_EQ(0, num(off["startTime"]));
  EXPECT_EQ("0", str(off["totalSize"]));
  EXPECT_EQ(0, num(off["errCode"]));
  EXPECT_EQ("", str(off["errMsg"]));
  EXPECT_EQ(JSON_NULL, off["errDetail"].type);
}

TEST_F(TaskQueryTest, ListOfOneTaskAndOfAMissingOne) {
  const uint64_t id = add_task("h");
  // A second task, so that a list of one proves that taskId selects.
  add_task("g");
  LocalCtrlTaskGetListCmd one;
  one.taskId = static_cast<int32_t>(id);
  one.run(store, 1);
  Answer a;
  render(one, &a);
  ASSERT_EQ(1u, a.list().size());
  EXPECT_EQ("h", str(a.list().at(0)["host"]));

  LocalCtrlTaskGetListCmd missing;
  // No task has this id. The answer is still a success with one row, which carries the requested
  // id and otherwise default values.
  missing.taskId = 4242;
  missing.run(store, 1);
  render(missing, &a);
  EXPECT_EQ(0, num(a.root["code"]));
  ASSERT_EQ(1u, a.list().size());
  EXPECT_EQ("4242", str(a.list().at(0)["taskId"]));
  EXPECT_EQ("", str(a.list().at(0)["host"]));
  EXPECT_EQ(0, num(a.list().at(0)["backupedNum"]));
}

// The filter picks which version fills a row, not which rows appear: 0 takes the newest of both
// kinds, 1 looks at backups, 2 at restores, and the unknown value 9 matches nothing. For the first
// task, with a backup at 100 and a restore at 200, that gives 200, 100, 200 and 0.
TEST_F(TaskQueryTest, ProgressFilters) {
  const uint64_t on = add_task("a");
  const uint64_t off = add_task("b", 0, 1);
  const uint64_t incomplete = add_task("c", 0, 2);
  add_version(on, version(100, 1));
  add_version(on, version(200, 23));  // a running restore
  add_version(off, version(100, 4));  // a running backup
  // This task has a finished backup, yet its row must stay empty under each filter because its
  // tistate is 2.
  add_version(incomplete, version(100, 1));
  struct Case {
    int32_t filter;
    int64_t on_start;
    int64_t off_start;
  };
  for (const Case& c : {Case{0, 200, 100}, Case{1, 100, 100}, Case{2, 200, 0}, Case{9, 0, 0}}) {
    LocalCtrlTaskGetProgressCmd cmd;
    cmd.taskFilter = c.filter;
    cmd.run(store, 1);
    Answer a;
    render(cmd, &a);
    ASSERT_EQ(3u, a.list().size());
    EXPECT_EQ(c.on_start, num(a.list().at(0)["startTime"])) << c.filter;
    // The task switched off still shows its running backup under filters 0 and 1. Under filter 2
    // it has no restore to show.
    EXPECT_EQ(c.off_start, num(a.list().at(1)["startTime"])) << c.filter;
    EXPECT_EQ(0, num(a.list().at(2)["startTime"])) << c.filter;
    if (c.filter == 0) {
      EXPECT_EQ(23, num(a.list().at(0)["taskState"]));
      EXPECT_EQ("taskId,serverTid,taskType,host,port,switchState,taskState,startTime,finishTime,transedFiles,"
                "changedFiles,totalFiles,tranSize,changedSize,scanSize,totalSize,errCode,errMsg",
                keys(a.list().at(0)));
    }
    if (c.filter == 1) {
      // The backup at 100 finished 60 later, which also proves that the restore at 200 did not
      // supply this field.
      EXPECT_EQ(160, num(a.list().at(0)["finishTime"]));
    }
  }
}

TEST_F(TaskQueryTest, InfoWindowBackupsAndRefusals) {
  const uint64_t id = add_task("h");
  TaskLegacyRecord rt = version(300, 1);
  // Flag value 4 is what turns isRealtime to true for this version below.
  rt.flag = 4;
  // Ended well but left entries out for their path hash: no plain success.
  TaskLegacyRecord left_out = version(100, 1);
  left_out.flag = vantorel::taskstore::kVersionLeftOutFlag;
  add_version(id, left_out);
  add_version(id, version(200, 1, 5, "x"));
  add_version(id, rt);
  add_version(id, version(250, 21));  // a restore: not listed
  add_version(id, version(400, 4));   // running: not listed

  LocalCtrlTaskGetInfoCmd all;
  all.taskId = static_cast<int32_t>(id);
  // The task is stored as type 0; the answer must repeat the type of the request, 6.
  all.taskType = 6;
  all.run(store, 1);
  Answer a;
  render(all, &a);
  EXPECT_EQ("taskId,serverTid,taskType,host,port,name,switchState,createDate,backupList", keys(a.data()));
  EXPECT_EQ(6, num(a.data()["taskType"]));
  EXPECT_EQ("task h", str(a.data()["name"]));
  EXPECT_EQ(1700000000, num(a.data()["createDate"]));
  const JsonValue& list = a.data()["backupList"];
  ASSERT_EQ(3u, list.size());
  // The list runs from the newest version to the oldest, 300, 200, 100.
  EXPECT_EQ(300, num(list.at(0)["backupDate"]));
  EXPECT_EQ(JSON_BOOL, list.at(0)["isRealtime"].type);
  // Tells true from false by the first letter of the literal.
  EXPECT_EQ('t', list.at(0)["isRealtime"].text()[0]);
  EXPECT_EQ('f', list.at(1)["isRealtime"].text()[0]);
  EXPECT_EQ(5, num(list.at(1)["errCode"]));
  EXPECT_EQ(0, num(list.at(0)["errCode"]));
  // The stored errcode of this version is 0. The 299 comes from its left-out flag, so that a
  // client does not take it for a full success.
  EXPECT_EQ(299, num(list.at(2)["errCode"]));
  // Here startTime is the real starttime, 100 + 1, written as a string; the scheduletime goes out
  // as backupDate.
  EXPECT_EQ("101", str(list.at(2)["startTime"]));
  EXPECT_EQ("transedFiles,changedFiles,totalFiles,tranSize,changedSize,scanSize,totalSize,backupDate,finishDate,"
            "errCode,isRealtime,startTime",
            keys(list.at(0)));

  LocalCtrlTaskGetInfoCmd window;  // 150 <= time < 300
  window.taskId = static_cast<int32_t>(id);
  window.from = 150;
  window.to = 300;
  window.run(store, 1);
  render(window, &a);
  // The version at 100 lies before the window, the one at 300 sits on its open end, and the one at
  // 250 is inside but is a restore. That leaves 200.
  ASSERT_EQ(1u, a.data()["backupList"].size());
  EXPECT_EQ(200, num(a.data()["backupList"].at(0)["backupDate"]));

  // taskId is left at its default of 0, which counts as no id given.
  LocalCtrlTaskGetInfoCmd no_id;
  no_id.run(store, 1);
  render(no_id, &a);
  EXPECT_EQ(1, num(a.root["code"]));
  EXPECT_EQ("内部错误，请求任务id不存在", str(a.root["msg"]));
  EXPECT_EQ("0", str(a.data()["taskId"]));  // the data object is written all the same
  LocalCtrlTaskGetInfoCmd other;
  other.taskId = static_cast<int32_t>(id);
  other.run(store, 2);
  render(other, &a);
  EXPECT_EQ(kLcWrongMode, num(a.root["code"]));
  EXPECT_EQ(0u, a.data()["backupList"].size());
}

TEST_F(TaskQueryTest, LongHistoriesAreReadWhole) {
  const uint64_t id = add_task("h");
  // Two full pages and a part of a third, so a reader that stops after one page, or drops the
  // short last one, comes out with the wrong size.
  const int n = 2 * kLegacyPage + 37;
  // Odd versions fail with code 1 and even ones succeed. n is odd, so the successes number n / 2
  // rounded down.
  for (int i = 1; i <= n; ++i) add_version(id, version(static_cast<uint64_t>(i) * 10, 1, i % 2));
  LocalCtrlTaskGetInfoCmd info;
  info.taskId = static_cast<int32_t>(id);
  info.run(store, 1);
  ASSERT_EQ(static_cast<size_t>(n), info.versions.size());
  // Newest first across the page borders: index 0 holds time n * 10 and the last index holds 10.
  for (int i = 0; i < n; ++i) EXPECT_EQ(static_cast<uint64_t>(n - i) * 10, info.versions[static_cast<size_t>(i)].scheduletime);
  LocalCtrlTaskGetListCmd list;
  list.run(store, 1);
  ASSERT_EQ(1u, list.backuped_num.size());
  // The count of good backups needs the whole history too, not just the page with the newest
  // version.
  EXPECT_EQ(static_cast<uint32_t>(n / 2), list.backuped_num[0]);
}

TEST_F(TaskQueryTest, RestoreListOfSelectionAndOfADirectory) {
  const uint64_t id = add_task("h");
  // "/gone" is selected but never gets a row, so the version does not hold it and the list below
  // must leave it out.
  const std::string selected[] = {"/data", "/etc/hosts", "/gone"};
  int n = 3;
  ASSERT_EQ(0, store.add_taskfile(id, selected, &n));
  add_version(id, version(100, 1));
  add_row("/data", "/data", 100, 1);
  add_row("/etc/hosts", "/etc/hosts", 100, 0);
  // 700 entries in /data, and one of a later version that 100 must not see.
  std::vector<uint64_t> hashes;
  for (int i = 0; i < 700; ++i) {
    std::string name = "f" + std::to_string(i);
    // f3 is the one directory among the files, to check that the type flag stays with its own
    // name.
    add_row("/data/" + name, name, 100, i == 3 ? 1 : 0);
    hashes.push_back(hash64(("/data/" + name).data(), ("/data/" + name).size()));
  }
  // The count is passed by pointer, so it needs a variable of its own.
  int count = 700;
  uint64_t dirhash = hash64("/data", 5);
  ASSERT_EQ(0, store.add_dirfile(dirhash, 100, hashes.data(), &count));

  LocalCtrlTaskGetRestoreCmd top;
  top.taskId = static_cast<int32_t>(id);
  top.date = 100;
  top.run(store);
  Answer a;
  render(top, &a);
  // The exact text pins three things: slashes are escaped, "/gone" is missing, and no "more" key
  // appears when the list is complete.
  EXPECT_EQ("{\"code\":0,\"msg\":\"" + std::string("\\u64cd\\u4f5c\\u6210\\u529f.") +
                "\",\"data\":{\"list\":[{\"name\":\"\\/data\",\"isfile\":false,\"checked\":false},"
                "{\"name\":\"\\/etc\\/hosts\",\"isfile\":true,\"checked\":false}]}}",
            a.text);

  LocalCtrlTaskGetRestoreCmd dir;
  dir.taskId = static_cast<int32_t>(id);
  // The row was hashed as "/data", so the trailing slash must be dropped before the lookup. date
  // is not set; the task has one version, at 100.
  dir.path = "/data/";
  dir.run(store);
  ASSERT_EQ(500u, dir.entries.size());
  // The first 500 in the catalogue's own order, read in pages without a gap or a repeat.
  std::vector<FileRecord> whole(700);
  count = 700;
  // Reads the directory in a single call, as the reference for the order that the paged read must
  // reproduce.
  ASSERT_EQ(0, store.get_dirfile(dirhash, whole.data(), &count, 0, 100));
  ASSERT_EQ(700, count);
  for (size_t i = 0; i < 500; ++i) {
    ASSERT_EQ(whole[i].name, dir.entries[i].first) << i;
    // The second part of an entry says whether it is a file.
    EXPECT_EQ(dir.entries[i].first != "f3", dir.entries[i].second);
  }
  // The answer says that it leaves entries out.
  render(dir, &a);
  // The closing text is 15 characters long, hence the offset.
  EXPECT_EQ("],\"more\":true}}", a.text.substr(a.text.size() - 15)) << a.text.substr(a.text.size() - 200);

  LocalCtrlTaskGetRestoreCmd file;  // a file is no directory of the version
  file.taskId = static_cast<int32_t>(id);
  file.path = "/etc/hosts";
  file.run(store);
  EXPECT_TRUE(file.entries.empty());
  // Code 2 is the answer for a path that the version does not hold as a directory.
  EXPECT_EQ(2, file.code);
}

// A directory that a later version no longer holds lists nothing in that
// version, as a restore of it by path writes nothing: its older row and
// list are the earlier version's.
TEST_F(TaskQueryTest, RestoreListOfADirectoryTheVersionNoLongerHoldsIsEmpty) {
  const uint64_t id = add_task("h");
  const std::string selected[] = {"/data"};
  int n = 1;
  ASSERT_EQ(0, store.add_taskfile(id, selected, &n));
  add_version(id, version(100, 1));
  add_version(id, version(200, 1));
  add_row("/data", "/data", 100, 1);
  add_row("/data/sub", "sub", 100, 1);
  add_row("/data/sub/f", "f", 100, 0);
  // The numbers are the byte lengths of the paths, 5, 9 and 11. They must match the text, or the
  // hashes miss the rows that add_row stored.
  const uint64_t data = hash64("/data", 5), sub = hash64("/data/sub", 9), f = hash64("/data/sub/f", 11);
  // Set again before each call, since the store takes the count through a pointer.
  n = 1;
  ASSERT_EQ(0, store.add_dirfile(data, 100, &sub, &n));
  n = 1;
  ASSERT_EQ(0, store.add_dirfile(sub, 100, &f, &n));
  add_row("/data", "/data", 200, 1);
  // The empty list has to be stored. Without it the newest list of /data would still be the one of
  // 100, which names sub.
  ASSERT_EQ(0, store.add_empty_dirlist(data, 200));
  // The same path is asked for in both versions: at 100 sub holds f, at 200 it is gone and the
  // code is 2.
  for (const uint64_t date : {100, 200}) {
    LocalCtrlTaskGetRestoreCmd list;
    list.taskId = static_cast<int32_t>(id);
    list.date = static_cast<int32_t>(date);
    list.path = "/data/sub";
    list.run(store);
    EXPECT_EQ(list.entries.size(), date == 100 ? 1u : 0u) << date;
    EXPECT_EQ(list.code, date == 100 ? 0 : 2) << date;
  }
}

// A task whose roots changed: p and q, then only q, then both again, and
// today only q. A listing of a root by path answers only for a version
// whose own roots name it; the older version's rows of p do not stand in
// for the middle one. Without a path a version lists its own roots, also
// one the task's selection of today has dropped.
TEST_F(TaskQueryTest, RestoreListOfARootTheVersionDroppedIsNotInIt) {
  const uint64_t id = add_task("h");
  const std::string today[] = {"/data/q"};
  int selected = 1;
  // Stores today's selection, q alone. The versions below carry their own roots, so a listing that
  // relied on the selection would miss p at 100 and 300.
  ASSERT_EQ(0, store.add_taskfile_set(id, today, &selected));
  const std::vector<std::vector<std::string>> roots = {{"/data/p", "/data/q"}, {"/data/q"}, {"/data/p", "/data/q"}};
  for (size_t v = 0; v < roots.size(); ++v) {
    // The three versions get the times 100, 200 and 300.
    const uint64_t t = 100 * (v + 1);
    add_version(id, version(t, 1));
    std::vector<uint64_t> listed;
    for (const std::string& root : roots[v]) {
      // p gets rows and a list at 100 and 300 but none at 200, so older data of p is there to be
      // picked up by mistake when 200 is asked for.
      add_row(root, root, t, 1);
      add_row(root + "/f", "f", t, 0);
      const uint64_t dir = hash64(root.data(), root.size());
      // The added 2 is the length of "/f".
      uint64_t file = hash64((root + "/f").data(), root.size() + 2);
      int n = 1;
      ASSERT_EQ(0, store.add_dirfile(dir, t, &file, &n));
      listed.push_back(dir);
    }
    int n = static_cast<int>(listed.size());
    ASSERT_EQ(0, store.add_dirfile(id, t, listed.data(), &n));  // the version's roots, under the task id
  }
  // Each case gives a version, a path, the expected code and the number of entries. At 200, p is
  // refused with code 2, with and without a trailing slash, while q lists its one file. An empty
  // path lists the roots: two at 100 and 300, one at 200.
  struct Case {
    uint64_t date;
    const char* path;
    int32_t code;
    size_t entries;
  } cases[] = {
      {100, "/data/p", 0, 1}, {200, "/data/p", 2, 0}, {300, "/data/p", 0, 1}, {200, "/data/q", 0, 1},
      {200, "/data/p/", 2, 0}, {100, "", 0, 2},        {200, "", 0, 1},        {300, "", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.date) + " " + c.path);
    LocalCtrlTaskGetRestoreCmd list;
    list.taskId = static_cast<int32_t>(id);
    list.date = static_cast<int32_t>(c.date);
    list.path = c.path;
    list.run(store);
    EXPECT_EQ(c.code, list.code);
    EXPECT_EQ(c.entries, list.entries.size());
    Answer a;
    render(list, &a);
    // The code must also reach the rendered answer, not just the command object.
    EXPECT_EQ(c.code, num(a.root["code"])) << a.text;
  }
}

// A directory that became a file keeps the list from when it was one: the
// version of the file holds neither a directory there nor a path below it.
TEST_F(TaskQueryTest, RestoreListOfADirectoryThatBecameAFileIsNotInThatVersion) {
  const uint64_t id = add_task("h");
  const std::string selected[] = {"/data"};
  int n = 1;
  ASSERT_EQ(0, store.add_taskfile(id, selected, &n));
  add_version(id, version(100, 1));
  add_version(id, version(200, 1));
  add_row("/data", "/data", 100, 1);
  add_row("/data/d", "d", 100, 1);
  add_row("/data/d/x", "x", 100, 0);
  const uint64_t data = hash64("/data", 5), d = hash64("/data/d", 7), x = hash64("/data/d/x", 9);
  n = 1;
  ASSERT_EQ(0, store.add_dirfile(data, 100, &d, &n));
  n = 1;
  ASSERT_EQ(0, store.add_dirfile(d, 100, &x, &n));
  add_row("/data", "/data", 200, 1);
  // From 200 on the row says file, while the list of d stored at 100 stays in the catalogue. The
  // type in the row of the asked version has to decide.
  add_row("/data/d", "d", 200, 0);
  n = 1;
  // /data still names d at 200, so finding the name in its parent is not enough to treat d as a
  // directory.
  ASSERT_EQ(0, store.add_dirfile(data, 200, &d, &n));
  for (const uint64_t date : {100, 200}) {
    LocalCtrlTaskGetRestoreCmd list;
    list.taskId = static_cast<int32_t>(id);
    list.date = static_cast<int32_t>(date);
    list.path = "/data/d";
    list.run(store);
    EXPECT_EQ(list.entries.size(), date == 100 ? 1u : 0u) << date;
    EXPECT_EQ(list.code, date == 100 ? 0 : 2) << date;
  }
}

// A backed-up directory of long names of bytes that grow most in JSON: 500
// entries would pass the answer's byte budget, so it stops before that.
TEST_F(TaskQueryTest, RestoreListStopsAtItsByteBudget) {
  const uint64_t id = add_task("h");
  const std::string dir = "/" + std::string(1000, '\xfe');
  add_version(id, version(100, 1));
  add_row(dir, dir, 100, 1);  // a root's row names its whole path
  std::vector<uint64_t> hashes;
  // Exactly as many entries as the entry limit allows, so a "more" in the answer can only come
  // from the byte budget.
  for (int i = 0; i < kRestoreListMax; ++i) {
    // The six digits keep the names distinct. They are filled up to 255 bytes with \xff and \x01
    // in turn, so one entry takes about 1500 characters of name, 510 of nameHex and 2514 of
    // pathHex, some 4.5 KB.
    std::string name = std::to_string(100000 + i);
    while (name.size() < 255) name += name.size() % 2 ? '\x01' : '\xff';
    add_row(dir + "/" + name, name, 100, 0);
    hashes.push_back(hash64((dir + "/" + name).data(), dir.size() + 1 + name.size()));
  }
  int count = kRestoreListMax;
  ASSERT_EQ(0, store.add_dirfile(hash64(dir.data(), dir.size()), 100, hashes.data(), &count));
  LocalCtrlTaskGetRestoreCmd list;
  list.taskId = static_cast<int32_t>(id);
  list.path = dir;
  list.run(store);
  // Reading is not cut short: the command holds the full number of entries, and the budget takes
  // effect when the answer is written.
  ASSERT_EQ(static_cast<size_t>(kRestoreListMax), list.entries.size());
  Answer a;
  render(list, &a);
  // The extra 200 leaves room for the text around the entries.
  EXPECT_LE(a.text.size(), kListingJsonBudget + 200);
  EXPECT_EQ("],\"more\":true}}", a.text.substr(a.text.size() - 15));
  // A lower bound as well, so that an answer cut far too early does not pass.
  EXPECT_GT(a.list().size(), 50u);
  EXPECT_LT(a.list().size(), list.entries.size());
}

TEST_F(TaskQueryTest, RestoreListRefusals) {
  const uint64_t id = add_task("h");
  const std::string selected[] = {"/data"};
  int n = 1;
  ASSERT_EQ(0, store.add_taskfile(id, selected, &n));
  add_version(id, version(100, 3));  // still running
  LocalCtrlTaskGetRestoreCmd running;
  running.taskId = static_cast<int32_t>(id);
  running.taskType = 0;
  running.run(store);
  // The refusal of a running backup keeps code 0; the message and the empty list are what tell the
  // client.
  EXPECT_EQ(0, running.code);
  EXPECT_EQ("任务备份未完成，不能恢复.", running.msg);
  EXPECT_TRUE(running.entries.empty());

  // A backup killed and ended at the next start: what it left is no version.
  add_version(id, version(200, 1, 4));
  // Gives the failed version a row that could be listed, so the empty result comes from its state
  // and not from a lack of data.
  add_row("/data", "/data", 200, 1);
  // An empty path asks for the roots and the other for a directory; both must be refused in the
  // same way.
  for (const std::string& path : {std::string(), std::string("/data")}) {
    SCOPED_TRACE(path);
    LocalCtrlTaskGetRestoreCmd failed;
    failed.taskId = static_cast<int32_t>(id);
    failed.date = 200;
    failed.path = path;
    failed.run(store);
    EXPECT_EQ("任务备份失败，不能恢复.", failed.msg);
    EXPECT_TRUE(failed.entries.empty());
  }

  LocalCtrlTaskGetRestoreCmd none;  // no such version
  none.taskId = static_cast<int32_t>(id);
  none.date = 55;
  none.run(store);
  EXPECT_TRUE(none.entries.empty());

  // A database task lists the selection whatever the version's state.
  Answer a = database_restore_list({"shop", "crm"}, 4);
  ASSERT_EQ(2u, a.list().size());
  // Databases have no file type, so their entries lack the isfile key.
  EXPECT_EQ("name,checked", keys(a.list().at(0)));
}

TEST_F(TaskQueryTest, RestoreListCarriesTheBytesOfNamesThatAreNoUtf8) {
  const uint64_t id = add_task("h");
  const std::string bad_dir = "/d\xfe";
  const std::string selected[] = {bad_dir, "/ok"};
  int n = 2;
  ASSERT_EQ(0, store.add_taskfile(id, selected, &n));
  add_version(id, version(100, 1));
  add_row(bad_dir, bad_dir, 100, 1);
  add_row("/ok", "/ok", 100, 0);
  add_row(bad_dir + "/x\xc0\xaf", "x\xc0\xaf", 100, 0);
  // The 4 is the length of the slash, the x and the two bytes.
  uint64_t child = hash64((bad_dir + "/x\xc0\xaf").data(), bad_dir.size() + 4);
  int count = 1;
  ASSERT_EQ(0, store.add_dirfile(hash64(bad_dir.data(), bad_dir.size()), 100, &child, &count));

  LocalCtrlTaskGetRestoreCmd top;
  top.taskId = static_cast<int32_t>(id);
  top.date = 100;
  top.run(store);
  Answer a;
  render(top, &a);
  // The hex fields appear just where the name cannot be written as text: "/d" and the byte FE
  // become 2F64FE, while "/ok" has none. For a root nameHex and pathHex are equal, because its
  // name is its whole path.
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"list\":["
            "{\"name\":\"\\/d\\ufffd\",\"isfile\":false,\"checked\":false,\"nameHex\":\"2F64FE\",\"pathHex\":\"2F64FE\"},"
            "{\"name\":\"\\/ok\",\"isfile\":true,\"checked\":false}]}}",
            a.text);

  // Into that directory by its bytes, as a request names it.
  LocalCtrlParams params;
  // The hex digits come in both cases here and end in 2F, a trailing slash, which parsing must
  // keep in path.
  const std::string target = "/task/get_restore_list?taskId=" + std::to_string(id) + "&date=100&pathHex=2F64fe2F";
  ASSERT_EQ(0, params.parse_target(target.data(), static_cast<uint32_t>(target.size())));
  LocalCtrlTaskGetRestoreCmd dir;
  ASSERT_EQ(0, dir.parse_url(params));
  EXPECT_EQ(bad_dir + "/", dir.path);
  dir.run(store);
  Answer d;
  render(dir, &d);
  // nameHex is the entry alone, 78C0AF; pathHex is the directory, a slash 2F and the entry, ready
  // to be sent back as the next request.
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"list\":["
            "{\"name\":\"x\\ufffd\\ufffd\",\"isfile\":true,\"checked\":false,\"nameHex\":\"78C0AF\","
            "\"pathHex\":\"2F64FE2F78C0AF\"}]}}",
            d.text);
  // Each of these must be refused: an odd number of hex digits, a zero byte in the path, a path
  // given in both forms, and dates that are too large, negative or not decimal.
  for (const std::string& bad : {std::string("&pathHex=2F6"), std::string("&pathHex=2F00"),
                                 std::string("&pathHex=2F64&path=%2Fd"),
                                 // 2^32 + 100 would list the version of time 100.
                                 std::string("&date=4294967396"), std::string("&date=-1"),
                                 std::string("&date=0x64")}) {
    const std::string t = "/task/get_restore_list?taskId=1" + bad;
    LocalCtrlParams p;
    // The target itself is well formed, so the refusal has to come from parse_url, with code 100.
    ASSERT_EQ(0, p.parse_target(t.data(), static_cast<uint32_t>(t.size())));
    LocalCtrlTaskGetRestoreCmd refused;
    EXPECT_EQ(100, refused.parse_url(p)) << bad;
  }

  // A database task's names carry their bytes too.
  Answer b = database_restore_list({"sh\xffop"}, 1);
  ASSERT_EQ(1u, b.list().size());
  // The bytes of "sh", FF and "op" in order: 73 68 FF 6F 70.
  EXPECT_EQ("7368FF6F70", str(b.list().at(0)["nameHex"]));
}

}  // namespace
}  // namespace vantorel
