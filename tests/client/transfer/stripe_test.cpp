// Striping through real transmitters against four simulated data nodes
// (node 0 and storages 1 to 3), with a real catalogue in a temporary
// directory: groups on distinct storages, placement rows, downloads rebuilt
// from parity when a storage is gone, and deletions sent to the storages
// that hold the chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "client/catalogue/taskstore.h"
#include "client/core/chunksinflight.h"
#include "client/core/ntgrings.h"
#include "client/transfer/deletionguard.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "client/transfer/stripeplacement.h"
#include "client/transfer/stripeusage.h"
#include "tests/client/transfer/ntgfixture.h"

namespace {

namespace fs = std::filesystem;
using ntgtest::DataNodeProcess;
using ntgtest::sealed_chunk;
using vantorel::Chunk;
using vantorel::NetTransmitterGroup2;
using vantorel::system_info;

constexpr uint32_t kStorages = 3;

class StripeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i <= static_cast<int>(kStorages); ++i) {
      dirs_.push_back(tmp_.sub("node" + std::to_string(i)));
      fs::create_directories(dirs_.back());
      nodes_.emplace_back(new DataNodeProcess(dirs_.back()));
    }
    system_info.clear_nodeaddrs();
    for (size_t i = 0; i < nodes_.size(); ++i) {
      system_info.add_nodeaddr("n" + std::to_string(i), "127.0.0.1", nodes_[i]->port());
    }
    system_info.device_id = "DEV-1";
    system_info.set_session_token("secret-session-token");
    saved_cloud5_ = system_info.enable_cloud5;
    saved_n_ = system_info.storage_number;
    system_info.enable_cloud5 = 1;
    system_info.storage_number = kStorages;
    system_info.cloud5_usage = std::vector<std::atomic<uint64_t>>(kStorages + 1);
    saved_store_ = vantorel::taskstore::current_task_store.load();
    store_.set_dir(tmp_.sub("data/"));
    ASSERT_EQ(store_.open(), 0);
    archive_.set_dir(tmp_.sub("archivedata/"));
    ASSERT_EQ(vantorel::taskstore::attach_archive_taskstore(archive_, store_), 0);
    vantorel::taskstore::current_task_store.store(&store_);
  }
  void TearDown() override {
    kit_.reset();
    nodes_.clear();
    vantorel::taskstore::current_task_store.store(saved_store_);
    vantorel::taskstore::detach_archive_taskstore(archive_);
    store_.close();
    system_info.clear_nodeaddrs();
    system_info.enable_cloud5 = saved_cloud5_;
    system_info.storage_number = saved_n_;
    system_info.cloud5_usage = std::vector<std::atomic<uint64_t>>();
    ThreadMsg m;
    while (vantorel::ntg_put_chunk_ring.pop(&m, 1) == 1) m.release();
    while (vantorel::ntg_get_chunk_ring.pop(&m, 1) == 1) m.release();
  }

  void make_kit(uint8_t threads) {
    testsupport::FrameLayout l;
    l.net_threads = threads;
    kit_.reset(new testsupport::ThreadKit(l));
    for (uint8_t i = 0; i < threads; ++i) {
      ntgs_.push_back(kit_->install(vantorel::nettransmitter_group_id, i, new NetTransmitterGroup2));
      ntgs_.back()->chunk_keys = &ntgtest::test_keys();
      ntgs_.back()->deletion_guard = &guard_;
    }
    req_ = kit_->fake(vantorel::chunkprocessor_group_id, 0);
  }
  // One turn of every transmitter and the requester; what the transmitters did.
  uint32_t step() {
    uint32_t did = 0;
    for (NetTransmitterGroup2* t : ntgs_) did += t->run_once();
    kit_->pump(req_);
    return did;
  }
  template <typename Pred>
  bool until(Pred pred) {
    return testsupport::wait_until([&] {
      step();
      return pred();
    });
  }
  // Turns until pred holds, moving the clock on a second whenever the
  // transmitters wait for it alone, so a lost node's reconnect is tried
  // (and fails) and its requests fail instead of waiting.
  template <typename Pred>
  bool until_ticking(Pred pred) {
    std::vector<DataNodeProcess*> nodes;
    for (const auto& n : nodes_) nodes.push_back(n.get());
    return testsupport::wait_until(
        [&] {
          const uint32_t did = step();
          if (pred()) return true;
          if (ntgtest::waits_for_the_clock(ntgs_, nodes, did)) kit_->clock.advance_sec(1);
          return false;
        },
        std::chrono::seconds(120));
  }
  std::vector<ThreadMsg*> all(uint32_t type) {
    std::vector<ThreadMsg*> out;
    for (ThreadMsg& m : req_->received) {
      if (m.type == type) out.push_back(&m);
    }
    return out;
  }
  // Posts every chunk for upload and waits for all the answers; true when
  // every one was stored.
  bool upload(const std::vector<Chunk*>& chunks) {
    const size_t before = all(MSG_TYPE_NTG_PUT_CHUNK_RESP).size();
    size_t posted = 0;
    const bool done = until([&] {
      while (posted < chunks.size() && vantorel::post_put_chunk_to_ntg(req_, chunks[posted], nullptr)) ++posted;
      return all(MSG_TYPE_NTG_PUT_CHUNK_RESP).size() == before + chunks.size();
    });
    if (!done) return false;
    bool ok = true;
    for (ThreadMsg* m : all(MSG_TYPE_NTG_PUT_CHUNK_RESP)) ok = ok && result_of(*m) == 0;
    return ok;
  }
  // Downloads a copy of a stored chunk (id, flags, length as a restore
  // knows them); the answer's result and bytes.
  std::pair<int32_t, std::string> download(const Chunk& stored) {
    Chunk probe;
    std::memcpy(probe.id, stored.id, sizeof probe.id);
    probe.flags = stored.flags;
    probe.origin_size = stored.origin_size;
    probe.data_len = stored.data_len;
    probe.r5blocks = stored.r5blocks;
    return download_as(probe);
  }
  // Downloads the chunk probe describes (probe itself is the request's).
  std::pair<int32_t, std::string> download_as(Chunk& probe) {
    const size_t before = req_->received.size();
    EXPECT_TRUE(vantorel::post_get_chunk_to_ntg(req_, &probe, nullptr));
    ThreadMsg* answer = nullptr;
    EXPECT_TRUE(until_ticking([&] {
      for (size_t i = before; i < req_->received.size(); ++i) {
        if (req_->received[i].type == MSG_TYPE_NTG_GET_CHUNK_RESP && req_->received[i].ctx == &probe)
          answer = &req_->received[i];
      }
      return answer != nullptr;
    }));
    if (answer == nullptr) return {-1, ""};
    const int32_t rc = result_of(*answer);
    if (rc != 0 || answer->data_kind != MSG_OWN_FREE) return {rc, ""};
    return {0, std::string(reinterpret_cast<const char*>(answer->data), static_cast<size_t>(answer->data_len))};
  }
  static int32_t result_of(const ThreadMsg& m) {
    return m.data_kind == MSG_OWN_NONE ? msg_result(m) : 0;
  }
  static std::string bytes(const Chunk& c) { return std::string(reinterpret_cast<const char*>(c.data), c.data_len); }
  bool node_holds(uint32_t node, const std::string& id) const {
    return fs::exists(nodes_[node]->store() + "/chunks/" + id);
  }
  // Stops a storage's node for good and removes what it stored.
  void lose_storage(uint32_t s) {
    nodes_[s]->cmd("quit");
    fs::remove_all(dirs_[s]);
  }

  testsupport::TempDir tmp_;
  std::vector<std::string> dirs_;
  std::vector<std::unique_ptr<DataNodeProcess>> nodes_;
  vantorel::taskstore::TaskStore store_;
  vantorel::taskstore::TaskStore archive_{&store_};
  vantorel::CatalogueDeletionGuard guard_{&store_, &archive_, tmp_.sub("data/")};
  vantorel::taskstore::TaskStore* saved_store_ = nullptr;
  uint8_t saved_cloud5_ = 0;
  int32_t saved_n_ = 0;
  std::unique_ptr<testsupport::ThreadKit> kit_;
  std::vector<NetTransmitterGroup2*> ntgs_;
  testsupport::FakeThread* req_ = nullptr;
};

// The data model of a stored chunk: its row, its flags and its placement.
std::set<uint32_t> storages_of_group(const Chunk& c, std::string* why) {
  std::set<uint32_t> out{vantorel::stripe_storage_of(c.flags)};
  std::vector<vantorel::StripeRecord> recs;
  if (!vantorel::stripe_parse_records(c.r5blocks, &recs)) *why = "bad placement";
  for (const auto& r : recs) out.insert(vantorel::stripe_storage_of(r.flags));
  return out;
}

TEST_F(StripeTest, UploadSpreadsGroupsAndDownloadsRebuildWhenAStorageIsLost) {
  make_kit(1);
  // Sizes: empty-ish, small, larger than a page, uneven lengths in one group.
  const uint32_t sizes[] = {1, 1000, 70000, 5, 300000};
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::vector<Chunk*> raw;
  for (uint32_t i = 0; i < 5; ++i) {
    chunks.push_back(sealed_chunk(sizes[i], 100 + i));
    raw.push_back(chunks.back().get());
  }
  ASSERT_TRUE(upload(raw));

  uint64_t sent = 0;
  for (const auto& c : chunks) {
    const uint32_t s = vantorel::stripe_storage_of(c->flags);
    ASSERT_GE(s, 1u);
    ASSERT_LE(s, kStorages);
    EXPECT_EQ(c->flags & 0x88u, 0x88u);
    EXPECT_TRUE(node_holds(s, c->hex_id())) << c->hex_id() << " not on storage " << s;
    EXPECT_FALSE(node_holds(0, c->hex_id()));
    std::string why;
    EXPECT_EQ(storages_of_group(*c, &why).size(), kStorages) << why;
    vantorel::taskstore::BlockRecord row;
    std::memcpy(row.blockhash, c->id, sizeof row.blockhash);
    ASSERT_EQ(store_.get_block(row), 0);
    EXPECT_EQ(row.r5blocks, c->r5blocks);
    EXPECT_EQ(static_cast<uint32_t>(row.flag), c->flags);
    EXPECT_EQ(row.r5blocks.size(), (kStorages - 1) * vantorel::kStripeRecordSize);
    sent += c->data_len;
  }
  // Three groups: two full, one padded.
  EXPECT_EQ(nodes_[0]->count(0), 0u);
  EXPECT_EQ(nodes_[1]->count(0) + nodes_[2]->count(0) + nodes_[3]->count(0), 9u);
  uint64_t usage = 0;
  for (uint32_t s = 1; s <= kStorages; ++s) usage += system_info.cloud5_usage[s].load();
  EXPECT_GT(usage, sent);  // the parity and padding count too
  EXPECT_EQ(store_.get_value("cloud5-usage"), vantorel::cloud5_usage_text(kStorages));

  for (const auto& c : chunks) EXPECT_EQ(download(*c), std::make_pair(0, bytes(*c)));

  // One storage gone with its files: every chunk comes back all the same.
  const uint32_t lost = vantorel::stripe_storage_of(chunks[4]->flags);
  lose_storage(lost);
  for (const auto& c : chunks) {
    EXPECT_EQ(download(*c), std::make_pair(0, bytes(*c))) << c->hex_id() << " on " << vantorel::stripe_storage_of(c->flags);
  }

  // A second storage gone: a chunk on either lost storage has no group left
  // to rebuild from and fails with its own error; the others still come.
  const uint32_t second = lost % kStorages + 1;
  lose_storage(second);
  for (const auto& c : chunks) {
    const uint32_t s = vantorel::stripe_storage_of(c->flags);
    const auto got = download(*c);
    if (s == lost || s == second) {
      EXPECT_NE(got.first, 0);
    } else {
      EXPECT_EQ(got, std::make_pair(0, bytes(*c)));
    }
  }
}

TEST_F(StripeTest, AStorageServingDamagedBytesIsRebuiltFromParity) {
  make_kit(1);
  // Compressed and enciphered, as a backup stores them: the check deciphers
  // and decompresses before it compares the id.
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::vector<Chunk*> raw;
  for (uint32_t i = 0; i < 6; ++i) {
    std::unique_ptr<Chunk> c(new Chunk);
    const uint32_t size = 3000 + 977 * i;
    auto* data = static_cast<uint8_t*>(std::malloc(size));
    for (uint32_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>("abcabcab"[k % 8] + (k / 512) % 3);
    c->attach_data(data, size);
    c->origin_size = size;
    c->compute_id();
    ASSERT_EQ(c->compress_data(vantorel::kChunkCompressZlib, nullptr), 0);
    ASSERT_LT(c->data_len, size);
    ASSERT_EQ(c->encrypt_data(ntgtest::test_keys()), 0);
    raw.push_back(c.get());
    chunks.push_back(std::move(c));
  }
  ASSERT_TRUE(upload(raw));
  // Storage 1 turns the first byte of every chunk it serves.
  ASSERT_EQ(nodes_[1]->cmd("corrupt on"), "ok");
  size_t on_damaged = 0;
  for (const auto& c : chunks) {
    const uint32_t s = vantorel::stripe_storage_of(c->flags);
    on_damaged += s == 1 ? 1 : 0;
    Chunk probe;
    std::memcpy(probe.id, c->id, sizeof probe.id);
    probe.flags = c->flags;
    probe.origin_size = c->origin_size;
    probe.data_len = c->data_len;
    probe.r5blocks = c->r5blocks;
    EXPECT_EQ(download_as(probe), std::make_pair(0, bytes(*c))) << c->hex_id() << " on " << s;
  }
  EXPECT_GT(on_damaged, 0u);
  // Two storages damaged: a chunk on either cannot be rebuilt and fails,
  // never handing over bytes that are not the chunk.
  ASSERT_EQ(nodes_[2]->cmd("corrupt on"), "ok");
  for (const auto& c : chunks) {
    const uint32_t s = vantorel::stripe_storage_of(c->flags);
    Chunk probe;
    std::memcpy(probe.id, c->id, sizeof probe.id);
    probe.flags = c->flags;
    probe.origin_size = c->origin_size;
    probe.data_len = c->data_len;
    probe.r5blocks = c->r5blocks;
    const auto got = download_as(probe);
    if (s == 3) {
      EXPECT_EQ(got, std::make_pair(0, bytes(*c)));
    } else {
      EXPECT_EQ(got.first, plat::err::kCrc) << c->hex_id() << " on " << s;
    }
  }
}

TEST_F(StripeTest, ARowWithAnotherStorageCountDoesNotRebuild) {
  make_kit(1);
  auto c = sealed_chunk(4000, 7);
  ASSERT_TRUE(upload({c.get()}));
  lose_storage(vantorel::stripe_storage_of(c->flags));
  // Storages raised after the chunk was stored: its placement is too short.
  system_info.storage_number = kStorages + 1;
  c->r5blocks.clear();
  EXPECT_NE(download(*c).first, 0);
}

TEST_F(StripeTest, TwoThreadsNeverPutTwoMembersOfAGroupOnOneStorage) {
  make_kit(2);
  kit_->start(ntgs_[0]);
  kit_->start(ntgs_[1]);
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint32_t i = 0; i < 120; ++i) chunks.push_back(sealed_chunk(100 + i * 37, 1000 + i));
  size_t posted = 0;
  ASSERT_TRUE(testsupport::wait_until([&] {
    while (posted < chunks.size() && vantorel::post_put_chunk_to_ntg(req_, chunks[posted].get(), nullptr)) ++posted;
    kit_->pump(req_);
    return all(MSG_TYPE_NTG_PUT_CHUNK_RESP).size() == chunks.size();
  }, std::chrono::seconds(120))) << posted << " posted, " << all(MSG_TYPE_NTG_PUT_CHUNK_RESP).size() << " answered";
  kit_->stop();
  for (ThreadMsg* m : all(MSG_TYPE_NTG_PUT_CHUNK_RESP)) EXPECT_EQ(result_of(*m), 0);
  for (const auto& c : chunks) {
    std::string why;
    EXPECT_EQ(storages_of_group(*c, &why).size(), kStorages) << c->hex_id() << why;
    EXPECT_TRUE(node_holds(vantorel::stripe_storage_of(c->flags), c->hex_id()));
  }
}

TEST_F(StripeTest, DeletionsGoToTheStoragesInThePlacement) {
  make_kit(1);
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::vector<Chunk*> raw;
  for (uint32_t i = 0; i < 4; ++i) {
    chunks.push_back(sealed_chunk(500 + i, 300 + i));
    raw.push_back(chunks.back().get());
  }
  ASSERT_TRUE(upload(raw));
  auto* del = new vantorel::NetTransmitterGroupDelChunkMsgCtx;
  del->chunk_ids = new std::vector<std::string>;
  std::map<uint32_t, std::vector<std::string>> expected;
  for (const auto& c : chunks) {
    const uint32_t s = vantorel::stripe_storage_of(c->flags);
    del->chunk_ids->push_back(vantorel::stripe_deletion_id(c->hex_id(), s));
    expected[s].push_back(c->hex_id());
  }
  // The round that deletes them has removed their rows.
  for (const auto& c : chunks) ASSERT_EQ(store_.del_block(c->id), 0);
  del->chunk_ids->push_back(std::string(40, 'A'));  // a plain chunk: node 0
  expected[0].push_back(std::string(40, 'A'));
  ASSERT_TRUE(kit_->frame().send_msg(MSG_TYPE_NTG_DEL_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL,
                                     vantorel::nettransmitter_group_id, kNoAddress, req_, false,
                                     static_cast<asyncpp::MsgContext*>(del), 0));
  for (uint32_t s = 0; s <= kStorages; ++s) {
    std::string want = "ok";
    std::sort(expected[s].begin(), expected[s].end());
    ASSERT_TRUE(until([&] {
      std::string got = nodes_[s]->cmd("deleted chunks");
      std::vector<std::string> ids;
      std::istringstream in(got.substr(got.rfind("ok", 0) == 0 ? 2 : 0));
      for (std::string id; in >> id;) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      return ids == expected[s];
    })) << "storage " << s << ": " << nodes_[s]->cmd("deleted chunks");
  }
  for (const auto& c : chunks) EXPECT_FALSE(node_holds(vantorel::stripe_storage_of(c->flags), c->hex_id()));
}

// A striped upload waiting for a deletion of its chunk (sent on another
// connection, not answered yet) on a storage that then goes down does not
// wait for that storage: its group goes on without it, as it does for an
// upload that was not waiting.
TEST_F(StripeTest, AnUploadWaitingForADeletionOnAStorageThatGoesDownGoesOnWithoutIt) {
  make_kit(1);
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint32_t i = 0; i + 1 < kStorages; ++i) chunks.push_back(sealed_chunk(700 + i, 400 + i));
  const vantorel::ChunkDeletionHold deleting(std::vector<std::string>{chunks[0]->hex_id()});
  for (const auto& c : chunks) ASSERT_TRUE(vantorel::post_put_chunk_to_ntg(req_, c.get(), nullptr));
  NetTransmitterGroup2* t = ntgs_[0];
  uint32_t storage = 0;
  ASSERT_TRUE(until([&] {
    for (const auto& ctx : t->pending_chunk_ctxs) {
      if (ctx->obj == chunks[0].get()) storage = ctx->node_no >> 16;
    }
    return storage != 0;
  }));
  lose_storage(storage);
  ASSERT_TRUE(until_ticking([&] { return all(MSG_TYPE_NTG_PUT_CHUNK_RESP).size() == chunks.size(); }))
      << "the upload waits for a storage that is down";
  // Failed there, as a member for a storage that is down fails; the rest
  // of its group is stored.
  for (ThreadMsg* m : all(MSG_TYPE_NTG_PUT_CHUNK_RESP)) {
    if (m->ctx == chunks[0].get()) EXPECT_NE(result_of(*m), 0);
    else EXPECT_EQ(result_of(*m), 0);
  }
}

}  // namespace
