// Texts of the catalogue-maintenance log lines: a Unix time as C's ctime
// writes it (without the newline) and a 20-byte block id as 40 upper-case
// hexadecimal digits.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

std::string round_ctime(uint64_t unix_sec);
std::string round_hex(const uint8_t* blockhash);

}  // namespace vantorel
