// Thread messages between two threads: one-way throughput (a producer
// pushes into a consumer thread's inbox as fast as it takes them) and the
// round-trip latency of a request and its reply; and what a frame of idle
// threads costs the processor while nothing happens.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/multiplexnetthread.h"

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

class IdleNet : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  void process_net_msg(asyncpp::NetConnect*) override {}
};

// A frame laid out like the service's, all idle: the argument's bit 0 adds
// sixteen plain workers (four single threads, three groups of four), bit 1
// seven network threads (three single, a transmitter group of four); 0 is
// the main loop and the resolver alone. idle_cpu_pct is the share of one
// core that the whole process burns meanwhile (the main loop's clock
// included).
void BM_IdleFrameCpu(benchmark::State& state) {
  const int64_t layout = state.range(0);
  double pct = 0;
  for (auto _ : state) {
    AsyncFrame frame;
    if (layout & 1) {
      for (int i = 0; i < 4; ++i) frame.group(0)->add_thread(new Sink);
      for (int g = 0; g < 3; ++g) {
        uint16_t id = frame.add_group();
        for (int i = 0; i < 4; ++i) frame.group(id)->add_thread(new Sink);
      }
    }
    if (layout & 2) {
      for (int i = 0; i < 3; ++i) frame.group(0)->add_thread(new IdleNet);
      uint16_t transmitters = frame.add_group();
      for (int i = 0; i < 4; ++i) frame.group(transmitters)->add_thread(new IdleNet);
    }
    std::thread main_loop([&frame] { frame.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every thread settled in its idle wait
    std::clock_t cpu0 = std::clock();
    auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::clock_t cpu1 = std::clock();
    auto wall1 = std::chrono::steady_clock::now();
    frame.request_stop();
    main_loop.join();
    double cpu_s = static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC;
    double wall_s = std::chrono::duration<double>(wall1 - wall0).count();
    pct = 100.0 * cpu_s / wall_s;
  }
  state.counters["idle_cpu_pct"] = pct;
}
BENCHMARK(BM_IdleFrameCpu)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
