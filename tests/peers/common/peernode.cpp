/*
 * Does the work around a simulated node's protocol. open() runs once and sets up the record file,
 * both listeners and the port file; after that the node's loop calls wait(). Since wait() does not
 * tell which descriptor is ready, accepting and reading afterwards must use zero time-outs, as
 * accept_all and answer_control_lines do.
 */
#include "tests/peers/common/peernode.h"

#include <chrono>

#include "lib/platform/plat_socket.h"

namespace peers {

namespace {

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NodeCore::~NodeCore() {
  if (record_) std::fclose(record_);
}

int NodeCore::open(NodeListenOptions* opt) {
  if (!opt->record_file.empty()) {
    record_ = std::fopen(opt->record_file.c_str(), "a");
    if (!record_) {
      std::fprintf(stderr, "%s: cannot open the record file %s\n", name_, opt->record_file.c_str());
      return 2;
    }
  }
  int rc = listener.open(opt->port);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u: %d\n", name_, opt->port, rc);
    return rc;
  }
  // With port 0 the system chose the port, so the caller gets the real one back here.
  opt->port = listener.port();
  rc = control_listener.open(opt->control_port);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot listen on control port %u: %d\n", name_, opt->control_port, rc);
    return rc;
  }
  std::printf("%s listening on 127.0.0.1:%u, control port %u\n", name_, listener.port(), control_listener.port());
  std::fflush(stdout);
  if (!opt->port_file.empty()) {
    // Written aside and renamed, so a reader never sees half a line.
    const std::string tmp = opt->port_file + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 2;
    // Both listeners are already open at this point, so whoever reads the file can connect at
    // once.
    std::fprintf(f, "%u %u\n", listener.port(), control_listener.port());
    std::fclose(f);
    if (std::rename(tmp.c_str(), opt->port_file.c_str()) != 0) return 2;
  }
  return 0;
}

void NodeCore::record(const std::string& line) {
  if (!record_) return;
  std::fprintf(record_, "%lld %s\n", static_cast<long long>(unix_ms()), line.c_str());
  // Flushed line by line, so a test can read the events while the node runs and written lines
  // survive if the node is killed.
  std::fflush(record_);
}

bool NodeCore::wait(const std::vector<int>& fds, int timeout_ms) {
  // Checked before the poll, so a parent that ends during the poll is noticed on the next call.
  if (parent_.gone()) return false;
  std::vector<plat::PollFd> p;
  // A client listener without a descriptor is left out, so the control port can still be served
  // while the node takes no clients.
  if (listener.fd() >= 0) p.push_back({listener.fd(), plat::kPollRead, 0});
  p.push_back({control_listener.fd(), plat::kPollRead, 0});
  for (int fd : fds) p.push_back({fd, plat::kPollRead, 0});
  int ready = 0;
  plat::poll_sockets(p.data(), p.size(), timeout_ms, &ready);
  return ready > 0;
}

void answer_control_lines(PeerConn* conn, const std::function<std::string(const std::string&)>& command) {
  if (!conn->is_open()) return;
  // The result is kept until the end, so that lines which arrived together with the close are
  // answered before this side closes too.
  const bool open = conn->fill(0);
  std::string& buf = *conn->buffer();
  size_t nl;
  // An unfinished line stays in the buffer for the next call: from "a\r\nb" command gets "a", and
  // "b" waits for its newline.
  while ((nl = buf.find('\n')) != std::string::npos) {
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    conn->send_all(command(line) + "\n");
  }
  if (!open) conn->close();
}

}  // namespace peers
