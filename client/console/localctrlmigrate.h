// The console's migration commands, used in the other-device mode (after
// legacy/load): task/migrate queues restores of chosen tasks' newest
// successful versions into one destination directory, task/migrate/stop
// ends them, task/migrate/get_progress shows how far each got, and
// task/get_migrate_list and task/get_migrate_info show the loaded device's
// tasks and what the console was given. All five answer at once: the
// scheduler is told by messages nobody waits for, and progress is read from
// the catalogue it writes. Runs on the local control thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrlcmd.h"

namespace vantorel {

// More ids than any catalogue holds tasks; a longer list is refused before
// anything is queued.
constexpr size_t kMigrateTaskCap = 4096;

extern const char* const kLcMsgNotRecoveryMode;    // code kLcWrongMode
extern const char* const kLcMsgNoProgressYet;      // code 4
extern const char* const kLcMsgNoValidBackup;      // code kLcNotReady
extern const char* const kLcMsgWrongKey;           // code 4
extern const char* const kLcMsgDownloading;        // code 1

// The console is in the other-device mode, and the scheduler gave the load
// up (no valid backup, or a key that does not open the database) with no
// other device's catalogue in use.
bool other_load_failed(const LocalCtrlThread& thread);
// Back to the own device's mode after a failed load; nothing otherwise.
void leave_failed_load(LocalCtrlThread& thread);
// Clears the failure of an earlier load before a new one is asked for, so
// that it is never taken for the new one's.
void forget_failed_load();

// The ids of a "|"-joined list: each part read as a 32-bit decimal (a part
// without digits is 0) and widened with its sign.
std::vector<int64_t> parse_migrate_task_list(const std::string& text);

class LocalCtrlTaskMigrateCmd : public LocalCtrlCommonCmd {
 public:
  // 100 for too many ids or a destination that is no restore target
  // (absolute, no "." or ".." part, outside the installation directory as
  // written and where it leads) or is empty: another device's paths are no
  // place to write to here.
  int32_t parse_url(LocalCtrlParams& params) override;
  // 3 (kLcMsgNotRecoveryMode) on the own device, where the scheduler refuses
  // every migration: nothing is queued and the progress stays empty.
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string destPath;
  std::string taskList;
  std::vector<int64_t> task_ids;
};

class LocalCtrlTaskMigrateStopCmd : public LocalCtrlCommonCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

class LocalCtrlTaskGetMigrateProcessCmd : public LocalCtrlCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  std::vector<taskstore::TaskRecord> task_rows;
  // The newest restore version of each task; the first read of an id stays.
  std::map<uint64_t, taskstore::TaskLegacyRecord> versions;
};

class LocalCtrlTaskGetMigrateListCmd : public LocalCtrlCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  std::vector<taskstore::TaskRecord> task_rows;
  std::vector<uint32_t> backuped_num;  // per task row
};

class LocalCtrlTaskGetMigrateInfoCmd : public LocalCtrlCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  std::string req_dev_id;
  std::string req_psw;
  std::string restore_path;
};

}  // namespace vantorel
