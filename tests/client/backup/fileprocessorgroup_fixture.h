// The file processor tests' world: the thread kit's frame with the file
// processor group in its place, a chunk processor stand-in at the chunk
// processors' address that answers every request at once (or holds them on
// request), the fake transmitter group at the transmitters' address, the
// directory processor and the scheduler as recording fakes, and a real
// catalogue. Everything runs on the test's thread (settle), so the order of
// events is the test's.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/fsutil.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace fpgtest {

using vantorel::Chunk;
using vantorel::FileNode;
using vantorel::FileProcessorGroup;
using vantorel::FileProcessorGroupReportStatCtx;

inline std::string pattern(size_t size, uint32_t seed = 1) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251 + seed * 13) & 0xFF);
  return data;
}

inline void write_file(const std::string& path, const std::string& data) {
  ScopedFile f(open_file_w(path, FILE_MODE_CREATE, false));
  ASSERT_TRUE(f.valid()) << path;
  ASSERT_EQ(file_write(f.get(), data.data(), data.size()), static_cast<int64_t>(data.size()));
}

inline std::string read_file(const std::string& path) {
  ScopedFile f(open_file_w(path, FILE_MODE_READ, false));
  if (!f.valid()) return "<missing>";
  uint64_t size = 0;
  file_get_size(f.get(), &size);
  std::string data(size, '\0');
  const int64_t got = file_read_at(f.get(), &data[0], data.size(), 0);
  data.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return data;
}

inline std::string id_text(const uint8_t* id) {
  Chunk c;
  std::memcpy(c.id, id, vantorel::kChunkIdSize);
  return c.hex_id();
}

// Stands for the chunk processor group. A store computes the chunk's id and
// keeps its bytes under it; a fetch attaches the kept bytes. Either is
// answered at once with the request's generation echoed, unless held.
class ChunkProcessorStandIn : public asyncpp::BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override {
    if (msg->type != MSG_TYPE_CPG_PUT_CHUNK && msg->type != MSG_TYPE_CPG_GET_CHUNK) return;
    if (holding) {
      held.push_back(std::move(*msg));
      return;
    }
    answer(*msg);
  }

  // Answers the held requests at the given indexes, in that order, and
  // keeps holding the others; without indexes answers them all in arrival
  // order and stops holding.
  void release(const std::vector<size_t>& order = {}) {
    std::vector<ThreadMsg> requests;
    requests.swap(held);
    holding = !order.empty();
    if (order.empty()) {
      for (ThreadMsg& m : requests) answer(m);
      return;
    }
    for (size_t i : order) answer(requests[i]);
    for (ThreadMsg& m : requests) {
      if (m.ctx != nullptr && answered_.count(m.ctx) == 0) held.push_back(std::move(m));
    }
  }

  void answer(ThreadMsg& request) {
    auto* chunk = static_cast<Chunk*>(request.ctx);
    answered_.insert(chunk);
    ++requests[request.type];
    offsets.push_back(chunk->offset);
    int32_t code = result_at(chunk->offset);
    asyncpp::MsgContext* ctx = nullptr;
    uint32_t type = 0;
    if (request.type == MSG_TYPE_CPG_PUT_CHUNK) {
      chunk->compute_id();
      // A chunk in a hole holds no buffer: its bytes are zeros.
      stored[chunk->hex_id()] = chunk->data != nullptr
                                    ? std::string(reinterpret_cast<char*>(chunk->data), chunk->data_len)
                                    : std::string(chunk->data_len, '\0');
      if (code == 0) {
        // The block row, as the chunk processors record a stored chunk.
        vantorel::taskstore::BlockRecord row;
        std::memcpy(row.blockhash, chunk->id, vantorel::kChunkIdSize);
        row.blocksize = row.originbsize = static_cast<int32_t>(chunk->origin_size);
        row.flag = vantorel::kChunkFlagCloud;
        int one = 1;
        vantorel::taskstore::current_task_store.load()->add_block(&row, &one);
      }
      type = MSG_TYPE_CPG_PUT_CHUNK_RESP;
      ctx = new vantorel::ChunkProcessorGroupPutChunkRespCtx(chunk, chunk->origin_size, chunk->origin_size / 2);
    } else {
      auto it = stored.find(chunk->hex_id());
      if (code == 0 && it == stored.end()) code = 2;
      if (code == 0) {
        auto* copy = static_cast<uint8_t*>(std::malloc(it->second.size() + 1));
        std::memcpy(copy, it->second.data(), it->second.size());
        chunk->attach_data(copy, static_cast<uint32_t>(it->second.size()));
      }
      type = MSG_TYPE_CPG_GET_CHUNK_RESP;
      ctx = new vantorel::ChunkProcessorGroupGetChunkRespCtx(chunk, 0, chunk->data_len);
    }
    frame()->send_resp_msg(type, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, request, this, ctx,
                           request.ctx_extra);
  }

  int32_t result_at(uint64_t offset) const {
    auto it = results.find(offset);
    return it == results.end() ? 0 : it->second;
  }

  bool holding = false;
  std::vector<ThreadMsg> held;
  std::map<uint64_t, int32_t> results;      // result of the chunk at a file offset (default 0)
  std::map<std::string, std::string> stored;  // chunk bytes by id text
  std::map<uint32_t, uint32_t> requests;      // answered requests by id
  std::vector<uint64_t> offsets;              // offsets of the answered chunks, in order

 private:
  std::set<void*> answered_;
};

// A file report as the directory processor got it.
struct Report {
  uint64_t filehash;
  int32_t status;
  uint64_t scanned;
};

class FileGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.set_dir(tmp.sub("data"));
    ASSERT_EQ(store.open(), 0);
    saved_store_ = vantorel::taskstore::current_task_store.load();
    vantorel::taskstore::current_task_store.store(&store);
    fpg = kit.install(vantorel::fileprocessor_group_id, 0, new FileProcessorGroup(run_hole_length));
    cp = kit.install(vantorel::chunkprocessor_group_id, 0, new ChunkProcessorStandIn);
    ntg = std::make_unique<testsupport::FakeTransmitterGroup>(kit.frame());
    vantorel::nettransmitter_group_id = ntg->group_id();
    dp = kit.fake(0, vantorel::dirprocessor_thread_id);
    ts = kit.fake(0, vantorel::taskschedular_thread_id);
    ASSERT_EQ(mkdir_recursive(tmp.sub("src")), 0);
    root = std::make_unique<vantorel::DirNode>(tmp.sub("src"));
  }

  void TearDown() override {
    vantorel::taskstore::current_task_store.store(saved_store_);
    store.close();
  }

  // A file entry below the source directory, as the walk makes it.
  FileNode* entry(const std::string& name, uint64_t backuptime = 1000) {
    auto* f = new FileNode(root->get_full_path(), name, std::string());
    f->compute_path_hash(root->get_full_path());
    f->backuptime = backuptime;
    EXPECT_TRUE(root->add_entry(f));
    live_[f->filehash] = f;
    return f;
  }
  std::string src(const std::string& name) const { return tmp.sub("src/" + name); }

  void backup(FileNode* f) {
    ASSERT_TRUE(kit.send(dp, vantorel::fileprocessor_group_id, kNoAddress, MSG_TYPE_FPG_PROCESS_FILE_BACKUP, f));
  }
  void restore(FileNode* f) {
    ASSERT_TRUE(kit.send(dp, vantorel::fileprocessor_group_id, kNoAddress, MSG_TYPE_FPG_PROCESS_FILE_RESTORE, f));
  }

  // Runs the file processor and every stand-in, round by round, until a
  // whole round does nothing.
  void settle(bool with_chunk_processor = true) {
    for (int round = 0; round < 100000; ++round) {
      uint32_t done = fpg->run_round() ? 1 : 0;
      if (with_chunk_processor) done += kit.pump(cp);
      done += ntg->pump() + kit.pump(dp) + kit.pump(ts);
      reap();
      if (done == 0) return;
    }
    ADD_FAILURE() << "the threads never came to rest";
  }

  // As the directory processor does: an entry reported done is deleted at
  // once (only when delete_done is set; tests then must not touch it).
  void reap() {
    for (; delete_done && reaped_ < dp->received.size(); ++reaped_) {
      ThreadMsg& m = dp->received[reaped_];
      if (m.type != MSG_TYPE_FPG_REPORT_FILE_STAT) continue;
      auto* ctx = static_cast<FileProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      auto it = live_.find(ctx->filehash);
      if (ctx->status != vantorel::FSEntry::kDone || it == live_.end()) continue;
      root->finish_child(ctx->filehash, true);
      delete it->second;
      live_.erase(it);
    }
  }

  std::vector<Report> reports() const {
    std::vector<Report> out;
    for (ThreadMsg& m : dp->received) {
      if (m.type != MSG_TYPE_FPG_REPORT_FILE_STAT) continue;
      auto* ctx = static_cast<FileProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      out.push_back({ctx->filehash, ctx->status, ctx->delta_scanned_size});
    }
    return out;
  }
  // Statuses of the final reports (1 or 2) of a file, in order.
  std::vector<int32_t> finals(const FileNode* f) const { return finals(f->filehash); }
  std::vector<int32_t> finals(uint64_t filehash) const {
    std::vector<int32_t> out;
    for (const Report& r : reports()) {
      if (r.filehash == filehash && r.status != 0) out.push_back(r.status);
    }
    return out;
  }
  uint64_t scanned(const FileNode* f) const {
    uint64_t sum = 0;
    for (const Report& r : reports()) {
      if (r.filehash == f->filehash) sum += r.scanned;
    }
    return sum;
  }

  // The block list rows of a file version, as id texts.
  std::vector<std::string> block_list(const FileNode* f, uint64_t backuptime) {
    return block_list(f->filehash, backuptime);
  }
  std::vector<std::string> block_list(uint64_t filehash, uint64_t backuptime) {
    std::vector<uint8_t> ids(64 * vantorel::taskstore::kBlockHashLen);
    int n = 64;
    EXPECT_EQ(store.get_fileindex(filehash, ids.data(), &n, 0, backuptime), 0);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(id_text(ids.data() + i * vantorel::taskstore::kBlockHashLen));
    return out;
  }

  // The holes a run takes in names others chose; a fixture may give less before SetUp.
  uint64_t run_hole_length = vantorel::kMaxRunHoleLength;
  testsupport::ThreadKit kit{testsupport::FrameLayout{1, 1}};
  testsupport::TempDir tmp;
  vantorel::taskstore::TaskStore store;
  FileProcessorGroup* fpg = nullptr;
  ChunkProcessorStandIn* cp = nullptr;
  std::unique_ptr<testsupport::FakeTransmitterGroup> ntg;
  testsupport::FakeThread* dp = nullptr;
  testsupport::FakeThread* ts = nullptr;
  // The tree owns the file entries, as the directory processor's does.
  std::unique_ptr<vantorel::DirNode> root;
  bool delete_done = false;

 private:
  vantorel::taskstore::TaskStore* saved_store_ = nullptr;
  std::map<uint64_t, FileNode*> live_;
  size_t reaped_ = 0;
};

}  // namespace fpgtest
