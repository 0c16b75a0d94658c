// TaskSchedular: the backup service's one scheduler thread. It decides when
// tasks run, starts and ends backup and restore runs, keeps the run history,
// holds the one connection to the control node and reports to it.
//
// Start-up creates it alone in group 0 after the worker groups; every other
// thread reaches it at (0, taskschedular_thread_id) by messages only. All of
// its members are touched by its own thread alone, so none is locked. Its
// files: taskschedular.cpp (object, timers, dispatch, loop),
// taskschedular_plan.cpp (scheduling rounds and plans),
// taskschedular_runrecord.cpp (version rows, stop, cancel, status),
// taskschedular_session.cpp and taskschedular_report.cpp (control node),
// taskschedular_backup.cpp and taskschedular_restore.cpp (runs),
// taskschedular_db.cpp and taskschedular_dbrestore.cpp (database runs),
// taskschedular_cleanup.cpp (history clean-up, version deletion),
// taskschedular_taskdb.cpp (another device's task database),
// taskschedular_rebuild.cpp (index rows rebuilt from the data nodes) and
// taskschedular_migrate.cpp (migrations of another device's versions).
// The life of a run is one state machine (runstate.h, member `life`): every
// handler of a run hands it its event, and an event that does not fit the
// run is logged and dropped there. `status` and `run_state` keep the codes
// the system stores and reports. Helpers the files share are in
// taskschedular_runs.h.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/core/tasklegacyrecord.h"
#include "client/catalogue/taskrecord.h"
#include "client/maintenance/versiondeleter.h"
#include "client/core/msgtypes.h"
#include "client/core/taskplan.h"
#include "client/core/replayguard.h"
#include "client/service/runstate.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "lib/asyncpp/selselector.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vantorel {

class DirProcessorGroupReportStatCtx;
class FSEntry;
class DbPContext;
struct DbResult;
struct WireBuffer;
struct WirePackage;
namespace dbruns {
struct BinlogName;
}  // namespace dbruns
class AuthorizeResp;
class KeepAliveResp;
class QueryResourceResp;
class TaskCmd;
class UpdateTaskProgressResp;
class TaskSendEmailResp;
class UserDelResultResp;

namespace taskstore {
class TaskStore;
}

// Timer types of the scheduler; any other type belongs to the base class.
enum : int32_t {
  TS_TIMER_CONNECT = 1,
  TS_TIMER_SCHED = 3,
  TS_TIMER_KEEPALIVE = 4,
  TS_TIMER_CLEAN_HISTORY = 6,
  TS_TIMER_PROGRESS = 7,
  TS_TIMER_MAIL = 8,
  TS_TIMER_KEEPALIVE_TIMEOUT = 9,
  TS_TIMER_DELETE = 10,
  TS_TIMER_DELETION_REPORT = 11,
  TS_TIMER_MYSQL_FULLBACKUP = 12,
  TS_TIMER_ADJUST_INTERVAL = 13,
  // Ends a cancel whose confirmations never all arrive.
  TS_TIMER_CANCEL_LIMIT = 14,
  // Sends again the task-database copy of a deletion round that did not land.
  TS_TIMER_TASKDB_COPY = 15,
  // A run's task-database copy still unanswered: the run ends without it.
  TS_TIMER_COPY_ANSWER = 16,
  // Writes again the end rows that a long lock on the catalogue kept out.
  TS_TIMER_UNENDED_ROWS = 17,
};

// What the scheduler is doing (`status`); the numbers are the system's.
enum : uint32_t {
  TS_IDLE = 0,
  TS_FILE_BACKUP = 1,
  TS_MYSQL_BACKUP = 2,
  TS_MSSQL_BACKUP = 3,
  TS_ORACLE_BACKUP = 4,
  TS_FILE_RESTORE = 6,
  TS_MYSQL_RESTORE = 7,
  TS_MSSQL_RESTORE = 8,
  TS_ORACLE_RESTORE = 9,
  TS_BACKUP_CANCELLING = 11,
  TS_RESTORE_CANCELLING = 12,
};

// Control-node session (`ctrl_state`).
enum : int32_t { CTRL_NOT_CONNECTED = 0, CTRL_CONNECTING = 1, CTRL_READY = 2 };

// A retention rule "keep|extra" (unsigned decimals): false when the task
// keeps all its versions (fewer than two parts, or keep 0).
bool parse_retention(const std::string& rule, uint32_t* keep, uint32_t* extra);

// A migration destination: absolute, no NUL and no ".." component, and not
// the installation directory or inside it.
bool migrate_destination_ok(const std::string& dest, const std::string& install_dir);

// The scheduling period in seconds, sched_interval held to 3..60.
uint32_t sched_period();

// A deletion task/delete asked for, and who waits for its answer.
struct LegacyDeleteRequest {
  uint64_t taskid = 0;
  std::vector<uint64_t> versions;  // schedule times
  uint32_t request_id = 0;         // the console's parked request; 0: nobody waits
  uint16_t from_group = kNoAddress;
  uint16_t from_thread = kNoAddress;
};

// The data word of the progress and mail report timers (7, 8): one version.
// The timer's handler owns it.
struct ProgressTimerRecord {
  uint64_t taskid = 0;
  uint64_t scheduletime = 0;
};

// The task of the run in progress; written by the scheduler thread at the
// start of a run.
extern taskstore::TaskRecord current_task;

class TaskSchedular : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  TaskSchedular();
  ~TaskSchedular() override;

  void run() override;
  void process_msg(ThreadMsg* msg) override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;

  // One round of the loop without the sleep: the socket poll, the retry
  // queue, up to 16 messages, the due timers and one rebuild step. Returns
  // what it handled (0: the loop sleeps).
  uint32_t run_once();

  // --- control-node session (taskschedular_session.cpp) ---
  int32_t frame(asyncpp::NetConnect* conn) override;
  void on_close(asyncpp::NetConnect* conn) override;
  void on_connect(asyncpp::NetConnect* conn) override;
  int32_t on_error(asyncpp::NetConnect* conn, int32_t error) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;
  using MultiplexNetThread::frame;
  void connect_ctrl_srv();
  void process_NET_CONNECT_HOST_RESP(ThreadMsg* msg);
  void keepalive();
  void keepalive_timeout();
  bool get_data_node_srv_addr(uint64_t taskid, int32_t nodetype);
  void rc_task_ctrl_ack(int32_t ret, const std::string& message, uint32_t taskstatus, uint64_t taskid,
                        int32_t tasktype);

  // Frames msg as command cmd with the next sequence number (taken also
  // when the frame is then not sent); 0 or the code of a message that
  // cannot be built.
  int build_ctrl_frame(uint16_t cmd, const google::protobuf::MessageLite& msg, WireBuffer* out);
  // Hands a built frame to the control-node connection; 0, or send's code
  // with the buffer left to the caller.
  int send_ctrl_frame(WireBuffer* buf);
  // Handles one complete package of the connection; false when its message
  // is no valid encoding (the connection is then closed).
  bool dispatch_ctrl_package(const WirePackage& pkg);
  void process_AuthorizeResp(const AuthorizeResp& resp);
  void process_KeepAliveResp(const KeepAliveResp& resp);
  // The node table holds at most kMaxDataNodes of an answer's hosts; the
  // rest are refused and named in one line.
  static constexpr int kMaxDataNodes = 1024;
  void process_QueryResourceResp(const QueryResourceResp& resp);
  void process_TaskCmd(const TaskCmd& cmd);
  // The answer to a restore command (ret of TaskCmdResp) once the task was
  // found; *refusal says why one is refused (the answer's message).
  int32_t start_remote_restore(const TaskCmd& cmd, uint64_t local_taskid, std::string* refusal);

  // --- reports to the control node (taskschedular_report.cpp) ---
  void process_UpdateTaskProgressResp(const UpdateTaskProgressResp& resp);
  void process_TaskSendEmailResp(const TaskSendEmailResp& resp);
  void process_UserDelResultResp(const UserDelResultResp& resp);
  // Sends a built report frame when the session is ready; 0, or why not
  // (the caller re-arms the report).
  int send_report_frame(WireBuffer* buf, const char* error_line);
  void update_progress_to_ctrl_srv(ProgressTimerRecord* rec);
  void update_mailinfo_to_ctrl_srv(ProgressTimerRecord* rec);
  void send_deletion_info_to_ctrl_srv();
  void finish_task(uint64_t taskid, uint64_t scheduletime);

  // --- plans and scheduling rounds (taskschedular_plan.cpp) ---
  // taskid all ones: every task.
  void task_sched(bool one_off, uint64_t taskid);
  void run_task_sched_plan(bool one_off, uint64_t taskid);
  bool is_plan_due(const taskstore::TaskRecord& task);
  void run_wait_task();
  // Says once per cause why waiting runs cannot start yet; false then.
  bool runs_may_start();
  void adjust_backup_schedule_interval();
  void mysql_realtime_fullbackup_ctrl(int64_t now);
  int64_t get_mysql_fullbackup_ctrl_stat(uint64_t taskid);
  void set_mysql_fullbackup_ctrl_stat(uint64_t taskid, int32_t state);
  int get_backup_plan_4_db_mysql_realtime(uint64_t taskid);
  int get_backup_plan_4_db_general(uint64_t taskid);
  // Writes the upload limit into the first thread of both transmitter groups.
  void apply_upload_limit();
  void add_waiting_version(uint64_t taskid, uint64_t now);
  bool realtime_due(const taskstore::TaskRecord& task, bool one_off);
  // A failed real-time run is retried once its back-off since it ended has passed.
  bool realtime_retry_due(const taskstore::TaskLegacyRecord& failed);
  // A user's backup of a real-time task is a full dump; the request belongs
  // to the waiting run it made (scheduletime), so no other task's round or
  // run can take or clear it. Any other task asks nothing.
  void ask_full_backup(uint64_t taskid, uint64_t scheduletime);
  // True once for the run asked for; the request is then gone.
  bool take_full_backup_request(uint64_t taskid, uint64_t scheduletime);
  // Ends a waiting restore row that cannot be started (state 21, code 4);
  // false when the row could not be written.
  bool end_left_restore(const taskstore::TaskLegacyRecord& waiting);

  // --- version rows, stop, cancel, status (taskschedular_runrecord.cpp) ---
  int init_tasklegacy_into_db_backup(int32_t state);
  int update_tasklegacy_into_db_backup(int32_t state, const std::string& text, int32_t code, uint64_t totalsize,
                                       uint64_t scansize, uint64_t changesize, uint64_t transize,
                                       uint32_t totalfilenum, uint32_t changefilenum, uint32_t tranfilenum,
                                       uint32_t mode, uint8_t binlog, bool retried = false);
  // Only a new state, mode and binary-log flag; the rest stays as stored.
  int update_tasklegacy_state_backup(int32_t state, uint32_t mode, uint8_t binlog);
  int init_tasklegacy_into_db_restore(int32_t state, uint64_t totalsize);
  int update_tasklegacy_into_db_restore(int32_t state, const std::string& text, int32_t code, uint64_t totalsize,
                                        uint64_t scansize, uint64_t changesize, uint64_t transize,
                                        uint32_t totalfilenum, uint32_t changefilenum, uint32_t tranfilenum,
                                        uint8_t chosen_dir);
  // A stop (event kStop) or an error of the run (kError): the run is
  // cancelled, or its export or import is left to end it, or (a saved
  // version, a cancel past its limit, no run) nothing changes.
  void start_cancel_task(int32_t code, const std::string& text, RunEvent event = RunEvent::kError);
  void process_MSG_TYPE_TS_STOP_TASK(ThreadMsg* msg);
  void process_MSG_TYPE_TS_CANCEL_TASK_COMPLETE(ThreadMsg* msg);
  void process_MSG_TYPE_TS_GET_STATUS(ThreadMsg* msg);
  void reset_dirprocessor();
  void reset_fileprocessorgroup();
  // Timer 14: the cancel's time limit passed before every worker confirmed:
  // the row ends; under a new cancel number the file processors are reset,
  // the chunk processors, the block store and the transmitters cancelled
  // again and the directory processor reset last, and the scheduler is idle
  // (no run starts) until every one of them confirmed.
  void end_cancel_at_limit();
  // The run's version row (cur_taskid, cur_scheduletime) into rec; a read
  // that ends the run waits out a busy catalogue.
  int read_run_row(taskstore::TaskLegacyRecord& rec, bool ending = false);
  // The same row moved to state, taking text and code when they are set.
  int read_run_row_to(taskstore::TaskLegacyRecord& rec, int32_t state, const std::string& text, int32_t code);
  // An unchanged run that matches the previous successful version: the
  // previous one takes this run's end and this run's row goes. True when
  // folded.
  bool fold_into_previous(const taskstore::TaskLegacyRecord& run);
  // Whether the run stored rows of its own (its walk's root row under its
  // second); true also when that cannot be read.
  bool run_wrote_rows(const taskstore::TaskLegacyRecord& run) const;
  // read_run_row_to, waiting out a busy catalogue as an end does.
  int read_run_row_retried(taskstore::TaskLegacyRecord& rec, int32_t state, const std::string& text, int32_t code);
  // An end row the catalogue refused (end: state, texts, times, sizes) is
  // kept and written again each second until it lands (timer 17).
  void keep_unended(uint64_t taskid, uint64_t scheduletime, const taskstore::TaskLegacyRecord& end);
  void end_unended_rows();
  // 138, 165 or 171 with the cancel's number, through the retry queue.
  void send_control(uint32_t type, uint16_t to_group, uint16_t to_thread);
  // 138 to every thread of a group; one clear bit each.
  void cancel_group(uint16_t group_id, std::vector<bool>& bits);
  // Every file processor stopped: nothing more is lent to the chunk
  // processors, which are cancelled now.
  void file_processors_cancelled();
  // The directory processor stopped: nothing more is handed to the file
  // processors, which are cancelled now (reset, after a time limit).
  void dirprocessor_stopped();
  void chunk_processors_cancelled();
  // The block store and the transmitters stopped: the file processors are
  // reset (after the time limit: the directory processor, the last).
  void storage_cancelled();
  // Every file processor confirmed its reset: the directory processor is
  // reset (after the time limit: the chunk processors are cancelled first).
  void file_processors_reset();
  // Every worker confirmed: ends the cancelled version with cancel_code and
  // cancel_msg (after a reset at the limit the row is ended already); idle after.
  void finish_cancel();
  // The cancelled version's row ended with cancel_code and cancel_msg.
  void end_cancelled_row();
  // The run's state machine takes event (run_state.h); false when the event
  // does not fit the run and was dropped.
  RunStep run_event(RunEvent event) { return life.take(event); }

  // --- backup runs (taskschedular_backup.cpp) ---
  void process_MSG_TYPE_TS_START_BACKUP(ThreadMsg* msg);
  void process_MSG_TYPE_TS_RUN_BACKUP(ThreadMsg* msg);
  void process_MSG_TYPE_DP_RUN_TASK_BACKUP_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_DP_REPORT_TASK_STAT(ThreadMsg* msg);
  int run_task(uint8_t opt1, uint8_t opt2, bool snapshot);
  // Sends the task-database copy at path under a new copy number (*no);
  // 0 or why it was not sent.
  int send_smallfile_to_nettransmittergroup(const std::string& path, uint32_t* no);
  void process_MSG_TYPE_NTG_PUT_SMALL_FILE_RESP(ThreadMsg* msg);

  // --- restore runs (taskschedular_restore.cpp) ---
  void process_MSG_TYPE_TS_START_RESTORE(ThreadMsg* msg);
  void process_MSG_TYPE_TS_RUN_RESTORE(ThreadMsg* msg);
  void process_MSG_TYPE_DP_RUN_TASK_RESTORE_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_DBP_DB_RESTORE_RESP(ThreadMsg* msg);

  // --- steps of the runs (taskschedular_backup.cpp, taskschedular_restore.cpp) ---
  // Answers a backup request (123 or 124) with code; an answer to 123 also
  // carries its request id and the refusal's text.
  void answer_backup(const ThreadMsg& request, int32_t code, const std::string& text = std::string());
  // A backup of the task asked for now: 0 when one is queued (a new waiting
  // row, or the task's waiting or running backup taken for it), else the
  // refusal's code with its text in *refusal; nothing queued then.
  int32_t queue_backup(uint64_t taskid, std::string* refusal);
  int start_backup_run();
  int start_file_backup();
  // MySQL tasks (taskschedular_db.cpp): the export by the database thread,
  // or the binary-log gathering of the real-time mode.
  int start_mysql_backup();
  int start_mysql_realtime(const std::string& dir);
  // The binary-log chain of task taskid ends (why: the reason the next
  // chain's version gives): its next real-time run is a full dump.
  void forget_binlog_chain(uint64_t taskid, const std::string& why);
  // The note of a full run that begins a chain where the one before could
  // not be carried up to it: stored, the chain's stored number (-1 once it
  // was ended), broke, why it did not go on.
  std::string chain_gap_note(int64_t stored, const std::string& broke);
  // Where task taskid's chain stands, to be put back by keep_binlog_chain;
  // false when the catalogue could not say.
  bool read_binlog_chain(uint64_t taskid, int64_t* index, std::string* mark);
  void keep_binlog_chain(uint64_t taskid, int64_t index, const std::string& mark);
  // The end of an in-place point-in-time restore, handed to this thread's own
  // inbox as the database thread's answer would be (159).
  void post_replay_result(const DbResult& r);
  // The restore ended by a stop or a cancel: the row says it with what
  // (the server's state) after the stop's text.
  void end_cut_restore(const std::string& what);
  // A stop read while the database thread imports the run's dumps ends it.
  void cut_db_restore();
  // At the cancel limit: the import left without its answer is cut; true when one was.
  bool give_up_db_restore();
  // Stores where this successful run left the chain (binlog_index, binlog_mark).
  void remember_binlog_chain();
  // The server's current binary-log file; false when it cannot be had (the run is then cancelled).
  bool ask_current_binlog(dbruns::BinlogName* name);
  // A full dump of a real-time task whose chain goes on is preceded by a
  // last run of that chain (this run, made incremental), so the chain holds
  // the binary logs up to the new dump; its end queues the full dump, which
  // is marked so as to go ahead without another such run.
  void queue_full_after_chain_end(uint64_t taskid);
  bool take_full_after_chain_end(uint64_t taskid, uint64_t scheduletime);
  void process_MSG_TYPE_DBP_DB_BACKUP_RESP(ThreadMsg* msg);
  // SQL Server and Oracle tasks (taskschedular_dbgeneral.cpp): the export
  // by the database thread into the dump directory, a SQL Server dump
  // directory on a network share reached through share_mounter().
  int start_sqlserver_backup();
  int start_oracle_backup();
  // The dump directory of a SQL Server or Oracle run: 0 with *dir (and
  // *on_share when it lies on a mounted share); else the run cannot go on.
  DbResult reach_dump_dir(const taskstore::TaskRecord& task, bool may_mount, std::string* dir, bool* on_share);
  // A database-thread request with the current task's server and
  // credentials and dir + "/" as the dump directory.
  DbPContext* db_request(uint8_t db_type, const std::string& dir) const;
  void send_db_request(uint32_t type, DbPContext* ctx);
  // The current task's chosen databases; else the run is ended (without
  // one there is nothing to back up) and the code returned.
  int read_backup_databases(std::vector<std::string>* names);
  // 0, or the run is ended with the system's text and dir.
  int make_dump_dir(const std::string& dir);
  // The export of names (the whole instance when empty) into dir in mode;
  // the scheduler is in run_status until the database thread answers.
  void start_db_export(uint8_t db_type, const std::string& dir, uint32_t mode, const std::vector<std::string>& names,
                       uint32_t run_status);
  // A step of the backup failed (event kFail): its row ends with text and
  // code, the scheduler is idle.
  void end_backup_before_walk(const std::string& text, int32_t code);
  // The row ended with text and code and the run's members cleared, the
  // event already taken.
  void end_backup_row(const std::string& text, int32_t code);
  // Idle again: the run's members are cleared.
  void end_run();
  // The steps of an earlier run forgotten.
  void begin_run();
  void arm_progress_timer(uint64_t taskid, uint64_t scheduletime);
  // The store whose index tables the run uses, and making it current.
  taskstore::TaskStore* run_store() const;
  // 0 when the run's store is open (an archive catalogue that start-up
  // could not make is made now); else the open's code with *why the text
  // the run is refused with.
  int open_run_store(std::string* why) const;
  void choose_run_store();
  ThreadMsg backup_walk_request();
  ThreadMsg restore_walk_request();
  bool walk_wanted() const;
  bool send_walk_request();
  // A refused or busy-answered walk request: asked again next round, until
  // kWalkRefusalLimit refusals end the run with kCrtTryAgain.
  void walk_refused();
  void end_walk_refused(int32_t code, const std::string& text);
  // The walk request and the task-database copy that a full inbox refused;
  // called every round. Returns how many went out.
  uint32_t resend_run_messages();
  void backup_report(const DirProcessorGroupReportStatCtx& r, uint64_t total);
  void process_MSG_TYPE_BSP_FLUSH_RESP(ThreadMsg* msg);
  int sync_catalogue();
  void blocks_flushed(int32_t code);
  void upload_taskdb_copy();
  void taskdb_upload_ended(int32_t code);
  // Timer 16: copy no of the run still unanswered at its deadline (its
  // request may wait for a node table that never comes): the saved version's
  // run ends, the copy stays outdated and goes out again.
  void run_copy_overdue(uint32_t no);
  // Answers a restore request (126, 127 or 135) with code and, for a
  // refusal, its reason as the answer's text.
  void answer_restore(const ThreadMsg& request, int32_t code, const std::string& reason = std::string());
  int record_restore_request(TaskSchedularRestoreMsgCtx& ctx);
  int start_restore_run(const TaskSchedularRestoreMsgCtx& ctx);
  int prepare_file_restore(const TaskSchedularRestoreMsgCtx& ctx);
  // True when every path of files lies at or below a path of the task, as
  // its newest set and the set in force at time `when` name them; else false
  // with *outside the first that does not. The catalogue keys files by path
  // alone: a list naming another task's files would restore them.
  static bool files_within_task(uint64_t taskid, uint64_t when, const std::vector<std::string>& files,
                                std::string* outside);
  // MySQL tasks (taskschedular_dbrestore.cpp). After the files: the state the
  // restore version takes (24 while the database thread imports or the
  // replay's result waits in the inbox, 21 when over).
  int prepare_mysql_restore(const TaskSchedularRestoreMsgCtx& ctx);
  int32_t mysql_restore_files_done();
  // SQL Server and Oracle tasks (taskschedular_dbgeneral.cpp).
  int prepare_sqlserver_restore(const TaskSchedularRestoreMsgCtx& ctx);
  int prepare_oracle_restore();
  int32_t db_restore_files_done();
  void end_restore_before_walk(const std::string& text, int32_t code);
  void end_restore_row(const std::string& text, int32_t code);
  void hand_over_restore();
  void restore_report(const DirProcessorGroupReportStatCtx& r, uint64_t total);

  // --- history clean-up and version deletion (taskschedular_cleanup.cpp) ---
  void clean_history();
  // Ends the newest version of a task when it was left running and sends
  // its reports again; a backup ends no earlier than backup_floor, the
  // first second its walk may have written in.
  void end_left_version(uint64_t taskid, uint64_t backup_floor);
  void check_local_blocks(const std::vector<taskstore::TaskRecord>& tasks);
  // counter: the retry delay counter carried by timer 10.
  void handle_delete_processing(uint64_t counter, uint32_t value);
  // The range of a task's versions its retention rule gives up, if any.
  void collect_deletion(const taskstore::TaskRecord& t, std::vector<VersionDeleteRange>* ranges);
  // Deletes the ranges (false: not now, only the previous deletion's report
  // sent again while the control node has not taken it). A round that
  // ended uploads the task-database copy again. *round_rc, when given, gets
  // the round's result: 0 when it ended, else why it was abandoned.
  bool delete_or_report(const std::vector<VersionDeleteRange>& ranges, int* round_rc = nullptr);
  // The copy of the task database after a deletion round
  // (taskschedular_taskdb.cpp): marked outdated in the catalogue, sent while
  // idle, sent again until the nodes took it.
  void upload_taskdb_after_round();
  void send_outdated_taskdb_copy();
  // One retry timer at a time for the copy.
  void arm_copy_retry();
  // The catalogue's copy on the nodes no longer matches it: marked before
  // a copy is sent, cleared when a copy sent after the mark is stored.
  void mark_taskdb_copy_outdated();
  // An answer to a task-database upload, matched by its copy number: false
  // when it answers no copy out (a late or stray answer, dropped).
  bool taskdb_copy_answered(uint32_t no, int32_t code);
  // Neither switched to nor acting for another device's catalogue.
  bool working_in_own_catalogue() const;
  void finish_deletion();
  void process_MSG_TYPE_TS_DELETE_LEGACY(ThreadMsg* msg);
  // Deletion requests of task/delete: the round that takes them, and the
  // answer (147) to whoever waits for one.
  void take_waiting_requests(std::vector<LegacyDeleteRequest>* taken, std::vector<VersionDeleteRange>* ranges);
  void answer_round(const std::vector<LegacyDeleteRequest>& taken, int round_rc);
  void answer_legacy_delete(const LegacyDeleteRequest& r, int32_t code);

  // --- another device's task database (taskschedular_taskdb.cpp) ---
  void process_MSG_TYPE_TS_DOWNLOAD_TASKDB(ThreadMsg* msg);
  void get_taskdb_from_nettransmittergroup();
  void send_taskdb_request();
  // The download waiting for the archive storage's addresses asks once
  // more when they arrive.
  void retry_taskdb_download();
  void process_MSG_TYPE_NTG_GET_SMALL_FILE_RESP(ThreadMsg* msg);
  bool decipher_copy(const ThreadMsg& msg, std::vector<uint8_t>* plain);
  // State 3, key_flags bit 1 and 3 cleared and flag set, node addresses reloaded.
  void taskdb_download_failed(uint32_t flag);
  // Empties the node table, closes the transmitters' node connections and
  // asks the control node for the addresses of nodetype.
  void reload_node_addrs(int32_t nodetype);
  void switch_device_to_other();
  void switch_device_back();
  void reopen_own_store();
  void process_MSG_TYPE_TS_SWITCH_DEVICE_BACK(ThreadMsg* msg);
  void process_MSG_TYPE_TS_RUN_TASK(ThreadMsg* msg);
  // Called every round: a refused download request, and the store switches
  // that wait for the scheduler to be idle. Returns what it did.
  uint32_t switch_when_idle();

  // --- index rebuild from the data nodes (taskschedular_rebuild.cpp) ---
  // Queues the root of each version (task id, schedule time); returns the
  // result of the last version read.
  int rebuild_index(const std::vector<std::pair<uint64_t, uint64_t>>& versions);
  void process_MSG_TYPE_TS_REBULID_INDEX(ThreadMsg* msg);
  // One step: requests the front entry's index object. 1 when it did something.
  int32_t process_rebuild_fse_queue();
  bool get_fileindex_from_nettransmittergroup(FSEntry* entry);
  bool get_dirindex_from_nettransmittergroup(FSEntry* entry);
  void process_MSG_TYPE_NTG_GET_FILE_INDEX_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_GET_DIR_INDEX_RESP(ThreadMsg* msg);
  // The entry's rows are written: it leaves the in-flight map.
  void fse_done(FSEntry* entry);
  // An entry that cannot be rebuilt: its task's migrations end with code.
  void rebuild_entry_failed(FSEntry* entry, int32_t code);
  // An error answer for an entry: asked again, or failed after the last attempt.
  void rebuild_entry_error(FSEntry* entry, int32_t code);
  // A version's root that the nodes do not have under the time asked: asks
  // the next candidate time instead (true), or false when none is left.
  bool probe_root_again(FSEntry* entry, int32_t code);
  // A directory the nodes do not have under the time asked did not change
  // in that run: asks the times of the task's older runs in turn (true), or
  // false when none is left.
  bool probe_older_run(FSEntry* entry, int32_t code);
  // Ends the rebuild when nothing is queued or in flight.
  void rebuild_check_complete();

  // --- migrations (taskschedular_migrate.cpp) ---
  void process_MSG_TYPE_TS_START_MIGRATE(ThreadMsg* msg);
  void process_MSG_TYPE_TS_RUN_MIGRATE(ThreadMsg* msg);
  void process_MSG_TYPE_TS_STOP_MIGRATE(ThreadMsg* msg);
  // True when the migration's version row could not be written.
  bool add_migrate_records_intodb(TaskSchedularRestoreMsgCtx& ctx);
  void update_migrate_status_intodb(const TaskSchedularRestoreMsgCtx& ctx, int32_t code);
  // The newest successful version of the task into ctx (version time and
  // selection): 0, kFileNotFound when it has none, or the catalogue's code.
  int choose_migrate_version(TaskSchedularRestoreMsgCtx& ctx);

  // Sends msg, or keeps it in the retry queue when the receiver refuses it
  // (or when older messages still wait there, so the order holds). Every
  // message the scheduler must not lose goes through here.
  void send_or_queue(ThreadMsg& msg);
  // Sends the retry queue in order until a receiver refuses; returns the
  // number sent.
  uint32_t flush_retry_queue();

  // --- members of the scheduler, in the system's order ---
  int32_t ctrl_state = CTRL_NOT_CONNECTED;
  bool ctrl_was_ready = false;  // a session was ready since start
  int32_t ctrl_conn = -1;
  int32_t runs_wait_said = -1;  // the cause runs_may_start() last logged
  uint32_t reconnect_delay = 2;
  uint32_t ctrl_seq = 0;
  uint32_t status = TS_IDLE;
  int32_t run_pending = 0;
  int32_t migrate_state = 0;
  int32_t run_state = 0;
  int32_t sk_count = 0;
  uint64_t cur_taskid = 0;
  uint64_t cur_servertaskid = 0;
  uint32_t cur_is_db = 0;
  int32_t binlog_index = 0;
  // The stored identity (binlog_mark_text) of file binlog_index as this run found it.
  std::string binlog_mark;
  // This run carries the real-time chain up to a full dump that follows it.
  bool chain_end_run = false;
  // The task whose full dump is queued once the run ends (0: none).
  uint64_t full_after_run = 0;
  // The task whose next run is the full dump queued after its chain's last
  // run: it never starts another such run, even when the mark could not be stored.
  uint64_t full_queued_for = 0;
  // What a successful run kept less of than it was asked to (a database's
  // events the dump tool cannot dump): the text its version ends with.
  std::string run_note;
  // The walk left entries out for their path hash: the version ends with
  // kVersionLeftOutFlag.
  bool run_left_out = false;
  std::vector<std::string> root_paths;
  std::unordered_map<uint64_t, std::string> real_paths;
  std::vector<std::string> restore_dbs;
  uint64_t cur_scheduletime = 0;
  uint64_t cur_starttime = 0;
  // Catalogue rows of a backup walk carry the walk's second; two versions
  // must never share one, or the later one's rows join the earlier version.
  // The walk starts no earlier than the second after the last version's
  // end, and its version ends no earlier than the walk's second.
  uint64_t last_backup_finish = 0;
  uint64_t cur_walk_floor = 0;
  // Sizes and counts the run in progress reported; its end row carries them.
  taskstore::TaskLegacyRecord run_counts;
  // End rows not written yet (see keep_unended).
  std::vector<taskstore::TaskLegacyRecord> unended_rows;
  bool unended_timer_armed = false;
  uint64_t restore_starttime = 0;
  uint64_t restore_version_time = 0;
  uint64_t restore_point_time = 0;
  bool restore_moment = false;  // restore_point_time is a moment, never a version's name
  restoreguard::Token restore_token = 0;  // the import's, until its answer came
  uint32_t restore_token_run = 0;         // the run that sent that import
  bool restore_replayed = false;  // the import awaited is this thread's own replay, already applied
  std::list<std::unique_ptr<TaskSchedularRestoreMsgCtx>> migrate_queue;
  std::string restore_prefix;
  // The destination the request named, of which restore_prefix lies below.
  std::string restore_dest;
  // The text of the restore that ended before its walk, for the answer to its request.
  std::string restore_refusal;
  int32_t keepalive_timer = -1;
  int32_t keepalive_timeout_timer = -1;
  int32_t cancel_code = 0;
  std::string cancel_msg;
  // The directory processor answers twice as well: its stop (dp_stopped),
  // after which it hands no file to the file processors, then its reset
  // (dp_cancelled; dp_resetting once the reset is sent).
  bool dp_stopped = false;
  bool dp_resetting = false;
  uint8_t dp_cancelled = 0;
  // The file processors answer twice: their stop (fpg_stopped), then, once
  // everything they lent to has stopped, their reset (fpg_cancelled, sized
  // when the resets are sent; fpg_resetting from then on).
  std::vector<bool> fpg_stopped;
  std::vector<bool> fpg_cancelled;
  bool fpg_resetting = false;
  std::vector<bool> cpg_cancelled;
  std::vector<bool> ntg_cancelled;
  std::vector<bool> bsp_cancelled;
  std::deque<std::unique_ptr<FSEntry>> rebuild_queue;
  std::unordered_map<uint64_t, FSEntry*> rebuild_seen;  // entries in flight, owned by no one else
  int32_t switched_device = 0;
  int32_t rebuild_state = 0;
  std::string other_device_dir;
  int32_t taskdb_download_state = 0;

  // --- members this implementation adds ---
  // The version restored by the restore in progress (its flag bit 3 marks
  // an archived version).
  taskstore::TaskLegacyRecord restored_legacy;
  // The dump directory of the SQL Server or Oracle restore in progress.
  std::string db_dump_dir;
  // Each cancel has its own number; workers send it back in ctx_extra of
  // 139, so confirmations of an earlier cancel are not counted.
  uint32_t cancel_generation = 0;
  int32_t cancel_timer = -1;
  uint32_t cancel_limit_sec = 120;
  // Tasks whose plan was found malformed in the round in progress (one WARN
  // per task per round).
  std::vector<uint64_t> malformed_plans;
  std::deque<ThreadMsg> retry_queue;
  // The run's life (runstate.h): every handler of a run goes through it.
  RunState life;
  // Runs: the walk request waiting to be sent again and its refusals; the
  // run options of the walk; the upload a full inbox refused.
  static constexpr uint32_t kWalkRefusalLimit = 20;
  bool walk_retry = false;
  uint32_t walk_refusals = 0;
  uint8_t walk_opts = 0;
  bool smallfile_pending = false;
  ThreadMsg smallfile_retry;
  // Task-database copies: every upload has a number (ctx_extra of 189,
  // echoed in its 190); the run's copy and the round's copy out (0: none);
  // the last number given when the outdated mark was set; a retry timer armed.
  uint32_t copy_counter = 0;
  uint32_t run_copy_no = 0;
  uint32_t round_copy_no = 0;
  uint32_t copy_marked_at = 0;
  bool round_copy_retry_armed = false;
  // Version deletion: the deleter and the block check that run; empty
  // means the catalogue's own VersionDeleter and TaskStoreValidator.
  std::function<int(const std::vector<VersionDeleteRange>&)> version_deleter;
  // Requests of task/delete put off while the scheduler was busy or the
  // previous deletion was not yet reported: the next deletion round takes
  // them and answers each.
  std::vector<LegacyDeleteRequest> legacy_delete_waiting;
  std::function<int()> local_data_check;
  // Another device's task database: the download request a full inbox
  // refused, the one retry from the archive storage, the switches waiting
  // for idle (with the switch-back request to answer) and whether the
  // archive store was open before the primary store left the own catalogue.
  bool taskdb_request_pending = false;
  ThreadMsg taskdb_request_retry;
  uint32_t taskdb_request_no = 0;  // the download request out; its answer carries it
  bool taskdb_retry_sent = false;
  bool switch_to_other_pending = false;
  bool switch_back_pending = false;
  ThreadMsg switch_back_request;
  bool archive_open_before_switch = false;
  // Index rebuild: the (hash, version) pairs written by this rebuild (a
  // directory text that lists an ancestor ends there), the error answers
  // each in-flight entry had, and the first error of each task whose tree
  // could not be rebuilt. At most kRebuildInFlightLimit requests are out.
  static constexpr size_t kRebuildInFlightLimit = 64;
  static constexpr uint32_t kIndexAttempts = 3;
  std::set<std::pair<uint64_t, uint64_t>> rebuild_done;
  std::unordered_map<uint64_t, uint32_t> rebuild_attempts;
  std::map<uint64_t, int32_t> rebuild_failed;
  // A version's root object is stored under the time its walk started,
  // which its row does not keep: after its finish time, the seconds from its
  // start time on are asked, at most kRootProbes of them (task id -> the
  // next time to ask and the last one). Directories probed in older runs
  // keep their next and last time there too, under their path hash.
  static constexpr uint64_t kRootProbes = 16;
  // The task's own roots (children of a version's root): their names are
  // the absolute paths that were selected, not single components.
  std::set<std::pair<uint64_t, uint64_t>> rebuild_tops;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> rebuild_root_probe;
  // Migrations: a stop makes the run message already sent for the queue's
  // former front obsolete; it carries the number it was sent under.
  uint32_t migrate_generation = 0;

 private:
  void dispatch(ThreadMsg* msg);
};

}  // namespace vantorel
