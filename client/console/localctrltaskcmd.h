// The commands that act on one task: task/open and task/close switch it on
// and off in the catalogue and task/stop asks the scheduler for the end of
// its run; these answer at once, the scheduler is told by thread messages
// that nobody waits for. task/backup asks the scheduler for a backup now and
// is parked until it answers (125) whether one is queued; code 0 means it
// is, any other code is its refusal with the scheduler's text, and a
// request it has not answered in time is answered 123. task/delete asks for the
// deletion of one of its backup versions and is parked until the scheduler
// answers (147) whether the version is gone; code 0 means it is. A deletion
// put off while a run is busy (or the previous one is not yet reported) is
// still done later, but its request's time-out answers 123 with a text
// saying it has not happened yet.
#pragma once
#include <cstdint>

#include "client/console/localctrlcmd.h"
#include "lib/asyncpp/threadmsg.h"

namespace vantorel {

// Switch states of a task as the console writes them.
constexpr int32_t kTaskOn = 0;
constexpr int32_t kTaskOff = 1;
constexpr int32_t kTaskIncomplete = 2;  // on, but nothing chosen to back up
// Task types: files, and the database engines.
constexpr int32_t kTaskTypeFile = 0;
constexpr int32_t kTaskTypeMysql = 1;
constexpr int32_t kTaskTypeSqlServer = 2;
// The task type that needs no chosen paths.
constexpr int32_t kTaskTypeOracle = 4;
// A task whose chosen "paths" are database names (MySQL, SQL Server, Oracle).
inline bool is_database_task_type(int32_t t) {
  return t == kTaskTypeMysql || t == kTaskTypeSqlServer || t == kTaskTypeOracle;
}

extern const char* const kLcMsgTaskNotReady;    // code kLcNotReady
extern const char* const kLcMsgSchedSendFail;   // code 1

// Reads the required "taskId"; 100 when it is 0.
class LocalCtrlTaskIdCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;

  int32_t taskId = 0;
};

class LocalCtrlTaskEnableCmd : public LocalCtrlTaskIdCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

class LocalCtrlTaskDisableCmd : public LocalCtrlTaskIdCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

class LocalCtrlTaskBackupCmd : public LocalCtrlTaskIdCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

class LocalCtrlTaskStopCmd : public LocalCtrlTaskIdCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

class LocalCtrlTaskDeleteCmd : public LocalCtrlTaskIdCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  uint32_t backupTime = 0;
};

// Asks the scheduler to stop the run of a task; false when refused.
bool send_stop_task(LocalCtrlThread& thread, uint64_t taskid);

// The answer text of a deletion result (a LegacyDeleteCode) and of a
// deletion that has not happened when its request times out.
const char* delete_result_text(int32_t code);
extern const char* const kLcMsgDeleteNotYet;
// The scheduler's answer to task/delete (147).
void lc_process_delete_legacy_resp(LocalCtrlThread& thread, ThreadMsg* msg);
// What a task/backup the scheduler has not answered in time is told (123).
extern const char* const kLcMsgBackupNotAnswered;
// The scheduler's answer to task/backup (125).
void lc_process_backup_resp(LocalCtrlThread& thread, ThreadMsg* msg);

}  // namespace vantorel
