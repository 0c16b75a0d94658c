// Another device's task database: the names its copy may be kept under, the
// checks a deciphered copy passes, and the download, switch and switch back
// of the real scheduler with a real transmitter against the simulated
// control and data nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/catalogue/sqlitedb.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/catalogue/taskdbcopy.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/ciphertable.h"
#include "lib/common/fsutil.h"
#include "lib/platform/plat_fs.h"
#include "tests/client/service/ctrlsession_fixture.h"
#include "tests/client/transfer/ntgfixture.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;
using taskstore::task_store;
using testsupport::read_bytes;
using testsupport::write_bytes;

constexpr int32_t kNeverDue = 3;

bool exists(const std::string& path) { return plat::path_lookup(path.c_str()) == 0; }

// The task database of another device: one task with two ended backups and
// one restore, copied as that device uploads it. Returns the copy's bytes.
std::string other_device_taskdb(const std::string& dir, uint64_t* taskid = nullptr) {
  taskstore::TaskStore other;
  other.set_dir(dir + "/otherdev/");
  EXPECT_EQ(other.open(), 0);
  taskstore::TaskRecord t;
  t.servertaskid = 4711;
  t.taskname = "theirs";
  int n = 1;
  EXPECT_EQ(other.add_task(&t, &n), 0);
  if (taskid != nullptr) *taskid = t.taskid;
  for (auto [when, state] : {std::pair<uint64_t, int32_t>{100, taskstore::TLS_BACKUP_ENDED},
                             {200, taskstore::TLS_BACKUP_ENDED},
                             {300, taskstore::TLS_RESTORE_ENDED}}) {
    taskstore::TaskLegacyRecord r;
    r.taskid = t.taskid;
    r.scheduletime = when;
    r.tstate = state;
    EXPECT_EQ(other.add_tasklegacy(t.taskid, &r, 1), 0);
  }
  EXPECT_EQ(other.backup_taskdb(dir + "/copy.db"), 0);
  other.close();
  return read_bytes(dir + "/copy.db");
}

std::string encipher(const std::string& plain, const char* key) {
  std::string out(plain.size() + 16, '\0');
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(cipher_table.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
                                 reinterpret_cast<uint8_t*>(&out[0]), &len, reinterpret_cast<const uint8_t*>(key), 128),
            0);
  out.resize(len);
  return out;
}

int64_t count_rows(const std::string& db_path, const char* sql) {
  taskstore::Database db;
  if (db.open(db_path, SQLITE_OPEN_READONLY) != SQLITE_OK) return -1;
  taskstore::Statement st;
  if (st.prepare(db.get(), sql) != SQLITE_OK || st.step() != SQLITE_ROW) return -1;
  return st.column_i64(0);
}

// ---------------------------------------------------------------- names and checks

TEST(TaskDbCopy, OnlyPlainForeignIdsNameADirectory) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"D1", true},         {"dev_1-X", true}, {"../x", false},       {"a/b", false}, {"..", false},
      {"data", false},      {"archivedata", false}, {"profiles", false}, {"web", false},
      {"DEV-OWN", false},   {"", false},       {"a b", false},        {"c:x", false}, {"é", false},
  };
  for (const Case& c : cases) EXPECT_EQ(other_device_id_ok(c.id, "DEV-OWN"), c.ok) << c.id;
  EXPECT_TRUE(other_device_id_ok(std::string(64, 'a'), "DEV-OWN"));
  EXPECT_FALSE(other_device_id_ok(std::string(65, 'a'), "DEV-OWN"));

  EXPECT_EQ(other_device_dir_of("C:\\prog\\data\\", "D1"), "C:/prog/D1/");
  EXPECT_EQ(other_device_dir_of("/opt/zerva/data/", "D1"), "/opt/zerva/D1/");
  EXPECT_EQ(other_device_dir_of("/opt/zerva/data", "D1"), "/opt/zerva/D1/");
}

TEST(TaskDbCopy, ASoundCopyReplacesTheOldOneWithoutItsRestores) {
  testsupport::TempDir tmp;
  const std::string plain = other_device_taskdb(tmp.path());
  const std::string dir = tmp.sub("D1") + "/";
  ASSERT_EQ(place_taskdb_copy(dir, reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), 0);
  EXPECT_EQ(count_rows(dir + "t", "select count(*) from tl0 where tstate<=20"), 2);
  EXPECT_EQ(count_rows(dir + "t", "select count(*) from tl0 where tstate>20"), 0);
  EXPECT_EQ(count_rows(dir + "t", "select count(*) from t0"), 1);

  // Copies that fail a check leave the placed one as it was.
  const std::string placed = read_bytes(dir + "t");
  std::string damaged = plain;
  for (size_t i = 100; i < damaged.size(); i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  std::string trigger_copy;
  {
    write_bytes(tmp.sub("trig.db"), plain);
    taskstore::Database db;
    ASSERT_EQ(db.open(tmp.sub("trig.db"), SQLITE_OPEN_READWRITE), SQLITE_OK);
    ASSERT_EQ(db.exec("create trigger tt after delete on tl0 begin delete from t0; end"), SQLITE_OK);
  }
  trigger_copy = read_bytes(tmp.sub("trig.db"));
  std::string empty_tables;
  {
    taskstore::Database db;
    ASSERT_EQ(db.open(tmp.sub("bare.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
    ASSERT_EQ(db.exec("create table tl0(x)"), SQLITE_OK);
  }
  empty_tables = read_bytes(tmp.sub("bare.db"));
  const std::string noise(4096, 'x');
  for (const std::string* bad : std::vector<const std::string*>{&damaged, &trigger_copy, &empty_tables, &noise}) {
    EXPECT_EQ(place_taskdb_copy(dir, reinterpret_cast<const uint8_t*>(bad->data()), bad->size()), kTaskDbCopyUnfit);
    EXPECT_EQ(read_bytes(dir + "t"), placed);
  }
  // Nothing but the copy is left in its directory.
  int entries = 0;
  DirIter it = dir_open(dir, false);
  DirEntry e;
  while (dir_next_entry(it, &e) == 1) entries += e.kind == 1 ? 1 : 0;
  dir_close(it);
  EXPECT_EQ(entries, 1);
}

// ---------------------------------------------------------------- the scheduler

constexpr char kOtherKey[] = "0123456789abcdef";
constexpr char kWrongKey[] = "fedcba9876543210";

class DeviceSwitch : public ctrltest::CtrlSession {
 protected:
  DeviceSwitch() { layout_.net_threads = 1; }

  void SetUp() override {
    CtrlSession::SetUp();
    if (HasFatalFailure()) return;
    saved_data_dir_ = system_info.data_dir;
    system_info.data_dir = task_store.dir();
    system_info.set_other_device_id("");
    dn_ = std::make_unique<ntgtest::DataNodeProcess>(dn_dir_.path());
    ASSERT_EQ(node_->command("nodes 127.0.0.1:" + std::to_string(dn_->port()) + ":n1"), "ok");
    h_->kit().start(h_->kit().install(nettransmitter_group_id, 0, new NetTransmitterGroup2));
    lc_ = h_->kit().fake(0, localctrl_thread_id);
    own_task_ = h_->add_task(0, kNeverDue, "");
    ts().local_data_check = [] { return 0; };
    ASSERT_TRUE(ready());
  }

  void TearDown() override {
    CtrlSession::TearDown();
    dn_.reset();
    system_info.data_dir = saved_data_dir_;
    system_info.set_other_device_id("");
  }

  // The copy as the other device stored it on the data node.
  void store_copy(const std::string& device, const std::string& bytes) {
    const std::string dir = dn_->store() + "/meta/" + device;
    ASSERT_EQ(mkdir_recursive(dir, 0700), 0);
    write_bytes(dir + "/TASKDB.BAK", bytes);
  }

  void ask(const std::string& device, const char* key) {
    auto* ctx = new TaskSchedularDownloadTaskDBCtx;
    ctx->device_id = device;
    memcpy(ctx->data_key, key, sizeof ctx->data_key);
    h_->send(lc_, MSG_TYPE_TS_DOWNLOAD_TASKDB, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
  }

  // Runs the scheduler until pred holds, moving the held clock on a second
  // whenever only the clock can move things: the transmitter's connection
  // checks come round once a second, and each download closes its
  // connection first.
  bool settle(const std::function<bool()>& pred) {
    return testsupport::wait_until(
        [&] {
          h_->poll();
          if (pred()) return true;
          // Counted before the clock moves: the Authorize it lets the
          // transmitter send must count as new.
          const uint64_t authorizes = dn_->count(4);
          if (clock_may_move(authorizes)) {
            h_->advance(1);
            authorizes_at_tick_ = authorizes;
            request_at_tick_ = ts().taskdb_request_no;
          }
          return false;
        },
        std::chrono::seconds(120));
  }
  // The control session owes no answer (a keep-alive's has a deadline),
  // and the data node holds nothing unanswered. While the transmitter
  // downloads the copy it needs the clock only to connect again, with no
  // connection open, once after each request (each closes the connections
  // first); a second given, it must have reached the node (its Authorize
  // counted) before the clock moves again for the same request, or its
  // Authorize deadline could pass while the node waits for its turn.
  bool clock_may_move(uint64_t authorizes) {
    const bool session_quiet = (ts().ctrl_state == CTRL_READY && ts().keepalive_timeout_timer == -1) ||
                               (ts().ctrl_state == CTRL_NOT_CONNECTED && due_in(TS_TIMER_CONNECT) >= 0);
    if (!session_quiet) return false;
    size_t held = 0, open = 0;
    if (!dn_->owed(&held, &open) || held != 0) return false;
    const bool downloading =
        ts().taskdb_download_state == 1 || (ts().taskdb_download_state == 5 && ts().taskdb_retry_sent);
    if (!downloading) return true;
    return open == 0 && (ts().taskdb_request_no != request_at_tick_ || authorizes > authorizes_at_tick_);
  }

  std::vector<std::string> task_names() {
    std::vector<taskstore::TaskRecord> tasks(16);
    int n = 16;
    EXPECT_EQ(task_store.get_tasks(tasks.data(), &n), 0);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(tasks[static_cast<size_t>(i)].taskname);
    return names;
  }

  std::string parent_dir() { return other_device_dir_of(system_info.data_dir, ""); }

  testsupport::TempDir dn_dir_;
  std::unique_ptr<ntgtest::DataNodeProcess> dn_;
  // When the clock last moved: the Authorizes the node had taken, the download request out.
  uint64_t authorizes_at_tick_ = 0;
  uint32_t request_at_tick_ = 0;
  testsupport::FakeThread* lc_ = nullptr;
  uint64_t own_task_ = 0;
  std::string saved_data_dir_;
};

TEST_F(DeviceSwitch, ACopyUnderTheOtherKeyIsBrowsedAndTheOwnCatalogueComesBack) {
  const std::string own_dir = task_store.dir();
  const std::vector<std::string> own_names = task_names();
  uint64_t theirs = 0;
  store_copy("OTHER", encipher(other_device_taskdb(dn_dir_.path(), &theirs), kOtherKey));

  ask("OTHER", kOtherKey);
  ASSERT_TRUE(settle([&] { return ts().switched_device == 1; })) << log_.text();
  EXPECT_EQ(system_info.key_flags.load(), 3u);
  EXPECT_EQ(ts().taskdb_download_state, 2);
  EXPECT_EQ(task_store.dir(), parent_dir() + "OTHER/");
  EXPECT_EQ(task_names(), std::vector<std::string>{"theirs"});
  const auto versions = h_->versions(theirs);
  ASSERT_EQ(versions.size(), 2u);  // its backups; its restore is gone
  EXPECT_EQ(versions[0].scheduletime, 200u);

  // A failed download while switched leaves the browsed copy in place.
  ask("GHOST", kOtherKey);
  ASSERT_TRUE(settle([&] { return ts().taskdb_download_state == 3; }));
  EXPECT_EQ(system_info.key_flags.load(), 1u | 4u);
  EXPECT_EQ(ts().switched_device, 1);
  EXPECT_EQ(task_names(), std::vector<std::string>{"theirs"});

  h_->send(lc_, MSG_TYPE_TS_SWITCH_DEVICE_BACK, nullptr, 42);
  ASSERT_TRUE(settle([&] { return lc_->count(MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP) == 1; }));
  EXPECT_EQ(lc_->first(MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP)->ctx_extra, 42);
  EXPECT_EQ(ts().switched_device, 0);
  EXPECT_EQ(system_info.key_flags.load() & 3u, 0u);
  EXPECT_EQ(task_store.dir(), own_dir);
  EXPECT_EQ(task_names(), own_names);

  // Not switched: a second switch-back request is dropped unanswered.
  h_->send(lc_, MSG_TYPE_TS_SWITCH_DEVICE_BACK, nullptr, 43);
  h_->poll();
  EXPECT_EQ(lc_->count(MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP), 1u);
}

TEST_F(DeviceSwitch, TheSwitchWaitsForTheRunInProgress) {
  store_copy("OTHER", encipher(other_device_taskdb(dn_dir_.path()), kOtherKey));
  const std::vector<std::string> own_names = task_names();
  ts().status = TS_FILE_BACKUP;
  ask("OTHER", kOtherKey);
  ASSERT_TRUE(settle([&] { return ts().taskdb_download_state == 2; }));
  h_->poll();
  EXPECT_EQ(ts().switched_device, 0);
  EXPECT_EQ(task_names(), own_names);
  ts().status = TS_IDLE;
  ASSERT_TRUE(settle([&] { return ts().switched_device == 1; }));
  EXPECT_EQ(task_names(), std::vector<std::string>{"theirs"});
}

TEST_F(DeviceSwitch, RefusedIdsWriteNothing) {
  for (const char* id : {"../x", "data", "DEV-1"}) {
    ask(id, kOtherKey);
    h_->poll();
    EXPECT_TRUE(log_.contains(std::string("device id ") + id + " refused")) << id;
  }
  EXPECT_EQ(system_info.get_other_device_id(), "");
  EXPECT_EQ(system_info.key_flags.load(), 0u);
  EXPECT_EQ(ts().taskdb_download_state, 0);
  EXPECT_FALSE(exists(parent_dir() + "x"));
  EXPECT_FALSE(exists(parent_dir() + "DEV-1"));
}

TEST_F(DeviceSwitch, FailedDownloadsLeaveTheOwnCatalogueAndSayWhy) {
  // No copy at all: one more try through the archive storage, then bit 2.
  ask("GHOST", kOtherKey);
  ASSERT_TRUE(settle([&] { return ts().taskdb_download_state == 3; })) << log_.text();
  EXPECT_TRUE(log_.contains("retry from archive node..."));
  EXPECT_EQ(system_info.key_flags.load(), 4u);
  EXPECT_FALSE(exists(parent_dir() + "GHOST/t"));

  // A copy that the key does not open: bit 3, nothing written.
  store_copy("OTHER", encipher(other_device_taskdb(dn_dir_.path()), kWrongKey));
  ask("OTHER", kOtherKey);
  ASSERT_TRUE(settle([&] { return ts().taskdb_download_state == 3; }));
  EXPECT_EQ(system_info.key_flags.load(), 8u);
  EXPECT_FALSE(exists(parent_dir() + "OTHER/t"));
  EXPECT_EQ(ts().switched_device, 0);
  EXPECT_EQ(task_names().size(), 1u);
}

TEST(TaskDbRequest, RunTaskAsksForThePendingCopyOnce) {
  testsupport::LogCapture log;
  testsupport::SchedHarness h;
  const uint32_t saved_flags = system_info.key_flags.load();
  system_info.set_other_device_id("OTHER");
  system_info.key_flags.store(2);
  testsupport::FakeThread* lc = h.kit().fake(0, localctrl_thread_id);
  h.send(lc, MSG_TYPE_TS_RUN_TASK);
  h.send(lc, MSG_TYPE_TS_RUN_TASK);
  h.poll();
  size_t asked = 0;
  for (uint16_t i = 0; i < 2; ++i) {
    testsupport::FakeThread* ntg = h.kit().fake(nettransmitter_group_id, i);
    asked += ntg->count(MSG_TYPE_NTG_GET_SMALL_FILE);
    if (ThreadMsg* m = ntg->first(MSG_TYPE_NTG_GET_SMALL_FILE)) {
      const auto* ctx = static_cast<NetTransmitterGroupGetSmallFileMsgCtx*>(static_cast<asyncpp::MsgContext*>(m->ctx));
      EXPECT_EQ(ctx->deviceid, "OTHER");
      EXPECT_EQ(ctx->filename, "TASKDB.BAK");
    }
  }
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(h.sched().taskdb_download_state, 1);
  // The second one had nothing to run.
  EXPECT_TRUE(log.contains("run event 'walk' dropped in phase idle")) << log.text();
  system_info.key_flags.store(saved_flags);
  system_info.set_other_device_id("");
}

// A stop of a run answers every transmitter request with the cancel's code,
// the download of another device's copy too: that download is asked again
// from the same nodes, not taken for a copy the nodes do not have.
TEST(TaskDbRequest, ADownloadDroppedByACancelIsAskedAgainFromTheSameNodes) {
  testsupport::LogCapture log;
  testsupport::SchedHarness h;
  const uint32_t saved_flags = system_info.key_flags.load();
  system_info.set_other_device_id("OTHER");
  system_info.key_flags.store(2);
  testsupport::FakeThread* lc = h.kit().fake(0, localctrl_thread_id);
  h.send(lc, MSG_TYPE_TS_RUN_TASK);
  h.poll();
  auto requests = [&] {
    std::vector<int32_t> numbers;
    for (uint16_t i = 0; i < 2; ++i) {
      for (const ThreadMsg& m : h.kit().fake(nettransmitter_group_id, i)->received) {
        if (m.type == MSG_TYPE_NTG_GET_SMALL_FILE) numbers.push_back(m.ctx_extra);
      }
    }
    return numbers;
  };
  ASSERT_EQ(requests().size(), 1u);
  auto* answer = new NetTransmitterGroupGetSmallFileRespMsgCtx;
  answer->result = kNtgCancelled;
  answer->deviceid = "OTHER";
  answer->filename = "TASKDB.BAK";
  h.send(h.kit().fake(nettransmitter_group_id, 0), MSG_TYPE_NTG_GET_SMALL_FILE_RESP,
         static_cast<asyncpp::MsgContext*>(answer), requests()[0], MSG_OWN_VIRTUAL);
  h.poll();
  const std::vector<int32_t> asked = requests();
  ASSERT_EQ(asked.size(), 2u) << log.text();
  EXPECT_NE(asked[1], asked[0]);
  EXPECT_EQ(h.sched().taskdb_download_state, 1);
  EXPECT_FALSE(log.contains("retry from archive node")) << log.text();
  EXPECT_EQ(system_info.key_flags.load() & 4u, 0u);
  system_info.key_flags.store(saved_flags);
  system_info.set_other_device_id("");
}

}  // namespace
