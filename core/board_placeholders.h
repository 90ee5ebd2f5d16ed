// Entry points of subsystems that are not built yet, which the board
// platform layer calls by their names: the C-script interpreter's file
// runner, the alarm layer's active-mask set and the calibration layer's
// error texts. Each answers as its subsystem does when it has nothing to
// do, and logs one line; the subsystem's own module replaces it (and this
// file loses the entry).
#pragma once

#include <cstdint>

// C-script interpreter: loads and runs the script at path in the calling
// thread; negative when it cannot be loaded (always, until the interpreter
// is built).
int qnc_run_file(const char *path, int argc, char **argv);

// Alarm layer: takes the active alarm mask (two words, low first) with a
// mode (the board layer passes 2).
void alarms_set_active_mask(const uint32_t mask[2], int mode);

// Calibration layer: the error text of calibration check index (0-3); ""
// when there is none. Never NULL.
const char *calibration_error_text(int index);
