// task/get_list and task/get_progress: the console's task table and the
// progress of running backups and restores, read straight from the
// catalogue (the scheduler keeps the running version's counters there).
// Both answer at once. compare_task_entries is the table's order, shared
// with the migration list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrltaskquery.h"

namespace vantorel {

// Tasks on "127.0.0.1" first, then on "localhost", then the other hosts in
// byte order; true when a goes before b.
bool compare_task_entries(const taskstore::TaskRecord& a, const taskstore::TaskRecord& b);

// The rows both commands answer about: one version record per task, an
// empty one when no version was read.
struct TaskTableRows {
  std::vector<taskstore::TaskRecord> task_rows;
  std::vector<taskstore::TaskLegacyRecord> version_rows;
};

class LocalCtrlTaskGetListCmd : public LocalCtrlTaskQueryCmd {
 public:
  void to_json(JsonWriter* w) override;

  void run(taskstore::TaskStore& store, int32_t device_mode) override;

  TaskTableRows rows;
  std::vector<uint32_t> backuped_num;  // per task row
  // 1 while the catalogue waits for a rebuild from the nodes' copy, -1 when
  // the list was refused before it was read.
  int rebuild_pending = -1;
};

class LocalCtrlTaskGetProgressCmd : public LocalCtrlTaskQueryCmd {
 public:
  // Reads "taskFilter" too.
  int32_t parse_url(LocalCtrlParams& params) override;
  void to_json(JsonWriter* w) override;

  void run(taskstore::TaskStore& store, int32_t device_mode) override;

  // 0 newest version of any kind, 1 newest backup, 2 newest restore,
  // anything else none.
  int32_t taskFilter = 0;
  TaskTableRows rows;
};

}  // namespace vantorel
