// Static files of the console: which request paths may name a file under
// web/, the content type of each extension, the install-page redirects, and
// the answers' heads. The thread's lc_handle_file_request (localctrlfiles.cpp)
// serves them; these helpers are pure so tests pin their bytes.
#pragma once
#include <string>
#include <vector>

namespace vantorel {

// False for a path that may not name a file: empty, a leading '/', "..",
// "//", '\', NUL or control bytes, or a "." segment.
bool static_path_ok(const std::string& path);

// The content type of an extension (any letter case), or null when such
// files are not served.
const char* static_content_type(const std::string& ext);

// A 302 answer to "/" + target on the same host; the connection stays open.
std::string redirect_answer(const std::string& target);

// The head of a 200 file answer of size bytes; extra lines (each ending in
// CRLF) go before the content type.
std::string file_answer_head(uint64_t size, const std::string& extra, const char* type, int64_t now);

}  // namespace vantorel
