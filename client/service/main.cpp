// zervasrv: with any argument it prints its version and ends; without one it
// runs as the service in the foreground until SIGTERM (the STOP control) or
// SIGINT.
#include "client/service/client.h"

int main(int argc, char** argv) { return vantorel::service_program_main(argc, argv); }
