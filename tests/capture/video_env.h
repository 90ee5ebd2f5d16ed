// The simulated video hardware of the capture tests: a board with a
// TW9910 (the full register model on the bus, its field thread running),
// camera 1 on its input 0, the timer service running, and the decoder
// driver and dispatch forgotten before and after each test.
#pragma once

#include <gtest/gtest.h>

#include "capture/decoder.h"
#include "capture/tw9910.h"
#include "core/board_detect.h"
#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "platform/camera_source.h"
#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"
#include "platform/timer_dev.h"
#include "platform/tw9910_model.h"

namespace capture_test {

inline void video_env_up() {
  if (!logger_started()) logger_init("/tool/nil");
  ints_arm_init();
  i2c_bus_detach_all();
  board_io_reset();
  board_detect_reset();
  board_set_decoder_ops(nullptr);
  dmsd_reset_for_test();
  tw9910_reset_for_test();
  board_chips chips{1, 0, 0, 0, 0};
  ASSERT_EQ(decoder_models_fit(&chips), 0);
  ASSERT_EQ(tw9910_model_attach(), 0);
  tw9910_model_reset();
  tw9910_model_set_input_camera(0, 1);
  camera_source_plug_all();
}

inline void video_env_down() {
  tw9910_model_set_manual(0);
  tw9910_model_detach();
  decoder_models_remove();
  i2c_bus_detach_all();
  os_interrupt_flush();
  tw9910_reset_for_test();
  dmsd_reset_for_test();
  board_set_decoder_ops(nullptr);
  board_detect_reset();
  camera_source_plug_all();
}

// Runs fn in a deferred handler (not a thread) and waits for it.
template <typename F>
void in_deferred_context(F fn) {
  static F *pending;
  static os_interrupt hisr;
  pending = &fn;
  OS_INTERRUPT_CREATE(&hisr, "TEST_HISR", -1, 0, nullptr, [](int, void *) { (*pending)(); }, nullptr);
  OS_INTERRUPT_POST_HISR(&hisr);
  os_interrupt_flush();
}

}  // namespace capture_test
