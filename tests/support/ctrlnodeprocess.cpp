/*
 * Starts the node program, learns its two ports from a file it writes, and drives it over one
 * control connection while a record file tells what it received. The constructor has to get
 * through start, port file and connection before started() holds. The queries keep nothing between
 * calls: packages() and events() read and decode the whole record again, and the wait functions
 * poll them until the count is reached or the limit passes.
 */
#include "tests/support/ctrlnodeprocess.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/boundedwait.h"

namespace testsupport {

namespace {

// Two digits make one byte, so "0aff" gives 0x0a and 0xff; an odd length is refused before out is
// touched.
bool from_hex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    out->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string field(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one: "cmd" does not find
  // "taskcmd=5".
  const std::string k = " " + key + "=";
  const size_t p = line.find(k);
  if (p == std::string::npos) return std::string();
  const size_t b = p + k.size();
  // For the last field find() gives npos, and substr() cuts the huge count down to the end of the
  // line.
  return line.substr(b, line.find(' ', b) - b);
}

// The node appends to its record while we read it, and a long line reaches
// the file in more than one write: only lines already ended are taken.
std::vector<std::string> lines_of(const std::string& path) {
  // A record that does not exist yet reads as empty text and gives no lines, so polling may begin
  // before the node has written.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace

CtrlNodeProcess::CtrlNodeProcess(const std::string& dir, const std::vector<std::string>& extra)
    : record_(dir + "/ctrlnode.record") {
  const std::string port_file = dir + "/ctrlnode.ports";
  std::vector<std::string> argv = {CTRLNODE_PATH, "--no-stdin", "--port-file", port_file, "--record", record_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(argv, dir);
  if (!child_->started()) return;
  unsigned port = 0, control = 0;
  // Bounds far above any machine's pace: a wait ends at once when the node ended.
  wait_until(
      [&] {
        std::ifstream in(port_file);
        return static_cast<bool>(in >> port >> control) || child_->wait(0);
      },
      std::chrono::seconds(120));
  if (port == 0 || control == 0) return;
  if (control_.connect_loopback(static_cast<uint16_t>(control), 10000) != 0) return;
  // Set last, so started() stays false when any earlier step gave up.
  port_ = static_cast<uint16_t>(port);
}

CtrlNodeProcess::~CtrlNodeProcess() {
  if (child_ && child_->started()) {
    if (control_.is_open()) command("quit");
    if (!child_->wait(5000)) child_->signal(SIGKILL);
    // After SIGKILL this gives the child time to end before child_ is destroyed.
    child_->wait(5000);
  }
}

std::string CtrlNodeProcess::command(const std::string& line) {
  if (!control_.is_open() || control_.send_all(line + "\n") != 0) return "err no answer";
  std::string* buf = control_.buffer();
  std::string answer;
  wait_until(
      [&] {
        const size_t nl = buf->find('\n');
        if (nl != std::string::npos) {
          answer = buf->substr(0, nl);
          // Only the answered line is removed; bytes behind it stay in the connection's buffer for
          // the next command.
          buf->erase(0, nl + 1);
          return true;
        }
        return !control_.fill(20);
      },
      std::chrono::seconds(120));
  return answer.empty() ? "err no answer" : answer;
}

std::vector<NodePackage> CtrlNodeProcess::packages() const {
  std::vector<NodePackage> out;
  for (const std::string& line : lines_of(record_)) {
    if (line.find(" cmd=") == std::string::npos) continue;
    NodePackage p;
    // stoll() stops at the first character that is no digit, so the time must lead the line; the
    // numeric fields below must be present, as stoul() throws on empty text.
    p.unix_ms = std::stoll(line);
    p.conn = static_cast<uint32_t>(std::stoul(field(line, "conn")));
    p.seq = static_cast<uint32_t>(std::stoul(field(line, "seq")));
    p.cmd = static_cast<uint16_t>(std::stoul(field(line, "cmd")));
    p.version = static_cast<uint32_t>(std::stoul(field(line, "ver")));
    from_hex(field(line, "msg"), &p.message);
    // A message that does not parse is still returned, with parsed false and its raw bytes in
    // message.
    p.parsed = p.msg.parse(p.message);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<NodePackage> CtrlNodeProcess::packages(uint16_t cmd) const {
  std::vector<NodePackage> out;
  for (NodePackage& p : packages())
    if (p.cmd == cmd) out.push_back(std::move(p));
  return out;
}

std::vector<NodeEvent> CtrlNodeProcess::events() const {
  std::vector<NodeEvent> out;
  for (const std::string& line : lines_of(record_)) {
    const std::string kind = field(line, "event");
    if (kind.empty()) continue;
    NodeEvent e;
    e.unix_ms = std::stoll(line);
    e.conn = static_cast<uint32_t>(std::stoul(field(line, "conn")));
    e.kind = kind;
    const size_t p = line.find(" event=" + kind);
    // " event=" has 7 characters, so t is the index just behind the kind. In "5 conn=1 event=bad
    // too short" p is 8 and t is 18, and the text from 19 on is "too short", spaces included,
    // which field() would cut.
    const size_t t = p + 7 + kind.size();
    if (t < line.size()) e.text = line.substr(t + 1);
    out.push_back(std::move(e));
  }
  return out;
}

bool CtrlNodeProcess::wait_packages(uint16_t cmd, size_t n, std::chrono::milliseconds limit) const {
  return wait_until([&] { return packages(cmd).size() >= n; }, limit);
}

bool CtrlNodeProcess::wait_events(const std::string& kind, size_t n) const {
  return wait_until(
      [&] {
        size_t count = 0;
        for (const NodeEvent& e : events()) count += e.kind == kind ? 1 : 0;
        return count >= n;
      },
      std::chrono::seconds(120));
}

}  // namespace testsupport
