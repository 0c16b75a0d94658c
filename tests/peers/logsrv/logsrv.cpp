// The simulated log server. Usage:
//   logsrv <dir> [port] [--ask]    (port 1280 by default)
// Accepts one connection at a time and reads the client's messages with its
// own codec (12-byte header: version, sequence, length of the rest; then
// command u16, tag length u32, tag, data; little-endian). Each whole message
// is appended to <dir>/messages.bin. A hello (0) is answered with 128 and,
// with --ask, followed by one upload request (1) per connection. The data of
// every message 129 is inflated and appended to <dir>/stream.bin, and the
// number of such messages is kept in <dir>/segments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/peers/common/parentwatch.h"
#include "tests/peers/common/rawlisten.h"

namespace {

uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string server_msg(uint16_t cmd) {
  std::string m;
  put32(m, 1);
  put32(m, 1);
  put32(m, 6);
  m += static_cast<char>(cmd & 0xFF);
  m += static_cast<char>(cmd >> 8);
  put32(m, 0);
  return m;
}

bool recv_all(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void append(const std::string& path, const void* data, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

bool inflate_all(const unsigned char* data, size_t n, std::string* out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<unsigned char*>(data);
  zs.avail_in = static_cast<uInt>(n);
  std::vector<unsigned char> chunk(1 << 20);
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(reinterpret_cast<char*>(chunk.data()), chunk.size() - zs.avail_out);
  }
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

void serve(int fd, const std::string& dir, bool ask, int* segments) {
  bool asked = false;
  for (;;) {
    unsigned char head[12];
    if (!recv_all(fd, head, sizeof head)) return;
    uint32_t rest = get32(head + 8);
    if (rest < 6 || rest > 64u * 1024 * 1024) {
      fprintf(stderr, "logsrv: bad length %u\n", rest);
      return;
    }
    std::vector<unsigned char> body(rest);
    if (!recv_all(fd, body.data(), rest)) return;
    append(dir + "/messages.bin", head, sizeof head);
    append(dir + "/messages.bin", body.data(), rest);
    uint16_t cmd = static_cast<uint16_t>(body[0] | body[1] << 8);
    uint32_t tag_len = get32(body.data() + 2);
    if (tag_len > rest - 6) return;
    const unsigned char* data = body.data() + 6 + tag_len;
    size_t data_len = rest - 6 - tag_len;
    if (cmd == 0) {
      std::string reply = server_msg(128);
      if (ask && !asked) reply += server_msg(1);
      asked = true;
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    } else if (cmd == 129) {
      std::string plain;
      if (!inflate_all(data, data_len, &plain)) {
        fprintf(stderr, "logsrv: a segment is no whole zlib stream\n");
        append(dir + "/errors", "inflate\n", 8);
      }
      append(dir + "/stream.bin", plain.data(), plain.size());
      ++*segments;
      std::string count = std::to_string(*segments);
      std::string tmp = dir + "/segments.tmp";
      std::ofstream(tmp) << count;
      rename(tmp.c_str(), (dir + "/segments").c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: logsrv <dir> [port] [--ask]\n");
    return 2;
  }
  std::string dir = argv[1];
  int port = 1280;
  bool ask = false;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--ask") == 0) ask = true;
    else port = atoi(argv[i]);
  }
  const peers::ParentWatch parent;
  const int ls = peers::raw_listen(static_cast<uint16_t>(port), false);
  if (ls < 0) {
    perror("logsrv: bind/listen");
    return 1;
  }
  std::ofstream(dir + "/listening") << "1";
  int segments = 0;
  for (;;) {
    const int fd = peers::raw_accept(ls, &parent);
    if (fd < 0) return 0;  // the test that started it is gone
    serve(fd, dir, ask, &segments);
    close(fd);
  }
}
