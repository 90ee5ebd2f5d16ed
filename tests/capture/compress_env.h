// The compression engine of the capture tests, started once per test
// program (its threads run to the end of the process): the coprocessor
// link up, four cameras and room for HD pictures. The engine keeps the
// callbacks it was started with, so every test that feeds it goes through
// the one source and delivery here and installs its own for its run only
// (engine_callbacks); between tests the source has no pictures and the
// delivery is the local channel's.
#pragma once

#include <atomic>

#include "compress/compress.h"
#include "compress/local_compress.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "drivers/dsp_loader.h"
#include "platform/coproc_sim.h"

namespace capture_test {

inline int no_pictures(int, int, compress_pic_request *) { return -1; }

inline std::atomic<compress_source_fn> g_engine_source{no_pictures};
inline std::atomic<compress_putpic_fn> g_engine_putpic{local_compress_putpic};

inline int engine_source(int a, int b, compress_pic_request *r) { return g_engine_source.load()(a, b, r); }
inline int engine_putpic(int a, uint32_t camera, compress_pic_request *r, void *arg) {
  return g_engine_putpic.load()(a, camera, r, arg);
}

inline bool compress_engine_up() {
  static const bool ok = [] {
    if (!logger_started()) logger_init("/tool/nil");
    ints_arm_init();
    coproc_sim_start(nullptr);
    if (cw5631_dsp_start(CW5631_DSP_LOAD_START) != 0) return false;
    compress_config c = compress_default_config();
    c.cameras = 4;
    c.max_width = 1920;
    c.max_height = 1080;
    compress_configure(&c);
    return compress_init(0, 1, 0, engine_source, engine_putpic, nullptr, nullptr, nullptr) == 0;
  }();
  return ok;
}

// The engine's source and delivery while this lives; the defaults again
// afterwards, however the test ends.
class engine_callbacks {
 public:
  engine_callbacks(compress_source_fn source, compress_putpic_fn putpic) {
    g_engine_source = source;
    g_engine_putpic = putpic;
  }
  ~engine_callbacks() {
    g_engine_source = no_pictures;
    g_engine_putpic = local_compress_putpic;
  }
  engine_callbacks(const engine_callbacks &) = delete;
  engine_callbacks &operator=(const engine_callbacks &) = delete;
};

}  // namespace capture_test
