// The allocation front-end (heap_malloc / heap_free over the region pools)
// beside the C library's malloc / free, for a few block sizes, in two
// patterns: one block allocated and freed at a time, and a batch of 256
// blocks allocated and then freed in a shuffled order. A last line per
// pair prints the ratio (front-end time / C library time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/heap/heap.h"

namespace {

constexpr int BATCH = 256;

struct heap_api {
  static void *alloc(size_t n) { return heap_malloc(n); }
  static void release(void *p) { heap_free(p); }
};
struct libc_api {
  static void *alloc(size_t n) { return malloc(n); }
  static void release(void *p) { free(p); }
};

template <class Api>
void BM_pair(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    void *p = Api::alloc(size);
    benchmark::DoNotOptimize(p);
    static_cast<volatile char *>(p)[0] = 1;
    Api::release(p);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Api>
void BM_batch(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  std::vector<void *> blocks(BATCH);
  std::vector<int> order(BATCH);
  for (int i = 0; i < BATCH; i++) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (auto _ : state) {
    for (int i = 0; i < BATCH; i++) {
      blocks[size_t(i)] = Api::alloc(size);
      static_cast<volatile char *>(blocks[size_t(i)])[0] = 1;
    }
    for (int i : order) Api::release(blocks[size_t(i)]);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

void sizes(benchmark::internal::Benchmark *b) {
  for (int64_t n : {16, 64, 256, 1024, 4096, 10240, 65536}) b->Arg(n);
}

BENCHMARK_TEMPLATE(BM_pair, heap_api)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_pair, libc_api)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_batch, heap_api)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_batch, libc_api)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_pair, heap_api)->Arg(64)->Threads(4);
BENCHMARK_TEMPLATE(BM_pair, libc_api)->Arg(64)->Threads(4);

// Keeps each run's time per iteration and, at the end, prints the ratio of
// every heap_api run to the libc_api run of the same name.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string heap = "<heap_api>", libc = "<libc_api>";
    for (const auto &[name, t] : times_) {
      size_t at = name.find(heap);
      if (at == std::string::npos) continue;
      std::string other = name;
      other.replace(at, heap.size(), libc);
      auto it = times_.find(other);
      if (it != times_.end() && it->second > 0)
        printf("ratio heap/libc %-40s %6.2f\n", name.c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (heap_regions_init() != 0) {
    fprintf(stderr, "bench_heap: heap regions not available\n");
    return 1;
  }
  // Past the counting phase, as in a unit that has run a while.
  for (int i = 0; i < 2000; i++) heap_free(heap_malloc(HEAP_LARGE_REQUEST));
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
