// The system commands of the local control API, which concern the service
// as a whole: sysinfo/get (running version and whether the scheduler is
// idle; the update service's watchdog asks it), legacy/load (work on another
// device's task database) and system/reflesh (back to the own one), and the
// answers the scheduler sends for the first and the last.
#pragma once
#include <cstdint>
#include <string>

#include "client/console/localctrlcmd.h"

namespace vantorel {

// Seconds a request to the scheduler stays parked.
constexpr uint32_t kSchedulerAnswerTimeout = 10;

class LocalCtrlSystemInfoGetCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  // The immediate answer (the scheduler could not be asked): status 255.
  void to_json(JsonWriter* w) override;

  bool m_need_pending = false;  // nver given and not the own version
  std::string m_version;
};

class LocalCtrlLegacyLoadCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string dev_key;
  std::string dev_id;
};

class LocalCtrlSysInfoLoadCmd : public LocalCtrlCommonCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

// The answer of a parked sysinfo/get: status 0 idle, 100 a task runs.
void write_status_answer(JsonWriter* w, uint32_t status);
// The answer of a parked system/reflesh.
void write_switch_back_answer(JsonWriter* w);

// A device id as the system makes them: letters, digits and '-', 1 to 128.
bool device_id_ok(const std::string& id);

}  // namespace vantorel
