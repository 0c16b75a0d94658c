// The file index object: the writer's exact text, the reader's round trip,
// the older versions it still takes, and texts it must refuse without
// changing the entry.
#include "client/backup/fileindex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "client/backup/chunk.h"
#include "client/backup/filenode.h"
#include "tests/support/logcapture.h"

namespace vantorel {
namespace {

constexpr uint64_t kAllOnes = 18446744073709551615ull;
const char kId1[] = "000102030405060708090A0B0C0D0E0F10111213";
const char kId2[] = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";

Chunk* add_chunk(FileNode& file, uint8_t seed, uint64_t offset, uint32_t data_len, uint32_t origin, uint32_t flags) {
  Chunk* c = new Chunk();
  for (uint32_t i = 0; i < kChunkIdSize; ++i) c->id[i] = static_cast<uint8_t>(seed + i);
  c->offset = offset;
  c->data_len = data_len;
  c->origin_size = origin;
  c->flags = flags;
  c->storage_id = kAllOnes;
  c->storage_offset = kAllOnes;
  c->owner = &file;
  file.chunks.push_back(c);
  return c;
}

std::string serialize(FileNode& file) {
  TextBuffer buf;
  file.serialize(buf);
  std::string text(buf.data ? buf.data : "", buf.length);
  text_buffer_free(buf);
  return text;
}

// An entry with no file behind it (the constructor finds nothing to stat).
struct Entry {
  explicit Entry(const std::string& name) : file("", name, std::string()) {}
  FileNode file;
};

TEST(FileIndexWrite, OneCloudChunkIsTheDocumentedExample) {
  Entry e("a b.txt");
  e.file.set_size(5);
  e.file.backuptime = 1700000000;
  e.file.atime = 11;
  e.file.mtime = 22;
  e.file.ctime = 33;
  e.file.filehash = 444;
  add_chunk(e.file, 0, 0, 21, 5, kChunkFlagCloud | kChunkFlagEncrypted);
  const std::string body = std::string(kId1) + " 0 21 5 10 18446744073709551615 18446744073709551615 R5B:\r\n";
  EXPECT_EQ(serialize(e.file),
            "ZRV 1.3 FILE\r\nNAME=a%20b.txt\r\nFILESIZE=5\r\nMODE=0\r\nBACKUPTIME=1700000000\r\nATIME=11\r\n"
            "MTIME=22\r\nCTIME=33\r\nHASH=444\r\nBODYLEN=" +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(FileIndexWrite, LocalChunkWithPlacementAndAnEncodedName) {
  Entry e("d/\xE4\xB8\xAD x");
  e.file.set_size(70000);
  e.file.mode = 0644;
  e.file.backuptime = static_cast<uint64_t>(-5);  // printed signed
  add_chunk(e.file, 0, 0, 65552, 65536, kChunkFlagLocal);
  Chunk* second = add_chunk(e.file, 0xA0, 65536, 100, 4464, kChunkFlagCloud | kChunkFlagCompressed);
  e.file.chunks[0]->storage_id = (6ull << 32) | 2;
  e.file.chunks[0]->storage_offset = 7;
  second->r5blocks = std::string("\x01\xAB\x00", 3);
  const std::string body = std::string(kId1) + " 0 65552 65536 4 25769803778 7 R5B:\r\n" + kId2 +
                           " 65536 100 4464 9 18446744073709551615 18446744073709551615 R5B:01AB00\r\n";
  EXPECT_EQ(serialize(e.file), "ZRV 1.3 FILE\r\nNAME=d%2F%E4%B8%AD%20x\r\nFILESIZE=70000\r\nMODE=420\r\n"
                               "BACKUPTIME=-5\r\nATIME=0\r\nMTIME=0\r\nCTIME=0\r\nHASH=0\r\nBODYLEN=" +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

void expect_same_chunk(const Chunk& a, const Chunk& b) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.id), kChunkIdSize),
            std::string(reinterpret_cast<const char*>(b.id), kChunkIdSize));
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.data_len, b.data_len);
  EXPECT_EQ(a.origin_size, b.origin_size);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.storage_id, b.storage_id);
  EXPECT_EQ(a.storage_offset, b.storage_offset);
  EXPECT_EQ(a.r5blocks, b.r5blocks);
}

TEST(FileIndexRead, WhatIsWrittenReadsBackFieldByField) {
  Entry e("n\xFF%+ame");
  e.file.set_size(200000);
  e.file.mode = 0x81A4;
  e.file.backuptime = static_cast<uint64_t>(-1234567);
  e.file.atime = 1;
  e.file.mtime = UINT64_MAX;
  e.file.ctime = 3;
  add_chunk(e.file, 1, 0, 4194320, 4194304, 0xFFFFFFFFu)->r5blocks = std::string(240, '\xEE');
  add_chunk(e.file, 2, 4194304, 0, 0, 0);
  e.file.chunks[1]->storage_id = 12;
  e.file.chunks[1]->storage_offset = 0;
  const std::string text = serialize(e.file);

  Entry back("__invalid__");
  back.file.filehash = 99;
  ASSERT_EQ(back.file.parse_from_string(text), 0);
  EXPECT_EQ(back.file.name, e.file.name);
  EXPECT_EQ(back.file.get_size(), 200000u);
  EXPECT_EQ(back.file.mode, 0x81A4);
  EXPECT_EQ(back.file.backuptime, e.file.backuptime);
  EXPECT_EQ(back.file.atime, 1u);
  EXPECT_EQ(back.file.mtime, UINT64_MAX);
  EXPECT_EQ(back.file.ctime, 3u);
  EXPECT_EQ(back.file.filehash, 99u);  // the entry keeps its own path hash
  ASSERT_EQ(back.file.chunks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    expect_same_chunk(*back.file.chunks[i], *e.file.chunks[i]);
    EXPECT_EQ(back.file.chunks[i]->owner, &back.file);
  }
  // Read again: the chunks are added to those already there.
  ASSERT_EQ(back.file.parse_from_string(text), 0);
  EXPECT_EQ(back.file.chunks.size(), 4u);
}

TEST(FileIndexRead, AnEmptyFileHasNoBody) {
  Entry e("empty");
  const std::string text = serialize(e.file);
  EXPECT_NE(text.find("BODYLEN=0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  Entry back("x");
  ASSERT_EQ(back.file.parse_from_string(text), 0);
  EXPECT_TRUE(back.file.chunks.empty());
  EXPECT_EQ(back.file.name, "empty");
}

std::string head(const char* version, size_t bodylen) {
  return std::string("ZRV ") + version + " FILE\r\nNAME=old\r\nFILESIZE=100000\r\nMODE=7\r\nBACKUPTIME=9\r\n"
         "ATIME=1\r\nMTIME=2\r\nCTIME=3\r\nHASH=4\r\nBODYLEN=" + std::to_string(bodylen) + "\r\n\r\n";
}

// Earlier builds stored shorter lines; what they lack reads as "not stored
// locally" and a data length of 0.
TEST(FileIndexRead, OlderVersions) {
  struct Case {
    const char* version;
    std::string line;
    uint64_t storage_id, storage_offset;
  } cases[] = {
      {"1.0", std::string(kId1) + " 0 65536 -2147483647\r\n", kAllOnes, kAllOnes},
      {"1.1", std::string(kId2) + " 65536 34464 9\r\n", kAllOnes, kAllOnes},
      {"1.2", std::string(kId1) + " 0 65536 4 25769803778 7\r\n", 25769803778ull, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Entry e("x");
    ASSERT_EQ(e.file.parse_from_string(head(c.version, c.line.size()) + c.line), 0);
    ASSERT_EQ(e.file.chunks.size(), 1u);
    const Chunk& got = *e.file.chunks[0];
    EXPECT_EQ(got.hex_id(), c.line.substr(0, 40));
    EXPECT_EQ(got.data_len, 0u);
    EXPECT_EQ(got.storage_id, c.storage_id);
    EXPECT_EQ(got.storage_offset, c.storage_offset);
    EXPECT_TRUE(got.r5blocks.empty());
    EXPECT_EQ(e.file.name, "old");
    EXPECT_EQ(e.file.mode, 7);
  }
  Entry e("x");
  const std::string line = std::string(kId1) + " 0 65536 -2147483647\r\n";
  ASSERT_EQ(e.file.parse_from_string(head("1.0", line.size()) + line), 0);
  EXPECT_EQ(e.file.chunks[0]->flags, 0x80000001u);  // signed as old writers printed it
  EXPECT_EQ(e.file.chunks[0]->origin_size, 65536u);
}

// Each text is refused and the entry keeps every field as it was.
TEST(FileIndexRead, RefusedTextsChangeNothing) {
  const std::string ok = std::string(kId1) + " 0 21 5 10 1 2 R5B:AB\r\n";
  auto v13 = [](const std::string& body) { return head("1.3", body.size()) + body; };
  const std::string cases[] = {
      "",
      "ZRV 1.3 FILE",                                          // no line end
      "ZRV 1.4 FILE\r\n\r\n",                                  // unknown version
      "ZRV 1.3 DIR\r\n\r\n",                                   // another kind
      "XYZ 1.3 FILE\r\n\r\n",                                  // no magic
      "ZRV 1.3 FILE\r\nNAME=a\r\n",                            // no empty line
      v13(ok).substr(0, v13(ok).size() - 2),                   // last line cut
      head("1.3", ok.size() + 1) + ok,                         // body length differs
      v13(std::string(kId1).substr(1) + " 0 21 5 10 1 2 R5B:\r\n"),         // 39 digits
      v13(std::string(kId1) + "0 0 21 5 10 1 2 R5B:\r\n"),                  // 41 digits
      v13("G" + std::string(kId1).substr(1) + " 0 21 5 10 1 2 R5B:\r\n"),   // not hex
      v13(std::string(kId1) + " 0 21 5 10 1 2\r\n"),                        // placement missing
      v13(std::string(kId1) + " 0 21 5 10 1 R5B:\r\n"),                     // field missing
      v13(std::string(kId1) + "  0 21 5 10 1 2 R5B:\r\n"),                  // two spaces
      v13(std::string(kId1) + " 0 21 5 10 1 2 R5B:ABC\r\n"),                // odd hex
      v13(std::string(kId1) + " 0 21 5 10 1 2 R5B:" + std::string(482, 'A') + "\r\n"),  // 241 bytes
      v13(std::string(kId1) + " 0 21 5 10 1 2 R5B: \r\n"),                  // trailing byte
      v13(std::string(kId1) + " 18446744073709551616 21 5 10 1 2 R5B:\r\n"),  // offset over 64 bits
      v13(std::string(kId1) + " 0 21 4194305 10 1 2 R5B:\r\n"),             // origin over 4 MiB
      v13(std::string(kId1) + " 0 4194321 5 10 1 2 R5B:\r\n"),              // stored over a block
      v13(std::string(kId1) + " 0 21 5 4294967296 1 2 R5B:\r\n"),           // flags over 32 bits
      v13(std::string(kId1) + " 0 21 5 -2147483649 1 2 R5B:\r\n"),          // flags under 32 bits
      v13(ok + ok + ok),                                       // 3 chunks for a 100000-byte file
      "ZRV 1.3 FILE\r\nMODE=65536\r\nBODYLEN=0\r\n\r\n",        // mode over 16 bits
      "ZRV 1.3 FILE\r\nFILESIZE=1x\r\nBODYLEN=0\r\n\r\n",       // not a number
      "ZRV 1.3 FILE\r\nATIME=\r\nBODYLEN=0\r\n\r\n",            // empty number
      "ZRV 1.3 FILE\r\nNAME=a\r\nBODYLEN=0\r\n\r\n\r\n",       // an empty body line
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    Entry e("keep");
    e.file.set_size(42);
    e.file.mode = 5;
    EXPECT_EQ(e.file.parse_from_string(cases[i]), plat::err::kInvalidData);
    EXPECT_EQ(e.file.name, "keep");
    EXPECT_EQ(e.file.get_size(), 42u);
    EXPECT_EQ(e.file.mode, 5);
    EXPECT_TRUE(e.file.chunks.empty());
  }
  testsupport::LogCapture log;
  Entry e("x");
  EXPECT_EQ(e.file.parse_from_string("garbage\r\n"), plat::err::kInvalidData);
  EXPECT_TRUE(log.contains("ZRV HEADER NOT FOUND\xA3\xA1\xA3\xA1\xA3\xA1\n"));
}

// Damaged texts of every shape: each read ends, with an error or with a
// result that is itself a well-formed index (run under ASan by the
// sanitizer build).
TEST(FileIndexRead, TruncatedAndFlippedTextsNeverCrash) {
  Entry e("file name.bin");
  e.file.set_size(300000);
  for (uint8_t i = 0; i < 5; ++i) {
    add_chunk(e.file, static_cast<uint8_t>(i * 20), i * 65536ull, 100 + i, 65536, kChunkFlagLocal)->r5blocks =
        std::string(i * 3, '\x5A');
  }
  const std::string text = serialize(e.file);
  std::mt19937 rng(20261214);
  int read_ok = 0;
  for (int round = 0; round < 600; ++round) {
    std::string damaged = text;
    if (round % 2 == 0) {
      damaged.resize(rng() % text.size());
    } else {
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
        damaged[rng() % damaged.size()] ^= static_cast<char>(1u << (rng() % 8));
      }
    }
    Entry back("x");
    const int rc = back.file.parse_from_string(damaged);
    ASSERT_TRUE(rc == 0 || rc == plat::err::kInvalidData) << rc;
    if (rc == 0) {
      ++read_ok;
      // A text that was read writes out again as an index the reader takes.
      Entry again("y");
      EXPECT_EQ(again.file.parse_from_string(serialize(back.file)), 0);
      EXPECT_EQ(again.file.chunks.size(), back.file.chunks.size());
    } else {
      EXPECT_TRUE(back.file.chunks.empty());
    }
  }
  // Flips inside names and numbers still make well-formed texts.
  EXPECT_GT(read_ok, 0);
}

}  // namespace
}  // namespace vantorel
