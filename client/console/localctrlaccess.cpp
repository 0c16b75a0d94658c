/*
 * Decides whether a request to the control port may proceed. check_access first tests the Host,
 * the authority of an absolute request and the browser's origin headers, and a failure there is
 * final even for a peer with a session. Then verification_conn judges the peer, and an untrusted
 * one is left with what authentication and the sysinfo/get exception open. Host texts are reduced
 * by host_of before they are compared, and a malformed one comes back empty, which host_allowed
 * refuses. Nothing here keeps state between calls.
 */
#include "client/console/localctrlaccess.h"

#include <cstring>
#include <strings.h>

#include "lib/asyncpp/netbasethread.h"
#include "lib/common/logger.h"

namespace vantorel {

namespace {

bool is_loopback_v4(const std::string& addr) {
  uint8_t bytes[4];
  return asyncpp::parse_ipv4(addr.c_str(), bytes) == 1 && bytes[0] == 127;
}

bool equals_nocase(std::string_view a, const char* b) {
  // The sizes are compared first, because a string_view need not end in a NUL and strncasecmp must
  // not read past it.
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

bool all_digits(std::string_view s) {
  // Five digits at most keep the sum in authority_port well within 32 bits: 99999 is the largest.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host[:port] of an Origin or Referer value "scheme://host[:port][/...]".
std::string_view url_authority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string_view();
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The port of host[:port] (with the scheme's default); 0 when unknown.
uint32_t authority_port(std::string_view url, std::string_view authority) {
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon starts the port only when it stands after the last bracket: [::1]:8080 gives 8080,
  // while the colons in [::1] alone belong to the address and the scheme decides.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    uint32_t port = 0;
    for (char c : authority.substr(colon + 1)) port = port * 10 + static_cast<uint32_t>(c - '0');
    return port;
  }
  if (url.size() >= 7 && strncasecmp(url.data(), "http://", 7) == 0) return 80;
  if (url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0) return 443;
  return 0;
}

}  // namespace

std::vector<std::string> split_white_list(const std::string& list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t start = list.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    size_t end = list.find_first_of(" \t", start);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::string listen_address_for(const std::string& white_list) {
  for (const std::string& entry : split_white_list(white_list)) {
    // An entry that does not parse as an IPv4 address, such as a name, also counts as outside the
    // loopback network and makes the port listen on 0.0.0.0.
    if (!is_loopback_v4(entry)) return "0.0.0.0";
  }
  return "127.0.0.1";
}

std::string host_of(std::string_view hostport) {
  if (hostport.empty() || hostport.size() > kHostTextCap) return std::string();
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::string();
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::string();
      port = rest.substr(1);
      if (!all_digits(port)) return std::string();
    }
  } else {
    // An IPv6 address without brackets fails here: in ::1 the first colon leaves :1 as the port,
    // which is not all digits.
    size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      if (!all_digits(port)) return std::string();
    }
  }
  for (char c : host) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, by the second.
    if (c <= 0x20 || c >= 0x7F) return std::string();
  }
  return std::string(host);
}

bool host_allowed(std::string_view hostport, const AccessFacts& facts) {
  std::string host = host_of(hostport);
  if (host.empty()) return false;
  if (equals_nocase(host, "localhost") || host == "127.0.0.1" || host == "[::1]") return true;
  for (const std::string& a : facts.local_addrs) {
    if (host == a) return true;
  }
  for (const std::string& w : facts.white_list) {
    if (host == w) return true;
  }
  return false;
}

bool origin_allowed(std::string_view url, const AccessFacts& facts) {
  const std::string_view authority = url_authority(url);
  if (!host_allowed(authority, facts)) return false;  // also checks the port's digits
  return facts.port == 0 || authority_port(url, authority) == facts.port;
}

bool cross_site(const LocalCtrlRequest& req, const AccessFacts& facts) {
  // Each header counts only when present, so a request that carries none of the three is not
  // cross-site.
  if (req.sec_fetch_site.present &&
      (equals_nocase(req.sec_fetch_site.text, "cross-site") || equals_nocase(req.sec_fetch_site.text, "same-site"))) {
    return true;
  }
  if (req.origin.present && !origin_allowed(req.origin.text, facts)) return true;
  if (req.referer.present && !origin_allowed(req.referer.text, facts)) return true;
  return false;
}

bool is_loopback_peer(const std::string& addr) { return is_loopback_v4(addr); }

bool verification_conn(const AccessFacts& facts) {
  if (facts.session) return true;
  // Another account of this machine gets no more than a stranger would,
  // whichever of the machine's addresses it connects from.
  // No line per refusal here, at any level: the console's refusal log
  // counts them, a line per account and interval, so no peer can fill the
  // log by asking.
  // The loopback network is never another machine, whatever a lookup said.
  if ((facts.on_this_machine || is_loopback_v4(facts.peer)) && !facts.owner_ok) return false;
  if (facts.peer == "127.0.0.1") return true;
  const std::vector<std::string> loopback_only{"127.0.0.1"};
  const std::vector<std::string>& list = facts.white_list.empty() ? loopback_only : facts.white_list;
  for (const std::string& w : list) {
    if (facts.peer == w) return true;
  }
  return false;
}

bool authentication(bool is_route, const char* path) {
  if (is_route) {
    return strcmp(path, "user/register") == 0 || strcmp(path, "user/login") == 0;
  }
  return strcmp(path, "key.txt") != 0;
}

Access check_access(const LocalCtrlRequest& req, int32_t route_id, const AccessFacts& facts) {
  if (req.host.present && !host_allowed(req.host.text, facts)) return Access::kForbidden;
  if (req.absolute && !host_allowed(req.authority, facts)) return Access::kForbidden;
  if (cross_site(req, facts)) return Access::kForbidden;
  if (verification_conn(facts)) return Access::kAllow;
  const char* path = req.params.path();
  if (authentication(route_id >= 0, path)) return Access::kAllow;
  if (route_id >= 0 && strcmp(path, "sysinfo/get") == 0 && facts.on_this_machine) {
    return Access::kAllow;
  }
  return Access::kUnauthenticated;
}

}  // namespace vantorel
