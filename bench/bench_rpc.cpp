// Coprocessor calls through the RPC transport (message copy into shared
// memory, ring entry and doorbell, the simulated DSP's answer, interrupt,
// deferred handler, semaphore, copy back) beside a plain mutex +
// condition-variable round trip to another thread. Prints calls per
// second and the ratio of the two round trips (transport / plain).
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/os/cache_arm.h"
#include "core/os/os.h"
#include "drivers/rpc_stubs.h"
#include "drivers/rpc_transport.h"
#include "platform/coproc_sim.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"

namespace {

double g_rpc_ns = 0, g_plain_ns = 0;

void serve_sum(coproc_call *call) {
  coproc_call_set_result(call, coproc_call_word(call, 0) + coproc_call_word(call, 1));
}

// The link as the DSP start sets it up, once.
bool link_up() {
  static bool up = [] {
    coproc_sim_start(nullptr);
    cw_rpc_start_server();
    for (int n = 0; n < CWRPC_RINGS; n++)
      cwrpc_ipc_set_ring(n, CWRPC_RING_ENTRIES, soc_mem_alloc(CWRPC_RING_BYTES) | CACHE_UNCACHED_BIT);
    if (cwrpc_ipc_init() != 0) return false;
    soc_mmio_write32(CW5631_DSP_ENTRY_REG, 0x14001000);
    soc_mmio_write32(CW5631_DSP_RELEASE_REG, 1);
    for (int i = 0; i < 5000 && cwrpc_link_state_get(CWRPC_CORE_DSP).state != CWRPC_LINK_ECHO; i++)
      os_nanosleep(0, 1000000);
    coproc_sim_register(0x64, 0, serve_sum);
    return cwrpc_link_state_get(CWRPC_CORE_DSP).state == CWRPC_LINK_ECHO;
  }();
  return up;
}

void BM_CoprocCall(benchmark::State &state) {
  if (!link_up()) {
    state.SkipWithError("coprocessor link not up");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    cwrpc_message m{};
    cwrpc_header_fill(&m, 0x64, 56);
    cwrpc_msg_set_arg(&m, 0, i);
    cwrpc_msg_set_arg(&m, 1, 1);
    if (cwrpc_api_call(0, &m) != 0 || cwrpc_msg_result(&m) != i + 1) {
      state.SkipWithError("call failed");
      return;
    }
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

// One request and one answer between two threads, each handed over under
// a mutex with a condition variable.
struct plain_link {
  std::mutex lock;
  std::condition_variable cv;
  uint32_t request = 0, answer = 0;
  bool asked = false, answered = false;
  uint32_t call(uint32_t value) {
    std::unique_lock<std::mutex> g(lock);
    request = value;
    asked = true;
    cv.notify_all();
    cv.wait(g, [&] { return answered; });
    answered = false;
    return answer;
  }
  void serve() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      cv.wait(g, [&] { return asked; });
      asked = false;
      answer = request + 1;
      answered = true;
      cv.notify_all();
    }
  }
};

void BM_PlainRoundTrip(benchmark::State &state) {
  static plain_link link;
  static std::thread server([] { link.serve(); });
  uint32_t i = 0;
  for (auto _ : state) {
    if (link.call(i) != i + 1) {
      state.SkipWithError("wrong answer");
      return;
    }
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}


}  // namespace

BENCHMARK(BM_CoprocCall)->UseRealTime();
BENCHMARK(BM_PlainRoundTrip)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  g_rpc_ns = rep.time_of("CoprocCall");
  g_plain_ns = rep.time_of("PlainRoundTrip");
  if (g_rpc_ns > 0 && g_plain_ns > 0)
    printf("coprocessor calls per second: %.0f; plain round trips per second: %.0f\n"
           "ratio rpc_call/plain_round_trip: %.2f (%.0f ns vs %.0f ns)\n",
           1e9 / g_rpc_ns, 1e9 / g_plain_ns, g_rpc_ns / g_plain_ns, g_rpc_ns, g_plain_ns);
  fflush(stdout);
  _exit(0);  // the server threads run on
}
