/*
 * Follows a Chunk through the steps of a backup and back: its id from the plain bytes,
 * compression, encryption, then deciphering, decompression and the id once more. Helpers wrap byte
 * vectors in chunks, and the results are compared with zlib, MD5 and the cipher table called
 * directly, so an error made alike in both directions still shows. Failure cases check the code
 * returned and that buffer, length and flags stay as they were. Two tests touch state that
 * outlives them, the digest hook Chunk::on_digest and the keys in system_info, and put it back at
 * the end.
 */
#include "client/backup/chunk.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "client/backup/chunkkeys.h"
#include "client/core/systeminfo.h"
#include "lib/common/ciphertable.h"
#include "lib/common/hashes.h"
#include "lib/common/md5.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"

using vantorel::Chunk;

namespace {

using Bytes = std::vector<uint8_t>;

// Must differ from kKey2: the cipher tests decipher with one named key to prove which of the two
// was used.
const uint8_t kKey1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kKey2[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                           0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};

// Hands the chunk a malloc'd copy, since the chunk takes the buffer over and its free() gives it
// back; the vector's own storage could not be passed.
void attach_copy(Chunk* c, const Bytes& b) {
  // malloc(0) may return null, so empty input asks for one byte; the length attached is still 0.
  auto* buf = static_cast<uint8_t*>(std::malloc(b.empty() ? 1 : b.size()));
  if (!b.empty()) std::memcpy(buf, b.data(), b.size());
  c->attach_data(buf, static_cast<uint32_t>(b.size()));
}

// A fresh chunk holding plain data, as the file entry makes it.
Chunk* plain_chunk(const Bytes& b) {
  auto* c = new Chunk();
  attach_copy(c, b);
  // decompress_data compares data_len with this to tell whether there is anything to unpack, so it
  // has to be the plain size.
  c->origin_size = static_cast<uint32_t>(b.size());
  // The caller ends the chunk's life with free().
  return c;
}

// Not for a released chunk: its data is null while data_len keeps the old value, so the range
// would run from null.
Bytes data_of(const Chunk& c) { return Bytes(c.data, c.data + c.data_len); }

// The same n and seed give the same bytes each time, which lets a test build one chunk twice and
// compare.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Repeats an 11-byte text; i % 11 stays within 0 to 10 and so never picks the literal's
// terminating zero.
Bytes compressible(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("chunk text "[i % 11]);
  return b;
}

// Keys of the test's own, as the chunk processor passes the settings' keys.
class TestKeys final : public vantorel::ChunkKeys {
 public:
  void data_key(uint8_t out[16]) const override { std::memcpy(out, kKey1, 16); }
  void data_key2(uint8_t out[16]) const override { std::memcpy(out, kKey2, 16); }
  uint32_t key_flags() const override { return flags; }
  // With 0, decrypt_data takes data_key; a test sets kKeyFlagOtherDevice here to have it take
  // data_key2.
  uint32_t flags = 0;
};

// Shares its name with vantorel::ChunkKeys, which is why that one is written in full here; a
// using-declaration for it would clash. Each test gets a new fixture, so flags set in one do not
// reach the next.
class ChunkKeys : public ::testing::Test {
 protected:
  TestKeys keys_;
};

TEST(Chunk, ConstructionDefaults) {
  Chunk c;
  EXPECT_EQ(c.owner, nullptr);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(c.origin_size, 0u);
  EXPECT_EQ(c.data_len, 0u);
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(c.changed_bytes, 0u);
  EXPECT_EQ(c.transferred_bytes, 0u);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(c.storage_id, UINT64_MAX);
  EXPECT_EQ(c.storage_offset, UINT64_MAX);
  EXPECT_TRUE(c.r5blocks.empty());
}

TEST(Chunk, IdIsMd5FollowedByLittleEndianWeakChecksum) {
  Chunk* c = plain_chunk({'a', 'b', 'c'});
  // The first 32 digits are the MD5 of "abc", the last 8 the weak checksum 0x024A0126 with its low
  // byte first. Its low half equals the byte sum 97 + 98 + 99 = 294 = 0x126, its high half the sum
  // of the running totals 97 + 195 + 294 = 586 = 0x24A.
  EXPECT_EQ(c->compute_id(), "900150983CD24FB0D6963F7D28E17F7226014A02");
  EXPECT_EQ(c->hex_id(), "900150983CD24FB0D6963F7D28E17F7226014A02");
  const uint8_t tail[4] = {0x26, 0x01, 0x4A, 0x02};
  EXPECT_EQ(std::memcmp(c->id + 16, tail, 4), 0);
  c->free();

  // Same bytes, same id, wherever they come from; one byte more, another id.
  Chunk* a = plain_chunk(compressible(5000));
  Chunk* b = plain_chunk(compressible(5000));
  Chunk* d = plain_chunk(compressible(5001));
  // The offset takes no part in the id, so equal data at different places in files is recognised
  // as one block.
  b->offset = 123456;
  EXPECT_EQ(a->compute_id(), b->compute_id());
  EXPECT_NE(a->compute_id(), d->compute_id());
  a->free();
  b->free();
  d->free();
}

TEST(Chunk, ReleaseKeepsLengthAndIsIdempotent) {
  Chunk* c = plain_chunk(Bytes(100, 7));
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(8));
  // Only the buffer goes; data_len stays at 100 because it still tells the stored size.
  c->release_data();
  EXPECT_EQ(c->data, nullptr);
  EXPECT_EQ(c->data_len, 100u);
  c->release_data();
  // The return value is the attached length, and buf belongs to the chunk from here on.
  EXPECT_EQ(c->attach_data(buf, 8), 8u);
  EXPECT_EQ(c->data, buf);
  c->r5blocks = "1:2:3";
  c->free();  // frees the buffer and the text; the leak checker watches
}

// Zeros, in a buffer or unheld (a hole), have the id of their bytes; the id
// of each chunk size is computed once, other lengths each time.
TEST(Chunk, ZerosHaveTheIdOfTheirBytesComputedOncePerChunkSize) {
  // Static, so that the lambda below can count without capturing anything.
  static uint32_t digests = 0;
  Chunk::on_digest = [](uint32_t) { ++digests; };
  // kept marks the chunk sizes, 65536 and 4194304, whose zero id is remembered; 65537 is one byte
  // past the first and must be digested anew.
  const struct {
    uint32_t size;
    bool kept;
  } cases[] = {{0x10000, true}, {0x400000, true}, {65537, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes zeros(c.size, 0);
    uint8_t expected[vantorel::kChunkIdSize];
    md5(zeros.data(), static_cast<int32_t>(c.size), expected);
    const uint32_t weak = weak_checksum(zeros.data(), static_cast<int32_t>(c.size));
    // Shifting instead of copying the integer puts the low byte first on any machine.
    for (int i = 0; i < 4; ++i) expected[16 + i] = static_cast<uint8_t>(weak >> (8 * i));

    Chunk* held = plain_chunk(zeros);
    Chunk unheld;
    unheld.attach_zeros(c.size);
    // The order matters: this call makes sure the id of a kept size is known before the counter is
    // cleared. The unheld chunk must then need no digest for a kept size and exactly one for the
    // others.
    held->compute_id();
    digests = 0;
    unheld.compute_id();
    EXPECT_EQ(std::memcmp(held->id, expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(unheld.id, expected, sizeof expected), 0);
    EXPECT_EQ(digests, c.kept ? 0u : 1u);
    EXPECT_TRUE(held->data_matches_id());
    // Two at once, one of them zeros: the ids of one by one.
    Chunk* other = plain_chunk(random_bytes(c.size, 3));
    // Same seed as other, so the same bytes: its id, computed alone, is the reference for the one
    // computed as part of a pair.
    Chunk* alone = plain_chunk(random_bytes(c.size, 3));
    alone->compute_id();
    Chunk::compute_ids(held, other);
    EXPECT_EQ(std::memcmp(held->id, expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(other->id, alone->id, sizeof expected), 0);
    // Held when needed: a buffer of zeros of the length.
    ASSERT_EQ(unheld.hold_zeros(), 0);
    ASSERT_NE(unheld.data, nullptr);
    EXPECT_FALSE(unheld.zeros);
    EXPECT_EQ(data_of(unheld), zeros);
    EXPECT_TRUE(unheld.data_matches_id());
    // unheld is missing from the list because it lives on the stack.
    for (Chunk* p : {held, other, alone}) p->free();
  }
  // A chunk that held zeros and is released (stored) tells its stored size.
  Chunk stored;
  stored.attach_zeros(100);
  stored.release_data();
  EXPECT_FALSE(stored.zeros);
  EXPECT_EQ(stored.data_len, 100u);
  // The hook is shared by all chunks, so it is taken out before other tests run.
  Chunk::on_digest = nullptr;
}

TEST(ChunkCompress, ZerosShrinkWithBothMethods) {
  // Bit 0 says compressed and bits 4 to 6 name the algorithm. LZ4 clears those three and sets bit
  // 4: 0x6C becomes 0x0C, then 0x1D with 0x10 and 0x01 added. Zlib only adds bit 0, so 0x0C
  // becomes 0x0D.
  struct Case {
    uint8_t method;
    uint32_t flags_before;
    uint32_t flags_after;
  } cases[] = {
      {vantorel::kChunkCompressZlib, 0x00, 0x01},
      {vantorel::kChunkCompressZlib, 0x0C, 0x0D},  // algorithm bits untouched
      {vantorel::kChunkCompressLz4, 0x00, 0x11},
      {vantorel::kChunkCompressLz4, 0x6C, 0x1D},   // bits 5 and 6 cleared
  };
  const Bytes zeros(65536, 0);
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int(k.method) << " flags " << k.flags_before);
    Chunk* c = plain_chunk(zeros);
    c->flags = k.flags_before;
    // A value no case expects, so a ratio left unwritten would show.
    uint8_t ratio = 77;
    EXPECT_EQ(c->compress_data(k.method, &ratio), 0);
    EXPECT_EQ(c->flags, k.flags_after);
    // The percentage is cut to a whole number: anything under 656 of 65536 bytes gives 0.
    EXPECT_EQ(ratio, 0);
    EXPECT_LT(c->data_len, 1000u);
    EXPECT_EQ(c->origin_size, 65536u);
    EXPECT_EQ(c->decompress_data(), 0);
    EXPECT_EQ(data_of(*c), zeros);
    EXPECT_EQ(c->flags, k.flags_after);  // decompression leaves the flags
    c->free();
  }
}

TEST(ChunkCompress, DataThatDoesNotShrinkStaysPlain) {
  const Bytes noise = random_bytes(4096, 42);
  for (uint8_t method : {uint8_t{0}, uint8_t{1}, uint8_t{5}}) {
    SCOPED_TRACE(int(method));
    testsupport::LogCapture log;
    Chunk* c = plain_chunk(noise);
    // The same address afterwards shows that the chunk kept its buffer and did not swap in a
    // packed or copied one.
    const uint8_t* before = c->data;
    uint8_t ratio = 0;
    EXPECT_EQ(c->compress_data(method, &ratio), 0);
    EXPECT_EQ(ratio, 100);
    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->data, before);
    EXPECT_EQ(data_of(*c), noise);
    // Incompressible data is normal: nothing above TRACE.
    EXPECT_FALSE(log.contains("[ERROR]") || log.contains("[WARN]")) << log.text();
    c->free();
  }
}

TEST(ChunkCompress, RatioIsPercentOfOriginalAndMayBeNull) {
  const Bytes text = compressible(10000);
  // compressBound gives the worst-case room; compress then overwrites bound with the real stream
  // length, which the checks below rely on.
  uLongf bound = compressBound(text.size());
  Bytes z(bound);
  ASSERT_EQ(compress(z.data(), &bound, text.data(), text.size()), Z_OK);

  Chunk* c = plain_chunk(text);
  uint8_t ratio = 0;
  EXPECT_EQ(c->compress_data(vantorel::kChunkCompressZlib, &ratio), 0);
  EXPECT_EQ(c->data_len, bound);  // the zlib stream as the library writes it
  EXPECT_EQ(ratio, bound * 100 / text.size());
  c->free();

  c = plain_chunk(text);
  EXPECT_EQ(c->compress_data(vantorel::kChunkCompressLz4, nullptr), 0);
  EXPECT_EQ(c->flags, 0x11u);
  c->free();

  // No data: nothing to compress and no division by its length.
  c = new Chunk();
  // Cleared first, so the 100 expected below must have been written by the call for an empty
  // chunk.
  ratio = 0;
  EXPECT_EQ(c->compress_data(vantorel::kChunkCompressZlib, &ratio), 0);
  EXPECT_EQ(ratio, 100);
  EXPECT_EQ(c->flags, 0u);
  c->free();
}

// Length decides, not the flag: with data_len and origin_size both 300 the data is taken as plain,
// even when bit 0 claims compression. That contradiction is logged; without the bit the call is
// silent.
TEST(ChunkDecompress, SkipsDataThatHasItsOriginalSize) {
  for (uint32_t flags : {0x00u, 0x01u, 0x11u}) {
    SCOPED_TRACE(flags);
    Chunk* c = plain_chunk(compressible(300));
    c->compute_id();
    c->flags = flags;
    const uint8_t* before = c->data;
    {
      testsupport::LogCapture log;
      EXPECT_EQ(c->decompress_data(), 0);
      if (flags & 1)
        EXPECT_TRUE(log.contains(c->hex_id() + " skip decompress"));
      else
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(c->data, before);
    EXPECT_EQ(c->flags, flags);
    c->free();
  }
}

TEST(ChunkDecompress, FailuresKeepTheFetchedData) {
  const Bytes text = compressible(20000);
  // Room for the output follows the claimed size: 10000 + 1024 bytes cannot hold the 20000 that
  // come out, hence the buffer error. UINT32_MAX - 100 plus 1024 would wrap to 923 in 32 bits, so
  // sizes above the limit have to be refused before any such sum.
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t origin_size;  // what the row claims
    bool corrupt;
    int rc;
  } cases[] = {
      {"unknown algorithm", 0x21, 20000, false, 20000 + 1024},
      {"zlib, size understated", 0x01, 10000, false, Z_BUF_ERROR},
      {"zlib, corrupt stream", 0x01, 20000, true, Z_DATA_ERROR},
      {"lz4, size understated", 0x11, 10000, false, -1},  // any negative LZ4 code
      {"size beyond any chunk", 0x01, vantorel::kChunkMaxOriginSize + 1, false, 22},
      {"size that wraps", 0x01, UINT32_MAX - 100, false, 22},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Chunk* c = plain_chunk(text);
    // Packs with the algorithm the flags name, before the flags are overwritten: 0x11 >> 4 is 1
    // for LZ4, 0x01 >> 4 is 0 for zlib. 0x21 gives 2 and falls to zlib too, so there the stream is
    // good and only the flag is unknown.
    ASSERT_EQ(c->compress_data((k.flags >> 4) == 1 ? 1 : 0, nullptr), 0);
    c->flags = k.flags;
    c->origin_size = k.origin_size;
    if (k.corrupt) c->data[c->data_len / 2] ^= 0x5A;
    const Bytes fetched = data_of(*c);
    const int rc = c->decompress_data();
    if (k.rc == -1)
      EXPECT_LT(rc, 0);
    else
      EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(data_of(*c), fetched);
    EXPECT_EQ(c->flags, k.flags);
    c->free();
  }
}

TEST(ChunkDecompress, WrongFlagStillDecompressesWithAWarning) {
  const Bytes text = compressible(20000);
  Chunk* c = plain_chunk(text);
  ASSERT_EQ(c->compress_data(vantorel::kChunkCompressZlib, nullptr), 0);
  // The lengths still differ, so the data is unpacked despite the missing bit 0; algorithm bits of
  // 0 select zlib, which matches this stream.
  c->flags = 0;
  testsupport::LogCapture log;
  EXPECT_EQ(c->decompress_data(), 0);
  EXPECT_TRUE(log.contains("incorrect chunk(" + c->hex_id() + ") flag=0"));
  EXPECT_EQ(data_of(*c), text);
  c->free();
}

TEST(Lz4Wrappers, CapacityAndLengths) {
  const Bytes text = compressible(5000);
  Bytes packed(5000);
  // Goes in as the capacity and comes out as the bytes written; on failure it keeps its value, as
  // the check for 10 below shows.
  uint32_t len = 10;  // far too small
  {
    testsupport::LogCapture log;
    EXPECT_EQ(vantorel::_lz4_compress(text.data(), 5000, packed.data(), &len), plat::err::kCrtNoSpace);
    EXPECT_EQ(len, 10u);
    EXPECT_FALSE(log.contains("[ERROR]"));
  }
  len = 5000;
  ASSERT_EQ(vantorel::_lz4_compress(text.data(), 5000, packed.data(), &len), 0);
  ASSERT_LT(len, 5000u);

  Bytes out(6000);
  uint32_t out_len = 6000;
  ASSERT_EQ(vantorel::_lz4_decompress(packed.data(), len, out.data(), &out_len), 0);
  EXPECT_EQ(out_len, 5000u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5000), text);

  // Lengths that an int cannot carry never reach the library.
  out_len = 6000;
  EXPECT_EQ(vantorel::_lz4_decompress(packed.data(), 0x80000000u, out.data(), &out_len), plat::err::kCrtBadArgument);
  // This length does fit an int but lies above LZ4's own input limit of 0x7E000000. The text holds
  // only 5000 bytes, so the refusal must come before anything is read.
  EXPECT_EQ(vantorel::_lz4_compress(text.data(), 0x7F000000u, packed.data(), &out_len), plat::err::kCrtBadArgument);
}

TEST_F(ChunkKeys, EncryptPadsToWholeBlocksAndSetsTheFlag) {
  // Padding always adds 1 to 16 bytes, so the result is (in / 16 + 1) * 16: 17 gives 32, and 16,
  // already a whole block, also grows to 32.
  struct Case {
    uint32_t in;
    uint32_t out;
  } cases[] = {{1, 16}, {16, 32}, {17, 32}, {65536, 65552}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    const Bytes plain = random_bytes(k.in, k.in);
    Chunk* c = plain_chunk(plain);
    c->flags = 0x11;
    EXPECT_EQ(c->encrypt_data(keys_), 0);
    EXPECT_EQ(c->data_len, k.out);
    EXPECT_EQ(c->flags, 0x13u);

    // Enciphered with data_key: the cipher itself gives the plain data back.
    Bytes out(k.out);
    // Capacity on the way in, length without the padding on the way out; the resize below depends
    // on that.
    uint32_t out_len = k.out;
    ASSERT_EQ(cipher_table.decrypt(c->data, c->data_len, out.data(), &out_len, kKey1, 128), 0);
    out.resize(out_len);
    EXPECT_EQ(out, plain);

    EXPECT_EQ(c->decrypt_data(keys_), 0);
    EXPECT_EQ(data_of(*c), plain);
    EXPECT_EQ(c->flags, 0x13u);  // deciphering leaves the flags
    c->free();
  }
}

TEST_F(ChunkKeys, OtherDeviceDataIsDecipheredWithTheSecondKey) {
  const Bytes plain = compressible(1000);
  // Room to spare: 1000 bytes pad to 1008, and the resize below cuts the vector to what was
  // written, since deciphering needs whole blocks.
  Bytes sealed(1016);
  uint32_t sealed_len = 1016;
  ASSERT_EQ(cipher_table.encrypt(plain.data(), 1000, sealed.data(), &sealed_len, kKey2, 128), 0);
  sealed.resize(sealed_len);

  keys_.flags = vantorel::kKeyFlagOtherDevice;
  Chunk* c = plain_chunk(sealed);
  EXPECT_EQ(c->decrypt_data(keys_), 0);
  EXPECT_EQ(data_of(*c), plain);

  // Enciphering always takes data_key, whatever key_flags says.
  EXPECT_EQ(c->encrypt_data(keys_), 0);
  Bytes out(c->data_len);
  uint32_t out_len = c->data_len;
  ASSERT_EQ(cipher_table.decrypt(c->data, c->data_len, out.data(), &out_len, kKey1, 128), 0);
  out.resize(out_len);
  EXPECT_EQ(out, plain);
  c->free();
}

TEST_F(ChunkKeys, CipherFailuresLeaveTheChunkAlone) {
  // Not whole blocks: no ciphertext of ours.
  Chunk* c = plain_chunk(Bytes(33, 1));
  const uint8_t* before = c->data;
  EXPECT_EQ(c->decrypt_data(keys_), plat::err::kCrtBadArgument);
  EXPECT_EQ(c->data_len, 33u);
  EXPECT_EQ(c->data, before);
  c->free();

  // Released data cannot be enciphered or deciphered.
  c = plain_chunk(Bytes(32, 1));
  // data_len stays at 32, a whole number of blocks, so the length alone would pass; it is the null
  // buffer that has to be refused.
  c->release_data();
  EXPECT_EQ(c->encrypt_data(keys_), plat::err::kCrtBadArgument);
  EXPECT_EQ(c->decrypt_data(keys_), plat::err::kCrtBadArgument);
  EXPECT_EQ(c->flags, 0u);
  EXPECT_EQ(c->data_len, 32u);
  c->free();
}

// The id is taken from the plain bytes, and compression comes before encryption because ciphertext
// hardly shrinks. The restore runs the steps backwards and must arrive at the same id.
TEST_F(ChunkKeys, BackupAndRestoreStepsRoundTrip) {
  const Bytes plain = compressible(65536);
  for (uint8_t method : {vantorel::kChunkCompressZlib, vantorel::kChunkCompressLz4}) {
    SCOPED_TRACE(int(method));
    Chunk* c = plain_chunk(plain);
    const std::string id = c->compute_id();
    ASSERT_EQ(c->compress_data(method, nullptr), 0);
    ASSERT_EQ(c->encrypt_data(keys_), 0);
    const uint32_t stored_len = c->data_len;
    const uint32_t stored_flags = c->flags;
    // Copied out before free() gives the buffer back.
    const Bytes stored = data_of(*c);
    c->free();

    // A restore rebuilds the chunk from its row and the fetched bytes.
    Chunk* r = new Chunk();
    attach_copy(r, stored);
    // The stored bytes do not tell their plain size; without it decompress_data could neither see
    // that they are packed nor size its output.
    r->origin_size = 65536;
    r->flags = stored_flags | vantorel::kChunkFlagCloud;
    EXPECT_EQ(r->data_len, stored_len);
    ASSERT_EQ(r->decrypt_data(keys_), 0);
    ASSERT_EQ(r->decompress_data(), 0);
    EXPECT_EQ(data_of(*r), plain);
    EXPECT_EQ(r->compute_id(), id);
    r->free();
  }
}

// The service's keys are the settings' keys, read when asked.
TEST(ServiceChunkKeys, AreTheSettingsKeys) {
  using vantorel::system_info;
  // system_info is global to the process, so its keys and flags are saved here and put back at the
  // end for the tests that follow.
  uint8_t saved[16], saved2[16];
  system_info.get_data_key(saved);
  system_info.get_data_key2(saved2);
  const uint32_t saved_flags = system_info.key_flags.load();

  system_info.set_data_key(kKey1);
  system_info.set_data_key2(kKey2);
  system_info.key_flags.store(vantorel::kKeyFlagOtherDevice);
  const vantorel::ChunkKeys& keys = vantorel::service_chunk_keys();
  uint8_t k[16], k2[16];
  keys.data_key(k);
  keys.data_key2(k2);
  EXPECT_EQ(0, std::memcmp(k, kKey1, 16));
  EXPECT_EQ(0, std::memcmp(k2, kKey2, 16));
  EXPECT_EQ(keys.key_flags(), vantorel::kKeyFlagOtherDevice);

  system_info.set_data_key(saved);
  system_info.set_data_key2(saved2);
  system_info.key_flags.store(saved_flags);
}

}  // namespace
