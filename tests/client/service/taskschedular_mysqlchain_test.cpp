// The chain of a real-time MySQL task's versions against a private MariaDB:
// where a full run's chain of binary logs begins, and a server whose
// numbering started again ending the chain with a new full dump. The walks
// are fakes; the scheduler's binary-log questions go to the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/database/dbprocessor.h"
#include "client/database/mysqlbackup.h"
#include "client/service/taskschedular.h"
#include "tests/client/service/dbrun_fixture.h"
#include "tests/support/mariadbfixture.h"

namespace {

namespace fs = std::filesystem;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::task_store;

class MysqlChainTest : public dbruntest::DbRunFixture {
 protected:
  MysqlChainTest() {
    saved_install_dir_ = vantorel::system_info.install_dir;
    fs::create_directories(tmp.sub("install"));
    vantorel::system_info.install_dir = tmp.sub("install") + "/";
    h.kit().install(0, vantorel::dbprocessor_thread_id, new vantorel::DbProcessor);
  }
  ~MysqlChainTest() override {
    vantorel::set_full_dump_hook(nullptr);
    vantorel::system_info.install_dir = saved_install_dir_;
  }

  // A real-time task of the private server, its dumps below tmp.
  uint64_t add_task() {
    const uint64_t id = add_task_row(1, 4, {"shop"}, [&](TaskRecord& t) {
      t.backuppath = tmp.sub("dumps");
      t.host = "127.0.0.1";
      t.port = server.port();
      t.username = testsupport::MariaDbServer::kUser;
      t.password = testsupport::MariaDbServer::kPassword;
    });
    dir = tmp.sub("dumps") + "/" + std::to_string(id);
    return id;
  }

  // One run at a later time, ended as a finished walk ends it; the file
  // names of the binary logs its walk was given.
  std::vector<std::string> backup(uint64_t id) {
    when += 100;
    h.set_time(static_cast<int64_t>(when));
    const size_t walks = dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP);
    run(id, when);
    EXPECT_EQ(walks + 1, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
    std::vector<std::string> names;
    for (const std::string& root : backup_roots(walks)) {
      if (root != dir) names.push_back(fs::path(root).filename().string());
    }
    sched().update_tasklegacy_into_db_backup(vantorel::taskstore::TLS_BACKUP_ENDED, "", 0, 10, 10, 10, 10, 1, 1, 1,
                                             0, 0);
    sched().end_run();
    return names;
  }

  std::string saved_install_dir_;
  testsupport::MariaDbServer server;
  std::string dir;
  uint64_t when = dbruntest::kStart;
};

// The server rotates its binary log between the end of the dump and the
// scheduler's question for the current file: the rows written in the dump's
// own file must stay in the chain.
TEST_F(MysqlChainTest, AFullRunsChainBeginsWithTheDumpsOwnBinaryLog) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  vantorel::set_full_dump_hook([this] {
    ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1); FLUSH BINARY LOGS"));
  });
  sched().ask_full_backup(id, when + 100);
  const std::vector<std::string> files = backup(id);
  vantorel::set_full_dump_hook(nullptr);
  std::string dump_file;
  uint64_t position = 0;
  ASSERT_TRUE(vantorel::read_dump_binlog_position(dir + "/mysqlfull.sql", &dump_file, &position));
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(dump_file, files[0]);
  EXPECT_LT(files[0], files[1]) << "then the file current after the rotation";
  EXPECT_EQ(0u, row(id).flag & 3u) << "a full version";
}

// RESET MASTER numbers the files from 1 again: an incremental run would
// join files of two numberings into one chain that no restore can replay.
TEST_F(MysqlChainTest, ANumberGoingBackMakesTheNextRunAFullDump) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  sched().ask_full_backup(id, when + 100);
  ASSERT_FALSE(backup(id).empty());
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1); FLUSH BINARY LOGS; FLUSH BINARY LOGS"));
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(2u, row(id).flag & 3u) << "an incremental run";
  const std::string key = std::to_string(id) + "_last_mysqlbinlog_index";
  const int64_t reached = task_store.get_int64_value(key);
  ASSERT_GE(reached, 3);

  ASSERT_TRUE(server.exec("RESET MASTER; INSERT INTO shop.t VALUES (2)"));
  fs::remove(dir + "/mysqlfull.sql");
  const std::vector<std::string> files = backup(id);
  EXPECT_EQ(0u, row(id).flag & 3u) << "a full version begins a new chain";
  EXPECT_TRUE(fs::is_regular_file(dir + "/mysqlfull.sql")) << "dumped anew";
  ASSERT_FALSE(files.empty());
  EXPECT_LT(task_store.get_int64_value(key), reached);
  EXPECT_EQ("mysql_bin.000002", files.front()) << "the dump's own file of the new numbering";
}

}  // namespace
