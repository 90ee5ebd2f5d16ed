// Message round trip between two threads through the OS layer's queue,
// beside the same round trip through a plain mutex + condition-variable
// queue. Prints the ratio of the two (OS queue time / plain queue time).
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <array>
#include <unistd.h>

#include "core/os/os.h"

namespace {

constexpr int MSG = 20;
double g_os_ns = 0, g_plain_ns = 0;

struct os_pair {
  os_queue ping{}, pong{};
  uint8_t s1[32 * MSG], s2[32 * MSG];
  os_thread echo{};
  uint8_t stack[16384];
  os_pair() {
    OS_QUEUE_CREATE(&ping, "ping", s1, 32, MSG);
    OS_QUEUE_CREATE(&pong, "pong", s2, 32, MSG);
    OS_THREAD_CREATE(&echo, "echo", [](int, void *a) {
      auto *p = static_cast<os_pair *>(a);
      uint8_t m[MSG];
      for (;;) {
        OS_QUEUE_RECV_WAIT(&p->ping, m, MSG);
        if (m[0] == 0xFF) break;
        OS_QUEUE_SEND_WAIT(&p->pong, m, MSG);
      }
    }, 0, this, stack, sizeof stack, 10);
  }
  ~os_pair() {
    uint8_t m[MSG] = {0xFF};
    OS_QUEUE_SEND_WAIT(&ping, m, MSG);
  }
};

void BM_OsQueueRoundTrip(benchmark::State &state) {
  static os_pair p;
  uint8_t m[MSG] = {1};
  for (auto _ : state) {
    OS_QUEUE_SEND_WAIT(&p.ping, m, MSG);
    OS_QUEUE_RECV_WAIT(&p.pong, m, MSG);
  }
  state.SetItemsProcessed(state.iterations());
}

struct plain_queue {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::array<uint8_t, MSG>> q;
  void send(const std::array<uint8_t, MSG> &m) {
    {
      std::lock_guard<std::mutex> g(lock);
      q.push_back(m);
    }
    cv.notify_one();
  }
  std::array<uint8_t, MSG> recv() {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return !q.empty(); });
    auto m = q.front();
    q.pop_front();
    return m;
  }
};

void BM_PlainQueueRoundTrip(benchmark::State &state) {
  static plain_queue ping, pong;
  static std::thread echo([] {
    for (;;) {
      auto m = ping.recv();
      pong.send(m);
    }
  });
  std::array<uint8_t, MSG> m{1};
  for (auto _ : state) {
    ping.send(m);
    m = pong.recv();
  }
  state.SetItemsProcessed(state.iterations());
}


}  // namespace

BENCHMARK(BM_OsQueueRoundTrip)->UseRealTime();
BENCHMARK(BM_PlainQueueRoundTrip)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  g_os_ns = rep.time_of("OsQueue");
  g_plain_ns = rep.time_of("PlainQueue");
  if (g_plain_ns > 0)
    printf("ratio os_queue/plain_queue round trip: %.2f (%.0f ns vs %.0f ns)\n",
           g_os_ns / g_plain_ns, g_os_ns, g_plain_ns);
  fflush(stdout);
  _exit(0);  // the echo threads run on
}
