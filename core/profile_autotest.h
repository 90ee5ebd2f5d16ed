// The autotest framework: units of test functions registered at run time
// and run from the console command AUTOTEST, each unit with its set-up and
// tear-down, failures counted per unit and marked per test.
//
// The mutex "autotest" (made with the console command on the first
// registration) guards the unit list and the current unit and test; a
// failed check inside a test runs under it, from the test itself.
#pragma once

constexpr int AUTOTEST_NAME_MAX = 63;

typedef int (*autotest_setup_fn)();     // 0 when set up
typedef int (*autotest_teardown_fn)();  // 0 when torn down
typedef void (*autotest_fn)();

struct autotest_func {
  char name[AUTOTEST_NAME_MAX + 1];
  autotest_fn fn;
  int failed;
  autotest_func *next;
};

struct autotest_unit {
  char name[AUTOTEST_NAME_MAX + 1];
  autotest_setup_fn setup;        // may be NULL
  autotest_teardown_fn teardown;  // may be NULL
  int failures;
  autotest_func *tests;
  autotest_unit *next;
};

// Appends a unit; NULL ("AUTOTEST: Error registering unit" for a missing
// name, or no memory).
autotest_unit *autotest_register_unit(const char *name, autotest_setup_fn setup,
                                      autotest_teardown_fn teardown);
// Appends a test function to unit: 0, or -1.
int autotest_register_test(autotest_unit *unit, const char *name, autotest_fn fn);
// Runs every unit in order (the command's work); the failures counted over
// all units, or -1 before the first registration.
int autotest_run_all();
// A failed check: logs it and counts it against the current unit and test.
void autotest_fail(const char *text, const char *file, int line);
// Tests: frees every unit.
void autotest_clear_for_test();

#define AUTOTEST_CHECK(cond)                                   \
  do {                                                         \
    if (!(cond)) autotest_fail(#cond, __FILE__, __LINE__);     \
  } while (0)
