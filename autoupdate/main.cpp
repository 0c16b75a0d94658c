// zervaautoupdate: the update and watchdog service. Without arguments it runs
// in the foreground until SIGTERM (the STOP control) or SIGINT.
#include "autoupdate/auservice.h"

// The key is a definition of this file alone, so a build for tests can link
// the same service with a test key.
#ifndef ZERVA_UPDATE_PUBKEY
#define ZERVA_UPDATE_PUBKEY ""
#endif

int main(int argc, char** argv) { return vantorel::autoupdate_program_main(argc, argv, ZERVA_UPDATE_PUBKEY); }
