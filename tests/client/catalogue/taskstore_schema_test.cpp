// Files, schema, table choice, upgrade and the error path of the task store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "client/catalogue/taskstore.h"
#include "tests/support/cataloguefixture.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;
using testsupport::RawDb;

namespace {

// One column of pragma table_info: name|type|notnull|dflt_value|pk.
std::string col(const char* name, const char* type, const char* dflt = "0") {
  // The fixed 1 is notnull and the last 0 means not in the primary key: col("flag", "BIGINT")
  // gives flag|BIGINT|1|0|0.
  return std::string(name) + "|" + type + "|1|" + dflt + "|0";
}
std::string text_col(const char* name, const char* type) { return col(name, type, "''"); }

// Shared by tl0 and vdd0, whose errmsg columns differ only in declared length.
std::vector<std::string> legacy_columns(const char* errmsg_type) {
  return {col("taskid", "BIGINT"),
          col("tstate", "TINYINT"),
          col("errcode", "INTEGER"),
          text_col("errmsg", errmsg_type),
          col("priority", "TINYINT"),
          col("scheduletime", "INTEGER UNSIGNED"),
          col("starttime", "INTEGER UNSIGNED"),
          col("finishtime", "INTEGER UNSIGNED"),
          col("totalsize", "BIGINT UNSIGNED"),
          col("scansize", "BIGINT UNSIGNED"),
          col("changesize", "BIGINT UNSIGNED"),
          col("transize", "BIGINT UNSIGNED"),
          col("totalfilenum", "INTEGER UNSIGNED"),
          col("changefilenum", "INTEGER UNSIGNED"),
          col("tranfilenum", "INTEGER UNSIGNED"),
          col("flag", "INTEGER UNSIGNED"),
          col("dbsize", "BIGINT UNSIGNED"),
          text_col("tag", "VARCHAR(255)")};
}

// The golden description of the catalogue, file by file.
struct GoldenTable {
  const char* file;
  const char* table;
  // Compared as a whole and in order, so a missing, extra or moved column fails the test.
  std::vector<std::string> columns;
};

// Covers every table of t and m, but only samples of the numbered ones, mostly the last of a file,
// such as t88 of 89. The table counts in the test vouch for the rest.
std::vector<GoldenTable> golden_tables() {
  std::vector<std::string> vdd0 = legacy_columns("VARCHAR(64)");
  // A removed run is a run with the begin time of its deletion put in front.
  vdd0.insert(vdd0.begin(), col("begintime", "INTEGER UNSIGNED"));
  std::vector<std::string> block = {"blockhash|BLOB(20)|1|NULL|0",  col("blocksize", "INTEGER"),
                                    col("originbsize", "INTEGER"),  col("flag", "BIGINT"),
                                    col("storageid", "BIGINT"),     col("storageoffset", "BIGINT"),
                                    text_col("r5blocks", "BLOB(240)")};
  std::vector<std::string> file = {
      col("filehash", "BIGINT"),           col("namehash", "BIGINT"),
      text_col("name", "VARCHAR(255)"),    col("fstate", "TINYINT"),
      col("errcode", "INTEGER"),           col("backuptime", "INTEGER UNSIGNED"),
      col("filesize", "BIGINT UNSIGNED"),  col("scansize", "BIGINT UNSIGNED"),
      col("changesize", "BIGINT UNSIGNED"), col("transize", "BIGINT UNSIGNED"),
      col("ctime", "BIGINT UNSIGNED"),     col("atime", "BIGINT UNSIGNED"),
      col("mtime", "BIGINT UNSIGNED"),     col("fmod", "SMALLINT"),
      col("filetype", "TINYINT"),          text_col("acl", "VARCHAR(255)")};
  return {
      {"t", "v0", {"key|VARCHAR(255)|0|NULL|1", "val|BLOB(4096)|0|NULL|0"}},
      {"t",
       "t0",
       {"taskid|INTEGER|0|NULL|1", col("servertaskid", "BIGINT"), col("ttype", "TINYINT"),
        col("createtime", "INTEGER UNSIGNED"), text_col("taskname", "VARCHAR(255)"),
        text_col("backuppath", "VARCHAR(2048)"), text_col("strategy", "VARCHAR(255)"),
        col("stype", "TINYINT"), col("tistate", "TINYINT"), text_col("filter", "VARCHAR(255)"),
        text_col("instance", "VARCHAR(4096)"), text_col("host", "VARCHAR(255)"),
        col("port", "SMALLINT"), text_col("username", "VARCHAR(255)"),
        text_col("password", "VARCHAR(255)"), text_col("backuplimit", "VARCHAR(255)"),
        text_col("description", "VARCHAR(255)")}},
      {"t", "tl0", legacy_columns("VARCHAR(4096)")},
      {"t",
       "tf0",
       {col("taskid", "BIGINT"), col("addtime", "INTEGER UNSIGNED"), text_col("fpath", "VARCHAR(255)")}},
      {"t",
       "tr0",
       {"restoreid|INTEGER|0|NULL|1", col("taskid", "BIGINT"), col("restoretime", "INTEGER UNSIGNED"),
        col("backuptime", "INTEGER UNSIGNED"), text_col("restorepath", "VARCHAR(255)")}},
      {"t", "rf0", {col("restoreid", "INTEGER"), text_col("file", "VARCHAR(255)")}},
      {"t",
       "vdi0",
       {"begintime|INTEGER|0|NULL|1", col("splittime", "INTEGER UNSIGNED"),
        col("finishtime", "INTEGER UNSIGNED"), col("flag", "INTEGER UNSIGNED"),
        col("legacynum", "INTEGER UNSIGNED"), col("blocknum", "INTEGER UNSIGNED"),
        col("dirnum", "INTEGER UNSIGNED"), col("filenum", "INTEGER UNSIGNED"),
        col("sizeorigin", "BIGINT UNSIGNED"), col("sizereal", "BIGINT UNSIGNED"),
        text_col("tag", "VARCHAR(255)")}},
      {"t", "vdd0", vdd0},
      {"f0", "t0", file},
      {"f0", "t88", file},
      {"df0", "t138", {col("dirhash", "BIGINT"), col("backuptime", "INTEGER UNSIGNED"), col("filehash", "BIGINT")}},
      {"fb0",
       "t0",
       {col("filehash", "BIGINT"), col("backuptime", "INTEGER UNSIGNED"), col("blockseq", "INTEGER UNSIGNED"),
        text_col("blockhash", "BLOB(20)")}},
      {"fb1",
       "t126",
       {col("filehash", "BIGINT"), col("backuptime", "INTEGER UNSIGNED"), col("blockseq", "INTEGER UNSIGNED"),
        text_col("blockhash", "BLOB(20)")}},
      {"b0", "t0", block},
      {"b1", "t88", block},
      {"m", "wub0", {"blockhash|BLOB(20)|1|NULL|0"}},
      {"m", "wub1", {"blockhash|BLOB(20)|1|NULL|0"}},
  };
}

// Key columns of an index as name:desc, in order.
struct GoldenIndex {
  const char* file;
  const char* table;
  // 0 after the colon is ascending and 1 descending. The order matters as much as the names, since
  // it decides which queries the index can serve.
  std::vector<std::string> keys;
};

std::vector<GoldenIndex> golden_indexes() {
  return {
      {"t", "v0", {"key:0"}},
      {"t", "t0", {"ttype:0", "servertaskid:0"}},
      {"t", "tl0", {"taskid:0", "scheduletime:1"}},
      {"t", "vdd0", {"begintime:1", "taskid:0", "scheduletime:1"}},
      {"f0", "t7", {"filehash:0", "backuptime:1", "filesize:1"}},
      {"df0", "t138", {"dirhash:0", "backuptime:1", "filehash:0"}},
      {"fb1", "t5", {"filehash:0", "backuptime:1", "blockseq:0"}},
      {"b1", "t88", {"blockhash:0"}},
  };
}

std::vector<std::string> index_keys(RawDb& db, const std::string& index) {
  std::vector<std::string> keys;
  // index_xinfo also lists the rowid that SQLite appends to an index entry. key=1 keeps the
  // declared columns only.
  for (const std::string& row : db.rows("select name,desc from pragma_index_xinfo('" + index + "') where key=1")) {
    // Turns a row such as scheduletime|1 into scheduletime:1.
    keys.push_back(row.substr(0, row.find('|')) + ":" + row.substr(row.find('|') + 1));
  }
  return keys;
}

using StoreTest = testsupport::CatalogueDir;

TEST_F(StoreTest, FreshDirectoryMatchesTheGoldenSchema) {
  ASSERT_EQ(0, store.open());
  EXPECT_EQ(1, store.cloud5());
  store.close();

  // Each pair is tables, then indexes, with SQLite's automatic indexes included. f0 has 89 tables
  // with two indexes each, hence 178. The 6 in t are the automatic ones of v0, t0, tl0 and vdd0
  // plus ktlsp and ktaskfile. An INTEGER PRIMARY KEY is the rowid itself and adds none.
  const std::map<std::string, std::pair<int, int>> counts = {
      {"t", {8, 6}},     {"f0", {89, 178}}, {"df0", {139, 139}}, {"fb0", {127, 127}},
      {"fb1", {127, 127}}, {"b0", {89, 89}},  {"b1", {89, 89}},    {"m", {2, 0}}};
  for (const auto& [name, tables_indexes] : counts) {
    RawDb db(file(name.c_str()));
    ASSERT_TRUE(db.ok()) << name;
    EXPECT_EQ(std::to_string(tables_indexes.first), db.one("select count(*) from sqlite_master where type='table'"))
        << name;
    EXPECT_EQ(std::to_string(tables_indexes.second), db.one("select count(*) from sqlite_master where type='index'"))
        << name;
  }
  for (const GoldenTable& g : golden_tables()) {
    RawDb db(file(g.file));
    EXPECT_EQ(g.columns, db.rows(std::string("select name,type,\"notnull\",dflt_value,pk from pragma_table_info('") +
                                 g.table + "')"))
        << g.file << "." << g.table;
  }
  for (const GoldenIndex& g : golden_indexes()) {
    RawDb db(file(g.file));
    // SQLite gives this name to the index behind a table's first UNIQUE or PRIMARY KEY constraint,
    // so these keys come from the table definition and not from a CREATE INDEX.
    std::string autoindex = std::string("sqlite_autoindex_") + g.table + "_1";
    EXPECT_EQ(g.keys, index_keys(db, autoindex)) << g.file << "." << g.table;
  }
  RawDb t(file("t"));
  // State, then highest priority, then oldest time: the order in which get_first_waitting_task
  // picks a run.
  EXPECT_EQ((std::vector<std::string>{"tstate:0", "priority:1", "scheduletime:0"}), index_keys(t, "ktlsp"));
  EXPECT_EQ((std::vector<std::string>{"taskid:0", "addtime:1"}), index_keys(t, "ktaskfile"));
  RawDb f0(file("f0"));
  EXPECT_EQ("t88", f0.one("select tbl_name from sqlite_master where name='kfilename88'"));
  EXPECT_EQ((std::vector<std::string>{"namehash:0", "backuptime:1"}), index_keys(f0, "kfilename88"));

  EXPECT_EQ("3", t.one("select val from v0 where key='dbver'"));
  EXPECT_EQ("1", t.one("select val from v0 where key='wm'"));
  EXPECT_EQ("1", t.one("select count(*) from v0 where key='installtime' and val>1000000000"));
  EXPECT_EQ("1", t.one("select count(*) from v0 where key='lastaccesstime' and val>1000000000"));
  EXPECT_EQ("700", [&] {
    auto p = std::filesystem::status(dir()).permissions();
    // Takes three permission bits at a time and writes them as decimal digits: octal 0700 gives 7
    // * 100 + 0 * 10 + 0 = 700, access for the owner alone.
    return std::to_string((static_cast<unsigned>(p) >> 6 & 7) * 100 + (static_cast<unsigned>(p) >> 3 & 7) * 10 +
                          (static_cast<unsigned>(p) & 7));
  }()) << "the catalogue directory of a fresh store";
}

TEST_F(StoreTest, ReopenKeepsTheSchemaAndRaisesTheAccessTime) {
  ASSERT_EQ(0, store.open());
  store.close();
  std::string version;
  {
    RawDb t(file("t"));
    // SQLite raises this counter with each schema change, so an equal value after the second open
    // proves that no table or index was created or altered again.
    version = t.one("pragma schema_version");
    // Both opens may fall within the same second. An access time set far back makes the rise
    // visible without waiting.
    ASSERT_EQ(0, t.exec("update v0 set val=5 where key='lastaccesstime'"));
  }
  ASSERT_EQ(0, store.open());
  EXPECT_EQ(1, store.cloud5());
  EXPECT_GT(store.get_int_value("lastaccesstime"), 5);
  store.close();
  RawDb t(file("t"));
  EXPECT_EQ(version, t.one("pragma schema_version"));
  RawDb b0(file("b0"));
  EXPECT_EQ("7", b0.one("select count(*) from pragma_table_info('t3')"));
}

TEST_F(StoreTest, TasksWithoutCloud5KeyKeepSixBlockColumns) {
  {
    // A catalogue that was written before "wm" existed and already holds a task.
    ASSERT_EQ(0, store.open());
    store.close();
    RawDb t(file("t"));
    // Both changes are needed: a missing "wm" alone is also what an interrupted first open leaves,
    // and then the next open turns cloud5 on. The task row marks the catalogue as one already in
    // use.
    ASSERT_EQ(0, t.exec("delete from v0 where key='wm'"));
    ASSERT_EQ(0, t.exec("insert into t0(taskname) values('old')"));
    // With the block files gone, the next open has to create them, and their column count shows
    // which layout it chose.
    for (const char* b : {"b0", "b1"}) {
      std::filesystem::remove(file(b));
    }
  }
  ASSERT_EQ(0, store.open());
  EXPECT_EQ(0, store.cloud5());
  // Asking for the switch explicitly is refused as well while the catalogue holds a task from
  // before.
  EXPECT_EQ(-1, store.enable_cloud5());
  store.close();
  RawDb b1(file("b1"));
  EXPECT_EQ("6", b1.one("select count(*) from pragma_table_info('t88')"));
}

TEST_F(StoreTest, UpgradesSchemaVersionOne) {
  {
    std::filesystem::create_directories(dir());
    RawDb t(file("t"), true);
    // This layout ends at password, 15 columns in all. The upgrade has to add backuplimit and
    // description.
    ASSERT_EQ(0, t.exec("create table t0(taskid INTEGER PRIMARY KEY ASC, servertaskid BIGINT NOT NULL DEFAULT 0,"
                        "ttype TINYINT NOT NULL DEFAULT 0, createtime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
                        "taskname VARCHAR(255) NOT NULL DEFAULT '', backuppath VARCHAR(2048) NOT NULL DEFAULT '',"
                        "strategy VARCHAR(255) NOT NULL DEFAULT '', stype TINYINT NOT NULL DEFAULT 0,"
                        "tistate TINYINT NOT NULL DEFAULT 0, filter VARCHAR(255) NOT NULL DEFAULT '',"
                        "instance VARCHAR(4096) NOT NULL DEFAULT '', host VARCHAR(255) NOT NULL DEFAULT '',"
                        "port SMALLINT NOT NULL DEFAULT 0, username VARCHAR(255) NOT NULL DEFAULT '',"
                        "password VARCHAR(255) NOT NULL DEFAULT '')"));
    // Also 15 columns, without flag, dbsize and tag.
    ASSERT_EQ(0, t.exec("create table tl0(taskid BIGINT NOT NULL DEFAULT 0, tstate TINYINT NOT NULL DEFAULT 0,"
                        "errcode INTEGER NOT NULL DEFAULT 0, errmsg VARCHAR(4096) NOT NULL DEFAULT '',"
                        "priority TINYINT NOT NULL DEFAULT 0, scheduletime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
                        "starttime INTEGER UNSIGNED NOT NULL DEFAULT 0, finishtime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
                        "totalsize BIGINT UNSIGNED NOT NULL DEFAULT 0, scansize BIGINT UNSIGNED NOT NULL DEFAULT 0,"
                        "changesize BIGINT UNSIGNED NOT NULL DEFAULT 0, transize BIGINT UNSIGNED NOT NULL DEFAULT 0,"
                        "totalfilenum INTEGER UNSIGNED NOT NULL DEFAULT 0,"
                        "changefilenum INTEGER UNSIGNED NOT NULL DEFAULT 0,"
                        "tranfilenum INTEGER UNSIGNED NOT NULL DEFAULT 0)"));
    ASSERT_EQ(0, t.exec("insert into t0(taskname) values('kept')"));
    RawDb m(file("m"), true);
    ASSERT_EQ(0, m.exec("create table wub0(blockhash BLOB(20) NOT NULL)"));
    // In this layout the key table lives in m. The upgrade has to bring its rows over to v0 in t,
    // where they are read below.
    ASSERT_EQ(0, m.exec("create table v0(key VARCHAR(255) PRIMARY KEY ASC, val BLOB(4096))"));
    // A doubled quote is SQL for a single one, so the key is someone's key and the value x'y. A
    // copy that pasted values into SQL text would break on them.
    ASSERT_EQ(0, m.exec("insert into v0 values('dbver','1'),('someone''s key','x''y')"));
  }
  ASSERT_EQ(0, store.open());
  EXPECT_EQ(3, store.get_int_value("dbver"));
  TaskRecord rec;
  rec.taskid = 1;
  ASSERT_EQ(0, store.get_task(rec));
  EXPECT_EQ("kept", rec.taskname);
  store.close();

  RawDb t(file("t"));
  EXPECT_EQ("x'y", t.one("select val from v0 where key='someone''s key'"));
  EXPECT_EQ("2", t.one("select count(*) from sqlite_master where name in ('vdi0','vdd0')"));
  // Column ids start at 0, so the 15 old columns are 0 to 14 and cid>=15 selects just the added
  // ones. They must come in this order to match the golden schema of a fresh store.
  EXPECT_EQ((std::vector<std::string>{"flag", "dbsize", "tag"}),
            t.rows("select name from pragma_table_info('tl0') where cid>=15"));
  EXPECT_EQ((std::vector<std::string>{"backuplimit", "description"}),
            t.rows("select name from pragma_table_info('t0') where cid>=15"));
}

TEST(TableChoice, KeysLandInTheirTables) {
  uint8_t zero[20] = {};
  EXPECT_EQ(0u, block_hash32(zero, 20));
  uint8_t one[20] = {};
  one[19] = 1;  // h = 1: odd, so the second block file
  EXPECT_EQ(1u, block_file_of(block_hash32(one, 20)));
  EXPECT_EQ(1u, block_table_of(block_hash32(one, 20)));
  uint8_t ff[20];
  std::fill(std::begin(ff), std::end(ff), 0xFF);  // unsigned bytes, wrapping at 2^32
  uint32_t h = 0;
  // The same rule in plain form: multiply by 33 and add the byte, giving 255, then 255 * 33 + 255
  // = 8670, and so on in 32 bits. A signed byte would add -1 in place of 255.
  for (int i = 0; i < 20; ++i) h = h * 33u + 255u;
  EXPECT_EQ(h, block_hash32(ff, 20));

  // 178 is 2 * 89, so its remainder by the 89 file tables is 0. By the 127 block list tables it is
  // 178 - 127 = 51.
  EXPECT_EQ(0u, file_table_of(178));
  EXPECT_EQ(0u, fileblock_file_of(178));
  EXPECT_EQ(51u, fileblock_table_of(178));
  EXPECT_EQ(0u, dir_table_of(139));
  // Hashes of 2^63 and above are unsigned remainders, never negative ones.
  EXPECT_EQ(static_cast<unsigned>(0xFFFFFFFFFFFFFFFFull % 89), file_table_of(0xFFFFFFFFFFFFFFFFull));
  EXPECT_EQ(static_cast<unsigned>(0x8000000000000000ull % 139), dir_table_of(0x8000000000000000ull));
}

TEST_F(StoreTest, SecondErrorWhileTheHookRunsCallsNoHook) {
  // entered reports that the hook is running and release holds it there, so the second error is
  // certain to arrive during the first hook call, without any sleeping.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  store.set_error_hook([&](int code) {
    EXPECT_EQ(11, code);
    // fetch_add returns the count before this call, so only the first call stops here. The hook
    // runs once more at the end of the test, and a second set_value on the same promise would
    // throw.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  ASSERT_EQ(0, store.open());
  std::thread first([&] { store.handleError(11, nullptr); });
  entered.get_future().wait();
  // Runs while the other thread is still inside the hook. It must return without waiting for that
  // hook, or the test would hang, as release is set only afterwards.
  store.handleError(11, nullptr);
  // The error is still recorded although the hook was skipped.
  EXPECT_EQ(11, last_db_error.code);
  EXPECT_STRNE("", last_db_error.text);
  // Must come before the join, because the first thread cannot end while its hook is waiting.
  release.set_value();
  first.join();
  EXPECT_EQ(1, calls.load());
  store.handleError(11, nullptr);  // the hook is free again
  EXPECT_EQ(2, calls.load());
}

TEST_F(StoreTest, ClosedAndFailedStoresRefuseEveryCall) {
  TaskRecord rec;
  rec.taskname = "x";
  int n = 1;
  // The store has not been opened yet. n goes in as the number of records and must come back as 0,
  // the number written.
  EXPECT_EQ(kStoreClosed, store.add_task(&rec, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(kStoreClosed, last_db_error.code);

  ASSERT_EQ(0, store.open());
  // After this, calls are refused just as before the first open, though close() was not called.
  store.mark_failed();
  EXPECT_FALSE(store.is_open());
  n = 1;
  EXPECT_EQ(kStoreClosed, store.add_task(&rec, &n));
  // This call has no way to return an error code, so 0 stands both for no tasks and for a store
  // that cannot be read.
  EXPECT_EQ(0u, store.get_tasknum());
  TaskLegacyRecord run;
  EXPECT_EQ(kStoreClosed, store.get_first_waitting_task(run));

  ASSERT_EQ(0, store.open());  // a new open clears the failure
  n = 1;
  EXPECT_EQ(0, store.add_task(&rec, &n));
  EXPECT_EQ(1u, store.get_tasknum());
}

TEST_F(StoreTest, UnopenableFilesFailTheirCallsAndNothingElse) {
  // A directory below a regular file can hold no database.
  std::ofstream(tmp.sub("plain")) << "x";
  // The parent is a regular file, so creating the directory fails for any user. Withheld
  // permissions would not stop a test run as root.
  store.set_dir(tmp.sub("plain") + "/data");
  int hook_calls = 0;
  store.set_error_hook([&](int) { ++hook_calls; });
  EXPECT_NE(0, store.open());
  TaskRecord rec;
  int n = 1;
  EXPECT_NE(0, store.add_task(&rec, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0u, store.get_max_taskid());
  EXPECT_EQ(0, hook_calls) << "no task database, so no hook";
  // Closing must succeed even when the open before it failed.
  EXPECT_EQ(0, store.close());
}

TEST_F(StoreTest, EmptyFilesGetTheirTablesLikeNewOnes) {
  // What a kill during the very first open leaves behind: files of 0 bytes.
  std::filesystem::create_directories(dir());
  // SQLite takes a file of 0 bytes for an empty database. df0, fb0 and b1 are left out on purpose,
  // so the open meets empty and absent files together.
  for (const char* name : {"t", "f0", "fb1", "b0", "m"}) std::ofstream(file(name)).close();
  ASSERT_EQ(0, store.open());
  store.close();
  EXPECT_EQ(std::vector<std::string>{}, testsupport::catalogue_gaps(dir(), true));
}

TEST_F(StoreTest, AnInterruptedCloud5SwitchIsCompletedByTheNextOpen) {
  ASSERT_EQ(0, store.open());
  store.close();
  {
    // As if the first open ended after altering b0 and before recording "wm".
    RawDb t(file("t"));
    // No task is added here, unlike in TasksWithoutCloud5KeyKeepSixBlockColumns, so the next open
    // may finish the switch.
    ASSERT_EQ(0, t.exec("delete from v0 where key='wm'"));
    RawDb m(file("m"));
    ASSERT_EQ(0, m.exec("drop table wub1"));
    RawDb b1(file("b1"));
    // Takes the column from all 89 tables of b1 while b0 keeps it, which leaves the two block
    // files in different layouts.
    for (int n = 0; n < 89; ++n) {
      ASSERT_EQ(0, b1.exec("alter table t" + std::to_string(n) + " drop column r5blocks"));
    }
  }
  // Starts after the damage is done, so the log holds only what the next open writes.
  testsupport::LogCapture log;
  ASSERT_EQ(0, store.open());
  EXPECT_EQ(1, store.cloud5());
  store.close();
  // SQLite refuses to add a column that exists, so the open has to find out which tables still
  // lack r5blocks. Altering b0 again would leave an error in the log.
  EXPECT_FALSE(log.contains("Sqlite error")) << log.text();
  EXPECT_EQ(std::vector<std::string>{}, testsupport::catalogue_gaps(dir(), true));
}

TEST_F(StoreTest, ADamagedFileIsReportedOnceAndGoesToTheHook) {
  for (const char* name : {"t", "df0", "b1"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir());
    ASSERT_EQ(0, store.open());
    store.close();
    // A database starts with SQLite's fixed header text. These bytes do not, so the first read of
    // the file fails with SQLITE_NOTADB, which is 26.
    const std::string garbage(8192, 'g');
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << garbage;
    std::vector<int> hook_codes;
    store.set_error_hook([&](int code) {
      hook_codes.push_back(code);
      // Called from inside open(), so marking the store as failed has to work while the open is
      // still under way, and the open must not undo it.
      store.mark_failed();
    });

    testsupport::LogCapture log;
    EXPECT_EQ(SQLITE_NOTADB, store.open());
    EXPECT_EQ(std::vector<int>{SQLITE_NOTADB}, hook_codes);
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("[ERROR]")) << text;
    EXPECT_NE(std::string::npos, text.find(file(name) + " fail:26[file is not a database]")) << text;
    // The first and the last match are at the same place, so there is exactly one error line.
    EXPECT_EQ(text.find("[ERROR]"), text.rfind("[ERROR]")) << "one line: " << text;
    EXPECT_EQ(std::string::npos, text.find("[WARN]")) << text;

    EXPECT_FALSE(store.is_open());
    TaskRecord rec;
    int n = 1;
    EXPECT_EQ(kStoreClosed, store.add_task(&rec, &n));
    // The file is read back byte for byte, because a store that recreated it would destroy
    // whatever could still be recovered.
    std::ifstream in(file(name), std::ios::binary);
    EXPECT_EQ(garbage, std::string(std::istreambuf_iterator<char>(in), {})) << "the damaged file is left as found";
    // hook_codes ends with this round, and the next round opens the store before it sets a new
    // hook.
    store.set_error_hook(nullptr);
  }
}

TEST(Transaction, EndsWithoutCommitRollBack) {
  testsupport::TempDir tmp;
  Database db;
  ASSERT_EQ(0, db.open(tmp.sub("x"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  ASSERT_EQ(0, db.exec("create table r(v)"));
  {
    // The block ends without commit(), so the destructor has to undo the insert.
    Transaction txn(&db);
    ASSERT_EQ(0, db.exec("insert into r values(1)"));
  }
  {
    // Beginning again on the same connection also shows that the rollback ended the first
    // transaction, since SQLite allows no nested BEGIN.
    Transaction txn(&db);
    ASSERT_EQ(0, db.exec("insert into r values(2)"));
    EXPECT_EQ(0, txn.commit());
  }
  db.close();
  // A connection of its own sees only what was committed to the file: row 2 without row 1.
  RawDb raw(tmp.sub("x"));
  EXPECT_EQ(std::vector<std::string>{"2"}, raw.rows("select v from r"));
}

}  // namespace
