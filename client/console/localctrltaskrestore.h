// task/restore: the console's start of a restore of chosen paths of a file
// task's backup version, or of a database task's version. The command checks
// the task, parks the request and hands the scheduler a restore context; the
// scheduler's answer (128) carries the result back under the request id.
//
// "taskId" and "backupTime" (a positive Unix time: the version at or after
// it is restored) are required, 100 without them. An empty "restoreFiles"
// (the whole version) is taken only for a stored task whose type restores
// whole versions (MySQL, Oracle); the request's own "taskType" decides
// nothing. "isRTBackup" 1 asks for the moment backupTime, even when that
// names a version: a real-time version's name may lie before its dump or
// copy, and the version as saved would hold rows from after it. A "restorePath" is refused (100) when it
// leads, through links too, into the installation directory.
#pragma once
#include <cstdint>
#include <string>

#include "client/console/localctrlcmd.h"
#include "lib/asyncpp/threadmsg.h"

namespace vantorel {

extern const char* const kLcMsgNoConsecutiveRestore;  // code 4

class LocalCtrlTaskRestoreCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  int32_t taskId = 0;
  int32_t taskType = 0;  // read, not used: the stored task's type counts
  int64_t backupTime = 0;
  std::string restorePath;
  std::string restoreFiles;
  int32_t isRTBackup = 0;
};

// A restore target the service accepts: empty (each path back where it came
// from), or an absolute path without "." or ".." parts that lies outside
// the installation directory install_dir (ignored when empty), as written
// and by the identity of its deepest existing part's real parents, with no
// link on the way that the restore would refuse (restore_destination_allowed).
bool restore_target_ok(const std::string& target, const std::string& install_dir);

// Task types whose restore without a file list brings back the whole
// version (MySQL: the task's databases or the real-time instance; Oracle).
bool whole_restore_allowed(int32_t task_type);

// The text of a scheduler's restore result.
const char* restore_result_text(int32_t result);
// The reply's text for result with the scheduler's reason (may be empty):
// the reason in place of the text every other code shares.
std::string restore_answer_text(int32_t result, const std::string& reason);

// The scheduler's answer to a restore request (128).
void lc_process_restore_resp(LocalCtrlThread& thread, ThreadMsg* msg);

}  // namespace vantorel
