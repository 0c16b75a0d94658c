// The simulated update web server and download host. Usage:
//   updatesrv <dir> [port]        (port 80 by default)
// Every request is written whole to <dir>/request.<n> (n from 1). A path
// containing "/index.php/vantorel/upgrade/" is answered 200 with the body of
// <dir>/answer.json ({"url":""} when missing); any other path with the status
// in <dir>/download.status (200 when missing) and the bytes of
// <dir>/archive.bin. Each answer carries Content-Length and ends the
// connection. Two misbehaviours for the download answer: with
// <dir>/trickle.ms holding a number N the body goes out one byte every N ms
// (a peer that keeps a connection alive without ever finishing), and with
// <dir>/cut holding a number N only the first N bytes of the body are sent
// before the close; with <dir>/length its text is the download answer's
// Content-Length whatever the body holds (a length the client must refuse).
// With <dir>/framing holding "close" every answer goes without a length and
// ends at the close; holding "chunked" it goes in chunks of 4 KiB.
// The version answer is always sent whole at once.
// The server serves one connection at a time and runs until it is killed.
#include <arpa/inet.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/peers/common/parentwatch.h"
#include "tests/peers/common/rawlisten.h"

namespace {

std::string read_file(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  std::ostringstream all;
  if (in) all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary);
  out << data;
  out.close();
  rename(tmp.c_str(), path.c_str());
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The request head, up to and including the blank line; empty on a close.
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return std::string();
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return std::string();
}

// The number in a file; -1 when the file is missing or empty.
long number_in(const std::string& path) {
  bool found = false;
  std::string text = read_file(path, &found);
  return found && !text.empty() ? atol(text.c_str()) : -1;
}

// The body in chunks of 4 KiB, with the last, empty chunk.
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 4096) {
    const std::string part = body.substr(at, 4096);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void serve(int fd, const std::string& dir, int number) {
  std::string head = read_head(fd);
  if (head.empty()) return;
  write_file(dir + "/request." + std::to_string(number), head);
  bool found = false;
  std::string status = "200";
  std::string body;
  bool download = head.find("/index.php/vantorel/upgrade/") == std::string::npos;
  if (!download) {
    body = read_file(dir + "/answer.json", &found);
    if (!found) body = "{\"url\":\"\"}";
  } else {
    std::string s = read_file(dir + "/download.status", &found);
    if (found && !s.empty()) status = s.substr(0, s.find_first_of("\r\n"));
    body = read_file(dir + "/archive.bin", &found);
  }
  std::string length = std::to_string(body.size());
  std::string forced = download ? read_file(dir + "/length", &found) : std::string();
  if (download && found) length = forced.substr(0, forced.find_first_of("\r\n"));
  std::string framing = read_file(dir + "/framing", &found);
  framing = found ? framing.substr(0, framing.find_first_of("\r\n")) : std::string();
  std::string length_line = "Content-Length: " + length + "\r\n";
  if (framing == "close") length_line.clear();
  if (framing == "chunked") {
    length_line = "Transfer-Encoding: chunked\r\n";
    body = chunked(body);
  }
  std::string answer_head = "HTTP/1.1 " + status + " X\r\n" + length_line + "Connection: close\r\n\r\n";
  long cut = download ? number_in(dir + "/cut") : -1;
  long trickle_ms = download ? number_in(dir + "/trickle.ms") : -1;
  if (cut >= 0 && static_cast<size_t>(cut) < body.size()) body.resize(static_cast<size_t>(cut));
  if (trickle_ms < 0) {
    send_all(fd, answer_head + body);
    return;
  }
  if (!send_all(fd, answer_head)) return;
  for (char c : body) {
    timespec pause{trickle_ms / 1000, (trickle_ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    if (!send_all(fd, std::string(1, c))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: updatesrv <dir> [port]\n");
    return 2;
  }
  std::string dir = argv[1];
  int port = argc > 2 ? atoi(argv[2]) : 80;
  const peers::ParentWatch parent;
  const int ls = peers::raw_listen(static_cast<uint16_t>(port), false);
  if (ls < 0) {
    perror("updatesrv: bind/listen");
    return 1;
  }
  write_file(dir + "/listening", "1");
  for (int number = 1;; ++number) {
    const int fd = peers::raw_accept(ls, &parent);
    if (fd < 0) return 0;  // the test that started it is gone
    serve(fd, dir, number);
    close(fd);
  }
}
