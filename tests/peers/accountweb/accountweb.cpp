// The simulated account web service. Usage:
//   accountweb <dir> [port]        (port 80 by default, all addresses)
//
// It answers POST /index.php/clientaccess with form bodies as the backup
// service sends them, one request per connection, and keeps its accounts in
// <dir>/state.json (read before and written after every request):
//   {"mode":"normal","next_user":43,"next_task":1,
//    "users":[{"email":"a@b.c","password":"pw","user_id":42,"token":"t42"}]}
// E-mail and password arrive enciphered with the request's "key" (AES-128
// ECB, PKCS#7, upper-case hex); the service deciphers them with OpenSSL.
// Methods: zrv.user.create, zrv.user.login, zrv.user.info,
// zrv.settings.email, zrv.user.recordxtlogs, zrv.task.createfiletask,
// zrv.task.updatestatus, zrv.task.createdbtask; answers are JSON objects
// {"code","msg","data"} with the request's X-Zerva-Seq echoed.
//
// "mode" makes it misbehave: "silent" (never answers, keeps the
// connection), "nonjson" (a body that is not JSON), "wrongseq" (X-Zerva-Seq
// with the first number plus one), "noseq" (no X-Zerva-Seq), "close" (closes
// without answering). Every request is written whole to <dir>/request.<n>
// (n from 1) before it is answered; <dir>/listening appears once the port is
// open and holds its number (port 0 takes a free one). The server runs until it is killed or its parent ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/common/jsonreader.h"
#include "tests/peers/common/parentwatch.h"
#include "tests/peers/common/rawlisten.h"

namespace {

// One account. The password is held deciphered, and an empty token means no session, since
// find_token never matches one.
struct User {
  std::string email;
  std::string password;
  long long user_id = 0;
  std::string token;
};

// Everything kept between requests. These defaults apply when state.json is absent or empty;
// next_user and next_task are the next ids to hand out.
struct State {
  std::string mode = "normal";
  long long next_user = 1000;
  long long next_task = 1;
  std::vector<User> users;
};

// A file that cannot be opened reads as empty text, which load_state takes as a fresh start.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  if (in) all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes and flushes the stream before the rename. Renaming within one
    // directory replaces the target in one step, so a test polling for the file never finds it
    // half written.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  rename(tmp.c_str(), path.c_str());
}

// Numbers come back as their source text, and other types as an empty string, which atoll turns
// into 0.
std::string json_text(const JsonValue& v) {
  return v.type == JSON_STRING || v.type == JSON_NUMBER ? std::string(v.text(), v.len) : std::string();
}

State load_state(const std::string& dir) {
  State s;
  std::string text = read_file(dir + "/state.json");
  if (text.empty()) return s;
  // The parser works through a mutable cursor, so it gets this local buffer. The added terminator
  // is left out of the length passed below, and json_text copies each value out before the buffer
  // goes away.
  text.push_back('\0');
  char* cursor = &text[0];
  JsonValue root;
  if (!json_parse(&root, &cursor, static_cast<int32_t>(text.size() - 1))) {
    fprintf(stderr, "accountweb: state.json is not JSON\n");
    return s;
  }
  if (root["mode"].type == JSON_STRING) s.mode = json_text(root["mode"]);
  if (root["next_user"].type == JSON_NUMBER) s.next_user = atoll(json_text(root["next_user"]).c_str());
  if (root["next_task"].type == JSON_NUMBER) s.next_task = atoll(json_text(root["next_task"]).c_str());
  const JsonValue& users = root["users"];
  for (size_t i = 0; i < users.size(); ++i) {
    const JsonValue& u = users.at(i);
    User user;
    user.email = json_text(u["email"]);
    user.password = json_text(u["password"]);
    user.user_id = atoll(json_text(u["user_id"]).c_str());
    user.token = json_text(u["token"]);
    s.users.push_back(user);
  }
  return s;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void save_state(const std::string& dir, const State& s) {
  std::string out = "{\"mode\":" + quoted(s.mode) + ",\"next_user\":" + std::to_string(s.next_user) +
                    ",\"next_task\":" + std::to_string(s.next_task) + ",\"users\":[";
  for (size_t i = 0; i < s.users.size(); ++i) {
    const User& u = s.users[i];
    if (i > 0) out += ",";
    out += "{\"email\":" + quoted(u.email) + ",\"password\":" + quoted(u.password) +
           ",\"user_id\":" + std::to_string(u.user_id) + ",\"token\":" + quoted(u.token) + "}";
  }
  write_file(dir + "/state.json", out + "]}\n");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes either letter case, so "4A6f" gives "Jo". Empty input succeeds with empty output, and a
// bad digit leaves the part decoded so far in out, so callers must look at the result first.
bool from_hex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound lets an escape end exactly at the last character: in "%41" i is 0 and 2 < 3 holds.
    // A cut-off or non-hex escape is kept as plain text.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Form fields; a repeated name keeps its first value and counts in dups.
std::map<std::string, std::string> parse_form(const std::string& body, int* dups) {
  std::map<std::string, std::string> fields;
  *dups = 0;
  size_t pos = 0;
  // The <= gives an empty piece a turn as well, so an empty body yields one field with an empty
  // name, and so does a trailing '&'.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    // Decoding comes after the split, so an escaped %26 or %3D stays inside its name or value.
    // Without '=' the whole piece is the name.
    const std::string name = url_decode(pair.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
    if (!fields.emplace(name, value).second) ++*dups;
    pos = amp + 1;
  }
  return fields;
}

// Deciphers the hex text with the request's key; false when it does not.
bool decipher(const std::string& key_hex, const std::string& hex, std::string* out) {
  std::string key;
  std::string data;
  // The key must be 32 hex digits, 16 bytes for AES-128. The empty check is needed because
  // from_hex accepts an empty string.
  if (!from_hex(key_hex, &key) || key.size() != 16 || !from_hex(hex, &data) || data.empty()) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // One spare block, because OpenSSL may write up to a block more than the input length during an
  // update.
  std::vector<unsigned char> plain(data.size() + 16);
  int n1 = 0;
  int n2 = 0;
  // The final step checks the PKCS#7 padding, so input that is not whole blocks fails there, as a
  // wrong key nearly always does. Output is assigned only when all three steps succeed.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n1, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out->assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(n1 + n2));
  return ok;
}

// The message is escaped here, but data is inserted as it stands and must already be valid JSON.
std::string answer(int code, const std::string& msg, const std::string& data = "{}") {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":" + quoted(msg) + ",\"data\":" + data + "}";
}

std::string random_token() {
  unsigned char bytes[12];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string t = "tok-";
  // Two digits per byte, high half first: 12 bytes make 24 digits, 28 characters with the prefix.
  for (unsigned char b : bytes) {
    t += kHex[b >> 4];
    t += kHex[b & 15];
  }
  return t;
}

// The pointer leads into s.users and is invalid once a user is added, so use it before any
// push_back. The comparison is exact, including letter case.
User* find_user(State& s, const std::string& email) {
  for (User& u : s.users) {
    if (u.email == email) return &u;
  }
  return nullptr;
}

// The token must be present and match. The user_id is compared only when the request carries one,
// and as text, so "042" does not match 42.
User* find_token(State& s, const std::map<std::string, std::string>& f) {
  auto token = f.find("token");
  auto uid = f.find("user_id");
  for (User& u : s.users) {
    if (token != f.end() && u.token == token->second && !u.token.empty() &&
        (uid == f.end() || std::to_string(u.user_id) == uid->second)) {
      return &u;
    }
  }
  return nullptr;
}

std::string session_data(const User& u) {
  return "{\"user_id\":" + std::to_string(u.user_id) + ",\"token\":" + quoted(u.token) + "}";
}

// The answer body of one request; state changes are saved by the caller.
std::string handle(State& s, const std::map<std::string, std::string>& f) {
  auto get = [&f](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string() : it->second;
  };
  const std::string method = get("method");
  std::string email;
  std::string password;
  // Absent fields read as empty strings and fail to decipher, so a request carrying only a token
  // simply ends up with creds false.
  const bool creds = decipher(get("key"), get("email"), &email) && decipher(get("key"), get("password"), &password);
  if (method == "zrv.user.create") {
    if (!creds) return answer(100, "bad credentials");
    if (find_user(s, email) != nullptr) return answer(3, "account exists");
    // The post-increment gives this user the current number and leaves the next one for saving: 43
    // is assigned and 44 stored.
    User u{email, password, s.next_user++, random_token()};
    s.users.push_back(u);
    return answer(0, "ok", session_data(u));
  }
  if (method == "zrv.user.login") {
    if (!creds) return answer(100, "bad credentials");
    User* u = find_user(s, email);
    if (u == nullptr || u->password != password) return answer(2, "wrong e-mail or password");
    // Each login replaces the token, so the one handed out before stops matching in find_token and
    // its holder gets code 5.
    u->token = random_token();
    return answer(0, "ok", session_data(*u));
  }
  if (method == "zrv.user.info") {
    User* u = nullptr;
    // Credentials that decipher decide alone: a wrong password ends in code 5 even if a valid
    // token was sent too.
    if (creds) {
      u = find_user(s, email);
      if (u != nullptr && u->password != password) u = nullptr;
    } else {
      u = find_token(s, f);
    }
    if (u == nullptr) return answer(5, "session ended");
    return answer(0, "ok",
                  "{\"cur_size\":\"1048576\",\"free_size\":\"9437184\",\"backupflow_cur_size\":\"2048\","
                  "\"backupflow_free_size\":\"4096\"}");
  }
  if (method == "zrv.settings.email" || method == "zrv.task.updatestatus") {
    return find_token(s, f) == nullptr ? answer(5, "session ended") : answer(0, "ok");
  }
  if (method == "zrv.task.createfiletask" || method == "zrv.task.createdbtask") {
    if (find_token(s, f) == nullptr) return answer(5, "session ended");
    // Tasks are not stored; only the counter moves on, so ids stay unique across requests through
    // the saved state.
    return answer(0, "ok", "{\"task_id\":" + std::to_string(s.next_task++) + "}");
  }
  if (method == "zrv.user.recordxtlogs") return answer(0, "ok");
  return answer(404, "unknown method");
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return, where SIGPIPE would end
    // the whole server. The loop is there because send may take only part of the data.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Head and body of one request; false on a close or a malformed request.
bool read_request(int fd, std::string* head, std::string* body) {
  std::string buf;
  char chunk[4096];
  size_t end = std::string::npos;
  // The head can arrive in several pieces, so the whole buffer is searched again after each one.
  // The size limit stops a client that never sends the blank line.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 65536) return false;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  *head = buf.substr(0, end + 4);
  const size_t at = head->find("\r\nContent-Length:");
  if (at == std::string::npos) return false;
  // 17 is the length of the text searched for: 2 for the line break and 15 for the name with its
  // colon. atoll skips the space after it.
  const long long len = atoll(head->c_str() + at + 17);
  if (len < 0 || len > (1 << 20)) return false;
  *body = buf.substr(end + 4);
  while (body->size() < static_cast<size_t>(len)) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    body->append(chunk, static_cast<size_t>(n));
  }
  // Drops bytes received beyond the declared length, since a connection carries a single request.
  body->resize(static_cast<size_t>(len));
  return true;
}

// Expects the head as read_request leaves it, with its closing blank line, so a line break always
// follows the value. The name must match in letter case, and an absent header gives an empty
// string.
std::string header_value(const std::string& head, const char* name) {
  const std::string key = std::string("\r\n") + name + ":";
  const size_t at = head.find(key);
  if (at == std::string::npos) return std::string();
  size_t from = at + key.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// Returns false when the connection is to stay open (silent mode).
bool serve(int fd, const std::string& dir, int number) {
  std::string head;
  std::string body;
  // Nothing is recorded for a broken request, yet its number is used up, because main counts
  // connections.
  if (!read_request(fd, &head, &body)) return true;
  write_file(dir + "/request." + std::to_string(number), head + body);
  // Loading afresh for each request lets a test switch the mode or edit accounts in state.json
  // while the server runs.
  State s = load_state(dir);
  // Both of these modes leave before handle and save_state, so the request is recorded but changes
  // no account.
  if (s.mode == "silent") return false;
  if (s.mode == "close") return true;
  int dups = 0;
  const auto fields = parse_form(body, &dups);
  std::string out = dups > 0 ? answer(100, "repeated field") : handle(s, fields);
  // Saving before the reply means that a client holding an answer already finds its effect in
  // state.json. The modes below spoil only the reply; the change itself stays.
  save_state(dir, s);
  if (s.mode == "nonjson") out = "<html>not json</html>";
  std::string seq = header_value(head, "X-Zerva-Seq");
  if (s.mode == "wrongseq") {
    const size_t comma = seq.find(',');
    // Only the number before the comma changes: "5,x" becomes "6,x".
    seq = std::to_string(atoll(seq.c_str()) + 1) + (comma == std::string::npos ? "" : seq.substr(comma));
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(out.size()) + "\r\n";
  if (s.mode != "noseq") reply += "X-Zerva-Seq: " + seq + "\r\n";
  reply += "\r\n" + out;
  send_all(fd, reply);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: accountweb <dir> [port]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int port = argc > 2 ? atoi(argv[2]) : 80;
  if (port < 0 || port > 65535) {
    fprintf(stderr, "accountweb: bad port %s\n", argv[2]);
    return 2;
  }
  const peers::ParentWatch parent;
  const int ls = peers::raw_listen(static_cast<uint16_t>(port), false);
  if (ls < 0) {
    perror("accountweb: bind/listen");
    return 1;
  }
  // Asks the socket for its real port, since with port 0 the system picks one.
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  getsockname(ls, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // Written only after the socket listens, so a test that sees this file can connect at once.
  write_file(dir + "/listening", std::to_string(ntohs(bound.sin_port)));
  std::vector<int> held;  // connections left unanswered on purpose
  // Connections are served strictly one after another, so the load and save of state.json need no
  // lock.
  for (int number = 1;; ++number) {
    const int fd = peers::raw_accept(ls, &parent);
    if (fd < 0) return 0;  // the test that started it is gone
    if (serve(fd, dir, number)) {
      close(fd);
    } else {
      // The descriptor must stay open, as closing it would show the client an ended connection
      // where silent mode promises an endless wait.
      held.push_back(fd);
    }
  }
}
