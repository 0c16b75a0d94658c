#include "lib/platform/plat_peeruser.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_textfile.h"

namespace plat {

namespace {

constexpr int kNotFound = 2;
constexpr int kBadArgument = 22;

// A socket whose process has let go of it (a client that closed before the
// accept leaves a time-wait mini-socket) has no inode, and the kernel shows
// uid 0 for it: its real owner is gone, so it names nobody.
// A socket that is not (or no longer) connected is not the one that
// connected to us, whoever holds it now.
bool owner_known(unsigned state, uint64_t inode) {
  const bool connected = state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 ||
                         state == TCP_CLOSE_WAIT || state == TCP_LAST_ACK || state == TCP_CLOSING;
  return connected && inode != 0;
}

// While our end is still connected no other socket can have connected from
// the peer's address and port; once it was reset, another one (root's) may
// hold them, so what the lookup found is only taken when this still holds
// after it.
bool still_connected(int sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

// The peer has ended the connection (its FIN or reset came) and nothing it
// sent is left to read.
bool hung_up_silent(int sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  if (info.tcpi_state != TCP_CLOSE_WAIT && info.tcpi_state != TCP_CLOSE) return false;
  int queued = 0;
  return ioctl(sock, FIONREAD, &queued) == 0 && queued == 0;
}

// Both ends of an IPv4 connection, in network order as the kernel keeps them.
struct FourTuple {
  uint32_t local_addr = 0;
  uint16_t local_port = 0;
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
};

int tuple_of(int sock, FourTuple* t) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t llen = sizeof local;
  socklen_t plen = sizeof peer;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return map_socket_errno(errno);
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return kNotFound;
  t->local_addr = local.sin_addr.s_addr;
  t->local_port = local.sin_port;
  t->peer_addr = peer.sin_addr.s_addr;
  t->peer_port = peer.sin_port;
  return 0;
}

// A netlink socket closed on every path.
struct NetlinkSocket {
  int fd = -1;
  ~NetlinkSocket() {
    if (fd >= 0) close(fd);
  }
};

// One request of type to the kernel over a netlink socket of protocol,
// waiting a second at most; *got bytes of its answer are in buf. The
// request (zeroed but for its body) opens with its header "nlh", which is
// filled here.
template <typename Request>
int netlink_ask(int protocol, uint16_t type, Request* req, char* buf, size_t cap, size_t* got) {
  req->nlh.nlmsg_len = sizeof *req;
  req->nlh.nlmsg_type = type;
  req->nlh.nlmsg_flags = NLM_F_REQUEST;
  req->nlh.nlmsg_seq = 1;
  NetlinkSocket nl;
  nl.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (nl.fd < 0) return map_socket_errno(errno);
  timeval tv{1, 0};
  setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.fd, req, sizeof *req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return map_socket_errno(errno);
  }
  const ssize_t n = recv(nl.fd, buf, cap, 0);
  if (n < 0) return map_socket_errno(errno);
  *got = static_cast<size_t>(n);
  return 0;
}

// The socket of this machine with source src:sport and destination
// dst:dport (network order, as the kernel keeps them) in the family's table.
int uid_by_sock_diag_ends(uint8_t family, const uint32_t src[4], uint16_t sport, const uint32_t dst[4],
                          uint16_t dport, uint32_t* uid) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req;
  memset(&req, 0, sizeof req);
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = sport;
  req.r.id.idiag_dport = dport;
  memcpy(req.r.id.idiag_src, src, 16);
  memcpy(req.r.id.idiag_dst, dst, 16);
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) char buf[8192];
  size_t left = 0;
  const int rc = netlink_ask(NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, &req, buf, sizeof buf, &left);
  if (rc != 0) return rc;
  // Walked by hand in size_t: the header macros compare signed with
  // unsigned lengths.
  size_t at = 0;
  while (at + sizeof(nlmsghdr) <= left) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
    const size_t len = h->nlmsg_len;
    if (len < sizeof(nlmsghdr) || len > left - at) break;
    at += NLMSG_ALIGN(len);
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return e->error == -ENOENT ? kNotFound : map_socket_errno(-e->error);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != sport || m->id.idiag_dport != dport || memcmp(m->id.idiag_src, src, 16) != 0 ||
        memcmp(m->id.idiag_dst, dst, 16) != 0) {
      continue;
    }
    if (!owner_known(m->idiag_state, m->idiag_inode)) return kNotFound;
    *uid = m->idiag_uid;
    return 0;
  }
  return kNotFound;
}

// The connecting socket is the one whose source is our peer and whose
// destination is our own end. An IPv6 socket that takes IPv4 holds the same
// connection under the IPv4-mapped forms of the addresses.
int uid_by_sock_diag(uint8_t family, const FourTuple& t, uint32_t* uid) {
  uint32_t src[4] = {0, 0, 0, 0};
  uint32_t dst[4] = {0, 0, 0, 0};
  if (family == AF_INET6) {
    src[2] = dst[2] = htonl(0xffff);
    src[3] = t.peer_addr;
    dst[3] = t.local_addr;
  } else {
    src[0] = t.peer_addr;
    dst[0] = t.local_addr;
  }
  return uid_by_sock_diag_ends(family, src, t.peer_port, dst, t.local_port, uid);
}

// The same for an IPv6 connection sock: the socket at its other end.
int ipv6_peer_uid(int sock, uint32_t* uid) {
  sockaddr_in6 local{};
  sockaddr_in6 peer{};
  socklen_t llen = sizeof local;
  socklen_t plen = sizeof peer;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return map_socket_errno(errno);
  }
  if (local.sin6_family != AF_INET6 || peer.sin6_family != AF_INET6) return kNotFound;
  uint32_t src[4];
  uint32_t dst[4];
  memcpy(src, &peer.sin6_addr, 16);
  memcpy(dst, &local.sin6_addr, 16);
  uint32_t found = 0;
  const int rc = uid_by_sock_diag_ends(AF_INET6, src, peer.sin6_port, dst, local.sin6_port, &found);
  if (rc != 0) return rc;
  if (!still_connected(sock)) return kNotFound;
  *uid = found;
  return 0;
}

// /proc/net/tcp prints an address as the 32-bit word it is in memory and a
// port in host order.
int uid_in_table(const std::string& text, const FourTuple& t, uint32_t* uid) {
  size_t pos = text.find('\n');
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    unsigned slot = 0;
    unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0, owner = 0;
    unsigned long txq = 0, rxq = 0, when = 0;
    unsigned tr = 0, retr = 0;
    int timeout = 0;
    unsigned long long inode = 0;
    if (sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %X %u %d %llu", &slot, &la, &lp, &ra, &rp, &st,
               &txq, &rxq, &tr, &when, &retr, &owner, &timeout, &inode) != 14) {
      continue;
    }
    if (la == t.peer_addr && lp == ntohs(t.peer_port) && ra == t.local_addr && rp == ntohs(t.local_port)) {
      if (!owner_known(st, inode)) return kNotFound;
      *uid = owner;
      return 0;
    }
  }
  return kNotFound;
}

int uid_by_proc(const FourTuple& t, uint32_t* uid) {
  std::string text;
  int rc = read_small_text_file("/proc/net/tcp", &text, 64u * 1024 * 1024);
  if (rc != 0) return rc;
  return uid_in_table(text, t, uid);
}

// An address as /proc/net/tcp or tcp6 prints it: 8 or 32 hex digits, each
// group of 8 the 32-bit word it is in memory. 16 bytes (the first 4 for
// IPv4) in network order, as the kernel keeps them.
struct TableAddr {
  int family = 0;
  uint8_t bytes[16] = {0};
};

bool parse_table_addr(const char* text, TableAddr* out) {
  const size_t len = strlen(text);
  if (len != 8 && len != 32) return false;
  out->family = len == 8 ? AF_INET : AF_INET6;
  for (size_t w = 0; w < len / 8; ++w) {
    char group[9] = {0};
    memcpy(group, text + w * 8, 8);
    char* end = nullptr;
    const uint32_t word = static_cast<uint32_t>(strtoul(group, &end, 16));
    if (end != group + 8) return false;
    memcpy(out->bytes + w * 4, &word, 4);
  }
  return true;
}

bool all_zero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Whether a socket bound to held keeps a listen on want from binding: the
// same family and the same address, or the family's wildcard (a wildcard
// wanted clashes with every address of its family). An IPv6 wildcard may
// take IPv4 too (when not v6-only), and so may an IPv4-mapped address.
bool blocks(const TableAddr& held, const TableAddr& want) {
  if (held.family == want.family) {
    const size_t n = want.family == AF_INET ? 4 : 16;
    return all_zero(held.bytes, n) || all_zero(want.bytes, n) || memcmp(held.bytes, want.bytes, n) == 0;
  }
  if (held.family != AF_INET6) return false;
  if (all_zero(held.bytes, 16)) return true;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(held.bytes, kMapped, 12) == 0 &&
         (all_zero(want.bytes, 4) || all_zero(held.bytes + 12, 4) || memcmp(held.bytes + 12, want.bytes, 4) == 0);
}

// Any socket bound to an address and port keeps a listen there from binding,
// whatever its state: listening, connected out from that port, or only
// bound. The holder named is a listener where there is one, else the first
// other socket; one without an inode (time-wait, orphaned) names nobody.
struct Holder {
  bool found = false;
  bool listening = false;
  int score = 0;
  uint32_t uid = 0;
};

// Several listeners of different accounts may share a port: an IPv6-only
// wildcard beside an IPv4 or IPv4-mapped one. A client reaches the one the
// kernel ranks first: a bound address over a wildcard, then its own family
// over the other. The same ranking here, so the listener named is the one
// that reads what a client sends, whichever the tables list first.
int listener_score(const TableAddr& held, const TableAddr& want) {
  const bool wildcard = all_zero(held.bytes, held.family == AF_INET ? 4 : 16);
  return (wildcard ? 0 : 4) + (held.family == want.family ? 2 : 1);
}

void consider(const TableAddr& held, unsigned state, uint64_t inode, uint32_t owner, const TableAddr& want,
              Holder* best) {
  if (inode == 0 || !blocks(held, want)) return;
  const bool listening = state == TCP_LISTEN;
  const int score = listening ? listener_score(held, want) : 0;
  if (best->found && (best->listening || !listening) && (!listening || score <= best->score)) return;
  best->found = true;
  best->listening = listening;
  best->score = score;
  best->uid = owner;
}

// The kernel's socket dump of one family (sock_diag): on kernels that list
// them, sockets that are only bound come with the rest. 0 when the dump was
// read to its end.
int holders_by_sock_diag(uint8_t family, const TableAddr& want, uint16_t port, Holder* best) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req;
  memset(&req, 0, sizeof req);
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nlh.nlmsg_seq = 1;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  // Every state, the bit kernels dump bound-only sockets under among them
  // (older kernels ignore it).
  req.r.idiag_states = ~0u;
  NetlinkSocket nl;
  nl.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl.fd < 0) return map_socket_errno(errno);
  timeval tv{1, 0};
  setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return map_socket_errno(errno);
  }
  // The kernel fills a dump's parts to at most 32 KiB each.
  std::vector<char> space(32768);
  char* const buf = space.data();
  for (;;) {
    const ssize_t got = recv(nl.fd, buf, space.size(), 0);
    if (got < 0) return map_socket_errno(errno);
    if (got == 0) return kNotFound;
    const size_t left = static_cast<size_t>(got);
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= left) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      const size_t len = h->nlmsg_len;
      if (len < sizeof(nlmsghdr) || len > left - at) return kNotFound;
      at += NLMSG_ALIGN(len);
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (len < NLMSG_LENGTH(sizeof(nlmsgerr))) return kNotFound;
        return map_socket_errno(-static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port || (m->idiag_family != AF_INET && m->idiag_family != AF_INET6)) continue;
      TableAddr held;
      held.family = m->idiag_family;
      memcpy(held.bytes, m->id.idiag_src, held.family == AF_INET ? 4 : 16);
      consider(held, m->idiag_state, m->idiag_inode, m->idiag_uid, want, best);
    }
  }
}

// The same from one /proc/net/tcp or tcp6 table, where netlink cannot be
// asked (these tables do not list sockets that are only bound).
void holders_in_table(const std::string& text, const TableAddr& want, uint16_t port, Holder* best) {
  size_t pos = text.find('\n');
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    unsigned slot = 0, lp = 0, rp = 0, st = 0, owner = 0, tr = 0, retr = 0;
    char la[40] = {0}, ra[40] = {0};
    unsigned long txq = 0, rxq = 0, when = 0;
    int timeout = 0;
    unsigned long long inode = 0;
    if (sscanf(line.c_str(), " %u: %39[0-9A-Fa-f]:%4X %39[0-9A-Fa-f]:%4X %2X %lX:%lX %X:%lX %X %u %d %llu", &slot, la, &lp,
               ra, &rp, &st, &txq, &rxq, &tr, &when, &retr, &owner, &timeout, &inode) != 14) {
      continue;
    }
    TableAddr held;
    if (lp != port || !parse_table_addr(la, &held)) continue;
    consider(held, st, inode, owner, want, best);
  }
}

// An IPv6 address is this machine's when it is the loopback or the
// unspecified address, or one an interface holds now.
int ipv6_is_local(const in6_addr& a, bool* local) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) {
    *local = true;
    return 0;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return map_socket_errno(errno);
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    found = memcmp(&s6->sin6_addr, &a, sizeof a) == 0;
  }
  freeifaddrs(list);
  *local = found;
  return 0;
}

}  // namespace

int listener_uid(const std::string& addr, uint16_t port, uint32_t* uid) {
  TableAddr want;
  if (inet_pton(AF_INET, addr.c_str(), want.bytes) == 1) {
    want.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), want.bytes) == 1) {
    want.family = AF_INET6;
  } else {
    return kBadArgument;
  }
  Holder best;
  int last = kNotFound;
  const struct {
    uint8_t family;
    const char* table;
  } sources[] = {{AF_INET, "/proc/net/tcp"}, {AF_INET6, "/proc/net/tcp6"}};
  for (const auto& src : sources) {
    if (holders_by_sock_diag(src.family, want, port, &best) == 0) continue;
    std::string text;
    const int rc = read_small_text_file(src.table, &text, 64u * 1024 * 1024);
    if (rc != 0) {
      last = rc;
      continue;
    }
    holders_in_table(text, want, port, &best);
  }
  if (!best.found) return last;
  *uid = best.uid;
  return 0;
}

int loopback_peer_uid(int sock, uint32_t* uid) {
  FourTuple t;
  int rc = tuple_of(sock, &t);
  if (rc != 0) return rc;
  uint32_t found = 0;
  rc = uid_by_sock_diag(AF_INET, t, &found);
  if (rc == kNotFound) rc = uid_by_sock_diag(AF_INET6, t, &found);
  if (rc != 0 && rc != kNotFound) rc = uid_by_proc(t, &found);
  if (rc != 0) return rc;
  if (!still_connected(sock)) return kNotFound;
  *uid = found;
  return 0;
}

int address_is_local(uint32_t addr, bool* local) {
  struct {
    nlmsghdr nlh;
    rtmsg r;
    rtattr dst;
    uint32_t dst_addr;
  } req;
  memset(&req, 0, sizeof req);
  req.r.rtm_family = AF_INET;
  req.r.rtm_dst_len = 32;
  req.dst.rta_len = RTA_LENGTH(sizeof(uint32_t));
  req.dst.rta_type = RTA_DST;
  req.dst_addr = addr;
  alignas(nlmsghdr) char buf[8192];
  size_t left = 0;
  const int rc = netlink_ask(NETLINK_ROUTE, RTM_GETROUTE, &req, buf, sizeof buf, &left);
  if (rc != 0) return rc;
  if (left < sizeof(nlmsghdr)) return kNotFound;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  const size_t len = h->nlmsg_len;
  if (len < sizeof(nlmsghdr) || len > left) return kNotFound;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (len < NLMSG_LENGTH(sizeof(nlmsgerr))) return kNotFound;
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    if (err == 0) return kNotFound;  // an acknowledgement, no answer
    // No route at all: nothing here could have answered the peer.
    if (err == ENETUNREACH || err == EHOSTUNREACH) {
      *local = false;
      return 0;
    }
    return map_socket_errno(err);
  }
  if (h->nlmsg_type != RTM_NEWROUTE || len < NLMSG_LENGTH(sizeof(rtmsg))) return kNotFound;
  *local = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
  return 0;
}

// A connection is established only when our answers reached the peer's
// socket, so a peer on this machine is either found among the sockets or
// connected from an address the routing table delivers here; once neither
// holds, the peer is elsewhere.
PeerOwner peer_owner(int sock) {
  PeerOwner out;
  out.owner_rc = loopback_peer_uid(sock, &out.uid);
  out.owner_known = out.owner_rc == 0;
  if (out.owner_known) return out;
  out.hung_up_silent = hung_up_silent(sock);
  FourTuple t;
  bool local = true;
  if (tuple_of(sock, &t) == 0 && address_is_local(t.peer_addr, &local) == 0) out.on_this_machine = local;
  return out;
}

// An IPv6 connection: the account that accepted it, else its listener's.
static ListenerOwner connected_ipv6_listener_owner(int sock) {
  sockaddr_in6 peer{};
  socklen_t plen = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin6_family != AF_INET6) {
    ListenerOwner out;
    out.owner_rc = kNotFound;
    return out;
  }
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
  ListenerOwner out;
  out.addr = text;
  out.port = ntohs(peer.sin6_port);
  // As for IPv4 below: whoever accepted decides, asked again after the
  // listener, since an account may accept and close its listener between.
  out.owner_rc = ipv6_peer_uid(sock, &out.uid);
  if (out.owner_rc != 0) {
    out = listener_owner_at(text, out.port);
    if (!out.on_this_machine) return out;
    uint32_t accepted = 0;
    if (ipv6_peer_uid(sock, &accepted) == 0) {
      out.owner_rc = 0;
      out.uid = accepted;
    }
  }
  out.owner_known = out.owner_rc == 0;
  return out;
}

ListenerOwner connected_listener_owner(int sock) {
  ListenerOwner out;
  FourTuple t;
  const int rc = tuple_of(sock, &t);
  if (rc == kNotFound) return connected_ipv6_listener_owner(sock);
  if (rc != 0) {
    out.owner_rc = rc;
    return out;
  }
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &t.peer_addr, text, sizeof text);
  out.addr = text;
  out.port = ntohs(t.peer_port);
  const bool loopback = (ntohl(t.peer_addr) >> 24) == 127;
  bool local = true;
  if (!loopback && address_is_local(t.peer_addr, &local) == 0 && !local) {
    out.on_this_machine = false;
    return out;
  }
  // Once accepted, the connection is read by whoever accepted it, whatever
  // listens on its port by now (its listener may have been closed and
  // another opened there); until then it waits in the listener's queue.
  out.owner_rc = loopback_peer_uid(sock, &out.uid);
  if (out.owner_rc != 0) {
    out.owner_rc = listener_uid(out.addr, out.port, &out.uid);
    // An account may accept and close its listener between the two
    // lookups, leaving another listener (root's, of the other family) to
    // be found on the port: the accepting socket is asked for again, and
    // whoever accepted by now decides.
    uint32_t accepted = 0;
    if (loopback_peer_uid(sock, &accepted) == 0) {
      out.owner_rc = 0;
      out.uid = accepted;
    }
  }
  out.owner_known = out.owner_rc == 0;
  return out;
}

ListenerOwner listener_owner_at(const std::string& addr, uint16_t port) {
  ListenerOwner out;
  out.addr = addr;
  out.port = port;
  bool local = true;
  const int rc = address_on_this_machine(addr, &local);
  if (rc != 0) {
    out.owner_rc = rc;
    return out;
  }
  if (!local) {
    out.on_this_machine = false;
    return out;
  }
  // A client of an IPv4-mapped address reaches the IPv4 listeners.
  in6_addr v6{};
  std::string want = addr;
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    want = text;
  }
  out.owner_rc = listener_uid(want, port, &out.uid);
  out.owner_known = out.owner_rc == 0;
  return out;
}

int address_on_this_machine(const std::string& addr, bool* local) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) != 1) {
    if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return kBadArgument;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    } else {
      return ipv6_is_local(v6, local);
    }
  }
  if ((ntohl(v4.s_addr) >> 24) == 127 || v4.s_addr == 0) {
    *local = true;
    return 0;
  }
  return address_is_local(v4.s_addr, local);
}

int uid_from_tcp_table(const std::string& table, const char* client_addr, uint16_t client_port,
                       const char* server_addr, uint16_t server_port, uint32_t* uid) {
  FourTuple t;
  in_addr a{};
  if (inet_pton(AF_INET, client_addr, &a) != 1) return kNotFound;
  t.peer_addr = a.s_addr;
  if (inet_pton(AF_INET, server_addr, &a) != 1) return kNotFound;
  t.local_addr = a.s_addr;
  t.peer_port = htons(client_port);
  t.local_port = htons(server_port);
  return uid_in_table(table, t, uid);
}

bool socket_connected(int sock) { return still_connected(sock); }

uint32_t current_user_id() { return static_cast<uint32_t>(geteuid()); }

int account_uid(const std::string& name, uint32_t* uid) {
  if (name.empty()) return kNotFound;
  std::vector<char> space(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = getpwnam_r(name.c_str(), &entry, space.data(), space.size(), &found);
  if (rc != 0) return map_errno(rc);
  if (found == nullptr) return kNotFound;
  *uid = static_cast<uint32_t>(found->pw_uid);
  return 0;
}

std::string account_name(uint32_t uid) {
  std::vector<char> space(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, space.data(), space.size(), &found) != 0 || found == nullptr) {
    return std::string();
  }
  return found->pw_name;
}

}  // namespace plat
