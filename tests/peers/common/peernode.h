// What the simulated nodes share around their protocol: a client listener and
// a control listener on loopback, the port file, the record file and the wait
// for work. A node ends its loop when wait() says its parent is gone.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/common/parentwatch.h"
#include "tests/peers/common/peersocket.h"

namespace peers {

struct NodeListenOptions {
  uint16_t port = 0;          // 0: a free port
  uint16_t control_port = 0;  // 0: a free port
  std::string port_file;      // "<port> <control port>\n" once listening
  std::string record_file;    // one line per event, when given
};

class NodeCore {
 public:
  explicit NodeCore(const char* name) : name_(name) {}
  ~NodeCore();
  NodeCore(const NodeCore&) = delete;
  NodeCore& operator=(const NodeCore&) = delete;

  // Opens the record file and both listeners, prints where it listens and
  // writes the port file; 0 or a code (with a message on stderr). *port
  // becomes the port taken.
  int open(NodeListenOptions* opt);
  // Appends "<unix ms> line" to the record file.
  void record(const std::string& line);
  // Waits up to timeout_ms for the listeners and fds; false when nothing is
  // ready or the parent is gone (then parent_gone() tells).
  bool wait(const std::vector<int>& fds, int timeout_ms);
  bool parent_gone() const { return parent_.gone(); }
  // Accepts every waiting client (numbered from *next_id, each recorded) and
  // control connection.
  template <class C, class K>
  void accept_all(std::vector<std::unique_ptr<C>>* clients, uint32_t* next_id,
                  std::vector<std::unique_ptr<K>>* controls);

  PeerListener listener;
  PeerListener control_listener;

 private:
  const char* name_;
  std::FILE* record_ = nullptr;
  ParentWatch parent_;
};

// Accepts one waiting connection into a new entry of *list; the entry, or
// nullptr when none waits.
// Reads what a control connection sent and answers each whole line (a
// trailing CR dropped) with command(line) and a newline; closes the
// connection when the other side closed it.
void answer_control_lines(PeerConn* conn, const std::function<std::string(const std::string&)>& command);

template <class T>
T* accept_into(PeerListener* l, std::vector<std::unique_ptr<T>>* list) {
  auto c = std::make_unique<T>();
  if (l->accept(&c->conn, 0) != 0) return nullptr;
  list->push_back(std::move(c));
  return list->back().get();
}

template <class T>
void add_fds(const std::vector<std::unique_ptr<T>>& list, std::vector<int>* fds) {
  for (const auto& c : list) fds->push_back(c->conn.fd());
}

template <class T>
void drop_closed(std::vector<std::unique_ptr<T>>* list) {
  list->erase(std::remove_if(list->begin(), list->end(), [](const auto& c) { return !c->conn.is_open(); }),
              list->end());
}

template <class C, class K>
void NodeCore::accept_all(std::vector<std::unique_ptr<C>>* clients, uint32_t* next_id,
                          std::vector<std::unique_ptr<K>>* controls) {
  while (C* c = accept_into(&listener, clients)) {
    c->id = (*next_id)++;
    record("conn=" + std::to_string(c->id) + " event=accept");
  }
  while (accept_into(&control_listener, controls)) {
  }
}

}  // namespace peers
