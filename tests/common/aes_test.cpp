// AES-ECB with PKCS#7 padding: both implementations against the FIPS-197
// vectors, against the openssl command line, against each other, and their
// argument and padding errors; the cipher table's processor rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/common/aes.h"
#include "lib/common/aes_ni.h"
#include "lib/common/ciphertable.h"
#include "lib/platform/plat_cpu.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs each available AES-ECB pair through the same checks, passing the pair along as function
// pointers with a name for failure messages. Expected ciphertext comes from fixed vectors, an
// openssl process, the EVP interface or the software pair, and decryption must give back the
// original text and length. The padding test instead builds its ciphertext block by block, to
// control the last block exactly. The cipher table tests change a global table, so each saves it
// first and puts it back at the end.
struct Impl {
  const char* name;
  AesEcbFn encrypt;
  AesEcbFn decrypt;
};

// The AES-instruction pair runs wherever the processor has the instructions,
// whoever made it, so that it is tested on every machine that can run it.
std::vector<Impl> implementations() {
  // Software has to stay first: the round-trip test takes impls[0] as its reference.
  std::vector<Impl> impls = {{"software", aes_ecb_encrypt, aes_ecb_decrypt}};
  if (plat::cpu_reports_aesni()) impls.push_back({"aes-ni", aes_ecb_encrypt_ni, aes_ecb_decrypt_ni});
  return impls;
}

// Takes digits in pairs and ignores an odd one at the end, so "abc" gives the single byte 0xab.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower case matters, because the result is compared as text with the vectors.
std::string to_hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // The same size and seed give the same bytes on each run. The + 1 lets seed 0 start from 1, as a
  // xorshift state of 0 would yield nothing but zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// A null input is an error even when empty; an empty vector may give null.
const uint8_t* data_of(const Bytes& b) {
  // Static, so that the address stays valid after the return.
  static const uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

Bytes encrypt(const Impl& impl, const Bytes& in, const Bytes& key) {
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough for any length.
  Bytes out(in.size() + 16);
  uint32_t out_len = static_cast<uint32_t>(out.size());
  int rc = impl.encrypt(data_of(in), static_cast<uint32_t>(in.size()), out.data(), &out_len, key.data(),
                        static_cast<uint32_t>(key.size() * 8));
  // Not an ASSERT, which googletest allows only in functions returning void. After a failure the
  // caller gets an empty vector, which cannot pass for ciphertext, as even empty text encrypts to
  // 16 bytes.
  EXPECT_EQ(rc, 0);
  out.resize(rc == 0 ? out_len : 0);
  return out;
}


bool write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads as empty; the caller's size check catches that, because
  // padded output is never empty.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What the openssl command line makes of the same key and input.
bool openssl_ecb(const testsupport::TempDir& dir, const Bytes& key, const Bytes& in, Bytes* out) {
  const std::string in_path = dir.path() + "/plain", out_path = dir.path() + "/cipher";
  if (!write_file(in_path, in)) return false;
  // -K passes the key itself in hex, so no password derivation takes part. Error output is merged
  // into the pipe, where each line the tool prints becomes a test failure.
  std::string cmd = "openssl enc -aes-" + std::to_string(key.size() * 8) + "-ecb -K " + to_hex(key) +
                    " -nosalt -in " + in_path + " -out " + out_path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) ADD_FAILURE() << "openssl: " << buf;
  // pclose waits for the process to end, so the output file is complete before it is read.
  if (pclose(p) != 0) return false;
  *out = read_file(out_path);
  return true;
}

// 128, 192 and 256 bits, in that order; the tests that need just one key use kKeys[0] with a
// length of 128 bits.
const char* const kKeys[] = {
    "000102030405060708090a0b0c0d0e0f",
    "000102030405060708090a0b0c0d0e0f1011121314151617",
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
};

TEST(Aes, Fips197VectorsForEveryKeySize) {
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {kKeys[0], "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {kKeys[1], "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {kKeys[2], "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
  for (const Impl& impl : implementations()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(impl.name) + " key " + c.key);
      Bytes key = from_hex(c.key);
      Bytes out = encrypt(impl, plain, key);
      // A full 16-byte block gets a whole block of padding, hence 32 bytes. ECB enciphers blocks
      // independently, so the first 16 bytes can be compared with the vector alone.
      ASSERT_EQ(out.size(), 32u);
      EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 16)), c.cipher);

      AesContext ctx;
      // Key expansion takes the key length in bytes, while the ECB functions take it in bits: 16
      // here against 128 there.
      ASSERT_TRUE(aes_key_expansion(&ctx, key.data(), static_cast<uint32_t>(key.size())));
      uint8_t back[16];
      aes_decrypt_block(ctx, out.data(), back);
      EXPECT_EQ(to_hex(Bytes(back, back + 16)), to_hex(plain));
    }
  }
}

TEST(Aes, MatchesOpensslAndDecryptsBack) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Empty, one short of a block, exactly one block, one over, and 1 MiB for long runs of blocks.
  const size_t lengths[] = {0, 15, 16, 17, 1u << 20};
  const auto impls = implementations();
  for (const char* hex : kKeys) {
    Bytes key = from_hex(hex);
    for (size_t len : lengths) {
      SCOPED_TRACE("key bits " + std::to_string(key.size() * 8) + ", length " + std::to_string(len));
      Bytes plain = pattern(len, static_cast<uint32_t>(len + key.size()));
      Bytes expected;
      ASSERT_TRUE(openssl_ecb(dir, key, plain, &expected));
      // Rounds down to whole blocks and adds one: lengths 0 and 15 give 16, lengths 16 and 17 give
      // 32.
      ASSERT_EQ(expected.size(), (len & ~size_t{15}) + 16);
      for (const Impl& impl : impls) {
        SCOPED_TRACE(impl.name);
        Bytes cipher = encrypt(impl, plain, key);
        EXPECT_TRUE(cipher == expected);
        // Decryption in place, as the chunk path does it.
        uint32_t out_len = static_cast<uint32_t>(cipher.size());
        // out_len goes in by value as the input length and by address as the capacity; on success
        // it comes back as the length of the text without padding.
        ASSERT_EQ(impl.decrypt(cipher.data(), out_len, cipher.data(), &out_len, key.data(),
                               static_cast<uint32_t>(key.size() * 8)),
                  0);
        ASSERT_EQ(out_len, len);
        // The buffer keeps its padded size, so only the first len bytes are compared.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), cipher.begin()));
      }
    }
  }
}

// Every tail length, in place and across implementations: a block loop that
// mishandles the remainder of the bulk lanes or the pad block shows here.
TEST(Aes, RoundTripsEveryLengthAcrossImplementations) {
  const auto impls = implementations();
  for (const char* hex : kKeys) {
    Bytes key = from_hex(hex);
    const uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    // Up to 200 bytes is 12 whole blocks and 8 more, so each remainder from 0 to 15 occurs with
    // many different block counts.
    for (uint32_t len = 0; len <= 200; ++len) {
      SCOPED_TRACE("key bits " + std::to_string(bits) + ", length " + std::to_string(len));
      Bytes plain = pattern(len, len);
      Bytes reference = encrypt(impls[0], plain, key);
      ASSERT_EQ(reference.size(), (len & ~15u) + 16);
      for (const Impl& enc : impls) {
        Bytes buf = plain;
        // Grown to the padded size so that the result fits over its own input: 17 bytes of text
        // need 32.
        buf.resize(reference.size());
        uint32_t out_len = static_cast<uint32_t>(buf.size());  // exactly enough
        ASSERT_EQ(enc.encrypt(buf.data(), len, buf.data(), &out_len, key.data(), bits), 0);
        ASSERT_TRUE(buf == reference) << enc.name;
        // Each pair decrypts what each pair encrypted, which makes four combinations when the
        // processor has the instructions and one otherwise.
        for (const Impl& dec : impls) {
          // The output needs room for the whole ciphertext, not only the text: a capacity below
          // the input length is refused, as the argument test shows.
          Bytes out(buf.size());
          uint32_t n = static_cast<uint32_t>(out.size());
          ASSERT_EQ(dec.decrypt(buf.data(), out_len, out.data(), &n, key.data(), bits), 0);
          ASSERT_EQ(n, len);
          ASSERT_TRUE(std::equal(plain.begin(), plain.end(), out.begin())) << enc.name << " -> " << dec.name;
        }
      }
    }
  }
}

// What the library's EVP interface makes of a key and input, padding included.
bool evp_ecb_encrypt(const Bytes& key, const Bytes& in, Bytes* out) {
  // Any size other than 16 or 24 falls through to AES-256, which reads 32 key bytes, so callers
  // must pass one of the three valid sizes.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  out->assign(in.size() + 16, 0);
  int n = 0, tail = 0;
  // Each step runs only if the one before succeeded. Update writes the whole blocks and Final the
  // padded rest after them: 20 bytes of input give 16 and then 16.
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out->data(), &n, data_of(in), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out->data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n + tail) : 0);
  return ok;
}

// Random keys of every size and random text of random length against the
// library: the decryption's inverse mix is checked on states no
// fixed vector reaches. Decryption runs in place, as the chunk path does it.
TEST(Aes, RandomKeysAndTextAgreeWithTheLibraryBothWays) {
  // A fixed seed repeats the same keys and texts on each run, so the round number in a failure
  // message is enough to reproduce it.
  std::mt19937 rng(20261218);
  const auto impls = implementations();
  for (int round = 0; round < 600; ++round) {
    // Cycles through 16, 24 and 32 bytes, 200 rounds for each size.
    Bytes key(16 + 8 * (round % 3));
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Bytes plain(rng() % 300);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    const uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    SCOPED_TRACE("round " + std::to_string(round) + ", key bits " + std::to_string(bits) + ", length " +
                 std::to_string(plain.size()));
    Bytes expected;
    ASSERT_TRUE(evp_ecb_encrypt(key, plain, &expected));
    for (const Impl& impl : impls) {
      SCOPED_TRACE(impl.name);
      ASSERT_TRUE(encrypt(impl, plain, key) == expected);
      Bytes buf = expected;
      uint32_t n = static_cast<uint32_t>(buf.size());
      ASSERT_EQ(impl.decrypt(buf.data(), n, buf.data(), &n, key.data(), bits), 0);
      ASSERT_EQ(n, plain.size());
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }
  }
}

TEST(Aes, ArgumentErrorsLeaveOutputLengthAlone) {
  const Bytes key = from_hex(kKeys[0]);
  uint8_t in[64] = {};
  uint8_t out[64];
  struct Case {
    const char* what;
    bool decrypt;
    const uint8_t* in;
    uint32_t in_len;
    // Encryption needs the padded size, so 15 is one short for empty input and 31 one short for 16
    // bytes. Near 4 GiB, 0xFFFFFFF5 rounds down to 0xFFFFFFF0, and adding 16 wraps a 32-bit length
    // to 0.
    uint32_t capacity;
    const uint8_t* key;
    uint32_t key_bits;
    int rc;
  } cases[] = {
      {"encrypt empty, capacity 15", false, in, 0, 15, key.data(), 128, kAesOutputTooSmall},
      {"encrypt 16, capacity 31", false, in, 16, 31, key.data(), 128, kAesOutputTooSmall},
      {"encrypt null input", false, nullptr, 0, 64, key.data(), 128, kAesBadArgument},
      {"encrypt null key", false, in, 0, 64, nullptr, 128, kAesBadArgument},
      {"encrypt 64-bit key", false, in, 16, 64, key.data(), 64, kAesBadArgument},
      // The padded length does not fit 32 bits; the input is never read.
      {"encrypt length near 4 GiB", false, in, 0xFFFFFFF5u, 64, key.data(), 128, kAesBadArgument},
      {"decrypt empty", true, in, 0, 64, key.data(), 128, kAesBadArgument},
      {"decrypt 20 bytes", true, in, 20, 64, key.data(), 128, kAesBadArgument},
      {"decrypt 32 into 31", true, in, 32, 31, key.data(), 128, kAesOutputTooSmall},
      {"decrypt 64-bit key", true, in, 32, 64, key.data(), 64, kAesBadArgument},
      {"decrypt null output length", true, in, 32, 64, key.data(), 128, kAesBadArgument},
  };
  for (const Impl& impl : implementations()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(impl.name) + ": " + c.what);
      uint32_t out_len = c.capacity;
      // The null length pointer is chosen by the label's text, so rewording that row without
      // changing this search would pass a real pointer instead.
      uint32_t* len_arg = std::strstr(c.what, "null output length") ? nullptr : &out_len;
      AesEcbFn fn = c.decrypt ? impl.decrypt : impl.encrypt;
      EXPECT_EQ(fn(c.in, c.in_len, out, len_arg, c.key, c.key_bits), c.rc);
      // A refused call must not touch the length, so it still holds the capacity given.
      EXPECT_EQ(out_len, c.capacity);
    }
  }
}

TEST(Aes, WrongPaddingIsAnError) {
  const Bytes key = from_hex(kKeys[0]);
  AesContext ctx;
  ASSERT_TRUE(aes_key_expansion(&ctx, key.data(), 16));
  struct Case {
    const char* what;
    // The last byte gives the pad length, valid from 1 to 16, and that many final bytes must all
    // equal it. In the two rows ending in 03 03, the third byte from the end is 0d or 04 instead
    // of 03, so both are refused.
    const char* last_block;  // deciphered text of the last block
    int rc;
    uint32_t len;
  } cases[] = {
      {"last byte 0", "000102030405060708090a0b0c0d0e00", kAesBadArgument, 0},
      {"last byte 17", "000102030405060708090a0b0c0d0e11", kAesBadArgument, 0},
      {"last byte 3, predecessors differ", "00010203040506070809030b0c0d0303", kAesBadArgument, 0},
      {"last byte 3, one predecessor differs", "000102030405060708090a0b0c040303", kAesBadArgument, 0},
      {"16 bytes of 16", "10101010101010101010101010101010", kAesOk, 16},
      {"one byte of 1", "000102030405060708090a0b0c0d0e01", kAesOk, 31},
  };
  for (const Impl& impl : implementations()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(impl.name) + ": " + c.what);
      Bytes plain = pattern(16, 7);
      Bytes last = from_hex(c.last_block);
      plain.insert(plain.end(), last.begin(), last.end());
      Bytes cipher(32);
      // Enciphered with the block function, because the ECB functions would append valid padding
      // of their own and the crafted block would no longer be last.
      aes_encrypt_block(ctx, plain.data(), cipher.data());
      aes_encrypt_block(ctx, plain.data() + 16, cipher.data() + 16);
      Bytes out(32);
      uint32_t out_len = 32;
      EXPECT_EQ(impl.decrypt(cipher.data(), 32, out.data(), &out_len, key.data(), 128), c.rc);
      // A full pad block leaves 16 of the 32 bytes and a single pad byte leaves 31; on an error
      // the length stays at 32.
      EXPECT_EQ(out_len, c.rc == kAesOk ? c.len : 32u);
    }
  }
}

TEST(CipherTable, AnyVendorWithAesNiQualifies) {
  struct Case {
    // With a highest leaf of 0 there is no leaf 1 to take ecx from, so the last row fails although
    // its bit is set. The row with the inverted mask sets every other bit, to show that only this
    // one counts.
    uint32_t max_leaf;
    const char* vendor;
    uint32_t ecx;
    bool qualifies;
  } cases[] = {
      {13, "GenuineIntel", plat::kCpuIdEcxAesNi, true},
      {13, "AuthenticAMD", plat::kCpuIdEcxAesNi, true},
      {13, "HygonGenuine", plat::kCpuIdEcxAesNi, true},
      {13, "GenuineIntel", ~plat::kCpuIdEcxAesNi, false},
      {13, "AuthenticAMD", 0, false},
      {0, "GenuineIntel", plat::kCpuIdEcxAesNi, false},
  };
  for (const Case& c : cases) {
    plat::CpuIdentity id;
    id.max_leaf = c.max_leaf;
    // The vendor names are exactly 12 characters, so strncpy adds no terminator here.
    std::strncpy(id.vendor, c.vendor, 12);
    id.leaf1_ecx = c.ecx;
    EXPECT_EQ(cpu_qualifies_for_aesni(id), c.qualifies) << c.vendor << " leaf " << c.max_leaf << " ecx " << c.ecx;
  }
  // On the running processor, the table's answer must match both the rule applied to the real
  // identity and the query that implementations() uses.
  EXPECT_EQ(cpu_has_aesni(), cpu_qualifies_for_aesni(plat::cpu_identity()));
  EXPECT_EQ(cpu_has_aesni(), plat::cpu_reports_aesni());
}

TEST(CipherTable, StartsOnSoftwareAndSwitchesToTheInstructionPair) {
  // The checks below are EXPECTs, which carry on after a failure, so the restore at the end is
  // still reached. An ASSERT would return early and leave the changed table to later tests.
  const CipherTable saved = cipher_table;
  EXPECT_EQ(cipher_table.encrypt, &aes_ecb_encrypt);
  EXPECT_EQ(cipher_table.decrypt, &aes_ecb_decrypt);
  // Switches without regard to the processor. Only the pointers are compared and nothing is
  // enciphered, so this also runs where the instructions are absent.
  cipher_table_use_aesni();
  EXPECT_EQ(cipher_table.encrypt, &aes_ecb_encrypt_ni);
  EXPECT_EQ(cipher_table.decrypt, &aes_ecb_decrypt_ni);
  cipher_table = saved;
}

TEST(CipherTable, StartUpChoiceFollowsTheProcessorAndNamesItsVendor) {
  const CipherTable saved = cipher_table;
  // Must exist before the choice is made, or the message would not be captured.
  testsupport::LogCapture log;
  const bool switched = cipher_table_choose();
  EXPECT_EQ(switched, cpu_has_aesni());
  if (switched) {
    EXPECT_EQ(cipher_table.encrypt, &aes_ecb_encrypt_ni);
    // The word intel is fixed text in the message whoever made the processor; the real vendor
    // follows at the end.
    EXPECT_TRUE(log.contains(std::string("intel aes-ni enable. cpu vendor: ") + plat::cpu_identity().vendor))
        << log.text();
  } else {
    // Without the instructions the table stays on software and the log does not mention aes-ni.
    EXPECT_EQ(cipher_table.encrypt, &aes_ecb_encrypt);
    EXPECT_FALSE(log.contains("aes-ni")) << log.text();
  }
  cipher_table = saved;
}

}  // namespace
