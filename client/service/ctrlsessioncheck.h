// Checks the scheduler applies to what the control node sends and to what
// it writes about the session: the token as it may appear in the log, the
// keep-alive interval the node asks for, and the paths of a restore the node
// pushes. Pure functions; any thread may call them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// The session token as log lines show it: its first four characters
// (non-printable ones as '?') and its length, never the whole token.
std::string mask_token(const std::string& token);

// A text from the control node as a log line may show it: control
// characters become '?' (no forged lines), and at most 512 bytes are kept.
std::string peer_text(const std::string& text);

constexpr int32_t kMinKeepAliveExpiry = 1;
constexpr int32_t kMaxKeepAliveExpiry = 3600;

// An interval the node asks for (the keep-alive expiry, the pace of the
// progress reports) held to 1..3600 s, so that a zero or negative value
// neither stops the exchange nor floods it. *clamped tells whether the value
// had to change.
uint32_t clamp_keepalive_expiry(int32_t expiry, bool* clamped);

// Whether a restore pushed by the control node may run: the destination must
// be an absolute path other than the root; it and each target (non-empty)
// must be well-formed UTF-8 without a control character (NUL included) and
// without a ".." component; and the destination passes the console's check
// (restore_destination_allowed against the installation directory). On
// refusal *why says which rule failed.
bool remote_restore_paths_ok(const std::string& destdir, const std::vector<std::string>& targets,
                             std::string* why);

}  // namespace vantorel
