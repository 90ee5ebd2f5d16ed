// The board's I/O lines as the board layer drives them: the SoC lines 0-95
// and the expander lines 2048-2111, each with a direction and a level.
// Output lines are set by the board layer; input lines read the level the
// board applies to them (board_io_apply_input, used by the board's models
// and by tests). Every direction and level change is kept in a bounded log
// (oldest records dropped first), so the serial patterns shifted out on
// lines (the HDMI PLL's configuration) can be checked.
//
// One lock guards the line table and the log.
#pragma once

#include <cstdint>
#include <vector>

constexpr int BOARD_IO_SOC_LINES = 96;         // lines 0-95
constexpr int BOARD_IO_EXPANDER_FIRST = 2048;  // lines 2048-2111
constexpr int BOARD_IO_EXPANDER_LINES = 64;
constexpr int BOARD_IO_LOG_MAX = 8192;

// Sets a line's direction (1 output, 0 input); 0, or -1 for a bad line.
int board_io_set_dir(int line, int output);
// Drives an output line to level (0 low, else high); 0, or -1 for a bad
// line or a line that is not an output.
int board_io_set(int line, int level);
// Inverts an output line; 0 or -1 as board_io_set.
int board_io_toggle(int line);
// The line's level (an output reads back what it drives): 0 or 1, -1 for a
// bad line.
int board_io_get(int line);
// 1 when the line is an output, 0 an input, -1 a bad line.
int board_io_is_output(int line);

// The level the board applies to an input line (ignored while the line is
// an output); 0 or -1 for a bad line.
int board_io_apply_input(int line, int level);

// One change of a line.
constexpr int BOARD_IO_DIR = 0;
constexpr int BOARD_IO_LEVEL = 1;
struct board_io_record {
  int line;
  int what;   // BOARD_IO_DIR or BOARD_IO_LEVEL
  int value;  // direction (1 output) or level
};
// The records kept, oldest first; line -1 selects every line.
std::vector<board_io_record> board_io_log(int line = -1);
void board_io_log_clear();
// Every line back to an input at level 0, the log cleared (tests).
void board_io_reset();
