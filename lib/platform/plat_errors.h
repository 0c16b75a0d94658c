// The one table from errno and getaddrinfo results to the Windows and Winsock
// result codes that callers, stored records and the console's error advice
// expect. No raw errno value leaves the platform layer: every function of the
// layer that fails returns one of these codes. An errno without an entry
// becomes 0x20000000 | errno (the customer bit), so it never collides with a
// real Windows code.
#pragma once
#include <string>

#include "lib/platform/plat_errcodes.h"  // the names of these codes

namespace plat {

constexpr int kUnmappedBit = 0x20000000;

// errno of a file, process or memory operation -> Windows code.
int map_errno(int err);
// errno of a socket operation -> Winsock code (10035 would block, 10054 reset ...).
int map_socket_errno(int err);
// getaddrinfo result (EAI_*) -> Winsock code (11001 host not found ...); EAI_SYSTEM uses err.
int map_gai_error(int gai, int err);
// map_errno(errno) of the calling thread.
int last_error();
// map_socket_errno(errno) of the calling thread.
int last_socket_error();

// The system's message for a code of this table (Windows, Winsock or
// customer-bit errno), in English and without a line end; empty for 0 and for
// a code the system has no message for. Safe on any thread.
std::string error_text(int code);

}  // namespace plat
