// The two forms of assertion and the system exception bits.
//
// A user assertion logs the condition, the value tested, the file and line
// and the calling thread's name, then raises system exception bit 256 and
// goes on. A fatal assertion hands the place to the fatal-error entry,
// which does not return: it logs, records the exception and takes the
// restart path. Tests install a fatal hook (which throws) to catch it.
#pragma once

#include <cstdint>

constexpr uint32_t SYSTEM_EXCEPTION_ASSERT = 256;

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

#define OS_USER_ASSERT(cond, value)                                   \
  do {                                                                \
    if (!(cond)) os_user_assert_failed(#cond, (long)(value), __FILE__, __LINE__); \
  } while (0)

#define OS_FATAL_ASSERT(cond)                                         \
  do {                                                                \
    if (!(cond)) os_fatal_error(0, "os.c", __LINE__, "Assert fail "); \
  } while (0)
