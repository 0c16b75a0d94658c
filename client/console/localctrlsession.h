// The console's session: the three cookies a browser keeps (sessionid,
// userid, email) and the signature that makes sessionid unforgeable.
//
// sessionid is "<issue time>.<HMAC-SHA256 hex>" over the session's holder
// (the peer's address and, for a peer on this machine, the account owning
// its socket: every local account shares 127.0.0.1), the user id and the
// issue time, keyed with a secret drawn from the kernel's
// random source when the thread starts and kept apart from the data key, so
// knowing an address (or the data key) does not give a session, and a
// cookie stops working at its expiry or when the service restarts.
// Cookies are HttpOnly (sessionid) and SameSite=Strict, and a value that
// could break the Set-Cookie line (CR, LF, NUL, ';', ',', blanks) is refused.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// Max-age of a cookie issued to a console opened at this host (without port).
int32_t cookie_max_age(const std::string& host);

// How long a session issued to this peer lasts: a peer on this machine keeps
// it as long as a console opened at localhost keeps its cookie, any other
// peer as long as a console opened at another host. The Host a request
// names has no say.
int64_t session_max_age(const std::string& peer);

// Who a session belongs to: for a peer on this machine the address and the
// account owning its socket, for any other peer its address. Empty when the
// peer is on this machine and its account is unknown: such a peer gets no
// session and none it shows is accepted.
std::string session_holder(const std::string& peer, bool on_this_machine, bool owner_known, uint32_t owner_uid);

// False for a value that must not go into a Set-Cookie line.
bool cookie_value_ok(const std::string& value);

// "name=value; domain=...; max-age=...; path=/; expires=...; SameSite=Strict"
// (and "; HttpOnly"); empty when the value is refused.
std::string make_cookie(const char* name, const std::string& value, const std::string& host, int64_t now,
                        bool http_only = false);
std::string make_cookie_u64(const char* name, uint64_t value, const std::string& host, int64_t now);

// "Wed, 01 Jan 2025 10:00:00 GMT" of a Unix time.
std::string http_date(int64_t unix_sec);

class SessionSigner {
 public:
  SessionSigner();  // draws the secret
  // The sessionid value for this holder (session_holder) and user, issued
  // at now; empty for an empty holder.
  std::string issue(const std::string& holder, uint64_t user_id, int64_t now) const;
  // True when value was issued by this signer for this holder and user and
  // is not older than max_age seconds (nor from the future); false for an
  // empty holder.
  bool check(const std::string& value, const std::string& holder, uint64_t user_id, int64_t now,
             int64_t max_age) const;

 private:
  std::string mac_hex(const std::string& holder, uint64_t user_id, int64_t issued) const;
  uint8_t secret_[32] = {};
  bool disabled_ = false;
};

}  // namespace vantorel
