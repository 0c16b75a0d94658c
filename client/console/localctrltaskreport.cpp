/*
 * Builds the report of ended backups and restores for a window of time. set_window turns year,
 * month and bin width into the bounds and the number of bins, and has to succeed before run
 * collects the versions of all tasks and counts successes. to_json then walks the sorted entries
 * once, grouping them by day and summing their changed bytes into the bins.
 */
#include "client/console/localctrltaskreport.h"

#include <algorithm>
#include <ctime>

#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskreads.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

using taskstore::TaskLegacyRecord;

namespace {

constexpr int64_t kDaySeconds = 86400;

// Local midnight of day 1 of the month (counted from 0, out-of-range months
// rolling into the neighbouring years), daylight saving left to the
// conversion; false when the moment cannot be represented.
bool month_start(int32_t year, int64_t month0, int64_t* out) {
  int64_t y = year + month0 / 12;
  int64_t m = month0 % 12;
  // Division and remainder truncate toward zero, so a negative month needs moving: month0 -1 gives
  // m = -1 in the same year, which becomes 11, December of the year before.
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  if (y - 1900 < INT32_MIN || y - 1900 > INT32_MAX) return false;
  std::tm tmv = {};
  tmv.tm_year = static_cast<int>(y - 1900);
  tmv.tm_mon = static_cast<int>(m);
  tmv.tm_mday = 1;
  tmv.tm_isdst = -1;
  std::time_t t = std::mktime(&tmv);
  if (t == static_cast<std::time_t>(-1)) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

}  // namespace

// Newest first. Equal times compare as equal, so the stable sort keeps them in task order.
bool compare_report_records(const ReportEntry& a, const ReportEntry& b) {
  return a.version.scheduletime > b.version.scheduletime;
}

int32_t LocalCtrlTaskGetReportCmd::parse_url(LocalCtrlParams& params) {
  v = params.get_param_int("v");
  return set_window(params.get_param_int("year"), params.get_param_int("month"), params.get_param_int("binwidth"));
}

int32_t LocalCtrlTaskGetReportCmd::set_window(int32_t year, int32_t month, int32_t bin_days) {
  binwidth = bin_days == 0 ? 1 : bin_days;
  // Negative widths have no meaning, and the width in seconds is a 32-bit number.
  if (binwidth < 0 || static_cast<int64_t>(binwidth) * kDaySeconds > UINT32_MAX) return kLcParamError;
  int64_t start = 0;
  int64_t end = 0;
  // For a month outside 0..11 the window ends on 1 January of the next year.
  const int64_t end_month = (month >= 0 && month <= 11) ? month : 12;
  // The one-based month is also the zero-based number of the following month. Month 3 runs from 1
  // March (2) to 1 April (3); month 12 ends at month0 12, 1 January of the next year; month 0 is
  // December of the year before.
  if (!month_start(year, static_cast<int64_t>(month) - 1, &start) || !month_start(year, end_month, &end)) {
    return kLcParamError;
  }
  from = static_cast<uint64_t>(start);
  to = static_cast<uint64_t>(end);
  // A window whose end lies before its start (month 14 on) has no bins.
  const int64_t width = static_cast<int64_t>(binwidth) * kDaySeconds;
  // Rounded up so that a partial last bin counts: 31 days in bins of 7 give 5. A month that gains
  // an hour from a clock change gets one bin more at a width of one day.
  bin_count = end > start ? static_cast<uint64_t>((end - start + width - 1) / width) : 0;
  // The cap bounds the vector that to_json allocates for the bins.
  return bin_count > kReportBinCap ? kLcParamError : 0;
}

int32_t LocalCtrlTaskGetReportCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  run(taskstore::task_store);
  return 0;
}

void LocalCtrlTaskGetReportCmd::run(taskstore::TaskStore& store) {
  clear_catalogue_error();
  if (read_all_tasks(store, &task_rows) != 0) {
    copy_catalogue_error(&code, &msg);
    LOG_ERROR("[GET_REPORT]: get_task() calling failed!");
    return;
  }
  for (size_t i = 0; i < task_rows.size(); ++i) {
    const uint64_t taskid = task_rows[i].taskid;
    // Gathered per task first, so a read that breaks off midway adds none of that task's versions
    // to the entries or totals.
    std::vector<ReportEntry> found;
    int rc = for_each_legacy(store, taskid, from, to, taskstore::TLC_ALL, [&found, i](const TaskLegacyRecord& v) {
      // Waiting and running versions are not reported.
      if (v.tstate == taskstore::TLS_BACKUP_ENDED || v.tstate == taskstore::TLS_RESTORE_ENDED) {
        // The entry refers to its task by index, so task_rows must keep its order until to_json
        // has run.
        found.push_back(ReportEntry{i, v});
      }
      return true;
    });
    if (rc != 0) {
      LOG_ERROR("[GET_REPORT]: get_tasklegacy(%d) calling failed", static_cast<int>(taskid));
      continue;
    }
    LOG_DEBUG("[GET_REPORT]: from = %u, to = %u, legacy_num = %d", static_cast<unsigned>(from),
              static_cast<unsigned>(to), static_cast<int>(found.size()));
    for (ReportEntry& e : found) {
      ++total;
      // The same value is written as "errCode", so the totals agree with the listed versions.
      if (taskstore::shown_errcode(e.version) == 0) ++succeeded;
      entries.push_back(std::move(e));
    }
  }
  failed = total - succeeded;
  // Entries arrive task by task. to_json starts a new group whenever the day changes, so unsorted
  // entries would split one day into several groups.
  std::stable_sort(entries.begin(), entries.end(), compare_report_records);
}

uint32_t LocalCtrlTaskGetReportCmd::time2day(uint64_t t) {
  LOG_DEBUG("tttt: %d", static_cast<int>(t));
  if (t > static_cast<uint64_t>(INT64_MAX)) return 0;
  plat::LocalTime lt{};
  plat::local_time(static_cast<int64_t>(t), &lt);
  // Day of the month, with 0 standing for a time that gives no valid day.
  return lt.day >= 1 && lt.day <= 31 ? static_cast<uint32_t>(lt.day) : 0;
}

void LocalCtrlTaskGetReportCmd::to_json(JsonWriter* w) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  write_key_text(w, "msg", msg);
  json_write_key(w, "data", 4);
  json_begin_object(w);
  json_write_key_uint(w, "totalRds", total);
  json_write_key_uint(w, "totalSucceedRds", succeeded);
  json_write_key_uint(w, "totalFailRds", failed);
  // Must match the width set_window counted the bins with; it is nonzero because a binwidth of 0
  // became 1 there.
  const uint64_t width = static_cast<uint64_t>(binwidth) * kDaySeconds;
  std::vector<uint64_t> bins(static_cast<size_t>(bin_count), 0);
  json_write_key(w, "list", 4);
  json_begin_array(w);
  uint32_t previous = 0;
  bool open = false;
  for (const ReportEntry& e : entries) {
    const TaskLegacyRecord& v = e.version;
    const taskstore::TaskRecord& t = task_rows[e.task_index];
    uint32_t day = time2day(v.scheduletime);
    LOG_DEBUG("timefactor: %d", static_cast<int>(day));
    if (day != previous) {
      if (open) write_array_end(w);
      json_begin_array(w);
      open = true;
      previous = day;
    }
    // Compared first because the unsigned subtraction would wrap. With bins of 7 days, a version 9
    // days after from falls into bin 1.
    if (v.scheduletime >= from) {
      uint64_t bin = (v.scheduletime - from) / width;
      if (bin < bins.size()) bins[static_cast<size_t>(bin)] += v.changesize;
    }
    json_begin_object(w);
    write_task_summary(w, t.taskid, t.ttype, t);
    write_version_summary(w, v);
    json_end_object(w);
  }
  if (open) write_array_end(w);
  write_array_end(w);
  // One sum per bin, oldest first, unlike the list; bins without versions stay as "0" so that
  // positions keep their meaning.
  json_write_key(w, "graph_map", 9);
  json_begin_array(w);
  for (size_t i = 0; i < bins.size(); ++i) {
    if (i > 0) json_append_char(w, ',');
    json_write_uint64_quoted(w, bins[i]);
  }
  write_array_end(w);
  write_reply_end(w);
}

}  // namespace vantorel
