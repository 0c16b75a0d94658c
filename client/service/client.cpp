#include "client/service/client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/chunksubscriber.h"
#include "client/backup/chunksyncprocess.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/sqlitedb.h"
#include "client/catalogue/taskstore.h"
#include "client/catalogue/taskstoreprocessorstart.h"
#include "client/database/dbprocessor.h"
#include "client/console/localctrlthread.h"
#include "client/login/loginmanager.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "client/service/tsrprocessor.h"
#include "client/core/version.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "lib/asyncpp/netbasethread.h"
#include "lib/common/ciphertable.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/vsshandler.h"
#include "lib/platform/plat_crashdump.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_limits.h"
#include "lib/platform/plat_service.h"
#include "lib/platform/plat_signals.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

namespace {

// The local control thread's answer to start-up's listen request. ServiceMain
// waits for it before it reports the service running, so the service never
// runs (or reports itself running) without its control port.
class ListenAnswer {
 public:
  void set(int32_t result) {
    std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
    answered_ = true;
    cond_.notify_all();
  }
  // True with the result when the answer came within limit_ms; false at
  // the limit or as soon as give_up() holds (looked at every 50 ms).
  template <typename GiveUp>
  bool wait(int limit_ms, int32_t* result, GiveUp give_up) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::unique_lock<std::mutex> hold(lock_);
    while (!answered_) {
      if (give_up() || std::chrono::steady_clock::now() >= deadline) return false;
      cond_.wait_for(hold, std::chrono::milliseconds(50));
    }
    *result = result_;
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  bool answered_ = false;
  int32_t result_ = 0;
};

ListenAnswer& listen_answer() {
  static ListenAnswer answer;
  return answer;
}

// The thread answers within milliseconds once it runs and the port is free;
// a port held by closing connections takes it up to 75 s
// (LocalCtrlThread::kListenClosingHoldMs). The limit only keeps a thread
// that never runs from holding start-up for ever.
constexpr int kListenAnswerLimitMs = 120000;

// Every thread is named as it is created (top -H, ps -L, gdb and crash
// dumps show the name); a group's threads add their index ("chunk-2").
uint16_t add_single(asyncpp::AsyncFrame& frame, const char* name, asyncpp::BaseThread* thread) {
  thread->thread_name = name;
  return frame.group(0)->add_thread(thread);
}

// A new group of n threads made by make().
template <typename Make>
uint16_t add_group_of(asyncpp::AsyncFrame& frame, const char* name, uint8_t n, Make make) {
  uint16_t id = frame.add_group();
  for (uint8_t i = 0; i < n; ++i) {
    asyncpp::BaseThread* thread = make();
    thread->thread_name = name;
    frame.group(id)->add_thread(thread);
  }
  return id;
}

}  // namespace

// Workers whose subsystems are not built yet stand here as placeholders.
uint16_t create_localctrl_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "console", new LocalCtrlThread([](int32_t result, uint16_t) { listen_answer().set(result); }));
}
uint16_t create_loginmanager_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "login", new LoginManager);
}
uint16_t create_chunksync_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "chunksync", new ChunkSyncProcess(&taskstore::task_store, service_chunk_keys()));
}
uint16_t create_dirprocessor_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "dirproc", new DirProcessor(system_info.dir_read_cache));
}
uint16_t create_taskschedular_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "sched", new TaskSchedular);
}
uint16_t create_dbprocessor_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "database", new DbProcessor);
}
uint16_t create_tsrprocessor_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, "rebuild", new TSRProcessor);
}
uint16_t create_fileprocessor_group(asyncpp::AsyncFrame& frame) {
  return add_group_of(frame, "file", 1, [] { return new FileProcessorGroup; });
}
uint16_t create_chunkprocessor_group(asyncpp::AsyncFrame& frame, uint8_t n) {
  // Striped puts and gets go to the transmitters through their request rings.
  return add_group_of(frame, "chunk", n, [] { return new ChunkProcessorGroup({&ntg_put_chunk_ring, &ntg_get_chunk_ring}); });
}
uint16_t create_nettransmitter_group(asyncpp::AsyncFrame& frame, const char* name, uint8_t n) {
  return add_group_of(frame, name, n, [] { return new NetTransmitterGroup2; });
}
uint16_t create_blockstore_group(asyncpp::AsyncFrame& frame) {
  return add_group_of(frame, "blocks", 1, [] { return new BlockStoreProcessorGroup([] { return system_info.get_data_path(); }); });
}

void create_service_threads(asyncpp::AsyncFrame& frame, uint8_t chunk_thread_num, uint8_t net_thread_num) {
  localctrl_thread_id = create_localctrl_thread(frame);
  loginmanager_thread_id = create_loginmanager_thread(frame);
  chunksync_thread_id = create_chunksync_thread(frame);
  dirprocessor_thread_id = create_dirprocessor_thread(frame);
  fileprocessor_group_id = create_fileprocessor_group(frame);
  chunkprocessor_group_id = create_chunkprocessor_group(frame, chunk_thread_num);
  nettransmitter_group_id = create_nettransmitter_group(frame, "net", net_thread_num);
  nettransmitter_group2_id = create_nettransmitter_group(frame, "net2", 1);
  blockstore_group_id = create_blockstore_group(frame);
  taskschedular_thread_id = create_taskschedular_thread(frame);
  dbprocessor_thread_id = create_dbprocessor_thread(frame);
  tsrprocessor_thread_id = create_tsrprocessor_thread(frame);
}

namespace {

// The control thread that turns SIGTERM into the STOP control and SIGINT
// into stopsrv; it lives until process exit.
plat::ControlSignalReader& control_signals() {
  static plat::ControlSignalReader reader;
  return reader;
}

void on_control_signal(int signo) {
  switch (signo) {
    case SIGTERM: service_ctrl_handler(kServiceControlStop); break;
    case SIGINT: stopsrv(signo); break;
    // A terminal hang-up or a user signal must not end a backup service.
    default: LOG_INFO("signal:%d (%s) received, the service goes on", signo, plat::signal_name(signo)); break;
  }
}

// Held from start-up until the process ends.
plat::InstanceLock& instance_lock() {
  static plat::InstanceLock lock;
  return lock;
}

std::string installation_dir() {
  std::string exe;
  return plat::executable_path(exe) == 0 ? exe.substr(0, exe.rfind('/') + 1) : std::string("./");
}

// A start that cannot do its job says why in a FATAL line; when the log goes
// to a file the reason also goes to standard error, where whoever started the
// service (a shell, the supervisor's journal) sees it.
__attribute__((format(printf, 1, 2))) void start_failure(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  LOG_FATAL("%s", text);
  if (logger.fd != 1) fprintf(stderr, "zervasrv: %s\n", text);
}

int take_instance_lock() {
  std::string path = installation_dir() + "zervasrv.lock";
  int rc = instance_lock().acquire(path);
  if (rc == plat::kInstanceLockHeld) {
    start_failure("another zervasrv is running in this installation directory (%s is locked), this one ends",
                  path.c_str());
  } else if (rc != 0) {
    start_failure("lock file %s cannot be opened:%d[%s]", path.c_str(), rc, plat::error_text(rc).c_str());
  }
  return rc;
}

void raise_open_file_limit() {
  uint64_t limit = 0;
  int rc = plat::raise_open_file_limit(&limit);
  if (rc != 0) LOG_WARN("open file limit not raised:%d[%s]", rc, plat::error_text(rc).c_str());
  else LOG_INFO("open file limit:%llu", static_cast<unsigned long long>(limit));
}

// 0, or the code start-up ends with when the control port is not listening.
// A stop asked for while start-up waits (SIGTERM right after the start)
// ends the wait: the threads are already on their way out and will not answer.
int wait_control_port(uint16_t port) {
  int32_t result = 0;
  if (!listen_answer().wait(kListenAnswerLimitMs, &result, [] { return asyncpp::async_frame.stopping(); })) {
    if (asyncpp::async_frame.stopping()) return 0;
    start_failure("local control port %hu: the local control thread did not answer the listen request", port);
    return plat::err::kTimeout;
  }
  if (result == plat::err::kWsaAddressInUse) {
    start_failure("local control port %hu in use: another program listens on it; the service cannot start", port);
  } else if (result != 0) {
    start_failure("local control port %hu cannot be listened on:%d[%s]; the service cannot start", port, result,
                  plat::error_text(result).c_str());
  }
  return result;
}

// A result code as a process exit code: the low byte of 256 or 10048 would
// read as success or as some unrelated code.
int exit_code_of(int rc) { return rc >= 0 && rc <= 255 ? rc : 1; }

// A send budget of limit KB/s and an unlimited receive budget for the first
// thread of a transmitter group, unless it has them already.
void apply_upload_limit(uint16_t group_id, uint32_t limit_kbps) {
  ThreadGroup* group = asyncpp::async_frame.group(group_id);
  if (group == nullptr || group->threads.empty()) return;
  auto* net = dynamic_cast<asyncpp::NetBaseThread*>(group->threads[0]);
  if (net == nullptr) return;
  uint32_t send = limit_kbps * 1024u;
  if (net->send_budget.load() != send) net->send_budget.store(send);
  if (net->recv_budget.load() != asyncpp::kUnlimitedBudget) net->recv_budget.store(asyncpp::kUnlimitedBudget);
}

// A catalogue directory that is there, or can be made, as a directory.
int make_catalogue_dir(const std::string& dir) {
  int rc = mkdir_recursive(dir, 0700);
  plat::FileStat st;
  if (rc == 0) rc = plat::file_stat(dir.c_str(), &st);
  if (rc == 0 && !st.is_dir) rc = plat::err::kDirectory;  // something else has the name
  return rc;
}

// The names of the catalogue's files below base that are there but hold no
// table, separated by blanks; empty when there is none.
std::string emptied_catalogue_files(const std::string& base) {
  std::string names;
  for (const char* name : {"t", "f0", "df0", "fb0", "fb1", "b0", "b1"}) {
    if (!taskstore::file_holds_no_table(base + "/" + name)) continue;
    if (!names.empty()) names += ' ';
    names += name;
  }
  return names;
}

// Opens the live store and the archive store linked to it. Returns 0, or the
// result that ends the start. A damaged live catalogue does not end it: the
// store reported the file and asked for the rebuild, and answers every call
// with an error until the rebuild thread reopens it. A catalogue without its
// task database (the directory removed or emptied) starts empty and asks
// for a rebuild from the data nodes' copy, which replaces it when there is
// one; on a first start, before anyone ever logged in, there is no copy to
// ask for and the empty catalogue is all there is.
int open_catalogue() {
  using namespace taskstore;
  // A swap cut short is put right first, so only a catalogue really gone counts as missing.
  recover_catalogue_swap(system_info.data_dir);
  const std::string base = catalogue_base(system_info.data_dir);
  const std::string emptied = emptied_catalogue_files(base);
  const bool missing = plat::path_lookup((base + "/t").c_str()) != 0;
  int rc = make_catalogue_dir(system_info.data_dir);
  if (rc != 0) {
    LOG_FATAL("catalogue directory %s cannot be created (%d), the service ends", system_info.data_dir.c_str(), rc);
    return rc;
  }
  task_store.set_dir(system_info.data_dir);
  task_store.set_error_hook(taskstore_error_handler);
  task_store.set_string_hooks(srv_encrypt_string, srv_decrypt_string);
  // A file of the catalogue that is there but emptied lost its rows as
  // surely as a removed one; the open would make fresh tables over it.
  if (!emptied.empty()) LOG_ERROR("catalogue %s: emptied file(s) %s", system_info.data_dir.c_str(), emptied.c_str());
  const bool copy_wanted =
      catalogue_copy_wanted(missing || !emptied.empty(), system_info.user_id.load(std::memory_order_relaxed),
                            system_info.get_register_id());
  // The mark goes down before the open makes an empty task database: a kill
  // between the two, or a mark that cannot be written, must never leave an
  // empty catalogue that looks whole and whose copy would replace the nodes'.
  if (copy_wanted) {
    rc = set_rebuild_mark(system_info.data_dir);
    if (rc != 0) {
      LOG_FATAL("rebuild mark of %s cannot be written (%d), the service ends", system_info.data_dir.c_str(), rc);
      return rc;
    }
  }
  rc = task_store.open();
  if (rc != 0 && !is_corrupt_result(rc)) {
    LOG_FATAL("task catalogue %s cannot be opened (%d), the service ends", system_info.data_dir.c_str(), rc);
    return rc;
  }
  archive_task_store.set_dir(system_info.archive_dir);
  // The archive store works on the live task database; without one it stays
  // closed until the rebuild links it again.
  if (rc != 0) return 0;
  // A rebuild that has not succeeded yet is asked for again at every start:
  // the catalogue in place is only what start-up made while it was missing.
  bool pending = false;
  if (rebuild_mark_pending(system_info.data_dir, &pending) != 0) {
    LOG_WARN("rebuild mark of %s not read: taken as set", system_info.data_dir.c_str());
  }
  if (copy_wanted) {
    LOG_INFO("catalogue %s had %s: a rebuild from the data nodes' copy is asked for", system_info.data_dir.c_str(),
             missing ? "no task database" : "emptied files");
    request_taskstore_rebuild("data");
  } else if (pending) {
    LOG_INFO("catalogue %s waits for a rebuild from the data nodes' copy: asked for again",
             system_info.data_dir.c_str());
    request_taskstore_rebuild("data");
  } else if (missing) {
    LOG_INFO("first start: catalogue %s created empty, nothing is asked of the data nodes",
             system_info.data_dir.c_str());
  } else {
    check_catalogue_after_failed_write();
  }
  attach_archive_taskstore(archive_task_store, task_store);
  return 0;
}

}  // namespace

bool catalogue_copy_wanted(bool task_db_missing, uint64_t user_id, const std::string& register_id) {
  return task_db_missing && (user_id != 0 || !register_id.empty());
}

// The dump goes beside the program, whatever the working directory is when
// the crash filter is installed.
void install_crash_filter() {
  plat::install_crash_dump((installation_dir() + "zervasrv.dmp").c_str());
  std::set_terminate([] {
    LOG_FATAL("unhandled exception, the service ends");
    std::abort();
  });
}

std::string srv_encrypt_string(const std::string& text) { return system_info.encrypt_config_value(text); }

std::string srv_decrypt_string(const std::string& text) { return system_info.decrypt_config_value(text); }

// Runs inside the catalogue call that met the error, so it only marks the
// stores failed (closing them under a running call is not safe); the rebuild
// thread unlinks, closes and reopens them. A file that is no database at all
// is as damaged as a corrupt one.
void taskstore_error_handler(int code) {
  const int primary = code & 0xFF;
  if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
    taskstore::set_check_mark(system_info.data_dir);
    queue_failed_write_check();
  }
  if (!taskstore::is_corrupt_result(code)) return;
  LOG_ERROR("try rebuild sqlite...");
  taskstore::archive_task_store.mark_failed();
  taskstore::task_store.mark_failed();
  taskstore::set_rebuild_mark(system_info.data_dir);
  taskstore::request_taskstore_rebuild("data");
}

namespace {

// Set from the failed write that queued a check until that check ran: the
// writes that fail meanwhile (a disk that stays full) are one burst.
std::atomic<bool> g_check_queued{false};

// The files given, checked: damage is named in one ERROR line and taken the
// way of a corrupt file (the rebuild). The check mark is cleared only when
// every file was found whole.
void check_catalogue_files(uint32_t files) {
  using namespace taskstore;
  std::string damage;
  const int rc = task_store.integrity_check(&damage, files);
  if (rc == 0) {
    LOG_INFO("catalogue %s checked after a failed write: whole", system_info.data_dir.c_str());
    if (files == TaskStore::kEveryFile) clear_check_mark(system_info.data_dir);
    return;
  }
  if (!is_corrupt_result(rc)) {
    LOG_WARN("catalogue %s not checked (%d, %s): checked again at the next start", system_info.data_dir.c_str(), rc,
             damage.c_str());
    return;
  }
  LOG_ERROR("catalogue file %s is damaged after a failed write: a rebuild is asked for", damage.c_str());
  taskstore_error_handler(rc);
}

}  // namespace

void queue_failed_write_check() {
  if (tsrprocessor_thread_id == 0 || g_check_queued.exchange(true)) return;
  const bool sent = asyncpp::async_frame.send_msg(MSG_TYPE_TSR_CHECK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, 0,
                                                  tsrprocessor_thread_id, nullptr, true, nullptr, 0);
  // Not queued: the check mark stays, and the next start checks every file.
  if (!sent) g_check_queued.store(false);
}

void check_catalogue_after_failed_transaction() {
  const uint32_t files = taskstore::task_store.take_failed_writes();
  check_catalogue_files(files != 0 ? files : taskstore::TaskStore::kEveryFile);
  g_check_queued.store(false);
}

void check_catalogue_after_failed_write() {
  if (taskstore::check_mark_set(system_info.data_dir)) check_catalogue_files(taskstore::TaskStore::kEveryFile);
}

bool send_taskstore_processor_start(const std::string& device_id, const std::string& data_dir_name) {
  auto* ctx = new TaskStoreProcessorStartCtx;
  ctx->device_id = device_id.empty() ? system_info.device_id : device_id;
  ctx->data_dir_name = data_dir_name;
  ctx->manual = 0;
  ctx->reopen = 1;
  return asyncpp::async_frame.send_msg(MSG_TYPE_TSR_START, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0,
                                       tsrprocessor_thread_id, nullptr, true,
                                       static_cast<asyncpp::MsgContext*>(ctx), 0);
}

int initSrv() {
  install_crash_filter();
  int lock_rc = take_instance_lock();
  if (lock_rc != 0) return lock_rc;
  plat::keep_awake_request();
  system_info.init();
  if (int cfg_rc = system_info.LoadConfig(system_info.ini_path.c_str()); cfg_rc != 0) return cfg_rc;  // FATAL logged
  logger.fallback_path = system_info.install_dir + "zervasrv.log";
  log_load_config(logger, system_info.log_cfg_path.c_str());
  raise_open_file_limit();

  int result = open_catalogue();
  if (result != 0) return result;

  LOG_INFO("===================== START %s , %d=====================", kVersionText, version_number());
  cipher_table_choose();
  chunk_buffers_setup();
  vss_handler.log_availability();

  asyncpp::AsyncFrame& frame = asyncpp::async_frame;
  create_service_threads(frame, static_cast<uint8_t>(system_info.chunk_thread_num),
                         static_cast<uint8_t>(system_info.net_thread_num));
  // Before any thread runs: an upload must never overtake a deletion a
  // node may still carry out from before the restart.
  ThreadGroup* transmitters = frame.group(nettransmitter_group_id);
  if (transmitters != nullptr && !transmitters->threads.empty()) {
    if (auto* first = dynamic_cast<NetTransmitterGroup2*>(transmitters->threads[0])) first->take_up_unsettled_deletions();
  }
  // From here the rebuild thread has its address; a request the catalogue
  // made while opening goes out now.
  taskstore::set_rebuild_request_sender(
      [](const std::string& dir) { return send_taskstore_processor_start(std::string(), dir); });
  // Asked in the local control thread's own name: the answer comes back to
  // it and from there to ServiceMain.
  asyncpp::BaseThread* localctrl = frame.group(0)->threads[localctrl_thread_id];
  if (!asyncpp::add_listener_any(system_info.local_port, localctrl_thread_id, localctrl_thread_id, &frame,
                                 localctrl)) {
    start_failure("listen request to the local control thread refused, port:%hu", system_info.local_port);
    return 1;
  }

  uint32_t limit = system_info.in_speed_ctrl_window() ? system_info.get_speed_window().window_speed
                                                      : system_info.upload_speed.load();
  apply_upload_limit(nettransmitter_group_id, limit);
  apply_upload_limit(nettransmitter_group2_id, limit);

  // Without this thread SIGTERM (blocked in every thread) could not stop the
  // service.
  int rc = control_signals().start(on_control_signal);
  if (rc != 0) {
    start_failure("signal thread start fail:%d[%s]", rc, plat::error_text(rc).c_str());
    return rc;
  }
  return result;
}

int ServiceMain(int, char**) {
  asyncpp::AsyncFrame& frame = asyncpp::async_frame;
  frame.start_threads();
  int port_rc = wait_control_port(system_info.local_port);
  if (port_rc != 0) {
    frame.request_stop();
    frame.run();  // joins the threads
    return port_rc;
  }
  if (!frame.stopping()) {
    int rc = plat::service_status_running();
    if (rc != 0) LOG_WARN("SetServiceStatus fail:%d", rc);
  }
  frame.run();
  stop_subscriber_threads();
  return 0;
}

int service_program_main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    printf("zervasrv %s\n", kVersionText);
    return 0;
  }
  // Before anything is created, so no file or directory of the service is
  // ever readable by other users.
  plat::set_private_umask();
  plat::reopen_closed_std_fds();
  plat::ignore_sigpipe();
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the control thread ever sees the control signals.
  plat::block_control_signals();
  // The service's own default level holds from its first line, not only
  // once the log configuration is read: without a level of its own the log
  // holds no line per walked entry, whose names other accounts choose. A
  // level in the log configuration still replaces it.
  logger.level.store(LOG_LEVEL_INFO, std::memory_order_relaxed);
  int rc = initSrv();
  if (rc != 0) return exit_code_of(rc);
  return exit_code_of(ServiceMain(argc, argv));
}

void stopsrv(int signal) {
  LOG_WARN("stop, signal:%d", signal);
  plat::keep_awake_release();
  asyncpp::async_frame.request_stop();
}

void service_ctrl_handler(uint32_t control) {
  if (control != kServiceControlStop) return;
  plat::service_status_stopping();
  stopsrv(0);
}

}  // namespace vantorel
