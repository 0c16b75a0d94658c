// Which local account owns the other end of a TCP connection that came in
// over the loopback network. The machine answers it: the kernel's socket
// diagnostics (sock_diag netlink) find the connecting socket by its four
// addresses, and /proc/net/tcp is read when netlink is not available. Only
// a peer on this machine can be named this way; any other peer is "not
// found". Any thread may call it; it blocks at most about a second.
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

// The owner of a connection as a /proc/net/tcp table names it: the uid of
// the line whose local end is client (the connecting socket) and whose
// remote end is server; addresses dotted, ports in host order. 0 with *uid;
// 2 when no line matches or the line's socket is in time-wait or has no
// inode. (What loopback_peer_uid reads when netlink fails.)
int uid_from_tcp_table(const std::string& table, const char* client_addr, uint16_t client_port,
                       const char* server_addr, uint16_t server_port, uint32_t* uid);

// The effective uid of this process.
uint32_t current_user_id();

}  // namespace plat
