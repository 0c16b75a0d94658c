#include "client/core/realtimechain.h"

#include <algorithm>

#include "client/catalogue/taskstore.h"
#include "client/database/mysqlrestore.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel::rtchain {

using taskstore::TaskLegacyRecord;
using taskstore::task_store;

namespace {

using ull = unsigned long long;

constexpr uint32_t kBinlogFlag = 4u;
// The upper bound of a version-time range that has none (the column is a
// signed integer).
constexpr uint64_t kNoUpperTime = 0x7FFFFFFFFFFFFFFFull;

// A full run of the real-time mode: its dump begins a chain.
bool is_full_run(const TaskLegacyRecord& v) { return (v.flag & 3u) == 0; }

std::string utc_text(uint64_t t) { return binlog_stop_text(static_cast<int64_t>(t)) + " UTC"; }

}  // namespace

bool holds_binlogs(const TaskLegacyRecord& v) { return (v.flag & kBinlogFlag) != 0; }

int covering_version(const std::vector<TaskLegacyRecord>& ascending, uint64_t t, TimeIs how, std::string* why) {
  for (size_t i = 0; how == TimeIs::kVersion && i < ascending.size(); ++i) {
    if (ascending[i].scheduletime == t) return static_cast<int>(i);
  }
  int full = -1;
  for (size_t i = 0; i < ascending.size(); ++i) {
    if (is_full_run(ascending[i]) && ascending[i].finishtime <= t) full = static_cast<int>(i);
  }
  if (full < 0) {
    *why = "no full backup of the task had finished by " + utc_text(t) + ": no version covers that moment";
    return -1;
  }
  uint64_t reached = 0;
  for (size_t i = static_cast<size_t>(full); i < ascending.size(); ++i) {
    if (i > static_cast<size_t>(full) && is_full_run(ascending[i])) break;
    if (ascending[i].starttime >= t) return static_cast<int>(i);
    reached = std::max(reached, ascending[i].starttime);
  }
  *why = "the backups that began with the full backup of " +
         utc_text(ascending[static_cast<size_t>(full)].finishtime) + " reach only " + utc_text(reached) +
         ", before " + utc_text(t) + ": no version covers that moment";
  return -1;
}

bool covered_span(const std::vector<TaskLegacyRecord>& ascending, uint64_t* first, uint64_t* last) {
  bool any = false;
  for (size_t f = 0; f < ascending.size(); ++f) {
    if (!is_full_run(ascending[f])) continue;
    // Its dump lies somewhere before its finish: moments from then on.
    const uint64_t from = ascending[f].finishtime;
    uint64_t reach = 0;
    for (size_t i = f + 1; i < ascending.size() && !is_full_run(ascending[i]); ++i) {
      reach = std::max(reach, ascending[i].starttime);
    }
    if (reach < from) continue;  // no copy began after the dump was surely made
    *first = any ? std::min(*first, from) : from;
    *last = any ? std::max(*last, reach) : reach;
    any = true;
  }
  return any;
}

std::string dump_note(const std::vector<TaskLegacyRecord>& ascending, size_t i) {
  for (size_t k = std::min(i + 1, ascending.size()); k-- > 0;) {
    if (is_full_run(ascending[k])) return ascending[k].errmsg;
  }
  return std::string();
}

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
  if (how == TimeIs::kVersion && chosen->scheduletime == t) return 0;
  std::vector<TaskLegacyRecord> ascending;
  rc = read_chain_versions(taskid, &ascending);
  if (rc != 0) return rc;
  const int i = covering_version(ascending, t, how, why);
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
