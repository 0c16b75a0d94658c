// zervaloader: installs, stops, removes and updates the two services. It
// runs once per call on one thread and ends. The first argument selects the
// action ("-i", "-s" or none: install the update service; "-h": stop both;
// "-r": stop, then install; "-d": remove both; "-u": install the staged
// update; "-v": print the version), "-" or "/" introducing it; a second
// argument "-I" or "/I" waits for Enter before the end. An argument it does
// not know is refused (87) before anything is done. Before any action it
// finishes or rolls back an install a kill interrupted (installjournal.h).
// An update checks all it can before it stops the services and records a
// failed install (installfailure.h). An update and "-r" leave a guard
// process (plat_processguard.h) that, should the loader end before it
// started the update service again, finishes or rolls back the install and
// starts it. Everything it does is logged in
// "au.log" of the directory it was started from. It needs root.
#pragma once

namespace vantorel {

// pubkey_hex: the Ed25519 public key (64 hex digits) update archives must
// be signed with, as the program was built. Returns the exit status: the
// result of reading "resource/lang" (0 when read), for "-u" the update's,
// 87 for an unknown argument.
int loader_main(int argc, char** argv, const char* pubkey_hex);

}  // namespace vantorel
