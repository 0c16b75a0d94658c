/*
 * Turns a request path into a row number and that row into the steps to run and a function that
 * builds the command. A caller gives the path to find_route, uses any result but -1 as an index
 * into local_ctrl_routes(), and calls the row's make for a new command. The table is constant; the
 * hash index over it is built on the first lookup. Moving a row changes the ids that callers see.
 */
#include "client/console/localctrlroutes.h"

#include <string>
#include <unordered_map>

#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlaccount.h"
#include "client/console/localctrldbtask.h"
#include "client/console/localctrldevice.h"
#include "client/console/localctrlmigrate.h"
#include "client/console/localctrlrealtime.h"
#include "client/console/localctrlsyscmd.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltaskinfo.h"
#include "client/console/localctrltasklist.h"
#include "client/console/localctrltaskreport.h"
#include "client/console/localctrltaskrestore.h"

namespace vantorel {

namespace {

// Gives each command type a plain function that fits LocalCtrlRoute::make, as a constructor's
// address cannot be taken. Each call allocates a new object, so values parsed for one request do
// not reach the next.
template <typename T>
std::unique_ptr<LocalCtrlCmd> make_cmd() {
  // Without parentheses, new T leaves a plain member that has no initializer or constructor code
  // indeterminate, which matters most on routes that skip parse_url.
  return std::unique_ptr<LocalCtrlCmd>(new T);
}

using S = RouteSteps;

// Raise kRouteCount together with a new row: a surplus row does not compile, but a missing one
// leaves a null path that find_route would turn into a string_view. Two rows may share a command
// yet differ in steps: LocalCtrlFileTaskGetReportCmd runs parse_url for the file route, not for
// the database route.
const LocalCtrlRoute kRoutes[kRouteCount] = {
    {"user/register", S::kParseProcessJson, make_cmd<LocalCtrlUserRegisterCmd>},
    {"user/login", S::kParseProcessJson, make_cmd<LocalCtrlUserLoginCmd>},
    {"user/getinfo", S::kParseProcessJson, make_cmd<LocalCtrlUserInfoGetCmd>},
    {"sysinfo/get", S::kParseProcessJson, make_cmd<LocalCtrlSystemInfoGetCmd>},
    {"legacy/load", S::kParseProcessJson, make_cmd<LocalCtrlLegacyLoadCmd>},
    {"system/reflesh", S::kProcessJson, make_cmd<LocalCtrlSysInfoLoadCmd>},
    {"device/get", S::kProcessJson, make_cmd<LocalCtrlDeviceGetCmd>},
    {"device/set", S::kParseProcessJson, make_cmd<LocalCtrlDeviceSetCmd>},
    {"setting/get", S::kJsonOnly, make_cmd<LocalCtrlGlobalSettingGetCmd>},
    {"setting/set", S::kParseProcessJson, make_cmd<LocalCtrlGlobalSettingSetCmd>},
    {"localbackup/set", S::kParseProcessJson, make_cmd<LocalCtrlLocalBackupSetCmd>},
    {"localbackup/get", S::kProcessJson, make_cmd<LocalCtrlLocalBackupGetCmd>},
    {"task/setting/get", S::kParseProcessJson, make_cmd<LocalCtrlTaskSettingGetCmd>},
    {"task/setting/set", S::kParseProcessJson, make_cmd<LocalCtrlTaskSettingSetCmd>},
    {"task/file/get_dir_list", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskGetDirListCmd>},
    {"task/file/get_backup_list", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskGetBackupListCmd>},
    {"task/file/create", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskCreateCmd>},
    {"task/file/edit", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskUpdateDirCmd>},
    {"task/file/get_backup", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskGetSettingCmd>},
    {"task/file/set_backup", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskUpdateSettingCmd>},
    {"task/file/get_report_list", S::kParseProcessJson, make_cmd<LocalCtrlFileTaskGetReportCmd>},
    {"task/db/get_db_instance", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskGetInstanceCmd>},
    {"task/db/get_db_list", S::kTaskIdProcessJson, make_cmd<LocalCtrlDBTaskGetListCmd>},
    {"task/db/checkpath", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskPathCheckCmd>},
    {"task/db/get_cache", S::kJsonOnly, make_cmd<LocalCtrlDBTaskGetCacheCmd>},
    {"task/db/connect", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskConnectCmd>},
    {"task/db/set_db", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskSelectCmd>},
    {"task/db/create", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskCreateCmd>},
    {"task/db/get_setting", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskGetSettingCmd>},
    {"task/db/setting", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskSettingCmd>},
    {"task/db/get_backup", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskGetSchemeCmd>},
    {"task/db/set_backup", S::kParseProcessJson, make_cmd<LocalCtrlDBTaskSetSchemeCmd>},
    {"task/db/get_report_list", S::kProcessJson, make_cmd<LocalCtrlFileTaskGetReportCmd>},
    {"task/open", S::kParseProcessJson, make_cmd<LocalCtrlTaskEnableCmd>},
    {"task/close", S::kParseProcessJson, make_cmd<LocalCtrlTaskDisableCmd>},
    {"task/backup", S::kParseProcessJson, make_cmd<LocalCtrlTaskBackupCmd>},
    {"task/restore", S::kParseProcessJson, make_cmd<LocalCtrlTaskRestoreCmd>},
    {"task/migrate", S::kParseProcessJson, make_cmd<LocalCtrlTaskMigrateCmd>},
    {"task/migrate/stop", S::kProcessJson, make_cmd<LocalCtrlTaskMigrateStopCmd>},
    {"task/migrate/get_progress", S::kProcessJson, make_cmd<LocalCtrlTaskGetMigrateProcessCmd>},
    {"task/get_migrate_list", S::kProcessJson, make_cmd<LocalCtrlTaskGetMigrateListCmd>},
    {"task/get_migrate_info", S::kProcessJson, make_cmd<LocalCtrlTaskGetMigrateInfoCmd>},
    {"task/stop", S::kParseProcessJson, make_cmd<LocalCtrlTaskStopCmd>},
    {"task/delete", S::kParseProcessJson, make_cmd<LocalCtrlTaskDeleteCmd>},
    {"task/get_list", S::kTaskIdProcessJson, make_cmd<LocalCtrlTaskGetListCmd>},
    {"task/get_progress", S::kParseProcessJson, make_cmd<LocalCtrlTaskGetProgressCmd>},
    {"task/get_info", S::kParseProcessJson, make_cmd<LocalCtrlTaskGetInfoCmd>},
    {"task/get_report", S::kParseProcessJson, make_cmd<LocalCtrlTaskGetReportCmd>},
    {"task/get_restore_list", S::kParseProcessJson, make_cmd<LocalCtrlTaskGetRestoreCmd>},
    {"user/check_realtime_cond", S::kParseProcess, make_cmd<LocalCtrlCheckRealTimeCond>},
    {"task/get_rt_date_scope", S::kParseProcessJson, make_cmd<LocalCtrlGetRTDateScopeCmd>},
    {"task/get_rt_task_by_time", S::kParseProcessJson, make_cmd<LocalCtrlGetDbTaskInfoByTimeCmd>},
};

}  // namespace

// The array has no end marker, so callers bound their index by kRouteCount.
const LocalCtrlRoute* local_ctrl_routes() { return kRoutes; }

int32_t find_route(std::string_view path) {
  // The static is initialized once even if several threads arrive together and is only read
  // afterwards, so lookups need no lock. Its keys are views of the string literals in kRoutes,
  // which outlive the map.
  static const std::unordered_map<std::string_view, int32_t> index = [] {
    std::unordered_map<std::string_view, int32_t> m;
    // emplace keeps an existing key, so of two rows with the same path the earlier would win.
    for (int32_t i = 0; i < kRouteCount; ++i) m.emplace(kRoutes[i].path, i);
    return m;
  }();
  auto it = index.find(path);
  // 0 is a valid id (user/register), so callers must compare with -1 instead of testing for zero.
  return it == index.end() ? -1 : it->second;
}

}  // namespace vantorel
