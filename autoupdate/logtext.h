// Text from the network (a URL, a version, a host name) for a log line: every
// byte outside printable ASCII, and the backslash, is written as "\xHH", so
// a peer can neither end the line (CR, LF) nor forge the next one, nor send
// terminal controls. At most `limit` bytes of the text are shown; a longer
// text ends in "...". Free function; any thread.
#pragma once
#include <cstddef>
#include <string>

namespace vantorel {

std::string log_text(const std::string& text, size_t limit = 512);

}  // namespace vantorel
