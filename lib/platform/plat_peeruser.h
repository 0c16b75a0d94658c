// Whether the other end of an accepted TCP connection is on this machine,
// and which local account owns it. The machine answers it: the kernel's
// socket diagnostics (sock_diag netlink) find the connecting socket by its
// four addresses, and /proc/net/tcp is read when netlink is not available;
// when no socket here is that peer, the routing table says whether its
// address is delivered locally. Any thread may call these; each blocks at
// most about a second or two.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// The uid owning the socket at the other end of the accepted IPv4
// connection sock: 0 with *uid set; 2 when the owner cannot be told (no
// socket of this machine is that peer, or the peer has already closed it and
// only a time-wait or orphaned socket without an inode is left, or either
// end is no longer connected, so another socket may hold its port); another
// Winsock or Windows code when the system refused the lookup. Only 0 names
// an owner: every other answer means "unknown", which callers must not trust.
int loopback_peer_uid(int sock, uint32_t* uid);

// Where the other end of an accepted connection is, as the kernel sees it
// for this connection, and who owns it when it is on this machine.
struct PeerOwner {
  // False only when the kernel says the peer's address is not one of this
  // machine's (no socket here connected from it, and no local route serves
  // it); a lookup that fails leaves it true, so the peer is not trusted as
  // a remote one.
  bool on_this_machine = true;
  bool owner_known = false;  // uid names the owner of the peer's socket
  uint32_t uid = 0;
  int owner_rc = 2;  // what loopback_peer_uid answered (0: owner known)
  // The owner is unknown because the peer ended the connection (closed or
  // reset it) without sending a byte: a check that the port answers, with
  // nothing to serve and nothing refused.
  bool hung_up_silent = false;
};

// The owner lookup for every accepted IPv4 connection sock: the peer's
// socket when it is on this machine, else the routing table, asked whether
// the peer's address is delivered locally (an address on an interface or
// one a local route serves, as the kernel decides it now, never a list
// read earlier).
PeerOwner peer_owner(int sock);

// 0 with *local true when the routing table delivers the IPv4 address addr
// (network order) to this machine, false when it sends it elsewhere or has
// no route for it; another code when the table could not be asked.
int address_is_local(uint32_t addr, bool* local);

// The owner of a connection as a /proc/net/tcp table names it: the uid of
// the line whose local end is client (the connecting socket) and whose
// remote end is server; addresses dotted, ports in host order. 0 with *uid;
// 2 when no line matches or the line's socket is in time-wait or has no
// inode. (What loopback_peer_uid reads when netlink fails.)
int uid_from_tcp_table(const std::string& table, const char* client_addr, uint16_t client_port,
                       const char* server_addr, uint16_t server_port, uint32_t* uid);

// The uid owning a TCP socket that keeps a listen on addr:port from binding
// (addr numeric IPv4 or IPv6: the same address, or a wildcard of its
// family), to name who holds a port that cannot be listened on: the
// listener a client of addr would reach where there is one (several
// accounts may listen on one port across the two families), else a socket
// connected from that port or only bound to it (where the kernel lists
// those). 0 with *uid; 2 when no such socket is found; 22 for an addr that
// is no numeric address; another code when the tables could not be read.
int listener_uid(const std::string& addr, uint16_t port, uint32_t* uid);

// Who answers an outgoing IPv4 connection when its other end is on this
// machine. A listener's connections queue in the kernel before anyone
// accepts them, so the socket at the other end has no owner yet when the
// connect completes; the listener holding the address and port connected to
// is what names the account that will read what is sent.
struct ListenerOwner {
  // False only when the kernel says the peer's address is not one of this
  // machine's; a lookup that fails leaves it true.
  bool on_this_machine = true;
  bool owner_known = false;  // uid names the owner of the listener
  uint32_t uid = 0;
  int owner_rc = 2;          // what listener_uid answered (0: owner known)
  std::string addr;          // the peer connected to, dotted, and its port
  uint16_t port = 0;
};

// The listener at the other end of the connected IPv4 socket sock: a peer
// in 127.0.0.0/8 is on this machine without asking, any other address when
// the routing table delivers it here. Its owner is looked up only then: the
// account that accepted the connection once one has, else the listener's.
// An IPv6 socket is looked up the same way (listener_owner_at of its peer).
ListenerOwner connected_listener_owner(int sock);

// Who would answer a connection made now to addr:port (numeric IPv4 or
// IPv6), asked before connecting: on_this_machine false when the address is
// not one of this machine's; otherwise the owner of the listener there
// (listener_uid). owner_rc 22 for an addr that is no numeric address.
ListenerOwner listener_owner_at(const std::string& addr, uint16_t port);

// 0 with *local whether the numeric IPv4 or IPv6 address addr is one of this
// machine's: 127.0.0.0/8, ::1, the unspecified addresses, an IPv4 address
// the routing table delivers here, an IPv6 address an interface holds.
// 22 for no numeric address; another code when the system could not be asked.
int address_on_this_machine(const std::string& addr, bool* local);

// Whether the TCP socket sock is connected now (established, or closed by
// its peer only): false while its connect is under way or after it failed.
bool socket_connected(int sock);

// The effective uid of this process.
uint32_t current_user_id();

// The uid of the local account name: 0 with *uid, 2 when there is none.
int account_uid(const std::string& name, uint32_t* uid);
// The name of the local account uid; empty when it has none.
std::string account_name(uint32_t uid);

}  // namespace plat
