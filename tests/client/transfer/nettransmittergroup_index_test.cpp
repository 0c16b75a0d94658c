// Index objects through a real transmitter against the simulated data node:
// answers follow the request id and are matched by everything the node
// echoes; what goes out is the request's own copy.
#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/backup/indexrequest.h"
#include "tests/client/transfer/ntgfixture.h"

namespace ntgtest {
namespace {

void set_task(vantorel::FSEntry& e, uint64_t hash) {
  e.servertaskid = 77;
  e.tasktype = 0;
  e.backuptime = 1700000000000000ull;
  e.filehash = hash;
}

std::string serialized(vantorel::FSEntry& e) {
  TextBuffer text;
  e.serialize(text);
  std::string s(text.data != nullptr ? text.data : "", text.length);
  text_buffer_free(text);
  return s;
}

// An index request for e, answered with e as its cookie.
asyncpp::MsgContext* index_of(vantorel::FSEntry& e, const std::string& text = std::string()) {
  return vantorel::new_index_request(e, &e, text);
}

std::string payload(const ThreadMsg* m) {
  return m->data != nullptr && m->data_kind == MSG_OWN_FREE ? std::string(reinterpret_cast<char*>(m->data), m->data_len)
                                                            : std::string("<none>");
}

TEST_F(NtgTest, IndexPutAndGetAnswerByTheRequestId) {
  vantorel::DirNode dir("/data", "docs");
  set_task(dir, 1001);
  vantorel::FileNode file("/data/docs", "a.txt", "");
  set_task(file, 1002);
  file.set_size(12345);
  const std::string dir_text = "ZRV 1.1 DIR\nexample directory index\n";

  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_DIR_INDEX, index_of(dir, dir_text), MSG_OWN_VIRTUAL, 3));
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_FILE_INDEX, index_of(file, serialized(file)), MSG_OWN_VIRTUAL, 3));
  ASSERT_TRUE(until([&] {
    return answers(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP) == 1 && answers(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP) == 1;
  }));
  EXPECT_EQ(req_->first(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP)->ctx, &dir);
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP)), 0);
  EXPECT_EQ(req_->first(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP)->ctx, &file);
  EXPECT_EQ(req_->first(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP)->ctx_extra, 3);

  // The answer follows the request id; the entry is never looked at.
  struct Case {
    uint32_t request;
    vantorel::FSEntry* entry;
    uint32_t answer;
    std::string text;
  };
  const Case cases[] = {
      {MSG_TYPE_NTG_GET_DIR_INDEX, &dir, MSG_TYPE_NTG_GET_DIR_INDEX_RESP, dir_text},
      {MSG_TYPE_NTG_GET_FILE_INDEX, &file, MSG_TYPE_NTG_GET_FILE_INDEX_RESP, serialized(file)},
  };
  for (const Case& c : cases) {
    req_->received.clear();
    ASSERT_TRUE(request(c.request, index_of(*c.entry), MSG_OWN_VIRTUAL));
    ASSERT_TRUE(until([&] { return answers(c.answer) == 1; }));
    ThreadMsg* got = req_->first(c.answer);
    EXPECT_EQ(got->ctx, c.entry);
    EXPECT_EQ(payload(got), c.text);
  }
  // A request without its context is refused at once, to its sender.
  req_->received.clear();
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_FILE_INDEX, &file));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP)), plat::err::kCrtBadArgument);
  EXPECT_EQ(req_->first(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP)->ctx, nullptr);
}

TEST_F(NtgTest, AnIndexRequestGoesOutFromItsOwnCopyAfterItsEntryIsFreed) {
  // A reset frees the run's tree while its uploads wait: the transmitter
  // must not read the entries, only echo them.
  auto* file = new vantorel::FileNode("/data", "gone.txt", "");
  set_task(*file, 4001);
  void* const cookie = file;
  const std::string text = "ZRV 1.1 FILE\nas its requester wrote it\n";
  asyncpp::MsgContext* put = vantorel::new_index_request(*file, cookie, text);
  asyncpp::MsgContext* get = vantorel::new_index_request(*file, cookie);
  delete file;
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_FILE_INDEX, put, MSG_OWN_VIRTUAL, 5));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP) == 1; }));
  const ThreadMsg* stored = req_->first(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP);
  EXPECT_EQ(msg_result(*stored), 0);
  EXPECT_EQ(stored->ctx, cookie);
  EXPECT_EQ(stored->ctx_extra, 5);
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_FILE_INDEX, get, MSG_OWN_VIRTUAL, 6));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_FILE_INDEX_RESP) == 1; }));
  ThreadMsg* got = req_->first(MSG_TYPE_NTG_GET_FILE_INDEX_RESP);
  EXPECT_EQ(got->ctx, cookie);
  EXPECT_EQ(got->ctx_extra, 6);
  EXPECT_EQ(payload(got), text) << "stored under the request's key, with the request's text";
}

TEST_F(NtgTest, IndexAnswerEchoingAnotherVersionAnswersNobody) {
  vantorel::FileNode file("/data", "b.txt", "");
  set_task(file, 2001);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_FILE_INDEX, index_of(file, serialized(file)), MSG_OWN_VIRTUAL));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("wrongecho on"), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_FILE_INDEX, index_of(file), MSG_OWN_VIRTUAL));
  ASSERT_TRUE(until([&] { return node_->count(3) == 1; }));
  ASSERT_EQ(node_->cmd("wrongecho off"), "ok");
  vantorel::FileNode other("/data", "c.txt", "");
  set_task(other, 2002);
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_FILE_INDEX, index_of(other, serialized(other)), MSG_OWN_VIRTUAL));
  // The node answers in order: the wrong echo came before this answer.
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP) == 2; }));
  EXPECT_EQ(answers(MSG_TYPE_NTG_GET_FILE_INDEX_RESP), 0u);
}

TEST_F(NtgTest, GetIndexCutShortByTheCloseIsNeverASuccess) {
  // The index text's own length check cannot see a cut answer: the frame must.
  vantorel::DirNode dir("/data", "big");
  set_task(dir, 3001);
  const std::string text = "ZRV 1.1 DIR\n" + std::string(40000, 'd') + "\n";
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_DIR_INDEX, index_of(dir, text), MSG_OWN_VIRTUAL, 3));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("cut 3 1000"), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_GET_DIR_INDEX, index_of(dir), MSG_OWN_VIRTUAL));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_GET_DIR_INDEX_RESP) == 1; }));
  ThreadMsg* got = req_->first(MSG_TYPE_NTG_GET_DIR_INDEX_RESP);
  EXPECT_EQ(got->data_kind, MSG_OWN_NONE);
  EXPECT_EQ(msg_result(*got), plat::err::kWsaConnReset);
  EXPECT_EQ(node_->count(3), static_cast<uint64_t>(vantorel::kNtgMaxRetries));
}

TEST_F(NtgTest, IndexAnswerOfAnotherKindIsAProtocolError) {
  vantorel::FileNode file("/data", "d.txt", "");
  set_task(file, 3002);
  // SaveIndex answered with a GetIndexResp of ret 0 for the same key.
  ASSERT_EQ(node_->cmd("answeras 2 3"), "ok");
  ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_FILE_INDEX, index_of(file, serialized(file)), MSG_OWN_VIRTUAL));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP) == 1; }));
  EXPECT_EQ(msg_result(*req_->first(MSG_TYPE_NTG_PUT_FILE_INDEX_RESP)), plat::err::kInvalidData);
  EXPECT_EQ(node_->count(2), static_cast<uint64_t>(vantorel::kNtgMaxRetries));
}

}  // namespace
}  // namespace ntgtest
