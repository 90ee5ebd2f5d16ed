// Frame buffers under contention: 8 threads each allocate a frame buffer
// (1 to 4 segments), duplicate it and free both, against the C library's
// malloc / free of the same sizes (with a second block standing in for the
// duplicate). The pool serialises on the interrupt mask, as on the board;
// the C library has per-thread caches. A last line prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "capture/dispbuff.h"

namespace {

constexpr int POOL_SEGMENTS = 200;  // 8 threads x up to 4 segments, twice over

int size_of(int i) { return (i % 4 + 1) * DISPBUFF_SEGMENT_SIZE - 100; }

void BM_dispbuff(benchmark::State &state) {
  dispbuff_initialise(POOL_SEGMENTS);
  int i = int(state.thread_index());
  for (auto _ : state) {
    DISP_BUFF *b = dispbuff_allocate_size(size_of(i++), "bench", 1);
    if (!b) {
      state.SkipWithError("pool exhausted");
      break;
    }
    b->img_buff[0] = 1;
    DISP_BUFF *d = dispbuff_dup(b, "bench", 2);
    benchmark::DoNotOptimize(d);
    dispbuff_free(b, 0, "bench", 3);
    if (d) dispbuff_free(d, 0, "bench", 4);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_malloc(benchmark::State &state) {
  int i = int(state.thread_index());
  for (auto _ : state) {
    size_t n = size_t(size_of(i++));
    char *b = static_cast<char *>(malloc(n));
    b[0] = 1;
    char *d = static_cast<char *>(malloc(64));  // a descriptor of its own
    benchmark::DoNotOptimize(d);
    free(b);
    free(d);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_dispbuff)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_malloc)->Threads(1)->Threads(8)->UseRealTime();

// Collects each run's time per item to print the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char *threads : {"threads:1", "threads:8"}) {
      std::string a = std::string("BM_dispbuff/real_time/") + threads;
      std::string b = std::string("BM_malloc/real_time/") + threads;
      if (times_.count(a) && times_.count(b) && times_[b] > 0)
        printf("ratio dispbuff / malloc, %s: %.2f\n", threads, times_[a] / times_[b]);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
