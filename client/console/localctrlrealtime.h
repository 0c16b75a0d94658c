// The real-time database commands of the local control API: check a task's
// server for binary logging through the database thread, and read the time
// range a restore can choose from and the version a chosen moment falls
// into. Everything here runs on the local control thread.
#pragma once
#include <cstdint>
#include <vector>

#include "client/core/realtimechain.h"
#include "client/core/tasklegacyrecord.h"
#include "client/console/localctrlcmd.h"
#include "lib/asyncpp/threadmsg.h"

namespace vantorel {

// No reply object of its own: a request answered at once gets an empty body.
class LocalCtrlCheckRealTimeCond : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  int32_t task_id = 0;
};

class LocalCtrlGetRTDateScopeCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;
  int32_t task_id = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<rtchain::CoveredRange> ranges;
};

class LocalCtrlGetDbTaskInfoByTimeCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;
  int32_t task_id = 0;
  int64_t time = 0;
  taskstore::TaskLegacyRecord version;
};

// The database thread's answer to the binary-log check (151).
void lc_process_check_realtime_cond(LocalCtrlThread& thread, ThreadMsg* msg);

}  // namespace vantorel
