// The video stream receiver's rate: blocks of the generated four-channel
// stream synchronised and sorted into four continuous frame grabs (one per
// camera), beside the load four PAL cameras put on it: 4 channels x 625
// lines x 25 frames a second, blanking lines included, in blocks of 64
// lines, about 977 blocks a second. The stream generator's own time is
// measured alone and taken off, so the last lines print the receiver's
// blocks per second and its ratio to that load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_ratio.h"
#include "capture/grab.h"
#include "capture/vstream_rx.h"
#include "core/log/logger.h"
#include "platform/vstream_gen.h"

namespace {

constexpr double PAL_FOUR_CAMERA_BLOCKS = 4.0 * 625 * 25 / 64;

void no_callback(GRAB_REQ *, intptr_t, void *) {}

void BM_generate(benchmark::State &state) {
  static std::vector<uint8_t> area(size_t(VSTREAM_BLOCKS) * VSTREAM_BLOCK_BYTES + VSG_SPARE_BYTES);
  uint8_t *blocks[VSTREAM_BLOCKS];
  for (int i = 0; i < VSTREAM_BLOCKS; i++) blocks[i] = area.data() + size_t(i) * VSTREAM_BLOCK_BYTES;
  vstream_gen_configure(nullptr);
  vstream_port_collect(0, blocks, VSTREAM_BLOCKS, VSTREAM_BLOCK_BYTES, [](int, int) {});
  vstream_port_enable(0, 1);
  for (auto _ : state) vstream_gen_run_blocks(1);
  vstream_port_stop(0);
  state.SetItemsProcessed(state.iterations());
}

void BM_receive(benchmark::State &state) {
  vstream_rx_reset_for_test();
  vstream_gen_config c;
  vstream_gen_defaults(&c);
  c.first_offset = 0;
  vstream_gen_configure(&c);
  vstream_rx_initialise(0);
  static std::vector<uint8_t> frames[4];
  static GRAB_REQ reqs[4];
  for (int i = 0; i < 4; i++) {
    frames[i].assign(size_t(720) * 2 * 576, 0);
    reqs[i] = GRAB_REQ{};
    reqs[i].operation = GRAB_OP_GRAB;
    reqs[i].camera = i + 1;
    reqs[i].line_count = 288;
    reqs[i].pixel_count = 720;
    reqs[i].field_pair = 1;
    reqs[i].ilace = 2;
    reqs[i].buff0 = frames[i].data();
    reqs[i].buff1 = frames[i].data() + 1440;
    reqs[i].line_len = 2880;
    reqs[i].callback = no_callback;
    vstream_grab_request_submit(&reqs[i], -1);
  }
  for (auto _ : state) vstream_gen_run_blocks(1);
  vstream_rx_status s;
  vstream_rx_get_status(&s);
  state.counters["frames"] = s.frames_completed;
  vstream_rx_reset_for_test();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_generate)->UseRealTime();
BENCHMARK(BM_receive)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  logger_init("/tool/nil");
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double gen = reporter.time_of("BM_generate"), both = reporter.time_of("BM_receive");
  if (both > gen && gen > 0) {
    double per_block_ns = both - gen;
    double rate = 1e9 / per_block_ns;
    printf("receiver: %.0f blocks/s (%.1f us a block); four PAL cameras: %.0f blocks/s\n", rate, per_block_ns / 1000,
           PAL_FOUR_CAMERA_BLOCKS);
    printf("ratio receiver rate / four-camera load: %.1f\n", rate / PAL_FOUR_CAMERA_BLOCKS);
  }
  benchmark::Shutdown();
  return 0;
}
