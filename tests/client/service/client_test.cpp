#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/catalogue/taskstoreprocessorstart.h"
#include "client/service/client.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "client/core/systeminfo.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;

// A first start (no task database, nobody ever logged in) asks
// the data nodes for nothing; a catalogue removed after a login is rebuilt.
TEST(StartUp, OnlyACatalogueRemovedAfterALoginAsksForTheNodesCopy) {
  EXPECT_FALSE(catalogue_copy_wanted(true, 0, ""));
  EXPECT_TRUE(catalogue_copy_wanted(true, 42, ""));
  EXPECT_TRUE(catalogue_copy_wanted(true, 0, "a@b.c"));
  EXPECT_FALSE(catalogue_copy_wanted(false, 42, "a@b.c"));
  EXPECT_FALSE(catalogue_copy_wanted(false, 0, ""));
}

TEST(ServiceThreads, TheWorkersTakeTheirFixedPlaces) {
  asyncpp::AsyncFrame frame;
  ASSERT_EQ(frame.dns_thread_id, 0);  // the resolver comes with the frame
  EXPECT_EQ(blockstore_group_id, 0xFFFF);
  create_service_threads(frame, 4, 1);

  const struct {
    uint16_t got;
    uint16_t want;
  } singles[] = {{localctrl_thread_id, 1},     {loginmanager_thread_id, 2}, {chunksync_thread_id, 3},
                 {dirprocessor_thread_id, 4},  {taskschedular_thread_id, 5}, {dbprocessor_thread_id, 6},
                 {tsrprocessor_thread_id, 7}};
  for (const auto& s : singles) EXPECT_EQ(s.got, s.want);
  EXPECT_EQ(frame.group(0)->threads.size(), 8u);

  const struct {
    uint16_t id;
    uint16_t want_id;
    size_t threads;
  } groups[] = {{fileprocessor_group_id, 1, 1},  {chunkprocessor_group_id, 2, 4}, {nettransmitter_group_id, 3, 1},
                {nettransmitter_group2_id, 4, 1}, {blockstore_group_id, 5, 1}};
  for (const auto& g : groups) {
    EXPECT_EQ(g.id, g.want_id);
    ASSERT_NE(frame.group(g.id), nullptr);
    EXPECT_EQ(frame.group(g.id)->threads.size(), g.threads) << g.id;
  }
  EXPECT_EQ(frame.groups.size(), 6u);
}

TEST(ServiceThreads, ACountOfZeroMakesAnEmptyGroup) {
  asyncpp::AsyncFrame frame;
  uint16_t id = create_chunkprocessor_group(frame, 0);
  EXPECT_TRUE(frame.group(id)->threads.empty());
}

class ErrorHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taskstore::task_store.set_dir(dir.sub("data"));
    ASSERT_EQ(taskstore::task_store.open(), 0);
  }
  void TearDown() override { taskstore::task_store.close(); }
  testsupport::TempDir dir;
};

TEST_F(ErrorHookTest, ACorruptCatalogueFailsTheStoresAndTheRequestWaitsForTheRebuildThread) {
  // A stand-in rebuild thread (never run) whose inbox shows the request;
  // index 0 must never get one, whatever holds it.
  auto& group0 = *asyncpp::async_frame.group(0);
  auto* rebuild = new asyncpp::BaseThread;
  const auto count_of = [](asyncpp::BaseThread* t) { return t->inbox.count(); };
  const uint32_t zero_before = count_of(group0.threads[0]);
  tsrprocessor_thread_id = 0;  // as before the workers exist
  for (int code : {1, 5, 10, 13, 19, 21}) taskstore_error_handler(code);
  EXPECT_FALSE(taskstore::task_store.failed());

  // Before the rebuild thread exists: the stores fail at once, the request waits.
  taskstore_error_handler(26);
  EXPECT_TRUE(taskstore::task_store.failed());
  EXPECT_TRUE(taskstore::archive_task_store.failed());
  taskstore_error_handler(11);  // a second corruption while waiting: still one request
  EXPECT_EQ(count_of(group0.threads[0]), zero_before);

  tsrprocessor_thread_id = group0.add_thread(rebuild);
  ASSERT_NE(tsrprocessor_thread_id, 0);
  ASSERT_TRUE(taskstore::set_rebuild_request_sender(
      [](const std::string& dir) { return send_taskstore_processor_start(std::string(), dir); }));
  ASSERT_EQ(count_of(rebuild), 1u);
  ThreadMsg request;
  rebuild->inbox.pop(&request, 1);
  EXPECT_EQ(request.type, static_cast<uint32_t>(MSG_TYPE_TSR_START));
  auto* ctx = static_cast<TaskStoreProcessorStartCtx*>(static_cast<asyncpp::MsgContext*>(request.ctx));
  EXPECT_EQ(ctx->data_dir_name, "data");
  EXPECT_EQ(ctx->reopen, 1);
  EXPECT_EQ(ctx->manual, 0);

  // Once the thread exists a request goes straight to it.
  taskstore_error_handler(11 | (1 << 8));  // an extended corrupt code
  EXPECT_EQ(count_of(rebuild), 1u);
  rebuild->inbox.pop(&request, 1);
  EXPECT_EQ(count_of(group0.threads[0]), zero_before);
  taskstore::set_rebuild_request_sender(nullptr);
}

// A start after a failed write checks the catalogue when the check mark is
// set: damage (here rows an index misses, as a full disk left them) is named
// and the rebuild asked for; a whole catalogue clears the mark.
class FailedWriteCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = system_info.data_dir;
    system_info.data_dir = dir.sub("data") + "/";
    taskstore::task_store.set_dir(system_info.data_dir);
    ASSERT_EQ(taskstore::task_store.open(), 0);
    ASSERT_TRUE(taskstore::set_rebuild_request_sender([this](const std::string& name) {
      asked_ = name;
      return true;
    }));
  }
  void TearDown() override {
    taskstore::task_store.close();
    taskstore::set_rebuild_request_sender(nullptr);
    taskstore::clear_rebuild_mark(system_info.data_dir);
    system_info.data_dir = saved_dir_;
  }
  // Rows added while the index was hidden from the schema: the file opens
  // and reads, only a check finds the index short.
  static void hide_rows_from_an_index(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* steps[] = {
        "create table zz(a); create index zz_a on zz(a); insert into zz values(1);",
        "pragma writable_schema=1; create table keep as select * from sqlite_master where name='zz_a';"
        "delete from sqlite_master where name='zz_a';",
    };
    for (const char* sql : steps) ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "insert into zz values(2); pragma writable_schema=1;"
                           "insert into sqlite_master select * from keep; drop table keep;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  testsupport::TempDir dir;
  std::string asked_;
  std::string saved_dir_;
};

TEST_F(FailedWriteCheckTest, DamageFoundIsNamedAndTheRebuildAskedFor) {
  taskstore::task_store.close();
  hide_rows_from_an_index(system_info.data_dir + "t");
  taskstore_error_handler(SQLITE_FULL);  // the failed write sets the mark
  ASSERT_TRUE(taskstore::check_mark_set(system_info.data_dir));
  ASSERT_EQ(taskstore::task_store.open(), 0);
  testsupport::LogCapture log;
  check_catalogue_after_failed_write();
  EXPECT_TRUE(log.contains("[ERROR]") && log.contains("data/t") && log.contains("missing from index"))
      << log.text();
  EXPECT_EQ(asked_, "data");
  EXPECT_TRUE(taskstore::task_store.failed());
  bool pending = false;
  EXPECT_EQ(taskstore::rebuild_mark_pending(system_info.data_dir, &pending), 0);
  EXPECT_TRUE(pending);
  EXPECT_TRUE(taskstore::check_mark_set(system_info.data_dir)) << "cleared only by a whole catalogue";
}

// While the service runs, the writes that fail until the check ran are one
// burst: one check goes to the rebuild thread, which names damage and asks
// for the rebuild as the start's check does.
TEST_F(FailedWriteCheckTest, FailedWritesWhileRunningQueueOneCheckPerBurst) {
  auto& group0 = *asyncpp::async_frame.group(0);
  auto* rebuild = new asyncpp::BaseThread;
  const uint16_t saved_id = tsrprocessor_thread_id;
  tsrprocessor_thread_id = group0.add_thread(rebuild);
  ASSERT_NE(tsrprocessor_thread_id, 0);
  check_catalogue_after_failed_transaction();  // ends a burst an earlier test began
  for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE, SQLITE_FULL}) taskstore_error_handler(code);
  ASSERT_EQ(rebuild->inbox.count(), 1u);
  ThreadMsg check;
  rebuild->inbox.pop(&check, 1);
  EXPECT_EQ(check.type, static_cast<uint32_t>(MSG_TYPE_TSR_CHECK));

  taskstore::task_store.close();
  hide_rows_from_an_index(system_info.data_dir + "t");
  ASSERT_EQ(taskstore::task_store.open(), 0);
  {
    testsupport::LogCapture log;
    check_catalogue_after_failed_transaction();
    const std::string text = log.text();
    const size_t named = text.find("missing from index");
    ASSERT_NE(named, std::string::npos) << text;
    EXPECT_EQ(text.find("missing from index", named + 1), std::string::npos) << "damage named once:\n" << text;
    const size_t line = text.rfind('\n', named) + 1;
    EXPECT_NE(text.substr(line, named - line).find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.substr(line, named - line).find("data/t"), std::string::npos) << text;
  }
  EXPECT_EQ(asked_, "data");
  EXPECT_TRUE(taskstore::task_store.failed());
  EXPECT_TRUE(taskstore::check_mark_set(system_info.data_dir));

  // The burst is over: the next failed write queues a check again.
  taskstore_error_handler(SQLITE_FULL);
  EXPECT_EQ(rebuild->inbox.count(), 1u);
  rebuild->inbox.pop(&check, 1);
  check_catalogue_after_failed_transaction();
  tsrprocessor_thread_id = saved_id;
}

TEST_F(FailedWriteCheckTest, AWholeCatalogueClearsTheMark) {
  taskstore_error_handler(SQLITE_IOERR_WRITE);
  ASSERT_TRUE(taskstore::check_mark_set(system_info.data_dir));
  check_catalogue_after_failed_write();
  EXPECT_FALSE(taskstore::check_mark_set(system_info.data_dir));
  EXPECT_FALSE(taskstore::task_store.failed());
  EXPECT_EQ(asked_, "");
}

}  // namespace
