// The console harness with a real task catalogue in the test's temporary
// directory, the fake login manager beside the fake scheduler, and helpers to
// seed tasks and runs and to fill a fake's inbox.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "tests/client/console/consoleharness.h"

namespace testsupport {

class TaskConsoleTest : public ConsoleTest {
 protected:
  void SetUp() override {
    using vantorel::taskstore::task_store;
    task_store.set_dir(tmp.sub("data"));
    ASSERT_EQ(0, task_store.open());
    ConsoleTest::SetUp();
    login = kit.fake(0, vantorel::loginmanager_thread_id);
    ASSERT_NE(nullptr, login);
  }
  void TearDown() override {
    ConsoleTest::TearDown();
    vantorel::taskstore::task_store.close();
  }

  // A task row with the given type and switch state and, when paths are
  // given, one set of chosen paths; the new task id.
  uint64_t add_task(int32_t ttype, int32_t tistate, const std::vector<std::string>& paths = {},
                    uint64_t server_id = 0) {
    using vantorel::taskstore::task_store;
    vantorel::taskstore::TaskRecord rec;
    rec.servertaskid = server_id != 0 ? server_id : ++next_server_id_;
    rec.ttype = ttype;
    rec.taskname = "t";
    rec.tistate = tistate;
    int count = 1;
    EXPECT_EQ(0, task_store.add_task(&rec, &count));
    if (!paths.empty()) {
      int n = static_cast<int>(paths.size());
      EXPECT_EQ(0, task_store.add_taskfile_set(rec.taskid, paths.data(), &n));
    }
    return rec.taskid;
  }
  void add_run(uint64_t taskid, uint64_t scheduletime, int32_t tstate, int32_t errcode = 0) {
    vantorel::taskstore::TaskLegacyRecord rec;
    rec.taskid = taskid;
    rec.scheduletime = scheduletime;
    rec.tstate = tstate;
    rec.errcode = errcode;
    EXPECT_EQ(0, vantorel::taskstore::task_store.add_tasklegacy(taskid, &rec, 1));
  }
  vantorel::taskstore::TaskRecord task(uint64_t taskid) {
    vantorel::taskstore::TaskRecord rec;
    rec.taskid = taskid;
    EXPECT_EQ(0, vantorel::taskstore::task_store.get_task(rec));
    return rec;
  }
  std::vector<std::string> chosen(uint64_t taskid) {
    using vantorel::taskstore::task_store;
    int n = static_cast<int>(task_store.get_taskfilenum(taskid, 0));
    std::vector<std::string> out(static_cast<size_t>(n));
    EXPECT_EQ(0, task_store.get_taskfile(taskid, out.data(), &n, 0));
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // Pumps a fake until it holds n messages of type; the n-th.
  ThreadMsg* wait_msg(FakeThread* fake, uint32_t type, size_t n = 1) {
    if (!wait_until([&] {
          kit.pump(fake);
          return fake->count(type) >= n;
        })) {
      return nullptr;
    }
    size_t seen = 0;
    for (ThreadMsg& m : fake->received) {
      if (m.type == type && ++seen == n) return &m;
    }
    return nullptr;
  }
  // Fills the inbox of the thread at (0, index) until it refuses.
  void fill_inbox(uint16_t index) {
    size_t filled = 0;
    while (kit.frame().send_msg(999, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, 0, index, nullptr, true, nullptr, 0) &&
           filled < 1000000) {
      ++filled;
    }
    ASSERT_LT(filled, 1000000u);
  }
  // The login manager's answer: the JSON text as payload, the reply id in
  // ctx, the request id in ctx_extra.
  bool login_answer(uint32_t type, const std::string& json, uint32_t request_id) {
    char* data = static_cast<char*>(malloc(json.size() + 1));
    memcpy(data, json.c_str(), json.size() + 1);
    return kit.frame().send_msg(type, data, static_cast<int32_t>(json.size()), MSG_OWN_FREE, MSG_OWN_NONE, 0,
                                vantorel::localctrl_thread_id, login, true, ctx_from_word(type),
                                static_cast<int32_t>(request_id));
  }

  FakeThread* login = nullptr;

 private:
  uint64_t next_server_id_ = 1000;
};

// "\uXXXX" escapes of the UTF-8 text, as the replies carry them.
inline std::string json_escaped(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += utf8[i++];
      continue;
    }
    uint32_t cp = 0;
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    char buf[8];
    snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  }
  return out;
}

inline std::string common_reply(int code, const std::string& msg) {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + json_escaped(msg) + "\",\"data\":{}}";
}

}  // namespace testsupport
