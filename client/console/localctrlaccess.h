// The access rules of the local control port: which address it listens on,
// which peers are trusted, which Host, Origin and Referer values a request
// may carry, and which routes and files an untrusted peer may still reach.
// Pure functions over the request and the facts the thread gathers, so that
// the fuzzer and the tests drive them without sockets.
//
// The port listens on the network and answers for the data key, so the
// checks are strict: white-list entries match whole addresses only; a Host
// that names neither this machine nor a white-listed address is refused (a
// page of another site cannot reach the port through a name it controls);
// a request a browser marks as coming from another site is refused.
//
// The service runs as root, so a peer on this machine (whichever address it
// connects from: the kernel tells, per connection) is trusted only when the
// socket it connects from belongs to root or to the service's own account;
// every other local account, and a socket whose owner cannot be told, is an
// untrusted peer, whatever its address or the white list say. Every peer on
// this machine may ask sysinfo/get, which the update service's watchdog and
// scripts use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/console/localctrlrequest.h"

namespace vantorel {

constexpr size_t kHostTextCap = 255;

// The white list's entries, split on blanks.
std::vector<std::string> split_white_list(const std::string& list);

// "127.0.0.1" unless an entry of the white list is an address outside the
// loopback network; then "0.0.0.0", so the listed peers can connect.
std::string listen_address_for(const std::string& white_list);

// What the thread knows about the peer and the machine.
struct AccessFacts {
  std::string peer;                        // dotted address of the peer
  bool session = false;                    // the request carries a valid session
  // A peer on this machine: its socket belongs to root or to the service's
  // account (false when the owner is unknown).
  bool owner_ok = false;
  // The peer is on this machine, as the kernel saw its connection (its
  // socket is here, or its address is delivered here); never decided from
  // the peer's address.
  bool on_this_machine = false;
  uint16_t port = 0;                       // the port the request came in on (0: any)
  std::vector<std::string> white_list;     // entries (empty: "127.0.0.1" alone)
  // The machine's own addresses, names a Host may use; no peer's trust
  // depends on them.
  std::vector<std::string> local_addrs;
};

// The host of "host[:port]" ("[::1]" keeps its brackets); empty when the
// text is malformed (a port that is not 1-5 digits, an unclosed bracket,
// more than kHostTextCap bytes).
std::string host_of(std::string_view hostport);
// True when host[:port] names this machine (localhost, 127.0.0.1, [::1], one
// of its addresses) or a white-listed address.
bool host_allowed(std::string_view hostport, const AccessFacts& facts);
// True when "scheme://host[:port]..." names an allowed host at facts.port (the
// scheme's port, 80 or 443, when it names none).
bool origin_allowed(std::string_view url, const AccessFacts& facts);
// True when a browser says the request comes from another site: Sec-Fetch-Site
// cross-site or same-site, or an Origin or Referer whose host or port is not
// allowed.
bool cross_site(const LocalCtrlRequest& req, const AccessFacts& facts);

// True for an address of the loopback network (127.0.0.0/8).
bool is_loopback_peer(const std::string& addr);
// What "trusted" means for the console, the one answer every caller uses:
// the peer may use every route. It holds a session, or it is 127.0.0.1 or
// white-listed and, when it is on this machine, its socket belongs to root
// or to the service's account (the white list alone never trusts a local
// peer). Without a session it is the peer's own trust: the queue caps and
// the commands that act for the administrator take that.
bool verification_conn(const AccessFacts& facts);
// What an untrusted peer may reach: user/register, user/login, and every
// static file except key.txt.
bool authentication(bool is_route, const char* path);

enum class Access : uint8_t {
  kAllow = 0,
  kForbidden = 1,        // 403 and close
  // 403 and close: the peer is not trusted with what it asked for. The
  // caller logs it (see RefusalLog): a peer can provoke it at will.
  kUnauthenticated = 2,
};

// The whole check of one request; route_id is -1 for a static file.
Access check_access(const LocalCtrlRequest& req, int32_t route_id, const AccessFacts& facts);

}  // namespace vantorel
