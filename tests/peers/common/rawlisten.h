// Listening helpers for the peers that frame their own bytes on plain
// blocking sockets (update server, log server, console stand-in).
#pragma once
#include <cstdint>

namespace peers {

class ParentWatch;

// A blocking TCP listener on port (all addresses, or 127.0.0.1 when
// loopback_only); the descriptor, or -1 with errno set.
int raw_listen(uint16_t port, bool loopback_only);

// Waits for the next connection and returns its descriptor; -1 when the
// parent watched (if any) is gone. Failed accepts (a full descriptor table
// ...) are retried after a pause instead of in a tight loop.
int raw_accept(int listener, const ParentWatch* parent);

}  // namespace peers
