// The board's I/O line table and its change log. g_lock guards g_lines and
// g_log.
#include "core/board_io.h"

#include <deque>
#include <mutex>

namespace {

struct line_state {
  uint8_t output;
  uint8_t level;        // driven level of an output
  uint8_t input_level;  // level the board applies to an input
};

std::mutex g_lock;
line_state g_lines[BOARD_IO_SOC_LINES + BOARD_IO_EXPANDER_LINES];
std::deque<board_io_record> g_log;

// Row of a line number, or -1.
int row_of(int line) {
  if (line >= 0 && line < BOARD_IO_SOC_LINES) return line;
  if (line >= BOARD_IO_EXPANDER_FIRST && line < BOARD_IO_EXPANDER_FIRST + BOARD_IO_EXPANDER_LINES)
    return BOARD_IO_SOC_LINES + (line - BOARD_IO_EXPANDER_FIRST);
  return -1;
}

void log_add(int line, int what, int value) {
  if (g_log.size() >= size_t(BOARD_IO_LOG_MAX)) g_log.pop_front();
  g_log.push_back({line, what, value});
}

int read_level(const line_state &s) { return s.output ? s.level : s.input_level; }

}  // namespace

int board_io_set_dir(int line, int output) {
  int row = row_of(line);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  g_lines[row].output = output ? 1 : 0;
  log_add(line, BOARD_IO_DIR, g_lines[row].output);
  return 0;
}

int board_io_set(int line, int level) {
  int row = row_of(line);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_lines[row].output) return -1;
  g_lines[row].level = level ? 1 : 0;
  log_add(line, BOARD_IO_LEVEL, g_lines[row].level);
  return 0;
}

int board_io_toggle(int line) {
  int row = row_of(line);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_lines[row].output) return -1;
  g_lines[row].level ^= 1;
  log_add(line, BOARD_IO_LEVEL, g_lines[row].level);
  return 0;
}

int board_io_get(int line) {
  int row = row_of(line);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  return read_level(g_lines[row]);
}

int board_io_is_output(int line) {
  int row = row_of(line);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lines[row].output;
}

int board_io_apply_input(int line, int level) {
  int row = row_of(line);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  g_lines[row].input_level = level ? 1 : 0;
  return 0;
}

std::vector<board_io_record> board_io_log(int line) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<board_io_record> out;
  for (const board_io_record &r : g_log)
    if (line < 0 || r.line == line) out.push_back(r);
  return out;
}

void board_io_log_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_log.clear();
}

void board_io_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (line_state &s : g_lines) s = line_state{};
  g_log.clear();
}
