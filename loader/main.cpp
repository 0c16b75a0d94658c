// zervaloader: installs, stops, removes and updates the two services.
#include "loader/loader.h"

// The key is a definition of this file alone, so a build for tests can link
// the same loader with a test key.
#ifndef ZERVA_UPDATE_PUBKEY
#define ZERVA_UPDATE_PUBKEY ""
#endif

int main(int argc, char** argv) { return vantorel::loader_main(argc, argv, ZERVA_UPDATE_PUBKEY); }
