// The device and settings commands of the local control API: the data key
// (device/get proposes one, device/set stores it once), the e-mail notice
// and upload-speed settings (setting/get, setting/set), the local-storage
// mode (localbackup/get, localbackup/set, fixed once a local mode is
// chosen) and a task's version-keeping text (task/setting/get|set).
//
// Every change goes to the configuration file first: each command loads it
// afresh, sets its keys and writes it back whole (atomically, mode 0600). A
// file that cannot be read is never rewritten, a value holding CR or LF or
// longer than its cap (systeminfo.h) is refused with 100 before anything
// changes, and a file start-up could not read is never written.
#pragma once
#include <cstdint>
#include <string>

#include "client/console/localctrlcmd.h"

class IniFile;

namespace asyncpp {
class AsyncFrame;
}

namespace vantorel {

// Seconds a setting/set with e-mail settings waits for the account service.
constexpr uint32_t kSettingAnswerTimeout = 10;

extern const char* const kLcMsgKeyFixed;         // "密钥已经生成，不支持更改!"
extern const char* const kLcMsgSpeedWordBad;     // "参数异常，请检查后重试."
extern const char* const kLcMsgConfigUnreadable; // "[LoadConfig]: Read cfg failed!"

class LocalCtrlDeviceGetCmd : public LocalCtrlCmd {
 public:
  // Chooses the key and puts key.txt (in memory) in place.
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  std::string key_shown;
};

class LocalCtrlDeviceSetCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string encrpt_key;
};

class LocalCtrlGlobalSettingGetCmd : public LocalCtrlCmd {
 public:
  void to_json(JsonWriter* w) override;
};

class LocalCtrlGlobalSettingSetCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string notify_mailbox;
  std::string speed_ctrl_word;
  int32_t upload_speed = 0;
  int32_t download_speed = 0;
  bool notify_enable = false;
  bool email_mode = false;

 private:
  int32_t process_email(LocalCtrlThread& thread, asyncpp::NetConnect& conn);
  int32_t process_speed(LocalCtrlThread& thread);
};

// Work modes: 0 cloud only, 1 the local block store and the cloud.
constexpr uint64_t kLastWorkMode = 1;

class LocalCtrlLocalBackupSetCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string data_path;
  int32_t mode_type = 0;
  int32_t drive_type = 0;
};

class LocalCtrlLocalBackupGetCmd : public LocalCtrlCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  int32_t mode_type = 0;
  int32_t drive_type = 0;
  std::string data_path;
  bool editable = true;
};

class LocalCtrlTaskSettingGetCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  int32_t task_id = 0;
  int32_t task_type = 0;
  std::string legacycwd;
};

class LocalCtrlTaskSettingSetCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  int32_t task_id = 0;
  int32_t task_type = 0;
  std::string legacycwd;
};

// True when the configuration would still be read by start-up once
// flushed (well within the size a configuration file may have).
bool config_size_ok(const IniFile& ini);

// A speed parameter in KB/s: 0, negative or above the maximum give the
// maximum (no limit).
uint32_t speed_param(int64_t kbps);
// Sets the send budget of the first thread of both transmitter groups from
// the speed settings in system_info; returns the KB/s applied.
uint32_t apply_upload_limit(asyncpp::AsyncFrame& frame);

}  // namespace vantorel
