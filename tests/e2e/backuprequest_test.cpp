// The console's task/backup on the installed service answers what the
// scheduler did with the request: a backup it does not queue is answered
// with its refusal, never 0. The task and its rows are written into the task
// database by a second connection while the service runs, as any tool may.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/e2e/nodescene.h"
#include "tests/support/boundedwait.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecurl.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using e2escene::Answer;
using testsupport::ChildProcess;
using testsupport::RawDb;
using testsupport::TempDir;

std::string body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TEST(BackupRequestE2E, ABackupTheSchedulerDoesNotQueueIsAnsweredWithItsRefusal) {
  TempDir dir;
  fs::copy_file(ZERVASRV_PATH, dir.sub("zervasrv"));
  fs::create_directories(dir.sub("src"));
  ChildProcess service({dir.sub("zervasrv")}, dir.path());
  // The first round's clean-up, which ends rows a previous process left
  // running, is over once the block store check of a new installation ran.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return service.output().find("try to check local block") != std::string::npos; },
      std::chrono::seconds(120)))
      << service.output();
  ASSERT_TRUE(testsupport::wait_console_listening(40000, service)) << service.output();
  const auto backup = [&] { return Answer(body(testsupport::console_curl(40000, "/task/backup?taskId=1", {}, dir.path()))); };
  const auto rows = [&] {
    RawDb t(dir.sub("data/t"));
    return t.one("select count(*) from tl0 where taskid=1");
  };
  {
    RawDb t(dir.sub("data/t"));
    ASSERT_TRUE(t.ok());
    t.exec("pragma busy_timeout=10000");
    ASSERT_EQ(SQLITE_OK, t.exec("insert into t0(taskid,servertaskid,ttype,taskname,tistate) values(1,9001,0,'docs',0);"
                                "insert into tf0(taskid,addtime,fpath) values(1,1,'" + dir.sub("src") + "');"
                                "insert into tl0(taskid,tstate,scheduletime,starttime) values(1,4,1700000000,1700000000)"));
  }
  // A run whose end was never written: nothing is queued, and the answer says so.
  Answer refused = backup();
  ASSERT_TRUE(refused.ok) << refused.text;
  EXPECT_EQ(refused.code(), 16) << refused.text;
  EXPECT_NE(refused.text.find("has not ended"), std::string::npos) << refused.text;
  EXPECT_EQ(rows(), "1");

  // Once that run has ended, the request queues a backup: answered 0.
  {
    RawDb t(dir.sub("data/t"));
    t.exec("pragma busy_timeout=10000");
    ASSERT_EQ(SQLITE_OK, t.exec("update tl0 set tstate=1, errcode=4, finishtime=1700000001 where taskid=1"));
  }
  Answer queued = backup();
  EXPECT_EQ(queued.code(), 0) << queued.text;
  EXPECT_EQ(rows(), "2");

  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(120000));
  EXPECT_EQ(service.exit_code(), 0);
}

}  // namespace
