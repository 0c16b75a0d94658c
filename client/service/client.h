// The backup service's entry, start-up and stop. main() runs initSrv() and
// then ServiceMain() on the main thread: the program started without
// arguments is the service, in the foreground. initSrv creates every worker
// in its fixed place (nothing runs yet); ServiceMain reports the service
// running and runs the frame's main loop until stopsrv() sets the stop flag.
#pragma once
#include <cstdint>

#include "lib/asyncpp/asyncframe.h"

namespace vantorel {

// Thread creation: each helper builds one worker (or a group of n), registers
// it and returns its index in group 0 or the new group's id.
uint16_t create_localctrl_thread(asyncpp::AsyncFrame& frame);
uint16_t create_loginmanager_thread(asyncpp::AsyncFrame& frame);
uint16_t create_chunksync_thread(asyncpp::AsyncFrame& frame);
uint16_t create_dirprocessor_thread(asyncpp::AsyncFrame& frame);
uint16_t create_taskschedular_thread(asyncpp::AsyncFrame& frame);
uint16_t create_dbprocessor_thread(asyncpp::AsyncFrame& frame);
uint16_t create_tsrprocessor_thread(asyncpp::AsyncFrame& frame);
uint16_t create_fileprocessor_group(asyncpp::AsyncFrame& frame);
uint16_t create_chunkprocessor_group(asyncpp::AsyncFrame& frame, uint8_t n);
uint16_t create_nettransmitter_group(asyncpp::AsyncFrame& frame, uint8_t n);
uint16_t create_blockstore_group(asyncpp::AsyncFrame& frame);

// Creates every worker in the service's order and writes the address
// globals (threadaddresses.h).
void create_service_threads(asyncpp::AsyncFrame& frame, uint8_t chunk_thread_num, uint8_t net_thread_num);

// Logs "stop, signal:%d" and sets the frame's stop flag.
void stopsrv(int signal);

// The only control the service takes is STOP.
constexpr uint32_t kServiceControlStop = 1;
void service_ctrl_handler(uint32_t control);

int initSrv();
void ServiceMain(int argc, char** argv);

}  // namespace vantorel
