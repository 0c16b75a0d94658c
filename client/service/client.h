// The backup service's entry, start-up and stop. main() runs initSrv() and
// then ServiceMain() on the main thread: the program started without
// arguments is the service, in the foreground. initSrv creates every worker
// in its fixed place (nothing runs yet); ServiceMain reports the service
// running and runs the frame's main loop until stopsrv() sets the stop flag.
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/asyncframe.h"

namespace vantorel {

// Thread creation: each helper builds one worker (or a group of n), names it,
// registers it and returns its index in group 0 or the new group's id.
uint16_t create_localctrl_thread(asyncpp::AsyncFrame& frame);
uint16_t create_loginmanager_thread(asyncpp::AsyncFrame& frame);
uint16_t create_chunksync_thread(asyncpp::AsyncFrame& frame);
uint16_t create_dirprocessor_thread(asyncpp::AsyncFrame& frame);
uint16_t create_taskschedular_thread(asyncpp::AsyncFrame& frame);
uint16_t create_dbprocessor_thread(asyncpp::AsyncFrame& frame);
uint16_t create_tsrprocessor_thread(asyncpp::AsyncFrame& frame);
uint16_t create_fileprocessor_group(asyncpp::AsyncFrame& frame);
uint16_t create_chunkprocessor_group(asyncpp::AsyncFrame& frame, uint8_t n);
uint16_t create_nettransmitter_group(asyncpp::AsyncFrame& frame, const char* name, uint8_t n);
uint16_t create_blockstore_group(asyncpp::AsyncFrame& frame);

// Creates every worker in the service's order and writes the address
// globals (threadaddresses.h).
void create_service_threads(asyncpp::AsyncFrame& frame, uint8_t chunk_thread_num, uint8_t net_thread_num);

// The crash filter: a fatal signal writes the text dump "zervasrv.dmp" beside
// the program; std::terminate logs a FATAL line and goes the same way.
void install_crash_filter();

// Logs "stop, signal:%d" and sets the frame's stop flag.
void stopsrv(int signal);

// The only control the service takes is STOP.
constexpr uint32_t kServiceControlStop = 1;
void service_ctrl_handler(uint32_t control);

// The task store's hooks: passwords go through the settings' cipher, and a
// corrupt catalogue (code 11) fails both stores and asks for a rebuild; a
// write that failed (a full disk, an I/O error) sets the check mark.
std::string srv_encrypt_string(const std::string& text);
std::string srv_decrypt_string(const std::string& text);
void taskstore_error_handler(int code);
// Start-up, with the task store open: when the check mark is set, every
// catalogue file is checked; damage is logged as one ERROR and taken the
// way of a corrupt file (the rebuild), a clean check clears the mark.
void check_catalogue_after_failed_write();
// While the service runs, a failed write queues one check (206 to the
// rebuild thread) per burst: the writes that fail until it ran are its
// burst. The rebuild thread then checks the files those writes touched, as
// the start does; a clean check of only some files leaves the mark set.
void queue_failed_write_check();
void check_catalogue_after_failed_transaction();
// Message 208 to (0, tsrprocessor_thread_id) without a sender: the device id
// given (the settings' when empty), the directory name, manual 0, reopen 1.
// Returns whether the send was accepted.
bool send_taskstore_processor_start(const std::string& device_id, const std::string& data_dir_name);

// Whether start-up asks the data nodes for the task database's copy: only
// when the catalogue has no task database and somebody has logged in on
// this installation (a user id or an account name in the settings). A first
// start, before any login, has no copy anywhere: it starts with an empty
// catalogue and asks for nothing.
bool catalogue_copy_wanted(bool task_db_missing, uint64_t user_id, const std::string& register_id);

// Start-up: the instance lock of the installation directory, settings,
// logger, catalogue and every worker, in this order. Returns 0, the instance
// lock's result when another instance holds it, or the live task store's open
// result; threads start only when ServiceMain runs.
int initSrv();
// Starts the threads, waits until the local control thread has answered the
// listen request, reports the service running ("READY=1" to a supervisor)
// and runs the main loop until stop; returns 0 when every thread has ended.
// When the control port is not listening it logs a FATAL line, stops the
// threads without reporting the service running and returns the listen error.
int ServiceMain(int argc, char** argv);

// The program: any argument prints the version and ends; otherwise initSrv,
// then ServiceMain. Returns the process exit code (a result code above 255
// becomes 1, so no failure can read as success).
int service_program_main(int argc, char** argv);

}  // namespace vantorel
