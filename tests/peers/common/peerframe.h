// The package frame as the simulated peers speak it, written byte by byte
// from the format description and sharing no code with the service, so that
// a mistake in the service's own frame code shows up against a peer instead
// of hiding behind a common codec.
//
//   offset  width  field
//        0      4  version
//        4      4  sequence
//        8      4  length (bytes after these 12)
//       12      2  command
//       14      4  message length
//       18      m  message
//     18+m      r  raw bytes; r = length - 6 - m
//
// Little-endian throughout. The functions keep no state; any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace peers {

constexpr uint32_t kFrameHeader = 12;
constexpr uint32_t kFrameBodyHead = 6;
constexpr uint32_t kFrameMaxLength = 104857600;

void put_u16(std::string* out, uint16_t v);
void put_u32(std::string* out, uint32_t v);
uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);

struct Frame {
  uint32_t version = 1;
  uint32_t seq = 0;
  uint32_t length = 0;  // as read from the header
  uint16_t cmd = 0;
  std::string message;
  std::string raw;
};

// A well-formed package: version 1, the length counting message and raw bytes.
std::string encode_frame(uint32_t seq, uint16_t cmd, const std::string& message,
                         const std::string& raw = std::string());

// The 12-byte header alone with any values, for packages that break the
// frame on purpose.
std::string encode_header(uint32_t version, uint32_t seq, uint32_t length);

enum class Cut {
  kNeedMore,  // *needed says how many bytes the package takes, as far as known
  kFrame,     // *out holds the package; *needed is its size, to drop from the buffer
  kBad,       // the header or body head breaks the frame; *why says how
};

// Cuts the first package from the `size` bytes at data.
Cut cut_frame(const uint8_t* data, size_t size, size_t* needed, Frame* out, std::string* why);

}  // namespace peers
