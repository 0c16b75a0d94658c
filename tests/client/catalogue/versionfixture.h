// A small catalogue with one task and three backup versions, written row by
// row, for the tests of the split, the version deleter and the index check.
//
//   version  schedule  finish  root listing
//   v1       100       110     A@105 [a1 a2], B@105 [b1]
//   v2       200       210     A@105,         B@205 [b2]
//   v3       300       310     A@105,         C@305 [c1 a1]
//
// Each version has a root row of its own (filehash = task id). Blocks a1, a2
// and c1 are stored locally, b1 locally and in the cloud, b2 in the cloud.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"

namespace testsupport {

struct VersionFixture {
  static constexpr uint64_t kA = 1001, kB = 1002, kC = 1003;

  static void id_of(char name, uint8_t* out) {
    std::memset(out, 0, vantorel::taskstore::kBlockHashLen);
    out[0] = static_cast<uint8_t>(name);
    out[19] = 0x5A;
  }

  static vantorel::taskstore::BlockRecord block(char name, int32_t flag, int32_t slot) {
    vantorel::taskstore::BlockRecord b;
    id_of(name, b.blockhash);
    b.blocksize = 100 + name;
    b.originbsize = 200 + name;
    b.flag = flag;
    b.storageid = (int64_t{2} << 32) | 0;  // class 2, file 0
    b.storageoffset = slot;
    return b;
  }

  static vantorel::taskstore::FileRecord row(uint64_t hash, uint64_t time, int32_t type, const char* name) {
    vantorel::taskstore::FileRecord r;
    r.filehash = hash;
    r.backuptime = time;
    r.filetype = type;
    r.name = name;
    return r;
  }

  static void add_row(vantorel::taskstore::TaskStore& s, const vantorel::taskstore::FileRecord& r) {
    int n = 1;
    ASSERT_EQ(0, s.add_file(&r, &n));
  }

  static void add_list(vantorel::taskstore::TaskStore& s, uint64_t hash, uint64_t time, const std::string& blocks) {
    std::vector<uint8_t> ids(blocks.size() * vantorel::taskstore::kBlockHashLen);
    for (size_t i = 0; i < blocks.size(); ++i) id_of(blocks[i], ids.data() + i * vantorel::taskstore::kBlockHashLen);
    int n = static_cast<int>(blocks.size());
    ASSERT_EQ(0, s.add_fileindex(hash, ids.data(), &n, time, 0));
  }

  static void add_dir(vantorel::taskstore::TaskStore& s, uint64_t hash, uint64_t time, std::vector<uint64_t> children) {
    int n = static_cast<int>(children.size());
    ASSERT_EQ(0, s.add_dirfile(hash, time, children.data(), &n));
  }

  static vantorel::taskstore::TaskLegacyRecord version(uint64_t taskid, uint64_t sched, int32_t state = 1,
                                                       int32_t err = 0) {
    vantorel::taskstore::TaskLegacyRecord v;
    v.taskid = taskid;
    v.tstate = state;
    v.errcode = err;
    v.scheduletime = sched;
    v.starttime = sched + 1;
    v.finishtime = state == 1 ? sched + 10 : 0;
    return v;
  }

  // Writes the catalogue above; returns the task id.
  static uint64_t build(vantorel::taskstore::TaskStore& s) {
    using namespace vantorel::taskstore;
    TaskRecord t;
    t.taskname = "docs";
    t.servertaskid = 77;
    t.ttype = 0;
    int n = 1;
    EXPECT_EQ(0, s.add_task(&t, &n));
    const uint64_t id = t.taskid;
    for (uint64_t sched : {100u, 200u, 300u}) {
      TaskLegacyRecord v = version(id, sched);
      EXPECT_EQ(0, s.add_tasklegacy(id, &v, 1));
    }
    add_row(s, row(kA, 105, 0, "A"));
    add_row(s, row(kB, 105, 0, "B"));
    add_row(s, row(kB, 205, 0, "B"));
    add_row(s, row(kC, 305, 0, "C"));
    add_list(s, kA, 105, "12");
    add_list(s, kB, 105, "3");
    add_list(s, kB, 205, "4");
    add_list(s, kC, 305, "51");
    for (uint64_t t2 : {110u, 210u, 310u}) add_row(s, row(id, t2, 1, ""));
    add_dir(s, id, 110, {kA, kB});
    add_dir(s, id, 210, {kA, kB});
    add_dir(s, id, 310, {kA, kC});
    const BlockRecord blocks[] = {block('1', 4, 0), block('2', 4, 1), block('3', 12, 2), block('4', 8, 0),
                                  block('5', 4, 3)};
    n = 5;
    EXPECT_EQ(0, s.add_block(blocks, &n));
    return id;
  }

  // True when the store has the row of exactly this version.
  static bool has_row(vantorel::taskstore::TaskStore& s, uint64_t hash, uint64_t time) {
    vantorel::taskstore::FileRecord r;
    int n = 1;
    return s.get_file(hash, &r, &n, time) == 0 && n == 1 && r.backuptime == time;
  }
  static bool has_block(vantorel::taskstore::TaskStore& s, char name) {
    vantorel::taskstore::BlockRecord b;
    id_of(name, b.blockhash);
    return s.get_block(b) == 0;
  }
  static bool has_version(vantorel::taskstore::TaskStore& s, uint64_t taskid, uint64_t sched) {
    vantorel::taskstore::TaskLegacyRecord v;
    v.taskid = taskid;
    v.scheduletime = sched;
    return s.get_tasklegacy(v, vantorel::taskstore::TLC_ALL) == 0;
  }
  static std::vector<uint64_t> children(vantorel::taskstore::TaskStore& s, uint64_t dir, uint64_t time) {
    std::vector<uint64_t> out(16);
    int n = 16;
    EXPECT_EQ(0, s.get_dirfile_hashes(dir, out.data(), &n, 0, time));
    out.resize(static_cast<size_t>(n));
    return out;
  }
};

}  // namespace testsupport
