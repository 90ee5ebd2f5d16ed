// Stand-in for the cameras wired to the board's video inputs: each camera
// produces a moving test picture that shows its number and the time of
// day, with a box that crosses the picture so a motion detector sees
// motion, and colour bars. A camera can be unplugged, by setting or by the
// console command CAMSIM; the decoder it feeds then reports loss of video.
//
// Pictures are 720 pixels wide, 576 lines (625-line video) or 480 lines
// (525-line video), in 4:2:2 YUV with the byte order U Y0 V Y1 (as a
// BT.656 decoder sends them). A field is every other line of the frame:
// parity 0 the even lines, parity 1 the odd lines.
//
// Setting, the file cameras.ini of the data directory (written with the
// defaults on the first start):
//
//   # simulated cameras: pattern (a test picture) or unplugged
//   camera1 = pattern
//   camera2 = unplugged
//
// Cameras not named show the pattern.
#pragma once

#include <cstdint>
#include <string>

constexpr int CAMERA_SOURCE_MAX = 64;  // cameras 1-64
constexpr int CAMERA_SOURCE_WIDTH = 720;
constexpr int CAMERA_SOURCE_BYTES_PER_PIXEL = 2;
constexpr const char *CAMERA_SOURCE_SETTINGS_FILE = "cameras.ini";

// Lines of a frame: 576 for standard 0 (625 lines, 50 fields a second),
// 480 for standard 1 (525 lines, 59.94 fields a second).
int camera_source_frame_lines(int standard);

// Plugs (1) or unplugs (0) a camera; cameras outside 1-64 are ignored.
void camera_source_set_plugged(int camera, int plugged);
// 1 when the camera is plugged in; 0 when unplugged or outside 1-64.
int camera_source_plugged(int camera);
// Every camera plugged in again.
void camera_source_plug_all();

// Renders one field of camera (1-64) into dst: frame_lines / 2 lines of
// 720 pixels, line_length bytes apart. wall_seconds is the time of day
// shown (seconds since 1970, UTC), millis the milliseconds within it;
// motion follows millis_total, a running millisecond count.
void camera_source_render_field(int camera, int standard, int parity, int64_t wall_seconds,
                                int millis, uint64_t millis_total, uint8_t *dst,
                                int line_length);

// Reads data_dir/cameras.ini (written with the defaults when missing),
// applies it, fits the full TW9910 model when the board carries a TW9910,
// and adds the console command CAMSIM. 0, or -1 when the file could not be
// read or written (the defaults are then used).
int camera_source_start(const std::string &data_dir);
// Reads settings from path and applies them; 0, or -1 when it cannot be
// opened. Unknown keys and values are logged and skipped.
int camera_source_read_settings(const char *path);

// The CAMSIM command's work: "CAMSIM <camera> plug|unplug" or "CAMSIM"
// (lists the cameras' states); the reply goes to out. 0, or -1 for a bad
// line (the usage is printed).
int camera_source_command(const char *line, void *out_stream);
