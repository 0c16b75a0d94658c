/*
 * Checks that read_enciphered_file turns a whole file into one buffer that deciphers back to the
 * same bytes, and that it refuses what it cannot take. Accepted files make the round trip through
 * decipher with the same key; refusals are judged by the return code and the output pointer.
 */
#include "client/service/smallfileupload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/common/ciphertable.h"
#include "tests/support/tempdir.h"

namespace {

const uint8_t kKey[16] = {'s', 'm', 'a', 'l', 'l', 'f', 'i', 'l', 'e', 1, 2, 3, 4, 5, 6, 7};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The output starts as long as the sealed data; the last resize cuts it to the length decrypt
// reports.
std::vector<uint8_t> decipher(const uint8_t* sealed, uint32_t len) {
  std::vector<uint8_t> plain(len);
  uint32_t plain_len = len;
  EXPECT_EQ(cipher_table.decrypt(sealed, len, plain.data(), &plain_len, kKey, 128), 0);
  plain.resize(plain_len);
  return plain;
}

TEST(SmallFileUpload, EnciphersTheWholeFileUpToTheLimit) {
  testsupport::TempDir dir;
  // Sizes around the cipher's block, and exactly at the limit given.
  for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{4099}}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string path = dir.sub("t.bak");
    write_file(path, bytes);
    uint8_t* sealed = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(vantorel::read_enciphered_file(path, kKey, &sealed, &len, 4099), 0) << size;
    EXPECT_EQ(len % 16, 0u);
    // Longer even at a multiple of 16: with the check above, 16 bytes must give at least 32, an
    // empty file at least 16.
    EXPECT_GT(len, size);
    EXPECT_EQ(decipher(sealed, len), bytes) << size;
    std::free(sealed);
  }
}

TEST(SmallFileUpload, Refusals) {
  testsupport::TempDir dir;
  const std::string path = dir.sub("t.bak");
  write_file(path, std::vector<uint8_t>(4100, 'x'));
  // Starts non-null, as its own address, so the null check after the first refusal proves the call
  // cleared it.
  uint8_t* sealed = reinterpret_cast<uint8_t*>(&sealed);
  uint32_t len = 99;
  EXPECT_EQ(vantorel::read_enciphered_file(path, kKey, &sealed, &len, 4099), 27);  // one byte over
  EXPECT_EQ(sealed, nullptr);
  EXPECT_EQ(vantorel::read_enciphered_file(dir.sub("missing"), kKey, &sealed, &len), 2);
  EXPECT_EQ(sealed, nullptr);
  // A directory opens but cannot be read as a file.
  EXPECT_NE(vantorel::read_enciphered_file(dir.path(), kKey, &sealed, &len), 0);
  EXPECT_EQ(sealed, nullptr);
  // 100 * 1024 * 1024 bytes.
  EXPECT_EQ(vantorel::kSmallFileLimit, 104857600u);
}

}  // namespace
