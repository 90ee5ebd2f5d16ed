// Benchmarks of the system variable store with 5,000 registered variables:
// finds, text reads and text writes by name per second, and the latency of
// one change to 128 notification clients. Each has a peer measured in the
// same run, and the ratio store / peer is printed at the end:
//   find:    std::unordered_map<std::string, int32_t *> lookup;
//   read:    that lookup and snprintf of the value;
//   write:   that lookup and strtol into the value, under a std::mutex;
//   notify:  128 threads woken through one std::condition_variable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

constexpr int VARIABLES = 5000;
constexpr int CLIENTS = 128;

std::vector<std::string> g_names;
std::vector<int32_t> g_values(VARIABLES);
std::unordered_map<std::string, int32_t *> g_peer;
std::mutex g_peer_lock;

void setup_store() {
  static bool done = [] {
    logger_init("/tool/nil");
    for (int i = 0; i < VARIABLES; i++) {
      char name[32];
      snprintf(name, sizeof name, "bench_%c_var_%04d", 'a' + i % 26, (i * 7919) % VARIABLES);
      g_names.push_back(name);
      sv_create(name, SV_INT, &g_values[size_t(i)], 4, 1, nullptr, 0, SV_CONFIG);
      g_peer.emplace(name, &g_values[size_t(i)]);
    }
    return true;
  }();
  (void)done;
}

// ---- finds, reads, writes ------------------------------------------------------------

void BM_store_find(benchmark::State &state) {
  setup_store();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sysvar_find(g_names[i].c_str()));
    i = (i + 1) % g_names.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_peer_find(benchmark::State &state) {
  setup_store();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_peer.find(g_names[i]));
    i = (i + 1) % g_names.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_store_read(benchmark::State &state) {
  setup_store();
  size_t i = 0;
  char buffer[64];
  for (auto _ : state) {
    find_sysvar_value(g_names[i].c_str(), buffer, sizeof buffer, 1);
    benchmark::DoNotOptimize(buffer);
    i = (i + 1) % g_names.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_peer_read(benchmark::State &state) {
  setup_store();
  size_t i = 0;
  char buffer[64];
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(g_peer_lock);
      auto it = g_peer.find(g_names[i]);
      snprintf(buffer, sizeof buffer, "%d", it == g_peer.end() ? 0 : *it->second);
    }
    benchmark::DoNotOptimize(buffer);
    i = (i + 1) % g_names.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_store_write(benchmark::State &state) {
  setup_store();
  size_t i = 0;
  int n = 0;
  char text[16];
  for (auto _ : state) {
    snprintf(text, sizeof text, "%d", n++);
    set_sysvar(g_names[i].c_str(), text);
    i = (i + 1) % g_names.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_peer_write(benchmark::State &state) {
  setup_store();
  size_t i = 0;
  int n = 0;
  char text[16];
  for (auto _ : state) {
    snprintf(text, sizeof text, "%d", n++);
    {
      std::lock_guard<std::mutex> g(g_peer_lock);
      auto it = g_peer.find(g_names[i]);
      if (it != g_peer.end()) *it->second = int32_t(strtol(text, nullptr, 10));
    }
    i = (i + 1) % g_names.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// ---- one change to 128 clients ------------------------------------------------------------

int32_t g_latency_value = 0;
std::atomic<int> g_seen{0};
std::atomic<int> g_expected{0};

// Counts each client's message about the latency variable that holds the
// value last written.
int bench_client_write(intptr_t, const char *text, int length) {
  char want[48];
  int n = snprintf(want, sizeof want, "bench_latency=%d\r\n", g_expected.load());
  if (length >= n && memcmp(text + length - n, want, size_t(n)) == 0) g_seen.fetch_add(1);
  return length;
}

void BM_store_notify_128(benchmark::State &state) {
  setup_store();
  static sv_desc *latency =
      sv_create("bench_latency", SV_INT, &g_latency_value, 4, 1, nullptr, 0, SV_CONFIG);
  sv_desc *list[] = {latency, nullptr};
  std::vector<int> slots;
  for (int i = 0; i < CLIENTS; i++) {
    char name[24];
    snprintf(name, sizeof name, "bench%d", i);
    int slot = sysvar_notify_attach_all(name, i, bench_client_write, 0, list, 0);
    if (slot >= 0) slots.push_back(slot);
  }
  if (int(slots.size()) != CLIENTS) state.SkipWithError("could not attach 128 clients");
  // Let the first full lists go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int value = 1000;
  for (auto _ : state) {
    value++;
    g_seen = 0;
    g_expected = value;
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    auto start = std::chrono::steady_clock::now();
    set_sysvar("bench_latency", text);
    while (g_seen.load() < CLIENTS) std::this_thread::yield();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  for (int slot : slots) sysvar_notify_detach(slot);
}

void BM_peer_notify_128(benchmark::State &state) {
  std::mutex lock;
  std::condition_variable wake;
  int generation = 0;
  bool stop = false;
  std::atomic<int> seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; i++)
    threads.emplace_back([&] {
      int mine = 0;
      std::unique_lock<std::mutex> g(lock);
      for (;;) {
        wake.wait(g, [&] { return stop || generation != mine; });
        if (stop) return;
        mine = generation;
        seen.fetch_add(1);
      }
    });
  for (auto _ : state) {
    seen = 0;
    auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(lock);
      generation++;
    }
    wake.notify_all();
    while (seen.load() < CLIENTS) std::this_thread::yield();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  {
    std::lock_guard<std::mutex> g(lock);
    stop = true;
  }
  wake.notify_all();
  for (auto &t : threads) t.join();
}

BENCHMARK(BM_store_find);
BENCHMARK(BM_peer_find);
BENCHMARK(BM_store_read);
BENCHMARK(BM_peer_read);
BENCHMARK(BM_store_write);
BENCHMARK(BM_peer_write);
BENCHMARK(BM_store_notify_128)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_peer_notify_128)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration (ns) for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() *
                               (r.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char *pairs[][3] = {
      {"find", "BM_store_find", "BM_peer_find"},
      {"read", "BM_store_read", "BM_peer_read"},
      {"write", "BM_store_write", "BM_peer_write"},
      {"notify 128 clients", "BM_store_notify_128/iterations:200/manual_time",
       "BM_peer_notify_128/iterations:200/manual_time"},
  };
  printf("\nstore / peer (time per operation, %d variables):\n", VARIABLES);
  for (auto &p : pairs) {
    auto a = reporter.ns.find(p[1]), b = reporter.ns.find(p[2]);
    if (a == reporter.ns.end() || b == reporter.ns.end() || b->second <= 0) continue;
    printf("  %-20s store %10.1f ns  peer %10.1f ns  ratio %.2f (%.0f vs %.0f per second)\n", p[0],
           a->second, b->second, a->second / b->second, 1e9 / a->second, 1e9 / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
