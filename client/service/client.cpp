#include "client/service/client.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/taskstore.h"
#include "client/catalogue/taskstoreprocessorstart.h"
#include "client/service/placeholderthread.h"
#include "client/service/systeminfo.h"
#include "client/service/threadaddresses.h"
#include "client/service/version.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "lib/asyncpp/netbasethread.h"
#include "lib/common/ciphertable.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_crashdump.h"
#include "lib/platform/plat_service.h"
#include "lib/platform/plat_signals.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

namespace {

uint16_t add_single(asyncpp::AsyncFrame& frame, asyncpp::BaseThread* thread) {
  return frame.group(0)->add_thread(thread);
}

// A new group of n threads made by make().
template <typename Make>
uint16_t add_group_of(asyncpp::AsyncFrame& frame, uint8_t n, Make make) {
  uint16_t id = frame.add_group();
  for (uint8_t i = 0; i < n; ++i) frame.group(id)->add_thread(make());
  return id;
}

}  // namespace

// Workers whose subsystems are not built yet stand here as placeholders.
uint16_t create_localctrl_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderHttpThread);
}
uint16_t create_loginmanager_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderThread("vantorel::LoginManager"));
}
uint16_t create_chunksync_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderThread("vantorel::ChunkSyncProcess"));
}
uint16_t create_dirprocessor_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderThread("vantorel::DirProcessor"));
}
uint16_t create_taskschedular_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderThread("vantorel::TaskSchedular"));
}
uint16_t create_dbprocessor_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderThread("vantorel::DbProcessor"));
}
uint16_t create_tsrprocessor_thread(asyncpp::AsyncFrame& frame) {
  return add_single(frame, new PlaceholderThread("vantorel::TSRProcessor"));
}
uint16_t create_fileprocessor_group(asyncpp::AsyncFrame& frame) {
  return add_group_of(frame, 1, [] { return new FileProcessorGroup; });
}
uint16_t create_chunkprocessor_group(asyncpp::AsyncFrame& frame, uint8_t n) {
  return add_group_of(frame, n, [] { return new ChunkProcessorGroup; });
}
uint16_t create_nettransmitter_group(asyncpp::AsyncFrame& frame, uint8_t n) {
  return add_group_of(frame, n, [] { return new PlaceholderThread("vantorel::NetTransmitterGroup2"); });
}
uint16_t create_blockstore_group(asyncpp::AsyncFrame& frame) {
  return add_group_of(frame, 1, [] { return new BlockStoreProcessorGroup([] { return system_info.get_data_path(); }); });
}

void create_service_threads(asyncpp::AsyncFrame& frame, uint8_t chunk_thread_num, uint8_t net_thread_num) {
  localctrl_thread_id = create_localctrl_thread(frame);
  loginmanager_thread_id = create_loginmanager_thread(frame);
  chunksync_thread_id = create_chunksync_thread(frame);
  dirprocessor_thread_id = create_dirprocessor_thread(frame);
  fileprocessor_group_id = create_fileprocessor_group(frame);
  chunkprocessor_group_id = create_chunkprocessor_group(frame, chunk_thread_num);
  nettransmitter_group_id = create_nettransmitter_group(frame, net_thread_num);
  nettransmitter_group2_id = create_nettransmitter_group(frame, 1);
  blockstore_group_id = create_blockstore_group(frame);
  taskschedular_thread_id = create_taskschedular_thread(frame);
  dbprocessor_thread_id = create_dbprocessor_thread(frame);
  tsrprocessor_thread_id = create_tsrprocessor_thread(frame);
}

namespace {

// The control thread that turns SIGTERM into the STOP control and SIGINT
// into stopsrv; it lives until process exit.
plat::StopSignalReader& stop_signals() {
  static plat::StopSignalReader reader;
  return reader;
}

void on_stop_signal(int signo) {
  if (signo == SIGTERM) service_ctrl_handler(kServiceControlStop);
  else stopsrv(signo);
}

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

void open_catalogue(int* live_result) {
  using namespace taskstore;
  task_store.set_dir(system_info.data_dir);
  task_store.set_error_hook(taskstore_error_handler);
  task_store.set_string_hooks(srv_encrypt_string, srv_decrypt_string);
  *live_result = task_store.open();
  archive_task_store.set_dir(system_info.archive_dir);
  link_archive_taskstore();
  archive_task_store.open();
}

}  // namespace

// The dump goes beside the program, whatever the working directory is when
// the crash filter is installed.
void install_crash_filter() {
  std::string exe;
  std::string dir = plat::executable_path(exe) == 0 ? exe.substr(0, exe.rfind('/') + 1) : std::string("./");
  plat::install_crash_dump((dir + "zervasrv.dmp").c_str());
  std::set_terminate([] {
    LOG_FATAL("unhandled exception, the service ends");
    std::abort();
  });
}

std::string srv_encrypt_string(const std::string& text) { return system_info.encrypt_config_value(text); }

std::string srv_decrypt_string(const std::string& text) { return system_info.decrypt_config_value(text); }

// Runs inside the catalogue call that met the error, so it only marks the
// stores failed (closing them under a running call is not safe); the rebuild
// thread unlinks, closes and reopens them.
void taskstore_error_handler(int code) {
  if (code != 11) return;
  LOG_ERROR("try rebuild sqlite...");
  taskstore::archive_task_store.mark_failed();
  taskstore::task_store.mark_failed();
  send_taskstore_processor_start(std::string(), "data");
}

int initSrv() {
  install_crash_filter();
  plat::keep_awake_request();
  system_info.init();
  system_info.LoadConfig(system_info.ini_path.c_str());
  log_load_config(logger, system_info.log_cfg_path.c_str());

  int result = 0;
  open_catalogue(&result);

  LOG_INFO("===================== START %s , %d=====================", kVersionText, kVersionNumber);
  if (cpu_has_aesni()) {
    cipher_table_use_aesni();
    LOG_INFO("intel aes-ni enable.");
  }

  asyncpp::AsyncFrame& frame = asyncpp::async_frame;
  create_service_threads(frame, static_cast<uint8_t>(system_info.chunk_thread_num),
                         static_cast<uint8_t>(system_info.net_thread_num));
  if (!asyncpp::add_listener_any(system_info.local_port, localctrl_thread_id, localctrl_thread_id, &frame)) {
    LOG_ERROR("listen request to the local control thread refused, port:%hu", system_info.local_port);
  }

  uint32_t limit = system_info.in_speed_ctrl_window() ? system_info.get_speed_window().window_speed
                                                      : system_info.upload_speed.load();
  apply_upload_limit(nettransmitter_group_id, limit);
  apply_upload_limit(nettransmitter_group2_id, limit);

  int rc = stop_signals().start(on_stop_signal);
  if (rc != 0) LOG_ERROR("stop signal thread start fail:%d", rc);
  return result;
}

void ServiceMain(int, char**) {
  int rc = plat::service_status_running();
  if (rc != 0) LOG_WARN("SetServiceStatus fail:%d", rc);
  asyncpp::async_frame_run();
}

int service_program_main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    printf("zervasrv %s\n", kVersionText);
    return 0;
  }
  plat::reopen_closed_std_fds();
  plat::ignore_sigpipe();
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the control thread ever sees the stop signals.
  plat::block_stop_signals();
  int rc = initSrv();
  if (rc != 0) return rc;
  ServiceMain(argc, argv);
  return 0;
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
