/*
 * Turns a table of interest words into poll calls. poll applies the queued removals, picks a
 * bounded set from a random start, asks the kernel with a zero timeout and hands ready sockets to
 * the thread's handlers; wait builds a similar set but only sleeps on it. The dispatch loop walks
 * set_ and serials_, not fds, so handlers may change fds while it runs. Both calls refill set_, so
 * neither may be called from inside a handler.
 */
#include "lib/asyncpp/selselector.h"

#include <algorithm>
#include <cstdlib>

#include "lib/asyncpp/netbasethread.h"
#include "lib/common/logger.h"

namespace asyncpp {

int32_t SelSelector::add_fd(int sock, uint8_t state) {
  uint8_t interest;
  switch (state) {
    case CONN_ESTABLISHED: interest = 3; break;
    case CONN_LISTENING: interest = 1; break;
    case CONN_CONNECTING: interest = 2; break;
    default: return 22;
  }
  // A socket number can come back while its old removal is still queued. Withdrawing that removal
  // keeps the next drop_removed from erasing the new entry.
  auto pending = std::find(removed.begin(), removed.end(), sock);
  if (fds.count(sock) != 0) {
    if (pending == removed.end()) return -1;
    removed.erase(pending);
  }
  fds[sock] = interest;
  return 0;
}

void SelSelector::set_interest(int sock, uint8_t interest) { fds[sock] = interest; }

void SelSelector::drop_removed() {
  for (int sock : removed) fds.erase(sock);
  removed.clear();
}

int32_t SelSelector::poll(NetBaseThread* thread, uint32_t wants) {
  drop_removed();
  if (fds.empty()) return 0;
  order_.clear();
  for (const auto& entry : fds) order_.push_back(entry.first);
  const size_t n = order_.size();
  const size_t start = static_cast<size_t>(rand()) % n;

  set_.clear();
  serials_.clear();
  uint32_t reads = 0, writes = 0, errors = 0;
  for (size_t k = 0; k < n; ++k) {
    // With 100 entries and a start of 90, the walk takes 90 to 99 and then 0 to 89.
    int sock = order_[(start + k) % n];
    uint8_t interest = fds[sock];
    int16_t events = 0;
    if ((wants & 1) && (interest & 1) && reads < kSelSetSize) {
      events |= plat::kPollRead;
      ++reads;
    }
    if ((wants & 2) && (interest & 2) && writes < kSelSetSize) {
      events |= plat::kPollWrite;
      ++writes;
    }
    // The kernel reports errors and hangups even for an entry with no events, so such sockets
    // still join while the set holds fewer than 64. With 70 listening sockets, 64 are asked for
    // and the other 6 skipped.
    if (events == 0 && errors >= kSelSetSize) continue;
    ++errors;
    NetConnect* conn = thread->find_conn(sock);
    set_.push_back(plat::PollFd{sock, events, 0});
    serials_.push_back(conn ? conn->serial : 0);
  }

  int ready = 0;
  int rc = plat::poll_sockets(set_.data(), set_.size(), 0, &ready);
  if (rc != 0 || ready == 0) {
    thread->update_traffic(0, 0);
    if (rc != 0) LOG_WARN("select fail:%d[%s], maxfd:%u", rc, plat::last_socket_error_text(),
                          static_cast<unsigned>(set_.size()));
    return 0;
  }

  int64_t total = 0;
  for (size_t i = 0; i < set_.size(); ++i) {
    const plat::PollFd& pfd = set_[i];
    if (pfd.revents == 0) continue;
    NetConnect* conn = thread->find_conn(pfd.fd);
    // A record closed in this pass, or one that took the place of the
    // record this entry was asked for, is left alone.
    if (conn == nullptr || conn->serial != serials_[i] || conn->state == CONN_CLOSED) continue;
    int32_t received = 0, sent = 0, events = 0;
    // A hangup counts as readable so that do_recv runs on it, but only when reading was asked for.
    bool readable = (pfd.events & plat::kPollRead) && (pfd.revents & (plat::kPollRead | plat::kPollHangup));
    if (readable) {
      if (conn->state == CONN_ESTABLISHED) {
        received = thread->do_recv(conn);
        ++events;
      } else if (conn->state == CONN_LISTENING) {
        events += thread->do_accept(conn);
      }
    }
    // The read handler may have closed the connection, so the state is read again; the record must
    // therefore stay valid after a close.
    if ((pfd.revents & plat::kPollWrite) && conn->state != CONN_CLOSED) {
      if (conn->state == CONN_ESTABLISHED) {
        if (!conn->send_queue.empty()) {
          sent = thread->do_send(conn);
          ++events;
        } else {
          thread->rewatch(conn, false);  // nothing to send: stop asking for writability
        }
      } else if (conn->state == CONN_CONNECTING) {
        thread->finish_connect(conn);
        ++events;
      } else if (conn->state == CONN_CLOSING) {
        // Whatever do_send leaves queued keeps the connection open for a later pass; only an empty
        // queue closes it.
        if (!conn->send_queue.empty()) sent = thread->do_send(conn);
        if (conn->send_queue.empty() && conn->state != CONN_CLOSED) thread->close_conn(conn);
        ++events;
      }
    }
    if ((pfd.revents & (plat::kPollError | plat::kPollInvalid)) && conn->state != CONN_CLOSED) {
      thread->on_error_event(conn);
      ++events;
    }
    thread->update_traffic(static_cast<uint32_t>(received), static_cast<uint32_t>(sent));
    total += received + sent + events;
  }
  return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total);
}

bool SelSelector::interested(uint8_t interest) const {
  for (const auto& entry : fds) {
    if ((entry.second & interest) != 0) return true;
  }
  return false;
}

void SelSelector::wait(uint32_t wants, int extra_fd, int timeout_ms) {
  drop_removed();
  set_.clear();
  if (extra_fd >= 0) set_.push_back(plat::PollFd{extra_fd, plat::kPollRead, 0});
  for (const auto& entry : fds) {
    int16_t events = 0;
    if ((wants & 1) && (entry.second & 1)) events |= plat::kPollRead;
    if ((wants & 2) && (entry.second & 2)) events |= plat::kPollWrite;
    // Sockets with nothing allowed are left out, so an error on them does not end the sleep.
    // Unlike in poll, the set has no cap.
    if (events != 0) set_.push_back(plat::PollFd{entry.first, events, 0});
  }
  int ready = 0;
  plat::poll_sockets(set_.data(), set_.size(), timeout_ms, &ready);
}

}  // namespace asyncpp
