// zervaautoupdate: the update and watchdog service. Without arguments it runs
// in the foreground until SIGTERM (the STOP control) or SIGINT.
#include "autoupdate/auservice.h"

int main(int argc, char** argv) { return vantorel::autoupdate_program_main(argc, argv); }
