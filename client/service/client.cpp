#include "client/service/client.h"

#include "client/service/placeholderthread.h"
#include "client/service/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_service.h"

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
  return add_group_of(frame, 1, [] { return new PlaceholderThread("vantorel::FileProcessorGroup"); });
}
uint16_t create_chunkprocessor_group(asyncpp::AsyncFrame& frame, uint8_t n) {
  return add_group_of(frame, n, [] { return new PlaceholderThread("vantorel::ChunkProcessorGroup"); });
}
uint16_t create_nettransmitter_group(asyncpp::AsyncFrame& frame, uint8_t n) {
  return add_group_of(frame, n, [] { return new PlaceholderThread("vantorel::NetTransmitterGroup2"); });
}
uint16_t create_blockstore_group(asyncpp::AsyncFrame& frame) {
  return add_group_of(frame, 1, [] { return new PlaceholderThread("vantorel::BlockStoreProcessorGroup"); });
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
