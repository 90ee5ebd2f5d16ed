// The two forms of assertion, the system exception bits, the processor
// exception hook and the orderly restart path.
//
// A user assertion logs the condition, the value tested, the file and line
// and the calling thread's name, stores the place in battery-backed memory,
// raises system exception bit 256 and goes on. A fatal assertion hands the
// place to the fatal-error entry, which does not return: it logs, records
// the exception and takes the restart path. Tests install a fatal hook
// (which throws) to catch it.
//
// System exception bits are only recorded until the error log has created
// its deferred handler and enabled exception handling; from then on every
// raise also posts that handler, which wakes the error log's task.
//
// The board layer's last steps (restart, halt) go through one hook that
// tests replace, so a simulated restart returns to the test instead of
// re-executing the program. Without a hook a restart re-executes the
// program (platform/restart.h) and a halt parks the calling thread.
#pragma once

#include <cstdint>

struct os_interrupt;

constexpr uint32_t SYSTEM_EXCEPTION_ASSERT = 256;

// The debug stop marker holds this while the system has stopped itself for
// a debugger.
constexpr uint32_t OS_DEBUG_STOP_MARKER = 0x12AB34CD;

// Fatal-error entry: never returns.
[[noreturn]] void os_fatal_error(int code, const char *file, int line, const char *text);

// What os_fatal_error does after logging. The default restarts the unit;
// a hook that returns is followed by the default.
typedef void (*os_fatal_hook_fn)(int code, const char *file, int line, const char *text);
void os_set_fatal_hook(os_fatal_hook_fn hook);

void os_user_assert_failed(const char *condition, long value, const char *file, int line);
void os_assert_fail(const char *file, int line);
void system_exception(uint32_t bits);
uint32_t get_system_exception();

// The bits raised at least once since the start, and the pending flag
// (set by every raise; diagnostics and tests).
uint32_t os_system_exception_seen();
int os_system_exception_pending();

// The error log hands its deferred handler over once it exists (NULL takes
// it back); from then on system_exception posts it.
void os_exception_handling_enable(os_interrupt *hisr);
int os_exception_handling_enabled();

// ---- processor exceptions, debug stop, restart ---------------------------

// The saved state of an exception frame: the four registers printed.
constexpr int OS_EXCEPTION_FRAME_WORDS = 4;

// The processor exception hook. While the debug stop marker is set it only
// counts the exception; otherwise it prints the frame and the current
// thread and takes the restart path (without clearing the boot count: a
// crash is not an orderly restart).
void os_exception_handler(const uint32_t *saved_state);
// Exceptions noted while the debug stop marker was set / handled.
uint32_t os_exceptions_noted();
uint32_t os_exceptions_handled();

// Stops the system for a debugger: the watchdog is stopped, the marker set
// and the board halts. Returns only when a test hook took the halt.
void os_debug_stop();
// The marker word (OS_DEBUG_STOP_MARKER while stopped, else 0).
uint32_t os_debug_stop_marker();
// Clears the marker (tests, and the debugger's "continue").
void os_debug_stop_clear();

// The orderly restart path: announces itself (straight to the console when
// serial port 0 is used so), writes 0 to the boot count, re-enables the
// watchdog and calls the board's restart. Returns only when a test hook
// took the restart.
void os_system_restart();

// The board layer's last steps.
constexpr int OS_BOARD_RESTART = 1;
constexpr int OS_BOARD_HALT = 2;
typedef void (*os_board_hook_fn)(int action, const char *reason);
// Replaces the board's restart and halt (NULL restores them); the previous
// hook is returned.
os_board_hook_fn os_set_board_hook(os_board_hook_fn hook);
// Restarts the unit through the board (re-executes the program), or calls
// the hook and returns.
void os_board_restart(const char *reason);
// Halts the calling thread for good, or calls the hook and returns.
void os_board_halt(const char *reason);

#define OS_USER_ASSERT(cond, value)                                   \
  do {                                                                \
    if (!(cond)) os_user_assert_failed(#cond, (long)(value), __FILE__, __LINE__); \
  } while (0)

#define OS_FATAL_ASSERT(cond)                                         \
  do {                                                                \
    if (!(cond)) os_fatal_error(0, "os.c", __LINE__, "Assert fail "); \
  } while (0)
