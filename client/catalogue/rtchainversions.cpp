/*
 * Picks the catalogue row that a restore to a moment reads. version_for_time first takes the
 * store's own answer and keeps it when that version holds no binary logs; otherwise it loads the
 * task's usable versions through read_chain_versions and lets covering_version choose among them.
 * Nothing is cached here, so each call reads the store again.
 */
#include "client/catalogue/rtchainversions.h"

#include <algorithm>

#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel::rtchain {

using taskstore::TaskLegacyRecord;
using taskstore::task_store;

namespace {

using ull = unsigned long long;

// The upper bound of a version-time range that has none (the column is a
// signed integer).
constexpr uint64_t kNoUpperTime = 0x7FFFFFFFFFFFFFFFull;

}  // namespace

int read_chain_versions(uint64_t taskid, std::vector<TaskLegacyRecord>* ascending) {
  ascending->clear();
  uint32_t n = 0;
  int rc = task_store.get_tasklegacy_num(taskid, taskstore::TLC_BACKUP_ENDED, &n);
  std::vector<TaskLegacyRecord> versions(n);
  int count = static_cast<int>(n);
  if (rc == 0 && n > 0) {
    rc = task_store.get_tasklegacies(taskid, versions.data(), &count, 0, kNoUpperTime, taskstore::TLC_BACKUP_ENDED);
  }
  if (rc != 0) return rc;
  // The list is cut to count as the second call leaves it. A negative count is taken as 0, since
  // its cast to size_t would give a huge length.
  versions.resize(static_cast<size_t>(std::max(count, 0)));
  for (const TaskLegacyRecord& v : versions) {
    if (v.errcode == 0 && holds_binlogs(v)) ascending->push_back(v);
  }
  std::sort(ascending->begin(), ascending->end(),
            [](const TaskLegacyRecord& a, const TaskLegacyRecord& b) { return a.scheduletime < b.scheduletime; });
  return 0;
}

int version_for_time(uint64_t taskid, uint64_t t, TimeIs how, TaskLegacyRecord* chosen, std::string* why) {
  why->clear();
  *chosen = TaskLegacyRecord();
  chosen->taskid = taskid;
  int rc = task_store.get_success_tasklegacy_from(taskid, t, *chosen);
  if (rc != 0 || !holds_binlogs(*chosen)) return rc;
  // A version named by its exact schedule time needs no chain lookup; with t = 200 read as
  // kVersion, a row at 200 is the answer.
  if (how == TimeIs::kVersion && chosen->scheduletime == t) return 0;
  std::vector<TaskLegacyRecord> ascending;
  rc = read_chain_versions(taskid, &ascending);
  if (rc != 0) return rc;
  const int i = covering_version(ascending, t, how, why);
  // *chosen still holds the store's first pick here, so callers must go by the return code.
  if (i < 0) {
    LOG_INFO("task %llu: %s", static_cast<ull>(taskid), why->c_str());
    return plat::err::kFileNotFound;
  }
  const TaskLegacyRecord& v = ascending[static_cast<size_t>(i)];
  if (v.scheduletime != chosen->scheduletime) {
    LOG_INFO("task %llu: the moment %llu is covered by version %llu, not %llu", static_cast<ull>(taskid),
             static_cast<ull>(t), static_cast<ull>(v.scheduletime), static_cast<ull>(chosen->scheduletime));
  }
  *chosen = v;
  return 0;
}

}  // namespace vantorel::rtchain
