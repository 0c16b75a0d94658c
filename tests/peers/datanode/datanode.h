// The simulated data node: the server side of the data-node protocol for
// tests and benchmarks. It listens on a loopback port, answers Authorize,
// stores chunks (SaveFile/GetFile), index objects (SaveIndex/GetIndex) and
// small files (SaveTaskMeta/GetTaskMeta) in files below its directory,
// answers batch deletions and subscriptions, counts every package it
// receives, and misbehaves on request.
//
// Commands come as text lines on a control socket, each answered with one
// line, "ok ..." or "err ...":
//   auth RET [errmsg]     answer Authorize with RET (and errmsg)
//   authclose on|off      close a new connection instead of answering Authorize
//   authhang on|off       take Authorize and never answer it (the connection stays)
//   closeon CMD [NAME]    close the connection on every package of CMD (whose
//                         file name, or index hash in decimal, is NAME) instead
//                         of answering it; "closeon off" ends it
//   hold on|off|CMD       keep requests (or only the packages of CMD)
//                         unanswered and not carried out; "off" answers the
//                         held ones of the connections still open
//   release N             answer the N oldest held requests (a slow node);
//                         the hold stays; "ok K": how many were answered
//   drop                  close every client connection (held requests are lost,
//                         or kept with lateapply)
//   lateapply on|off      requests held on a connection that closes are kept
//                         and carried out, unanswered, at the next "hold off"
//                         (before the held ones of open connections), as a
//                         node that took a request carries it out after losing
//                         its client
//   fail CMD RET          answer every package of CMD with ret RET (0: normally)
//   wrongecho on|off      answers name another chunk, index or file than asked
//   corrupt on|off        flip the first byte of every GetFile payload
//   cut CMD N             answer every package of CMD with only the first N
//                         bytes of its answer package (whose header still
//                         announces all of it), then close; "cut off" ends it
//   answeras CMD ACMD     answer every package of CMD, without carrying it out,
//                         with a well-formed answer of command ACMD: ret 0 and
//                         the request's own name, index key or file, and no
//                         bytes; "answeras CMD off" ends it
//   refuse | accept       stop or resume listening on the same port
//   count CMD             "ok N": packages of CMD received so far
//   deleted chunks        "ok ID ...": chunk ids asked to be deleted so far
//   deleted index         "ok TASK_TYPE_VERSION_HASH ...": index objects likewise
//   subscribed            "ok ID ...": chunk ids announced so far
//   conns                 "ok N": client connections open
//   owed                  "ok H N": of the N client connections open, the
//                         requests they hold unanswered, each Authorize
//                         taken under authhang counted as one
//   quit
// CMD is the request's command number (0 SaveFile ... 9 BatSubData).
//
// Layout below the directory: chunks/<40 hex digits>,
// index/<task>_<type>_<version>_<hash>, meta/<device>/<file name>. Names
// from the wire are checked before they become a path. Batch deletions
// remove the named objects that exist; a name that is no chunk id, or an
// index object that is missing, is skipped as a real node would. Deletions
// and subscriptions accepted with ret 0 are remembered in arrival order
// (and recorded as "delchunk ID", "delindex NAME", "subchunk ID" lines).
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/common/peerframe.h"
#include "tests/peers/common/peernode.h"
#include "tests/peers/common/peersocket.h"

namespace peers {

struct DataNodeOptions : NodeListenOptions {
  std::string dir;  // where the stored objects go
};

class DataNodeServer {
 public:
  explicit DataNodeServer(const DataNodeOptions& opt);
  DataNodeServer(const DataNodeServer&) = delete;
  DataNodeServer& operator=(const DataNodeServer&) = delete;

  // Opens the listeners, the directories and the record file; 0 or a code.
  int open();
  // Serves until "quit" or until the parent process is gone.
  void run();

 private:
  struct Held {
    Frame frame;
  };
  struct Client {
    uint32_t id = 0;
    PeerConn conn;
    bool authorised = false;
    std::string deviceid;
    std::vector<Held> held;
    bool auth_hung = false;  // its Authorize taken and never to be answered
  };
  struct Control {
    PeerConn conn;
  };

  void serve_client(Client& c);
  void handle_package(Client& c, const Frame& f);
  void answer_request(Client& c, const Frame& f);
  void send_answer(Client& c, uint32_t seq, uint16_t cmd, const std::string& msg, const std::string& raw = "");
  void on_authorize(Client& c, const Frame& f);
  void on_save_file(Client& c, const Frame& f, int32_t ret);
  void on_get_file(Client& c, const Frame& f, int32_t ret);
  void on_save_index(Client& c, const Frame& f, int32_t ret);
  void on_get_index(Client& c, const Frame& f, int32_t ret);
  void on_save_meta(Client& c, const Frame& f, int32_t ret);
  void on_get_meta(Client& c, const Frame& f, int32_t ret);
  void on_bat_del_data(Client& c, const Frame& f, int32_t ret);
  void on_bat_del_index(Client& c, const Frame& f, int32_t ret);
  void on_bat_sub_data(Client& c, const Frame& f, int32_t ret);
  void send_ret(Client& c, const Frame& f, int32_t ret);
  // The answer of command as to the request f (answeras).
  void answer_as(Client& c, const Frame& f, uint16_t as);
  std::string command(const std::string& line);
  void serve_controls();
  // Keeps the held requests of closed connections (lateapply).
  void keep_orphans();
  // Carries out the kept ones, their answers going nowhere.
  void apply_orphans();
  // The name closeon compares with: a file name or an index hash.
  static std::string subject_of(const Frame& f);

  DataNodeOptions opt_;
  NodeCore core_{"datanode"};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Control>> controls_;
  bool quit_ = false;
  uint32_t next_id_ = 1;
  std::map<uint16_t, uint64_t> counts_;
  std::vector<std::string> deleted_chunks_;
  std::vector<std::string> deleted_index_;
  std::vector<std::string> subscribed_;

  int32_t auth_ret_ = 0;
  std::string auth_errmsg_;
  bool auth_close_ = false;
  bool auth_hang_ = false;
  int32_t cut_cmd_ = -1;
  size_t cut_bytes_ = 0;
  std::map<uint16_t, uint16_t> answer_as_;
  int32_t close_cmd_ = -1;
  std::string close_name_;
  bool hold_ = false;
  int32_t hold_cmd_ = -1;
  bool late_apply_ = false;
  std::vector<std::pair<uint32_t, Frame>> orphans_;  // connection id, request
  std::map<uint32_t, std::string> orphan_devices_;   // connection id, its device
  std::map<uint16_t, int32_t> fail_;
  bool wrong_echo_ = false;
  bool corrupt_ = false;
};

}  // namespace peers
