// The built-in camera-fail notice picture of the live picture server.
#pragma once

#include <cstdint>

// A complete JPEG file; *length gets its size.
const uint8_t *disp_pic_builtin_notice(uint32_t *length);
