// The update service's process: start-up (configuration, the service-control
// backend, the three worker threads in group 0 after the DNS thread), the
// main loop, and stop through SIGTERM (the STOP control) or SIGINT. Started
// without arguments it runs in the foreground as a service of Type=notify
// would; with an argument it prints its version and ends.
#pragma once
#include <cstdint>
#include <string>

#include "autoupdate/ausettings.h"
#include "autoupdate/servicebackend.h"

namespace vantorel {

extern AuSettings au_settings;
extern SharedVersions au_versions;
// Indices in group 0; nothing addresses messages to them.
extern uint16_t checkzervasrv_thread_id;
extern uint16_t checknewversion_thread_id;
extern uint16_t loguploader_thread_id;
// The Ed25519 public key (64 hex digits) that update archives must be signed
// with, as the program was built; empty: nothing is ever staged.
extern std::string update_pubkey_hex;

// The installation directory, the current directory from here on. 0 or a code.
int initialize();
// Logger, configuration, threads, control signals. 0, or the code a start
// that cannot do its job ends with.
int initSrv();
int ServiceMain();
void stopsrv(int signal);
int autoupdate_program_main(int argc, char** argv, const char* pubkey_hex);

}  // namespace vantorel
