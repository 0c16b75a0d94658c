// Tasks and task files: rows of t0 and tf0, the packed instance column and
// the stored form of passwords.
#include <gtest/gtest.h>

#include "client/catalogue/taskstore.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/cataloguefixture.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;
using testsupport::RawDb;

namespace {

// Test cipher: "E" and the hex digits of the bytes (like the real one, it
// never gives an empty text).
std::string to_hex(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "E";
  // The unsigned type keeps both table indexes within 0 to 15; a byte such as 0xC3 held in a
  // signed char would turn negative and index before the table.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Undoes to_hex by skipping the first character unchecked and reading two digits per byte, so
// "E7365" gives "se" and a lone "E" gives an empty text. An odd last digit is ignored, and
// std::stoi throws when a pair doesn't start with a hex digit.
std::string from_hex(const std::string& s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Leaves taskid unset because add_task assigns it. The negative stype, the port at the top of the
// 16-bit range and the empty description are edge values that the tests read back.
TaskRecord sample_task(uint64_t servertaskid, const std::string& name) {
  TaskRecord r;
  r.servertaskid = servertaskid;
  r.ttype = 2;
  r.createtime = 1700000000;
  r.taskname = name;
  r.backuppath = "/srv/data";
  r.strategy = "{\"t\":1}";
  r.stype = -3;
  r.tistate = 1;
  r.filter = "*.tmp";
  r.instance = "inst";
  r.host = "db.local";
  r.port = 65535;
  r.username = "sa";
  r.password = "secret";
  r.backuplimit = "30";
  r.description = "";
  return r;
}

class TaskTest : public testsupport::OpenCatalogue {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so the store has its cipher before the fixture does anything
    // further with it.
    store.set_string_hooks(to_hex, from_hex);
    OpenCatalogue::SetUp();
  }
  // Each call makes a new RawDb on the store's task database, which lets a test see the stored
  // column itself instead of the value the store decodes from it.
  RawDb raw() { return RawDb(file("t")); }
};

TEST_F(TaskTest, AddReadUpdateAndCount) {
  int n = 0;
  EXPECT_EQ(0, store.add_task(nullptr, &n));
  EXPECT_EQ(0, n);
  // A negative count is handled like zero: nothing is read from the null array and the count comes
  // back as 0.
  n = -4;
  EXPECT_EQ(0, store.add_task(nullptr, &n));
  EXPECT_EQ(0, n);

  // Above the signed 64-bit maximum, so SQLite, whose integers are signed, can only hold this id
  // as -16; the read must turn it back into the same unsigned value.
  TaskRecord recs[2] = {sample_task(0xFFFFFFFFFFFFFFF0ull, "first"), sample_task(7, "second")};
  recs[0].createtime = 0x8000000000000001ull;  // 64-bit values keep all their bits
  n = 2;
  ASSERT_EQ(0, store.add_task(recs, &n));
  EXPECT_EQ(2, n);
  // add_task writes the new ids back into the caller's records, in array order.
  EXPECT_EQ(1u, recs[0].taskid);
  EXPECT_EQ(2u, recs[1].taskid);
  EXPECT_EQ(2u, store.get_max_taskid());
  EXPECT_EQ(2u, store.get_tasknum());

  TaskRecord got;
  got.taskid = 1;
  ASSERT_EQ(0, store.get_task(got));
  EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull, got.servertaskid);
  EXPECT_EQ(0x8000000000000001ull, got.createtime);
  EXPECT_EQ(2, got.ttype);
  EXPECT_EQ(-3, got.stype);
  EXPECT_EQ(65535, got.port);
  EXPECT_EQ("first", got.taskname);
  EXPECT_EQ("secret", got.password);
  EXPECT_EQ("inst", got.instance);
  EXPECT_EQ("30", got.backuplimit);

  // The lookup key is the server's id together with ttype; the local taskid is part of the result.
  TaskRecord by_server;
  by_server.servertaskid = 0xFFFFFFFFFFFFFFF0ull;
  by_server.ttype = 2;
  ASSERT_EQ(0, store.get_task_by_servertaskid(by_server));
  EXPECT_EQ(1u, by_server.taskid);
  EXPECT_EQ("first", by_server.taskname);

  TaskRecord edited = got;
  edited.taskid = 1;
  edited.taskname = "renamed";
  edited.servertaskid = 99;  // not editable
  edited.createtime = 5;     // not editable
  // The empty password becomes "E" plus the end marker in the column, and must still read back as
  // empty.
  edited.password = "";
  ASSERT_EQ(0, store.update_task(edited));
  TaskRecord after;
  after.taskid = 1;
  ASSERT_EQ(0, store.get_task(after));
  EXPECT_EQ("renamed", after.taskname);
  EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull, after.servertaskid);
  EXPECT_EQ(0x8000000000000001ull, after.createtime);
  EXPECT_EQ("", after.password);

  TaskRecord all[3];
  // On input the count is the array's capacity, on output the number of records filled: 3 becomes
  // 2 here.
  n = 3;
  ASSERT_EQ(0, store.get_tasks(all, &n));
  ASSERT_EQ(2, n);
  EXPECT_EQ("renamed", all[0].taskname);
  EXPECT_EQ("second", all[1].taskname);
  EXPECT_EQ(7u, all[1].servertaskid);
  EXPECT_EQ("secret", all[1].password);

  // Empty texts are stored as zero-length text, never NULL.
  EXPECT_EQ("text|0", raw().one("select typeof(description),length(description) from t0 where taskid=2"));
}

// An absent task is no error: the call returns 0 and leaves the record alone, so a caller must
// look at the record's contents to learn whether anything was found.
TEST_F(TaskTest, AbsentTasksLeaveTheRecordAsItWas) {
  TaskRecord rec;
  rec.taskid = 42;
  rec.taskname = "caller's";
  EXPECT_EQ(0, store.get_task(rec));
  EXPECT_EQ("caller's", rec.taskname);
  rec.servertaskid = 5;
  rec.ttype = 1;
  EXPECT_EQ(0, store.get_task_by_servertaskid(rec));
  EXPECT_EQ(42u, rec.taskid);
  EXPECT_EQ(0u, store.get_max_taskid());
}

// Records are inserted one by one up to the first failure. The first row stays, the count reports
// that 1 was added, and the third record is not tried although its own key is free.
TEST_F(TaskTest, DuplicateServerTaskStopsTheInsert) {
  TaskRecord recs[3] = {sample_task(5, "a"), sample_task(5, "dup"), sample_task(6, "never")};
  int n = 3;
  EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, store.add_task(recs, &n));
  EXPECT_EQ(1, n);
  EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, last_db_error.code);
  EXPECT_EQ(1u, store.get_tasknum());
}

TEST_F(TaskTest, PasswordsAreStoredEnciphered) {
  TaskRecord rec = sample_task(1, "t");
  int n = 1;
  ASSERT_EQ(0, store.add_task(&rec, &n));
  // The stored form is the cipher text followed by two line breaks, here "E736563726574" and the
  // marker. The marker is what tells enciphered values from older plain ones.
  EXPECT_EQ(to_hex("secret") + "\r\n\r\n", raw().one("select password from t0 where taskid=1"));

  // Values written before passwords were enciphered read back as they are.
  ASSERT_EQ(0, raw().exec("update t0 set password='legacy' where taskid=1"));
  TaskRecord got;
  got.taskid = 1;
  ASSERT_EQ(0, store.get_task(got));
  EXPECT_EQ("legacy", got.password);

  // An empty password is enciphered too.
  EXPECT_EQ("E\r\n\r\n", store.encrypt_task_password(""));
  EXPECT_EQ("", store.decrypt_task_password("E\r\n\r\n"));
  EXPECT_EQ("\r\n\r\n", store.decrypt_task_password("\r\n\r\n")) << "too short to carry a value";

  // A store without string hooks keeps the password as given, with no marker. It has its own
  // directory, so its task ids and keys don't meet those of the fixture's store.
  TaskStore plain;
  plain.set_dir(tmp.sub("plain"));
  ASSERT_EQ(0, plain.open());
  TaskRecord p = sample_task(1, "p");
  n = 1;
  ASSERT_EQ(0, plain.add_task(&p, &n));
  EXPECT_EQ("secret", RawDb(tmp.sub("plain/t")).one("select password from t0"));
}

// With a remote path the column holds instance, user, password and path separated by "|". Fields
// are percent-escaped so that a "|" inside a value can't be taken for a separator; without a path
// only the bare instance is stored.
TEST_F(TaskTest, InstanceColumnPacksTheRemotePath) {
  struct Case {
    const char* name;
    std::string instance, rpcusername, rpcpassword, rpcpath;
    std::string column_prefix;  // expected start of the stored column
  };
  const Case cases[] = {
      {"plain instance", "ORCL", "", "", "", "ORCL"},
      {"remote path with separators", "db1", "dom\\us|er", "p|w %", "\\\\host\\share|x", "db1|dom%5Cus%7Cer|"},
      {"unicode and spaces", "", "us er", "é", "/mnt/備份", "|us%20er|"},
      {"no remote path drops the credentials", "inst", "user", "pw", "", "inst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives server ids 100 to 103, as a repeated id would break the unique key.
    // The loop variable has to be a reference for this pointer subtraction to work.
    TaskRecord rec = sample_task(100 + (&c - cases), c.name);
    rec.instance = c.instance;
    rec.rpcusername = c.rpcusername;
    rec.rpcpassword = c.rpcpassword;
    rec.rpcpath = c.rpcpath;
    int n = 1;
    ASSERT_EQ(0, store.add_task(&rec, &n));
    std::string column = raw().one("select instance from t0 where taskid=" + std::to_string(rec.taskid));
    EXPECT_EQ(c.column_prefix, column.substr(0, c.column_prefix.size()));
    if (!c.rpcpassword.empty() && !c.rpcpath.empty()) {
      EXPECT_EQ(std::string::npos, column.find(c.rpcpassword)) << "remote password stored in clear";
    }

    TaskRecord got;
    got.taskid = rec.taskid;
    // A preset value shows whether the read touches the remote fields: it must survive when the
    // column has no remote part and be replaced when it has one.
    got.rpcusername = "reader's";
    ASSERT_EQ(0, store.get_task(got));
    EXPECT_EQ(c.instance, got.instance);
    if (c.rpcpath.empty()) {
      EXPECT_EQ("reader's", got.rpcusername);
      EXPECT_EQ(c.instance, column);
    } else {
      EXPECT_EQ(c.rpcusername, got.rpcusername);
      EXPECT_EQ(c.rpcpassword, got.rpcpassword);
      EXPECT_EQ(c.rpcpath, got.rpcpath);
    }
  }

  TaskRecord r;
  r.rpcusername = "u";
  r.rpcpassword = "p";
  r.rpcpath = "x";
  // Two fields are too few for a remote part, so only the instance is taken and the earlier
  // credentials stay.
  store.unpack_task_instance(r, "a|b");
  EXPECT_EQ("a", r.instance);
  EXPECT_EQ("u", r.rpcusername);
  EXPECT_EQ("p", r.rpcpassword);
  // "%41" decodes to "A" and "+" to a space, while the cut-off escape "%2" is kept literally.
  store.unpack_task_instance(r, "i|u%41+|plain|%2");
  EXPECT_EQ("uA ", r.rpcusername);
  EXPECT_EQ("plain", r.rpcpassword) << "a password stored before enciphering reads back as it is";
  EXPECT_EQ("%2", r.rpcpath);
}

TEST_F(TaskTest, TaskFilesOfTheNewestAddTime) {
  const std::string paths[3] = {"/a", "/b c", ""};
  int n = 3;
  ASSERT_EQ(0, store.add_taskfile(9, paths, &n));
  EXPECT_EQ(3, n);
  // The second argument is an upper bound, here the largest 32-bit time, so the newest selection
  // is found.
  uint64_t now = store.get_latest_taskfile_time(9, 4294967295ull);
  EXPECT_GT(now, 1000000000u);
  EXPECT_EQ(3u, store.get_taskfilenum(9, 0));
  EXPECT_EQ(0u, store.get_taskfilenum(10, 0));

  // Two older selections of the same task.
  {
    // The block ends this direct connection before the store reads the table again.
    RawDb t = raw();
    ASSERT_EQ(0, t.exec("insert into tf0 values(9,100,'/old1'),(9,200,'/old2'),(9,200,'/old3')"));
  }
  std::string got[5];
  n = 5;
  // Time 0 selects the newest add time only, so the rows of 100 and 200 stay out; a nonzero time
  // such as 200 picks that selection.
  ASSERT_EQ(0, store.get_taskfile(9, got, &n, 0));
  ASSERT_EQ(3, n);
  EXPECT_EQ("/a", got[0]);
  EXPECT_EQ("/b c", got[1]);
  EXPECT_EQ("", got[2]);
  n = 5;
  ASSERT_EQ(0, store.get_taskfile(9, got, &n, 200));
  EXPECT_EQ(2, n);
  EXPECT_EQ(2u, store.get_taskfilenum(9, 200));
  // The newest time not after 250 is 200; a bound of 99 lies before the oldest selection and gives
  // 0.
  EXPECT_EQ(200u, store.get_latest_taskfile_time(9, 250));
  EXPECT_EQ(0u, store.get_latest_taskfile_time(9, 99));
  n = 1;
  ASSERT_EQ(0, store.get_taskfile(9, got, &n, 0));
  EXPECT_EQ(1, n) << "the array's capacity bounds the read";
}

}  // namespace
