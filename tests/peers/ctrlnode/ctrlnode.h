// The simulated control node: the server side of the control-node protocol
// for tests and for trying the service by hand. It listens on a loopback
// port, answers Authorize, KeepAlive, QueryResource and the three reports,
// pushes task commands when told, records every package it receives with a
// time stamp, and misbehaves on request.
//
// Commands come as text lines, on standard input or on a control socket
// (each line answered with one line, "ok ..." or "err ..."):
//   taskcmd cmd=N taskid=N tasktype=N [version=N] [destdir=P] [target=P]...
//   auth RET [errmsg]       answer later Authorize packages with RET
//   expire N                expiretime of keep-alive answers
//   token T                 a new token in the next keep-alive answer
//   keepalive on|off        answer keep-alives or stay silent
//   resource RET            ret of resource answers
//   nodes ADDR:PORT[:LABEL],...   the data-node list (empty: none)
//   progress STATUS EXPIRE  taskstatus and expiretime of progress answers
//                           (STATUS -1: echo the report's own status)
//   delresult RET           ret of deletion-report answers
//   refuse | accept         stop or resume listening (connects are refused)
//   drop                    close every client connection
//   header LEN              send a bare 12-byte header announcing LEN bytes
//   badmsglen               send a frame whose message length runs past it
//   garbage CMD             send a frame of command CMD with a body that does not parse
//   raw HEX                 send the bytes given in hexadecimal
//   conns                   answer "ok N": client connections open
//   quit
//
// The record file gets one line per event, flushed at once:
//   <unix ms> conn=<id> seq=<seq> cmd=<cmd> ver=<version> msg=<hex>
//   <unix ms> conn=<id> event=<accept|close|bad> [text]
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/common/peerframe.h"
#include "tests/peers/common/peernode.h"
#include "tests/peers/common/peersocket.h"

namespace peers {

struct DataNode {
  std::string addr;
  int32_t port = 0;
  std::string label;  // empty: the answer leaves the label out
};

struct CtrlNodeOptions : NodeListenOptions {
  bool read_stdin = true;
  int32_t expire = 30;
  std::vector<DataNode> nodes;
};

// Parses "addr:port[:label],..."; false on a malformed entry.
bool parse_node_list(const std::string& text, std::vector<DataNode>* out);

class CtrlNode {
 public:
  explicit CtrlNode(const CtrlNodeOptions& opt);
  // Opens the listeners and the record file; 0 or a code (with a message on stderr).
  int open();
  // Serves until "quit" or until the parent process is gone.
  void run();

 private:
  struct Client {
    uint32_t id = 0;
    PeerConn conn;
    uint32_t seq = 0;  // the node's own numbering of the packages it starts
  };
  struct Control {
    PeerConn conn;
  };

  void serve_client(Client& c);
  void handle_package(Client& c, const Frame& f);
  void answer(Client& c, uint32_t seq, uint16_t cmd, const std::string& msg);
  std::string command(const std::string& line);
  std::string push_taskcmd(const std::vector<std::string>& words);
  std::string send_to_newest(const std::string& bytes);
  void serve_controls();
  void read_stdin();

  CtrlNodeOptions opt_;
  NodeCore core_{"ctrlnode"};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Control>> controls_;
  std::string stdin_buf_;
  bool stdin_open_ = true;
  bool quit_ = false;
  uint32_t next_id_ = 1;

  int32_t auth_ret_ = 0;
  std::string auth_errmsg_;
  std::string next_token_;
  bool keepalive_answers_ = true;
  int32_t resource_ret_ = 0;
  int32_t progress_status_ = -1;
  int32_t progress_expire_ = 5;
  int32_t delresult_ret_ = 0;
};

}  // namespace peers
