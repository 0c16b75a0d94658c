// task/get_report: the console's monthly report. Every ended backup and
// restore of every task in one calendar month of local time, counted (all,
// successful, failed), listed newest first in groups by day of the month,
// and summed into a histogram of changed bytes per bin of whole days. Reads
// whichever catalogue is open and answers at once.
#pragma once
#include <cstdint>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrlcmd.h"

namespace vantorel {

// More bins than this (a window of many years) is refused as a bad request.
constexpr uint64_t kReportBinCap = 36600;

struct ReportEntry {
  size_t task_index = 0;  // into task_rows
  taskstore::TaskLegacyRecord version;
};

// True when a's version has the later schedule time.
bool compare_report_records(const ReportEntry& a, const ReportEntry& b);

class LocalCtrlTaskGetReportCmd : public LocalCtrlCmd {
 public:
  // Computes the window from "year" and "month" (1 January = month 1) in
  // local time; 100 for a bin width below 0 or beyond 32-bit seconds, and
  // for a window of more than kReportBinCap bins.
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  // parse_url's work on the numbers.
  int32_t set_window(int32_t year, int32_t month, int32_t bin_days);
  void run(taskstore::TaskStore& store);
  // Day of the month (1..31) in local time, 0 when the time cannot be converted.
  static uint32_t time2day(uint64_t t);

  int32_t binwidth = 1;
  uint64_t from = 0;  // inclusive
  uint64_t to = 0;    // exclusive
  uint64_t bin_count = 0;
  std::vector<taskstore::TaskRecord> task_rows;
  uint32_t total = 0;
  uint32_t succeeded = 0;
  uint32_t failed = 0;
  std::vector<ReportEntry> entries;
};

}  // namespace vantorel
