// Shared set-up of the camera variable and camera-fail tests: the request
// machinery of compress_test_env.h and the camera variables registered
// once for TEST_CAMERAS cameras.
#pragma once

#include "compress/vidfncs.h"
#include "tests/compress/compress_test_env.h"

inline void camcfg_test_init() {
  static const int once = [] {
    compress_test_init();
    vidfncs_set_camera_count(TEST_CAMERAS);
    vidfncs_register_sysvars();
    return 0;
  }();
  (void)once;
}
