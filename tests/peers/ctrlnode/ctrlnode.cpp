/*
 * Plays the server side of a framed request protocol in one single-threaded loop, while text
 * commands change how it behaves. Each round waits for activity, accepts connections, runs
 * commands from standard input, answers the client packages, runs commands from the control
 * sockets and last removes closed connections. Commands set members that later answers read, or
 * act at once on the listener and the client connections. Since all of this happens on the thread
 * inside run(), the shared members need no lock.
 */
#include "tests/peers/ctrlnode/ctrlnode.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "lib/platform/plat_socket.h"
#include "tests/peers/common/peerproto.h"

namespace peers {

namespace {

// Commands of the control-node connection, and the field numbers of the
// messages the node reads or writes.
enum : uint16_t {
  kAuthorize = 0,
  kKeepAlive = 1,
  kQueryResource = 2,
  kUpdateTaskProgress = 3,
  // The one command here that the node starts itself. The client's answer to it arrives as 4 + 128
  // = 132 and gets no answer back.
  kTaskCmd = 4,
  kTaskSendEmail = 5,
  kUserDelResult = 6,
  kReply = 128,
};

std::string to_hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xff shifts to index 15 and not to a negative one.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Two digits make one byte, so an odd length fails; "4a" gives 4 * 16 + 10 = 74. After a bad digit
// *out still holds the bytes decoded before it, so callers must look at the result first.
bool from_hex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" reads as 8. The whole word
// must be used up: "12x" stops at the x and fails.
bool to_int(const std::string& s, long long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtoll(s.c_str(), &end, 0);
  return *end == 0;
}

bool to_u64(const std::string& s, uint64_t* v) {
  // strtoull would accept "-1" and wrap it to the largest value, so a leading minus is refused
  // beforehand.
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  *v = std::strtoull(s.c_str(), &end, 0);
  return *end == 0;
}

}  // namespace

// Empty entries are skipped, so empty text gives an empty list and true. Whatever follows the
// second colon belongs to the label, further colons included. On false, *out has lost its old
// content and holds the entries before the bad one.
bool parse_node_list(const std::string& text, std::vector<DataNode>* out) {
  out->clear();
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const size_t c1 = item.find(':');
    if (c1 == std::string::npos || c1 == 0) return false;
    const size_t c2 = item.find(':', c1 + 1);
    DataNode n;
    n.addr = item.substr(0, c1);
    long long port = 0;
    if (!to_int(item.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), &port) ||
        port < 0 || port > 65535)
      return false;
    n.port = static_cast<int32_t>(port);
    if (c2 != std::string::npos) n.label = item.substr(c2 + 1);
    out->push_back(n);
  }
  return true;
}

// The options are copied, since the expire and nodes commands change them during the run.
CtrlNode::CtrlNode(const CtrlNodeOptions& opt) : opt_(opt), stdin_open_(opt.read_stdin) {}

int CtrlNode::open() { return core_.open(&opt_); }

void CtrlNode::run() {
  // Tested once per round, so a round in which quit arrives is still completed.
  while (!quit_ && !core_.parent_gone()) {
    std::vector<int> fds;
    // Once standard input has ended it must leave the set: its end of file would count as readable
    // in each round and keep the loop spinning.
    if (stdin_open_) fds.push_back(0);
    add_fds(clients_, &fds);
    add_fds(controls_, &fds);
    if (!core_.wait(fds, 200)) continue;
    core_.accept_all(&clients_, &next_id_, &controls_);
    if (stdin_open_) read_stdin();
    for (auto& c : clients_) serve_client(*c);
    serve_controls();
    // Removal waits until here because commands close connections while loops walk over these
    // vectors.
    drop_closed(&clients_);
    drop_closed(&controls_);
  }
}

void CtrlNode::serve_client(Client& c) {
  // A drop command read earlier in the same round may have closed this client, which stays in the
  // list until the round ends.
  if (!c.conn.is_open()) return;
  for (;;) {
    Frame f;
    std::string why;
    // The zero timeout takes what has arrived and keeps a quiet client from holding up the others.
    const PeerConn::Read r = c.conn.read_frame(&f, 0, &why);
    if (r == PeerConn::Read::kFrame) {
      handle_package(c, f);
      continue;
    }
    if (r == PeerConn::Read::kTimeout) return;
    if (r == PeerConn::Read::kBad) core_.record("conn=" + std::to_string(c.id) + " event=bad " + why);
    // A peer that closed in the middle of a package left its first bytes pending; this is recorded
    // as bad in addition to the close.
    if (r == PeerConn::Read::kClosed && !c.conn.pending().empty())
      core_.record("conn=" + std::to_string(c.id) + " event=bad " + std::to_string(c.conn.pending().size()) +
             " bytes of an incomplete package");
    core_.record("conn=" + std::to_string(c.id) + " event=close");
    c.conn.close();
    return;
  }
}

void CtrlNode::answer(Client& c, uint32_t seq, uint16_t cmd, const std::string& msg) {
  c.conn.send_all(encode_frame(seq, cmd, msg));
}

void CtrlNode::handle_package(Client& c, const Frame& f) {
  // Recorded ahead of any decision, so that packages which get no answer are in the record too.
  core_.record("conn=" + std::to_string(c.id) + " seq=" + std::to_string(f.seq) + " cmd=" + std::to_string(f.cmd) +
         " ver=" + std::to_string(f.version) + " msg=" + to_hex(f.message));
  ProtoMessage m;
  m.parse(f.message);  // a broken body is recorded above and answered from defaults
  ProtoWriter w;
  switch (f.cmd) {
    case kAuthorize:
      w.i32(1, auth_ret_);
      if (!auth_errmsg_.empty()) w.bytes(2, auth_errmsg_);
      break;
    case kKeepAlive:
      // Returns before the token is touched, so a waiting token survives the silence.
      if (!keepalive_answers_) return;
      w.i32(1, 0).i32(2, opt_.expire);
      // A token goes out once: it is cleared after it was put in, and the next keep-alive answer
      // leaves field 3 out again.
      if (!next_token_.empty()) w.bytes(3, next_token_);
      next_token_.clear();
      break;
    case kQueryResource:
      // Request fields 1 and 2 come back as 2 and 3, because field 1 of the answer is taken by the
      // return code.
      w.i32(1, resource_ret_).u64(2, m.u64(1)).u64(3, m.u64(2));
      if (resource_ret_ == 0) {
        for (const DataNode& n : opt_.nodes) {
          ProtoWriter h;
          h.bytes(1, n.addr).i32(2, n.port);
          if (!n.label.empty()) h.bytes(3, n.label);
          w.message(4, h);
        }
      } else {
        w.bytes(5, "no resource");
      }
      break;
    case kUpdateTaskProgress:
      w.i32(1, 0).u64(2, m.u64(1)).i32(3, m.i32(2));
      // A negative progress_status_ repeats the status from field 3 of the report. After "progress
      // 2 9" the answer carries 2 and 9 whatever was reported.
      w.i32(4, progress_status_ < 0 ? m.i32(3) : progress_status_).u64(5, m.u64(4)).i32(6, progress_expire_);
      break;
    case kTaskSendEmail:
      w.i32(1, 0).u64(2, m.u64(1)).i32(3, m.i32(2));
      break;
    case kUserDelResult:
      w.i32(1, delresult_ret_).u64(2, m.u64(1));
      if (delresult_ret_ != 0) w.bytes(3, "refused");
      break;
    default:
      return;  // answers (132) and unknown commands take no answer
  }
  // The answer repeats the request's seq, so the client can pair the two, and adds 128 to its
  // command: kQueryResource (2) is answered with 130.
  answer(c, f.seq, static_cast<uint16_t>(f.cmd + kReply), w.data());
}

// Closed clients that are still in the list are passed over. There is one attempt: a failed send
// is reported and not repeated on an older connection.
std::string CtrlNode::send_to_newest(const std::string& bytes) {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    Client& c = **it;
    if (!c.conn.is_open()) continue;
    const int rc = c.conn.send_all(bytes);
    return rc == 0 ? "ok conn=" + std::to_string(c.id) : "err send " + std::to_string(rc);
  }
  return "err no connection";
}

// All words are read before anything is sent, so a bad one leaves the clients and their numbering
// untouched. Each target adds a path in the order given; of any other repeated key the last value
// counts.
std::string CtrlNode::push_taskcmd(const std::vector<std::string>& words) {
  ProtoWriter w;
  std::vector<std::string> targets;
  uint64_t cmd = 0, taskid = 0, version = 0;
  long long tasktype = 0;
  bool has_version = false;
  std::string destdir;
  bool has_destdir = false;
  for (size_t i = 1; i < words.size(); ++i) {
    // Splits at the first '=', so the value may hold more of them: "target=/a=b" gives "/a=b".
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos) return "err word without '=': " + words[i];
    const std::string key = words[i].substr(0, eq), val = words[i].substr(eq + 1);
    bool ok = true;
    if (key == "cmd") ok = to_u64(val, &cmd);
    else if (key == "taskid") ok = to_u64(val, &taskid);
    else if (key == "tasktype") ok = to_int(val, &tasktype);
    else if (key == "version") ok = has_version = to_u64(val, &version);
    else if (key == "destdir") destdir = val, has_destdir = true;
    else if (key == "target") targets.push_back(val);
    else return "err unknown key " + key;
    if (!ok) return "err bad value of " + key;
  }
  // These three are put in even when not given, as 0. Version and destdir appear only when named,
  // so an absent field can be told from a zero or empty one.
  w.u64(1, cmd).u64(2, taskid).i32(3, static_cast<int32_t>(tasktype));
  if (has_version) w.u64(4, version);
  for (const std::string& t : targets) w.bytes(5, t);
  if (has_destdir) w.bytes(6, destdir);
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    Client& c = **it;
    if (!c.conn.is_open()) continue;
    // Takes the connection's own counter, as there is no request whose number could be repeated.
    // The number is used up even when the send fails.
    const int rc = c.conn.send_all(encode_frame(c.seq++, kTaskCmd, w.data()));
    return rc == 0 ? "ok conn=" + std::to_string(c.id) : "err send " + std::to_string(rc);
  }
  return "err no connection";
}

// A known command whose arguments do not fit fails its condition and falls through to the last
// line, so "expire x" is answered as an unknown command.
std::string CtrlNode::command(const std::string& line) {
  const std::vector<std::string> w = split_words(line);
  if (w.empty()) return "err empty";
  const std::string& op = w[0];
  long long n = 0;
  if (op == "taskcmd") return push_taskcmd(w);
  if (op == "auth" && w.size() >= 2 && to_int(w[1], &n)) {
    auth_ret_ = static_cast<int32_t>(n);
    auth_errmsg_ = w.size() > 2 ? w[2] : "";
    return "ok";
  }
  if (op == "expire" && w.size() == 2 && to_int(w[1], &n)) {
    opt_.expire = static_cast<int32_t>(n);
    return "ok";
  }
  if (op == "token" && w.size() == 2) {
    next_token_ = w[1];
    return "ok";
  }
  if (op == "keepalive" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    keepalive_answers_ = w[1] == "on";
    return "ok";
  }
  if (op == "resource" && w.size() == 2 && to_int(w[1], &n)) {
    resource_ret_ = static_cast<int32_t>(n);
    return "ok";
  }
  if (op == "nodes") return parse_node_list(w.size() > 1 ? w[1] : "", &opt_.nodes) ? "ok" : "err bad node list";
  if (op == "progress" && w.size() == 3) {
    long long e = 0;
    if (!to_int(w[1], &n) || !to_int(w[2], &e)) return "err bad numbers";
    progress_status_ = static_cast<int32_t>(n);
    progress_expire_ = static_cast<int32_t>(e);
    return "ok";
  }
  if (op == "delresult" && w.size() == 2 && to_int(w[1], &n)) {
    delresult_ret_ = static_cast<int32_t>(n);
    return "ok";
  }
  if (op == "refuse") {
    // Only the listener closes; clients already connected are still served.
    core_.listener.close();
    return "ok";
  }
  if (op == "accept") {
    if (core_.listener.fd() >= 0) return "ok";
    const int rc = core_.listener.open(opt_.port);
    return rc == 0 ? "ok" : "err listen " + std::to_string(rc);
  }
  if (op == "drop") {
    for (auto& c : clients_) {
      if (c->conn.is_open()) core_.record("conn=" + std::to_string(c->id) + " event=close dropped");
      c->conn.close();
    }
    return "ok";
  }
  if (op == "header" && w.size() == 2 && to_int(w[1], &n)) {
    return send_to_newest(encode_header(1, 0, static_cast<uint32_t>(n)));
  }
  if (op == "badmsglen") {
    // The header announces 8 bytes and 8 follow: 2 of command, 4 of message length and 2 of
    // message. Only the inner length, 1000, is wrong, so the client receives the frame whole
    // before it can notice.
    std::string bytes = encode_header(1, 0, 8);
    put_u16(&bytes, kKeepAlive + kReply);
    put_u32(&bytes, 1000);
    bytes += "\x08";
    bytes.push_back(0);
    return send_to_newest(bytes);
  }
  if (op == "garbage" && w.size() == 2 && to_int(w[1], &n)) {
    return send_to_newest(encode_frame(0, static_cast<uint16_t>(n), std::string("\xff\xff\xff\xff\x0b\x07", 6)));
  }
  if (op == "raw" && w.size() == 2) {
    std::string bytes;
    if (!from_hex(w[1], &bytes)) return "err bad hex";
    return send_to_newest(bytes);
  }
  if (op == "conns") {
    size_t open = 0;
    for (auto& c : clients_) open += c->conn.is_open() ? 1 : 0;
    return "ok " + std::to_string(open);
  }
  if (op == "quit") {
    quit_ = true;
    return "ok";
  }
  return "err unknown command: " + line;
}

// These commands run after the clients were served, so a package read in the same round was still
// answered with the old settings. Commands from standard input run before the clients and already
// count for them.
void CtrlNode::serve_controls() {
  for (auto& c : controls_) answer_control_lines(&c->conn, [this](const std::string& line) { return command(line); });
}

void CtrlNode::read_stdin() {
  plat::PollFd p{0, plat::kPollRead, 0};
  int ready = 0;
  // A round may have been started by a socket alone; without this check the read could block the
  // whole loop.
  if (plat::poll_sockets(&p, 1, 0, &ready) != 0 || ready == 0) return;
  char buf[4096];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) {
    stdin_open_ = false;  // the control socket still serves
    return;
  }
  // A read may end in the middle of a line. The rest waits here for its newline, and several lines
  // in one read are run in turn.
  stdin_buf_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = stdin_buf_.find('\n')) != std::string::npos) {
    const std::string line = stdin_buf_.substr(0, nl);
    stdin_buf_.erase(0, nl + 1);
    std::printf("%s\n", command(line).c_str());
    // Standard output to a pipe is block buffered, so a driver waiting for this reply would not
    // get it without the flush.
    std::fflush(stdout);
  }
}

}  // namespace peers
