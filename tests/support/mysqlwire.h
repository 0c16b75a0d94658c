// The few bytes a stand-in database server needs to greet a client: the
// framing of one packet and a protocol-10 greeting that names the
// authentication method and carries a 20-byte salt. Tests that play the
// server side of a login build their own replies from these.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

inline void put_le(std::string* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One packet: three bytes of length, the sequence number, the payload.
inline std::string mysql_packet(uint8_t seq, const std::string& payload) {
  std::string out;
  put_le(&out, static_cast<uint32_t>(payload.size()), 3);
  out.push_back(static_cast<char>(seq));
  return out + payload;
}

// The server's first packet, asking for method with salt (20 bytes).
inline std::string mysql_greeting(const std::string& method, const std::string& salt) {
  std::string p;
  p.push_back(10);
  p += std::string("5.5.5-10.11.0-MariaDB") + '\0';
  put_le(&p, 7, 4);
  p += salt.substr(0, 8);
  p.push_back('\0');
  put_le(&p, 0xA20F, 2);  // 4.1 protocol, secure connection, found rows
  p.push_back(45);        // utf8mb4
  put_le(&p, 2, 2);
  put_le(&p, 0x000A, 2);  // multi results, plugin auth
  p.push_back(21);
  p += std::string(10, '\0');
  p += salt.substr(8) + '\0';
  return p + method + '\0';
}

}  // namespace testsupport
