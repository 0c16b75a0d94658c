// task/get_info and task/get_restore_list: the console's restore dialogue.
// get_info gives one task with its ended backups in a time window (the
// versions the user can restore from); get_restore_list what one version
// holds: the task's selected paths, the entries of one directory of the
// version, or a database task's selected databases. Both read the
// catalogue a page at a time and answer at once.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrlcmd.h"
#include "client/console/localctrltaskquery.h"

namespace vantorel {

class LocalCtrlTaskGetInfoCmd : public LocalCtrlTaskQueryCmd {
 public:
  // Reads "taskType", "from" and "to" too.
  int32_t parse_url(LocalCtrlParams& params) override;
  void to_json(JsonWriter* w) override;

  void run(taskstore::TaskStore& store, int32_t device_mode) override;

  int32_t taskType = 0;
  int64_t from = 0;
  int64_t to = 0;  // exclusive; 0 means 4294967295
  taskstore::TaskRecord task;  // servertaskid, port, host, createtime, taskname, tistate
  std::vector<taskstore::TaskLegacyRecord> versions;  // newest first
};

// Code 2: the path asked for is no directory of the version.
extern const char* const kLcMsgNotInVersion;

// Entries listed from one directory at most.
constexpr int32_t kRestoreListMax = 500;
// Directory entries are read this many at a time.
constexpr int kRestoreListPage = 100;

class LocalCtrlTaskGetRestoreCmd : public LocalCtrlCmd {
 public:
  // 100 when "taskId" is 0 or absent.
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  void run(taskstore::TaskStore& store);

  std::string path;      // directory of the version to list; empty: the top level
  int32_t taskType = 0;  // 0 file task (6 is read as 0), else database task
  int32_t taskId = 0;
  int32_t date = 0;      // schedule time of the version; 0 the newest
  int32_t max_entries = kRestoreListMax;
  std::vector<std::string> selection;                     // database task
  std::vector<std::pair<std::string, bool>> entries;      // file task: name, is a file
  // The directory holds more than max_entries; "more": true is also
  // answered when the entries pass kListingJsonBudget bytes of JSON.
  bool more = false;

 private:
  void list_selection(taskstore::TaskStore& store, const taskstore::TaskLegacyRecord& version, bool look_up);
  void list_directory(taskstore::TaskStore& store, const taskstore::TaskLegacyRecord& version);
};

}  // namespace vantorel
