// The application's thread-message ids and the scheduler's request contexts.
//
// Every worker of the service dispatches on ThreadMsg::type with the ids
// below; this header is the one place they are numbered, so every subsystem
// includes it rather than spelling a number. The runtime library's own ids
// 2-9 (network and name resolution, asyncpp::NET_*) are numbered by the
// runtime itself and come with this header.
//
// Naming: MSG_TYPE_ + the area that receives the request + the action, and
// _RESP for its answer. An answer is normally its request's id + 1, sent back
// to the request's sender with the request's context; the exceptions are
// noted beside the ids. An answer without a payload carries its result code in
// `data` (data_from_code), except 115, 128 and 147, which carry it in `ctx`
// (ctx_from_word) with the request id in `ctx_extra`.
//
// Areas: LMGR login manager, TS task scheduler, DBP database thread,
// DP directory processor, FPG file processor group, CPG chunk processor
// group, BSP block-store thread, NTG network transmitter groups,
// CSP chunk synchroniser, TSR task-store rebuild thread.
// It lives in client/core, the vocabulary below every subsystem, so any
// thread's code may include it without depending on the service.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/platform/plat_errcodes.h"

enum : uint32_t {
  // Answers of the login manager to the local control thread: data = JSON
  // body of the account answer; ctx = the reply id, ctx_extra = request id.
  MSG_TYPE_LMGR_USER_INFO_RESP = 102,
  MSG_TYPE_LMGR_USER_LOGIN_RESP = 104,
  MSG_TYPE_LMGR_AUTO_LOGIN_RESP = 105,
  MSG_TYPE_LMGR_USER_REGISTER_RESP = 107,
  MSG_TYPE_LMGR_FILETASK_NEW_RESP = 110,
  MSG_TYPE_LMGR_FILETASK_EDIT_RESP = 111,
  MSG_TYPE_LMGR_DBTASK_NEW_RESP = 112,
  MSG_TYPE_LMGR_SETTING_UPDATE_RESP = 114,
  // Answers 133: ctx = 0 idle or 100 while a run is in progress;
  // ctx_extra = request id.
  MSG_TYPE_TS_GET_STATUS_RESP = 115,
  MSG_TYPE_LMGR_DEVICE_SET_RESP = 116,  // no thread handles it
  // Local control -> login manager: data = form body; ctx = the reply id to
  // answer with (one of 102-116); ctx_extra = request id.
  MSG_TYPE_LMGR_WEB_REQUEST = 119,

  MSG_TYPE_TS_CONNECT_CTRL_SRV = 120,   // no payload: connect to the control node now
  MSG_TYPE_TS_START_BACKUP = 123,       // vantorel::TaskSchedularBackupMsgCtx
  MSG_TYPE_TS_RUN_BACKUP = 124,         // vantorel::TaskSchedularBackupMsgCtx with its schedule time
  // Answers 123 and 124: data = result code. An answer to 123 also carries
  // the request id of its context in ctx_extra and, as ctx, a
  // vantorel::TaskSchedularBackupAnswerCtx with the refusal's text.
  MSG_TYPE_TS_RUN_BACKUP_RESP = 125,
  MSG_TYPE_TS_START_RESTORE = 126,      // vantorel::TaskSchedularRestoreMsgCtx
  MSG_TYPE_TS_RUN_RESTORE = 127,        // vantorel::TaskSchedularRestoreMsgCtx, handler called directly
  // Answers 126, 127 and 135: ctx = result code; ctx_extra = request id;
  // a refusal may carry its reason as UTF-8 text in data (freed with free()).
  MSG_TYPE_TS_RUN_RESTORE_RESP = 128,
  MSG_TYPE_TS_STOP_TASK = 129,          // task id split over ctx and ctx_extra (msg_set_u64)
  // ctx = scheduling rounds to hold back (10 or 0); ctx_extra = request id;
  // answered by 115.
  MSG_TYPE_TS_GET_STATUS = 133,
  MSG_TYPE_TS_START_MIGRATE = 134,      // vantorel::TaskSchedularMigrateMsgCtx
  MSG_TYPE_TS_RUN_MIGRATE = 135,        // the first queued TaskSchedularRestoreMsgCtx; answered by 128
  MSG_TYPE_TS_STOP_MIGRATE = 137,       // no context, no answer
  MSG_TYPE_TS_CANCEL_TASK = 138,        // to every worker of a cancelled run
  // Answers 138, 165 and 171; the sender's address tells who confirmed.
  MSG_TYPE_TS_CANCEL_TASK_COMPLETE = 139,
  MSG_TYPE_TS_DOWNLOAD_TASKDB = 140,    // vantorel::TaskSchedularDownloadTaskDBCtx
  MSG_TYPE_TS_REBULID_INDEX = 142,      // vantorel::TaskSchedularRebuildIndexMsgCtx
  MSG_TYPE_TS_SWITCH_DEVICE_BACK = 144, // ctx_extra = request id
  MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP = 145,  // only when the switch took place
  MSG_TYPE_TS_DELETE_LEGACY = 146,      // vantorel::TaskSchedularDeleteLegacyMsgCtx; ctx_extra = request id
  // Answers 146 once the deletion happened or failed (a deferred request is
  // answered when its round ends): ctx = one of the LegacyDelete codes
  // (ctx_from_word); ctx_extra = request id.
  MSG_TYPE_TS_DELETE_LEGACY_RESP = 147,

  // Local control or scheduler -> database thread, each with a
  // vantorel::DbPContext that the answer hands back with its result.
  MSG_TYPE_DBP_MOUNT_PATH = 148,
  MSG_TYPE_DBP_MOUNT_PATH_RESP = 149,
  MSG_TYPE_DBP_CHECK_BINLOG = 150,
  MSG_TYPE_DBP_CHECK_BINLOG_RESP = 151,
  MSG_TYPE_DBP_GET_INSTANCES = 152,
  MSG_TYPE_DBP_GET_INSTANCES_RESP = 153,
  MSG_TYPE_DBP_GET_DB_LIST = 154,
  MSG_TYPE_DBP_GET_DB_LIST_RESP = 155,
  MSG_TYPE_DBP_DB_BACKUP = 156,
  MSG_TYPE_DBP_DB_BACKUP_RESP = 157,
  MSG_TYPE_DBP_DB_RESTORE = 158,
  MSG_TYPE_DBP_DB_RESTORE_RESP = 159,

  // Scheduler <-> directory processor. The run requests are answered only
  // on refusal or failure (data = error code); progress and the final
  // result travel as 164.
  MSG_TYPE_DP_RUN_TASK_BACKUP = 160,
  MSG_TYPE_DP_RUN_TASK_BACKUP_RESP = 161,
  MSG_TYPE_DP_RUN_TASK_RESTORE = 162,
  MSG_TYPE_DP_RUN_TASK_RESTORE_RESP = 163,
  MSG_TYPE_DP_REPORT_TASK_STAT = 164,
  MSG_TYPE_DP_RESET = 165,              // answered by 139

  // Directory processor -> file processors: ctx = the file entry, lent (not
  // owned) until the report 170.
  MSG_TYPE_FPG_PROCESS_FILE_BACKUP = 166,
  MSG_TYPE_FPG_PROCESS_FILE_RESTORE = 168,
  MSG_TYPE_FPG_REPORT_FILE_STAT = 170,
  MSG_TYPE_FPG_RESET = 171,             // answered by 139

  // File processors -> chunk processors: ctx = the lent vantorel::Chunk;
  // the answers carry a new context that their receiver deletes.
  MSG_TYPE_CPG_PUT_CHUNK = 172,
  MSG_TYPE_CPG_PUT_CHUNK_RESP = 173,
  MSG_TYPE_CPG_GET_CHUNK = 174,
  MSG_TYPE_CPG_GET_CHUNK_RESP = 175,

  // Chunk path <-> block-store thread.
  MSG_TYPE_BSP_PUT_CHUNK = 176,
  MSG_TYPE_BSP_PUT_CHUNK_RESP = 177,
  MSG_TYPE_BSP_GET_CHUNK = 178,
  MSG_TYPE_BSP_GET_CHUNK_RESP = 179,    // ctx = the chunk; data = block bytes, or length 0 and an error code
  MSG_TYPE_BSP_DEL_CHUNK = 180,
  MSG_TYPE_BSP_DEL_CHUNK_RESP = 181,    // only when the request's reply flag is set
  // Every block file written since the last flush is on disk before a run
  // is reported successful. Numbered after the table above.
  MSG_TYPE_BSP_FLUSH = 210,
  MSG_TYPE_BSP_FLUSH_RESP = 211,        // data = result code

  // Transmitters. 182 is answered by 184, 185 by 186, 187 by 188, 193 by
  // 194 and 195 by 196. The index requests (185, 187, 193, 195) carry a
  // NetTransmitterGroupIndexMsgCtx; the requester sends 193 for a file
  // entry and 195 for a directory entry.
  MSG_TYPE_NTG_PUT_CHUNK = 182,
  MSG_TYPE_NTG_PUT_CHUNK_RESP = 184,
  MSG_TYPE_NTG_PUT_FILE_INDEX = 185,
  MSG_TYPE_NTG_PUT_FILE_INDEX_RESP = 186,
  MSG_TYPE_NTG_PUT_DIR_INDEX = 187,
  MSG_TYPE_NTG_PUT_DIR_INDEX_RESP = 188,
  MSG_TYPE_NTG_PUT_SMALL_FILE = 189,
  MSG_TYPE_NTG_PUT_SMALL_FILE_RESP = 190,
  MSG_TYPE_NTG_GET_CHUNK = 191,
  MSG_TYPE_NTG_GET_CHUNK_RESP = 192,
  MSG_TYPE_NTG_GET_FILE_INDEX = 193,
  MSG_TYPE_NTG_GET_FILE_INDEX_RESP = 194,
  MSG_TYPE_NTG_GET_DIR_INDEX = 195,
  MSG_TYPE_NTG_GET_DIR_INDEX_RESP = 196,
  MSG_TYPE_NTG_GET_SMALL_FILE = 197,
  MSG_TYPE_NTG_GET_SMALL_FILE_RESP = 198,
  MSG_TYPE_TS_RUN_TASK = 200,
  MSG_TYPE_NTG_DEL_CHUNK = 202,
  MSG_TYPE_NTG_DEL_INDEX = 203,
  MSG_TYPE_NTG_SUB_CHUNK = 204,
  MSG_TYPE_NTG_ABORT_CONN = 205,        // close every data-node connection
  MSG_TYPE_TSR_CHECK = 206,             // check the files a failed write touched
  MSG_TYPE_CSP_STOP_SYNC = 207,
  MSG_TYPE_TSR_START = 208,             // vantorel::TaskStoreProcessorStartCtx
  MSG_TYPE_TSR_REBUILD_INDEX = 209,
};

namespace vantorel {

// Context of 123 (start a backup of a task now) and 124 (run the waiting
// version the scheduling round picked). Travels with ctx_kind 3; the
// receiver deletes it.
class TaskSchedularBackupMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t taskid = 0;
  uint64_t scheduletime = 0;  // set for 124 only: the waiting version to run
  uint64_t request_id = 0;    // 123: echoed in ctx_extra of its answer 125
};

// Context of the answer 125 to 123: why no backup was queued (empty when
// one was). Travels with ctx_kind 3; the receiver deletes it.
class TaskSchedularBackupAnswerCtx : public asyncpp::MsgContext {
 public:
  std::string text;
};

// Context of 126, 127 and 135 (a restore request). Travels with ctx_kind 3;
// the receiver deletes it, and the migration queue owns the ones it holds.
class TaskSchedularRestoreMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t taskid = 0;
  uint64_t request_id = 0;      // echoed in ctx_extra of every answer 128; 0 when the control node asked
  uint64_t backup_time = 0;     // the point in time chosen
  bool moment = false;          // backup_time is a moment even where it names a version (a real-time restore)
  uint64_t version_time = 0;    // written by the scheduler: the version restored from
  uint64_t restore_time = 0;    // written by the scheduler: when it recorded the restore
  std::string restore_path;     // target directory; empty = where each path was backed up from
  std::vector<std::string> files;  // what to restore; empty = everything
};

// Context of 134: migrate the newest successful version of each task into
// one destination directory. Made by the local control command task/migrate,
// deleted by the receiver (ctx_kind 3). Ids are signed as the console parses
// them; the scheduler reads each as the task's 64-bit id.
class TaskSchedularMigrateMsgCtx : public asyncpp::MsgContext {
 public:
  std::vector<int64_t> taskids;
  std::string dest_path;
};

// Context of 142: rebuild the local index rows of versions from the data
// nodes, each given as (task id, version time). Deleted by the receiver
// (ctx_kind 3).
class TaskSchedularRebuildIndexMsgCtx : public asyncpp::MsgContext {
 public:
  std::vector<std::pair<uint64_t, uint64_t>> versions;
};

// Context of 146: delete backup versions of a task, named by their
// schedule times. Made by the local control command task/delete, deleted
// by the receiver (ctx_kind 3).
class TaskSchedularDeleteLegacyMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t taskid = 0;
  std::vector<uint64_t> versions;
};

// Results of a version deletion that 147 carries.
enum LegacyDeleteCode : int32_t {
  // Every version named is gone from the catalogue.
  kLegacyDeleted = 0,
  // The round failed or was abandoned; nothing is promised.
  kLegacyDeleteFailed = 1,
  // A version named is no ended backup of the task; nothing deleted.
  kLegacyNotFound = plat::err::kFileNotFound,
  // Working for another device's catalogue; nothing deleted.
  kLegacyDeleteRefused = plat::err::kAccessDenied,
};

// Context of 140: work on another device's task database (disaster
// recovery). Made by the local control command legacy/load, deleted by the
// receiver (ctx_kind 3).
class TaskSchedularDownloadTaskDBCtx : public asyncpp::MsgContext {
 public:
  std::string device_id;     // the other device's id
  uint8_t data_key[16] = {};  // the other device's data key
};

}  // namespace vantorel
