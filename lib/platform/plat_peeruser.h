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
// connection sock: 0 with *uid set; 2 when no socket of this machine is that
// peer; another Winsock or Windows code when the system refused the lookup.
int loopback_peer_uid(int sock, uint32_t* uid);

// The owner of a connection as a /proc/net/tcp table names it: the uid of
// the line whose local end is client (the connecting socket) and whose
// remote end is server; addresses dotted, ports in host order. 0 with *uid;
// 2 when no line matches. (What loopback_peer_uid reads when netlink fails.)
int uid_from_tcp_table(const std::string& table, const char* client_addr, uint16_t client_port,
                       const char* server_addr, uint16_t server_port, uint32_t* uid);

// The effective uid of this process.
uint32_t current_user_id();

}  // namespace plat
