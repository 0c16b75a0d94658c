// Thread messages between two threads: one-way throughput (a producer
// pushes into a consumer thread's inbox as fast as it takes them) and the
// round-trip latency of a request and its reply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "lib/asyncpp/asyncframe.h"

namespace {

using asyncpp::AsyncFrame;
using asyncpp::BaseThread;

class Sink : public BaseThread {
 public:
  void process_msg(ThreadMsg*) override { taken.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> taken{0};
};

class Echo : public BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override {
    while (!frame()->send_resp_msg(msg->type + 1, nullptr, 0, 0, 0, *msg, this, nullptr, msg->ctx_extra)) {
    }
  }
};

class Client : public BaseThread {
 public:
  void process_msg(ThreadMsg*) override { replies.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> replies{0};
};

// Runs a thread's default loop on an operating-system thread until stop.
struct Running {
  Running(AsyncFrame& f, BaseThread* t) : frame(f), os([t] { t->run(); }) {}
  ~Running() {
    frame.request_stop();
    os.join();
  }
  AsyncFrame& frame;
  std::thread os;
};

void BM_OneWayThroughput(benchmark::State& state) {
  AsyncFrame frame;
  uint16_t g = frame.add_group();
  auto* sink = new Sink;
  frame.group(g)->add_thread(sink);
  Running running(frame, sink);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      ThreadMsg msg;
      msg.type = 200;
      msg.to_group = g;
      msg.to_thread = 0;
      // Flow control as real senders do it: look at the fill level first, so
      // a full inbox costs no refused send (and no WARN line).
      while (sink->inbox.count() >= ThreadInbox::capacity()) __builtin_ia32_pause();
      frame.send_thread_msg(msg, true);
      ++sent;
    }
  }
  while (sink->taken.load() < sent) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_OneWayThroughput)->UseRealTime();

void BM_RoundTrip(benchmark::State& state) {
  AsyncFrame frame;
  uint16_t g = frame.add_group();
  auto* echo = new Echo;
  auto* client = new Client;
  frame.group(g)->add_thread(echo);
  frame.group(0)->add_thread(client);
  Running running(frame, echo);
  uint64_t n = 0;
  for (auto _ : state) {
    frame.send_msg(300, nullptr, 0, 0, 0, g, 0, client, true, nullptr, 0);
    ++n;
    while (client->replies.load(std::memory_order_relaxed) < n) client->poll_once();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
