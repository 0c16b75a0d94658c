// The version of the three programs, as printed, logged and reported to
// peers. It is one symbol, defined in version.cpp from the build option
// ZERVA_VERSION, so a release step sets it in one place, every program
// links the same bytes, and the compiler cannot fold a copy of the text into
// the code of one caller. It lives in client/core, the vocabulary below
// every subsystem, and in a library of its own that the update service and
// the loader link too.
#pragma once

namespace vantorel {

extern const char kVersionText[];

// The version's digits read as one number, as the service's start line
// shows it ("2.2.01.0033" gives 22010033); at most nine digits count.
int version_number();

}  // namespace vantorel
