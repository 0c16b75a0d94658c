/*
 * Carries packages over loopback TCP with a time-out on each blocking step. PeerListener::accept
 * hands a connected socket to a PeerConn, which owns it from then on. On the receiving side fill()
 * appends whatever has arrived to pending_, and read_frame() cuts packages from the front of it,
 * so a package may arrive in pieces and several may arrive at once. Callers that do not use frames
 * can work on the same buffer after fill().
 */
#include "tests/peers/common/peersocket.h"

#include <chrono>
#include <utility>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_socket.h"

namespace peers {

namespace {

// The code that connect_loopback, send_all and accept return when time runs out.
constexpr int kTimedOut = 10060;
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Deadlines use the steady clock, so setting the system time neither stretches nor cuts a wait.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 1 ready, 0 timed out, <0 error.
int wait_for(int fd, int16_t events, int timeout_ms) {
  plat::PollFd p{fd, events, 0};
  int ready = 0;
  if (plat::poll_sockets(&p, 1, timeout_ms, &ready) != 0) return -1;
  return ready > 0 ? 1 : 0;
}

}  // namespace

// The source gives up its handle, so two objects never hold, and later close, the same socket.
PeerConn::PeerConn(PeerConn&& o) noexcept : sock_(o.sock_), pending_(std::move(o.pending_)) { o.sock_ = -1; }

PeerConn& PeerConn::operator=(PeerConn&& o) noexcept {
  // Without this test a self-assignment would close the connection it is meant to keep.
  if (this != &o) {
    close();
    sock_ = o.sock_;
    pending_ = std::move(o.pending_);
    o.sock_ = -1;
  }
  return *this;
}

int PeerConn::connect_loopback(uint16_t port, int timeout_ms) {
  close();
  int rc = plat::socket_tcp(true, &sock_);
  if (rc != 0) return rc;
  rc = plat::connect_ipv4(sock_, kLoopback, port);
  // The connect is still under way. The socket turns writable when it ends either way, so
  // socket_error has to tell success from failure.
  if (rc == plat::kWouldBlock) {
    if (wait_for(sock_, plat::kPollWrite, timeout_ms) != 1) {
      close();
      return kTimedOut;
    }
    rc = plat::socket_error(sock_);
  }
  if (rc != 0) close();
  return rc;
}

int PeerConn::send_all(const std::string& bytes, int timeout_ms) {
  if (sock_ < 0) return 10038;  // not a socket
  // One deadline covers the whole string, however many partial sends it takes. On an error or
  // time-out the other side may already have received the first part.
  const int64_t deadline = now_ms() + timeout_ms;
  size_t off = 0;
  while (off < bytes.size()) {
    size_t done = 0;
    const int rc = plat::send_bytes(sock_, bytes.data() + off, bytes.size() - off, &done);
    if (rc == plat::kWouldBlock || rc == plat::kInterrupted) {
      const int64_t left = deadline - now_ms();
      if (left <= 0 || wait_for(sock_, plat::kPollWrite, static_cast<int>(left)) < 0) return kTimedOut;
      continue;
    }
    if (rc != 0) return rc;
    off += done;
  }
  return 0;
}

bool PeerConn::fill(int timeout_ms) {
  if (sock_ < 0) return false;
  // True means only that no close was seen, not that bytes came: running out of time ends here as
  // well.
  if (wait_for(sock_, plat::kPollRead, timeout_ms) != 1) return true;
  char buf[65536];
  for (;;) {
    size_t done = 0;
    const int rc = plat::recv_bytes(sock_, buf, sizeof buf, &done);
    if (rc == plat::kWouldBlock || rc == plat::kInterrupted) return true;
    if (rc != 0 || done == 0) return false;
    pending_.append(buf, done);
    // A short read has most likely emptied the socket, so it stops here; a close that came with
    // the data shows up in the next call. After a full buffer it reads again, and can then return
    // false with new bytes in pending_.
    if (done < sizeof buf) return true;
  }
}

PeerConn::Read PeerConn::read_frame(Frame* out, int timeout_ms, std::string* why) {
  const int64_t deadline = now_ms() + timeout_ms;
  bool first = true;  // a zero time-out still reads what has arrived
  for (;;) {
    size_t needed = 0;
    std::string reason;
    // The buffer is tried before the socket, so a package left from an earlier read comes back
    // without waiting.
    const Cut cut = cut_frame(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(), &needed, out, &reason);
    if (cut == Cut::kFrame) {
      pending_.erase(0, needed);
      return Read::kFrame;
    }
    if (cut == Cut::kBad) {
      if (why) *why = reason;
      // The broken bytes stay in pending_, so reading again gives kBad again; the stream has no
      // mark from which to pick up.
      return Read::kBad;
    }
    const int64_t left = deadline - now_ms();
    // With a time-out of 0, left is not positive from the start; first allows one fill(0) and
    // another cut before giving up. A partial package stays in pending_ for the next call.
    if (left <= 0 && !first) return Read::kTimeout;
    first = false;
    if (!fill(left > 0 ? static_cast<int>(left) : 0)) {
      // Packages that arrived together with the close are still handed out.
      if (cut_frame(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(), &needed, out, &reason) ==
          Cut::kFrame) {
        pending_.erase(0, needed);
        return Read::kFrame;
      }
      return Read::kClosed;
    }
  }
}

void PeerConn::close() {
  if (sock_ >= 0) plat::close_socket(sock_);
  // Setting -1 makes a second close harmless. pending_ is left alone, so read_frame can still hand
  // out whole packages received before.
  sock_ = -1;
}

void PeerConn::reset() {
  // The option must be set while the socket is open, as it changes what the close that follows
  // does.
  if (sock_ >= 0) plat::set_linger_reset(sock_);
  close();
}

PeerListener::~PeerListener() { close(); }

int PeerListener::open(uint16_t port) {
  close();
  int rc = plat::socket_tcp(true, &sock_);
  // Has to come before the bind, the step that the option affects. After the first failure the
  // remaining steps are skipped and the socket is closed.
  if (rc == 0) rc = plat::set_reuse_addr(sock_);
  if (rc == 0) rc = plat::bind_ipv4(sock_, kLoopback, port);
  if (rc == 0) rc = plat::listen_socket(sock_, 16);
  std::string addr;
  // Asks for the bound address because port may be 0; port_ then holds the port the system picked.
  if (rc == 0) rc = plat::local_name(sock_, &addr, &port_);
  if (rc != 0) close();
  return rc;
}

int PeerListener::accept(PeerConn* conn, int timeout_ms) {
  if (sock_ < 0) return 10038;
  const int w = wait_for(sock_, plat::kPollRead, timeout_ms);
  if (w == 0) return kTimedOut;
  if (w < 0) return plat::last_socket_error();
  int s = -1;
  const int rc = plat::accept_socket(sock_, &s);
  // On failure *conn is untouched; on success the assignment closes whatever connection it held
  // before.
  if (rc != 0) return rc;
  *conn = PeerConn(s);
  return 0;
}

void PeerListener::close() {
  if (sock_ >= 0) plat::close_socket(sock_);
  sock_ = -1;
  port_ = 0;
}

}  // namespace peers
