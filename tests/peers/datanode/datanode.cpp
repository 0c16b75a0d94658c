/*
 * Keeps chunks, indexes and metadata as files below one directory for clients of the framed
 * protocol, and misbehaves when told to. A package is counted and recorded, passes the
 * authorisation, close and hold checks, and reaches answer_request, which picks a handler;
 * send_answer frames the reply. Commands from the control sockets set the members that these steps
 * read, all on the thread inside run(). Held requests belong to their client. When its connection
 * closes they are forgotten or, under lateapply, become orphans whose effects are carried out when
 * the hold is turned off.
 */
#include "tests/peers/datanode/datanode.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/peers/common/peerproto.h"

namespace peers {

namespace {

namespace fs = std::filesystem;

// Request commands; the answer is the command + 128.
enum : uint16_t {
  kSaveFile = 0,
  kGetFile = 1,
  kSaveIndex = 2,
  kGetIndex = 3,
  kAuthorize = 4,
  kSaveTaskMeta = 5,
  kGetTaskMeta = 6,
  kBatDelData = 7,
  kBatDelIndex = 8,
  kBatSubData = 9,
};
constexpr uint16_t kReply = 128;

// Accepts exactly 40 characters, digits and upper-case A to F. The name becomes a path component,
// so the handlers call this before they touch a file; it leaves no room for separators or dots.
bool is_chunk_name(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A file or device name that is safe as one path component.
bool is_plain_name(const std::string& s) {
  // Refusing a leading dot rules out "." and ".."; the slash is missing from the characters
  // allowed below.
  if (s.empty() || s.size() > 128 || s[0] == '.') return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes a neighbour file and renames it over the target, so a reader finds the old bytes or the
// new ones and not half a file. An existing target is replaced.
bool write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // The error is not looked at here: if the directory is missing, opening the temporary file fails
  // next.
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename, which pushes the buffered bytes out to
    // the file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

bool read_file(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // An empty file sets the fail bit of s, yet the function still gives an empty string and true.
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

// Task 7, type 1, version 3 and hash 99 give "7_1_3_99". Saving, reading and deleting must all
// build the name here, or they miss each other's files. It is made of numbers alone, so no name
// check is needed.
std::string index_name(uint64_t task, int32_t type, uint64_t version, uint64_t hash) {
  return std::to_string(task) + "_" + std::to_string(type) + "_" + std::to_string(version) + "_" +
         std::to_string(hash);
}

// Another name of the same length, for wrong echoes.
std::string other_name(std::string s) {
  // Only the last character changes: "AB0" becomes "AB1" and "ABC" becomes "AB0". A changed chunk
  // name is still well formed, so a client has to compare it with its own to notice.
  if (s.empty()) return "X";
  s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

DataNodeServer::DataNodeServer(const DataNodeOptions& opt) : opt_(opt) {}

int DataNodeServer::open() {
  std::error_code ec;
  for (const char* sub : {"chunks", "index", "meta"}) fs::create_directories(fs::path(opt_.dir) / sub, ec);
  if (ec || opt_.dir.empty()) {
    std::fprintf(stderr, "datanode: cannot use the directory '%s'\n", opt_.dir.c_str());
    return 2;
  }
  // Storage comes first, so a node without a usable directory does not begin to listen.
  return core_.open(&opt_);
}

void DataNodeServer::run() {
  while (!quit_ && !core_.parent_gone()) {
    std::vector<int> fds;
    add_fds(clients_, &fds);
    add_fds(controls_, &fds);
    if (!core_.wait(fds, 200)) continue;
    core_.accept_all(&clients_, &next_id_, &controls_);
    for (auto& c : clients_) serve_client(*c);
    serve_controls();
    // Must precede drop_closed: a closed client still owns its held requests, and they would
    // vanish with it.
    keep_orphans();
    drop_closed(&clients_);
    drop_closed(&controls_);
  }
}

void DataNodeServer::serve_client(Client& c) {
  if (!c.conn.is_open()) return;
  for (;;) {
    Frame f;
    std::string why;
    const PeerConn::Read r = c.conn.read_frame(&f, 0, &why);
    if (r == PeerConn::Read::kFrame) {
      handle_package(c, f);
      // Handling a package can close the connection, for example through closeon or cut, and
      // nothing more may be read from it then.
      if (!c.conn.is_open()) return;
      continue;
    }
    if (r == PeerConn::Read::kTimeout) return;
    if (r == PeerConn::Read::kBad) core_.record("conn=" + std::to_string(c.id) + " event=bad " + why);
    core_.record("conn=" + std::to_string(c.id) + " event=close");
    c.conn.close();
    return;
  }
}

// Gives the text that the record shows as name= and that closeon compares: the file name for
// chunks and metadata, the hash in decimal for indexes. An unreadable body or any other command
// gives an empty string.
std::string DataNodeServer::subject_of(const Frame& f) {
  ProtoMessage m;
  if (!m.parse(f.message)) return std::string();
  switch (f.cmd) {
    case kSaveFile:
    case kGetFile: return m.str(3);
    case kSaveIndex:
    case kGetIndex: return std::to_string(m.u64(4));
    case kSaveTaskMeta: return m.str(1);
    case kGetTaskMeta: return m.str(2);
    default: return std::string();
  }
}

// The order of the checks matters. Counting and recording come first, so refused and held packages
// show up too. Authorize branches off before the authorisation check, which it could not pass on a
// new connection, and so closeon and hold do not touch it.
void DataNodeServer::handle_package(Client& c, const Frame& f) {
  ++counts_[f.cmd];
  const std::string subject = subject_of(f);
  core_.record("conn=" + std::to_string(c.id) + " seq=" + std::to_string(f.seq) + " cmd=" + std::to_string(f.cmd) +
         " name=" + subject + " raw=" + std::to_string(f.raw.size()));
  if (f.cmd == kAuthorize) {
    if (auth_close_) {
      core_.record("conn=" + std::to_string(c.id) + " event=close (authclose)");
      c.conn.close();
      return;
    }
    if (auth_hang_) {
      core_.record("conn=" + std::to_string(c.id) + " event=hang (authhang)");
      // The flag feeds the owed count. The request itself is not kept, so ending a hold does not
      // answer it.
      c.auth_hung = true;
      return;
    }
    on_authorize(c, f);
    return;
  }
  if (!c.authorised) {
    core_.record("conn=" + std::to_string(c.id) + " event=close (not authorised)");
    c.conn.close();
    return;
  }
  // An empty name matches any subject: "closeon 1" closes on each kGetFile, while a second word
  // limits it to that file. The setting stays until "closeon off".
  if (close_cmd_ >= 0 && f.cmd == close_cmd_ && (close_name_.empty() || close_name_ == subject)) {
    core_.record("conn=" + std::to_string(c.id) + " event=close (closeon)");
    c.conn.close();
    return;
  }
  // With "hold 1" only kGetFile requests are kept back, so a save sent later on the same
  // connection is answered before them.
  if (hold_ || f.cmd == hold_cmd_) {
    c.held.push_back(Held{f});
    return;
  }
  answer_request(c, f);
}

// Fresh, held and orphaned requests all come through here, so the settings count as they are when
// the answer is made. A fail set during a hold also hits the requests already held.
void DataNodeServer::answer_request(Client& c, const Frame& f) {
  auto as = answer_as_.find(f.cmd);
  if (as != answer_as_.end()) {
    answer_as(c, f, as->second);
    return;
  }
  auto it = fail_.find(f.cmd);
  // A forced code enters the handler as ret. The handlers do their file work only while ret is 0,
  // so a save made to fail stores nothing.
  const int32_t ret = it == fail_.end() ? 0 : it->second;
  switch (f.cmd) {
    case kSaveFile: on_save_file(c, f, ret); break;
    case kGetFile: on_get_file(c, f, ret); break;
    case kSaveIndex: on_save_index(c, f, ret); break;
    case kGetIndex: on_get_index(c, f, ret); break;
    case kSaveTaskMeta: on_save_meta(c, f, ret); break;
    case kGetTaskMeta: on_get_meta(c, f, ret); break;
    case kBatDelData: on_bat_del_data(c, f, ret); break;
    case kBatDelIndex: on_bat_del_index(c, f, ret); break;
    case kBatSubData: on_bat_sub_data(c, f, ret); break;
    default:
      core_.record("conn=" + std::to_string(c.id) + " event=close (unknown command)");
      c.conn.close();
      break;
  }
}

void DataNodeServer::send_answer(Client& c, uint32_t seq, uint16_t cmd, const std::string& msg,
                                 const std::string& raw) {
  std::string package = encode_frame(seq, static_cast<uint16_t>(cmd + kReply), msg, raw);
  // The cut applies only if it really shortens the package: with N = 40, a package of 40 bytes
  // goes out whole and the connection stays open. Under answeras, cmd is the kind answered and not
  // the kind asked.
  const bool cut = cut_cmd_ >= 0 && cmd == cut_cmd_ && cut_bytes_ < package.size();
  if (cut) package.resize(cut_bytes_);
  if (c.conn.send_all(package) != 0) {
    c.conn.close();
    return;
  }
  if (cut) {
    core_.record("conn=" + std::to_string(c.id) + " event=close (cut after " + std::to_string(cut_bytes_) + ")");
    c.conn.close();
  }
}

void DataNodeServer::on_authorize(Client& c, const Frame& f) {
  ProtoMessage m;
  ProtoWriter w;
  // A request that lacks a field gets 22 and leaves the client's state alone, so an earlier
  // authorisation remains.
  if (!m.parse(f.message) || !m.has(1) || !m.has(2) || !m.has(3)) {
    w.i32(1, 22).bytes(2, "bad Authorize");
  } else {
    c.deviceid = m.str(2);
    // After "auth 5" the client receives 5 and stays unauthorised, so its next request other than
    // Authorize closes the connection.
    c.authorised = auth_ret_ == 0;
    w.i32(1, auth_ret_);
    if (!auth_errmsg_.empty()) w.bytes(2, auth_errmsg_);
  }
  send_answer(c, f.seq, f.cmd, w.data());
}

void DataNodeServer::on_save_file(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  const bool ok = m.parse(f.message);
  std::string name = m.str(3);
  // The length in field 4 must equal the raw bytes received, and the name must be checked before
  // it goes into a path.
  if (ret == 0 && (!ok || !is_chunk_name(name) || m.u64(4) != f.raw.size())) ret = 22;
  if (ret == 0 && !write_file(fs::path(opt_.dir) / "chunks" / name, f.raw)) ret = 112;
  // Changed after the write: the chunk is stored under its right name and only the answer lies.
  if (wrong_echo_) name = other_name(name);
  ProtoWriter w;
  w.i32(1, ret).i32(2, m.i32(2)).u64(3, m.u64(1)).bytes(4, name);
  send_answer(c, f.seq, f.cmd, w.data());
}

void DataNodeServer::on_get_file(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  const bool ok = m.parse(f.message);
  std::string name = m.str(3);
  std::string bytes;
  if (ret == 0 && (!ok || !is_chunk_name(name))) ret = 22;
  if (ret == 0 && !read_file(fs::path(opt_.dir) / "chunks" / name, &bytes)) ret = 2;
  if (ret != 0) bytes.clear();
  // XOR with a non-zero value changes the byte whatever it was, for example 0x00 to 0x5A. The
  // length and the stored file stay as they are, so only a check of the content reveals it.
  if (corrupt_ && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x5A);
  if (wrong_echo_) name = other_name(name);
  ProtoWriter w;
  w.i32(1, ret).u64(2, m.u64(1)).i32(3, m.i32(2)).bytes(4, name).u64(5, bytes.size());
  // Field 4 of the request is handed back as field 6, and only if the client sent it.
  if (m.has(4)) w.bytes(6, m.str(4));
  send_answer(c, f.seq, f.cmd, w.data(), bytes);
}

void DataNodeServer::on_save_index(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  const bool ok = m.parse(f.message);
  if (ret == 0 && (!ok || m.u64(5) != f.raw.size())) ret = 22;
  const uint64_t task = m.u64(1);
  const int32_t type = m.i32(2);
  uint64_t version = m.u64(3);
  const uint64_t hash = m.u64(4);
  if (ret == 0 && !write_file(fs::path(opt_.dir) / "index" / index_name(task, type, version, hash), f.raw)) ret = 112;
  // The file was already written under the true version; a save of version 3 is echoed as 4.
  if (wrong_echo_) ++version;
  ProtoWriter w;
  w.i32(1, ret).u64(2, task).i32(3, type).u64(4, version).u64(5, hash);
  send_answer(c, f.seq, f.cmd, w.data());
}

// All four numbers take part in the lookup, so an index saved as version 3 is not found under
// version 4 and the answer carries 2 with no bytes.
void DataNodeServer::on_get_index(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  const bool ok = m.parse(f.message);
  if (ret == 0 && !ok) ret = 22;
  const uint64_t task = m.u64(1);
  const int32_t type = m.i32(2);
  uint64_t version = m.u64(3);
  const uint64_t hash = m.u64(4);
  std::string bytes;
  if (ret == 0 && !read_file(fs::path(opt_.dir) / "index" / index_name(task, type, version, hash), &bytes)) ret = 2;
  if (ret != 0) bytes.clear();
  if (wrong_echo_) ++version;
  ProtoWriter w;
  w.i32(1, ret).u64(2, task).i32(3, type).u64(4, version).u64(5, hash).u64(6, bytes.size());
  send_answer(c, f.seq, f.cmd, w.data(), bytes);
}

// The request names no device: the file goes below the deviceid that the connection gave in
// Authorize. on_get_meta takes the device from the request instead, so one connection can read
// what another device saved.
void DataNodeServer::on_save_meta(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  const bool ok = m.parse(f.message);
  std::string name = m.str(1);
  // Authorize stored deviceid without a check, so it is checked here before it becomes a directory
  // name.
  if (ret == 0 && (!ok || !is_plain_name(name) || !is_plain_name(c.deviceid) || m.u64(2) != f.raw.size())) ret = 22;
  if (ret == 0 && !write_file(fs::path(opt_.dir) / "meta" / c.deviceid / name, f.raw)) ret = 112;
  if (wrong_echo_) name = other_name(name);
  ProtoWriter w;
  w.i32(1, ret).bytes(2, name);
  send_answer(c, f.seq, f.cmd, w.data());
}

void DataNodeServer::on_get_meta(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  const bool ok = m.parse(f.message);
  const std::string device = m.str(1);
  std::string name = m.str(2);
  std::string bytes;
  if (ret == 0 && (!ok || !is_plain_name(name) || !is_plain_name(device))) ret = 22;
  if (ret == 0 && !read_file(fs::path(opt_.dir) / "meta" / device / name, &bytes)) ret = 2;
  if (ret != 0) bytes.clear();
  if (wrong_echo_) name = other_name(name);
  ProtoWriter w;
  w.i32(1, ret).bytes(2, device).bytes(3, name).u64(4, bytes.size());
  send_answer(c, f.seq, f.cmd, w.data(), bytes);
}

// Replies in the layout of another command's answer, with the values the request carries and 0 or
// empty for the rest. No file is read or written. After "answeras 1 2" a kGetFile request gets
// command 2 + 128 = 130 with its own task and type, and version and hash 0.
void DataNodeServer::answer_as(Client& c, const Frame& f, uint16_t as) {
  // The request's own subject, as each request kind carries it.
  ProtoMessage m;
  m.parse(f.message);
  std::string file;
  std::string device;
  switch (f.cmd) {
    case kSaveFile:
    case kGetFile: file = m.str(3); break;
    case kSaveTaskMeta: file = m.str(1); break;
    case kGetTaskMeta:
      device = m.str(1);
      file = m.str(2);
      break;
    default: break;
  }
  const bool index = f.cmd == kSaveIndex || f.cmd == kGetIndex;
  // Field 1 is a number only for chunks and indexes. The metadata requests carry a name there, so
  // they get 0.
  const uint64_t task = index || f.cmd == kSaveFile || f.cmd == kGetFile ? m.u64(1) : 0;
  const int32_t type = index || f.cmd == kSaveFile || f.cmd == kGetFile ? m.i32(2) : 0;
  const uint64_t version = index ? m.u64(3) : 0;
  const uint64_t hash = index ? m.u64(4) : 0;
  ProtoWriter w;
  w.i32(1, 0);
  switch (as) {
    case kSaveFile: w.i32(2, type).u64(3, task).bytes(4, file); break;
    case kGetFile: w.u64(2, task).i32(3, type).bytes(4, file).u64(5, 0); break;
    case kSaveIndex: w.u64(2, task).i32(3, type).u64(4, version).u64(5, hash); break;
    case kGetIndex: w.u64(2, task).i32(3, type).u64(4, version).u64(5, hash).u64(6, 0); break;
    case kSaveTaskMeta: w.bytes(2, file); break;
    // Only kGetTaskMeta requests name a device; for the others the one from Authorize stands in.
    case kGetTaskMeta: w.bytes(2, device.empty() ? c.deviceid : device).bytes(3, file).u64(4, 0); break;
    default: break;  // the batch answers carry ret alone
  }
  core_.record("conn=" + std::to_string(c.id) + " event=answeras " + std::to_string(as));
  send_answer(c, f.seq, as, w.data());
}

void DataNodeServer::send_ret(Client& c, const Frame& f, int32_t ret) {
  ProtoWriter w;
  w.i32(1, ret);
  send_answer(c, f.seq, f.cmd, w.data());
}

// Each name is noted as it came, even if it is malformed or has no file, so the deleted command
// shows what was asked for. Only a well-formed name is removed from disk, and a missing file does
// not change ret.
void DataNodeServer::on_bat_del_data(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  if (ret == 0 && !m.parse(f.message)) ret = 22;
  if (ret == 0) {
    for (const std::string& name : m.all(1)) {
      deleted_chunks_.push_back(name);
      core_.record("conn=" + std::to_string(c.id) + " delchunk " + name);
      std::error_code ec;
      if (is_chunk_name(name)) fs::remove(fs::path(opt_.dir) / "chunks" / name, ec);
    }
  }
  send_ret(c, f, ret);
}

void DataNodeServer::on_bat_del_index(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  if (ret == 0 && (!m.parse(f.message) || !m.has(1) || !m.has(2) || !m.has(3))) ret = 22;
  if (ret == 0) {
    // Task, type and version come once, while field 4 repeats for each hash. With 7, 1 and 3, the
    // hashes 5 and 6 remove "7_1_3_5" and "7_1_3_6". Only varints (wire type 0) are taken as
    // hashes.
    for (const ProtoMessage::Field& field : m.fields()) {
      if (field.number != 4 || field.wire_type != 0) continue;
      const std::string name = index_name(m.u64(1), m.i32(2), m.u64(3), field.value);
      deleted_index_.push_back(name);
      core_.record("conn=" + std::to_string(c.id) + " delindex " + name);
      std::error_code ec;
      fs::remove(fs::path(opt_.dir) / "index" / name, ec);
    }
  }
  send_ret(c, f, ret);
}

// Notes the names for the subscribed command and touches no file; it does not check whether a
// chunk exists.
void DataNodeServer::on_bat_sub_data(Client& c, const Frame& f, int32_t ret) {
  ProtoMessage m;
  if (ret == 0 && !m.parse(f.message)) ret = 22;
  if (ret == 0) {
    for (const std::string& name : m.all(1)) {
      subscribed_.push_back(name);
      core_.record("conn=" + std::to_string(c.id) + " subchunk " + name);
    }
  }
  send_ret(c, f, ret);
}

std::string DataNodeServer::command(const std::string& line) {
  const std::vector<std::string> w = words_of(line);
  if (w.empty()) return "err empty command";
  const std::string& op = w[0];
  // Leaves the member as it was when the word is missing or is neither on nor off.
  auto flag = [&w](bool* out) {
    if (w.size() < 2 || (w[1] != "on" && w[1] != "off")) return false;
    *out = w[1] == "on";
    return true;
  };
  if (op == "auth" && w.size() >= 2) {
    auth_ret_ = std::atoi(w[1].c_str());
    auth_errmsg_.clear();
    // Joins the remaining words with single blanks, so "auth 5 go away" answers with "go away".
    for (size_t i = 2; i < w.size(); ++i) auth_errmsg_ += (i > 2 ? " " : "") + w[i];
    return "ok";
  }
  if (op == "authclose") return flag(&auth_close_) ? "ok" : "err authclose on|off";
  if (op == "authhang") return flag(&auth_hang_) ? "ok" : "err authhang on|off";
  if (op == "cut" && w.size() >= 2) {
    if (w[1] == "off") {
      cut_cmd_ = -1;
      return "ok";
    }
    if (w.size() < 3) return "err cut CMD N";
    cut_cmd_ = std::atoi(w[1].c_str());
    // N counts from the start of the encoded frame, header included, because send_answer cuts the
    // finished package.
    cut_bytes_ = static_cast<size_t>(std::strtoull(w[2].c_str(), nullptr, 10));
    return "ok";
  }
  if (op == "answeras" && w.size() >= 3) {
    const auto cmd = static_cast<uint16_t>(std::atoi(w[1].c_str()));
    if (w[2] == "off") answer_as_.erase(cmd);
    else answer_as_[cmd] = static_cast<uint16_t>(std::atoi(w[2].c_str()));
    return "ok";
  }
  if (op == "closeon" && w.size() >= 2) {
    if (w[1] == "off") {
      close_cmd_ = -1;
      close_name_.clear();
      return "ok";
    }
    close_cmd_ = std::atoi(w[1].c_str());
    close_name_ = w.size() >= 3 ? w[2] : std::string();
    return "ok";
  }
  if (op == "hold") {
    // A leading digit means a single command. This leaves hold_ alone, and "hold off" ends both
    // kinds.
    if (w.size() >= 2 && !w[1].empty() && std::isdigit(static_cast<unsigned char>(w[1][0]))) {
      hold_cmd_ = std::atoi(w[1].c_str());
      return "ok";
    }
    if (!flag(&hold_)) return "err hold on|off|CMD";
    if (!hold_) {
      hold_cmd_ = -1;
      // Orphans go first, so the late writes of a lost connection land before the held requests of
      // clients still connected, which then overwrite or read them.
      apply_orphans();
      for (auto& c : clients_) {
        // The list is emptied before the first answer. If an answer closes the connection, the
        // remaining requests are dropped and do not become orphans.
        std::vector<Held> held = std::move(c->held);
        c->held.clear();
        for (Held& h : held) {
          if (c->conn.is_open()) answer_request(*c, h.frame);
        }
      }
    }
    return "ok";
  }
  if (op == "release" && w.size() >= 2) {
    // A slow node: the oldest n held requests are answered, the hold stays.
    size_t n = static_cast<size_t>(std::strtoull(w[1].c_str(), nullptr, 10));
    size_t done = 0;
    // The budget n is shared by all clients and spent in list order: with 2 and 3 requests held
    // and n = 4, the first client gives both and the second gives two.
    for (auto& c : clients_) {
      size_t k = 0;
      while (k < c->held.size() && done < n) {
        if (c->conn.is_open()) answer_request(*c, c->held[k].frame);
        ++k;
        ++done;
      }
      // Erased in one go after the loop, so the index k stays valid while requests are answered.
      c->held.erase(c->held.begin(), c->held.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return "ok " + std::to_string(done);
  }
  if (op == "drop") {
    for (auto& c : clients_) {
      if (!c->conn.is_open()) continue;
      core_.record("conn=" + std::to_string(c->id) + " event=close (drop)");
      c->conn.close();
    }
    // Done at once and not left to the end of the round, so the lateapply setting of this moment
    // decides what becomes of the held requests.
    keep_orphans();
    return "ok";
  }
  if (op == "lateapply") return flag(&late_apply_) ? "ok" : "err lateapply on|off";
  if (op == "fail" && w.size() >= 3) {
    // answer_request treats a stored 0 like no entry, so "fail 1 0" ends a forced error.
    fail_[static_cast<uint16_t>(std::atoi(w[1].c_str()))] = std::atoi(w[2].c_str());
    return "ok";
  }
  if (op == "wrongecho") return flag(&wrong_echo_) ? "ok" : "err wrongecho on|off";
  if (op == "corrupt") return flag(&corrupt_) ? "ok" : "err corrupt on|off";
  if (op == "refuse") {
    core_.listener.close();
    return "ok";
  }
  if (op == "accept") {
    if (core_.listener.fd() >= 0) return "ok";
    const int rc = core_.listener.open(opt_.port);
    return rc == 0 ? "ok" : "err listen " + std::to_string(rc);
  }
  if (op == "count" && w.size() >= 2) {
    // Held and refused packages are included, since counting comes before the checks.
    auto it = counts_.find(static_cast<uint16_t>(std::atoi(w[1].c_str())));
    return "ok " + std::to_string(it == counts_.end() ? 0 : it->second);
  }
  if (op == "deleted" && w.size() >= 2 && (w[1] == "chunks" || w[1] == "index")) {
    std::string out = "ok";
    for (const std::string& name : w[1] == "chunks" ? deleted_chunks_ : deleted_index_) out += " " + name;
    return out;
  }
  if (op == "subscribed") {
    std::string out = "ok";
    for (const std::string& name : subscribed_) out += " " + name;
    return out;
  }
  if (op == "conns") {
    size_t open = 0;
    for (auto& c : clients_) open += c->conn.is_open() ? 1 : 0;
    return "ok " + std::to_string(open);
  }
  // Reports the requests still waiting for an answer, then the open connections. One client with
  // two held requests and another whose Authorize hangs give "ok 3 2".
  if (op == "owed") {
    size_t open = 0;
    size_t held = 0;
    for (auto& c : clients_) {
      if (!c->conn.is_open()) continue;
      ++open;
      held += c->held.size() + (c->auth_hung ? 1 : 0);
    }
    return "ok " + std::to_string(held) + " " + std::to_string(open);
  }
  if (op == "quit") {
    quit_ = true;
    return "ok";
  }
  return "err unknown command: " + line;
}

// Takes the held requests away from closed clients. As the lists end up empty, a second call finds
// nothing, which lets drop, apply_orphans and the main loop all call it.
void DataNodeServer::keep_orphans() {
  for (auto& c : clients_) {
    if (c->conn.is_open() || c->held.empty()) continue;
    if (late_apply_) {
      for (Held& h : c->held) orphans_.emplace_back(c->id, std::move(h.frame));
      // The client object is about to go, but a late metadata save still needs the device for its
      // directory.
      orphan_devices_[c->id] = c->deviceid;
    }
    c->held.clear();
  }
}

void DataNodeServer::apply_orphans() {
  // Picks up clients that closed earlier in this round and have not been gone through yet.
  keep_orphans();
  std::vector<std::pair<uint32_t, Frame>> orphans = std::move(orphans_);
  orphans_.clear();
  for (auto& o : orphans) {
    Client gone;  // closed: the answer goes nowhere
    gone.id = o.first;
    gone.deviceid = orphan_devices_[o.first];
    core_.record("conn=" + std::to_string(o.first) + " event=late seq=" + std::to_string(o.second.seq) +
                 " cmd=" + std::to_string(o.second.cmd));
    // Runs the normal handler, so files are written or deleted as if the client were there.
    // Authorisation was checked before the request was held.
    answer_request(gone, o.second);
  }
}

// Runs after the clients in each round, so packages read in that round were still handled under
// the old settings.
void DataNodeServer::serve_controls() {
  for (auto& c : controls_) answer_control_lines(&c->conn, [this](const std::string& line) { return command(line); });
}

}  // namespace peers
