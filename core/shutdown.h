// Shutdown hooks: the parts of the system that must act before a restart
// or a power-down (flush files, stop recording, save state) register a
// hook, and the restart and shutdown paths run them all in one call just
// before the unit restarts or stops.
//
// The table has 16 slots; the used slots are the leading ones and the
// first empty slot ends the table. Adding runs with interrupts masked so
// any thread may add; running takes no lock: it runs on the restarting
// thread once no further hooks are added.
#pragma once

#include <cstdint>

constexpr int SHUTDOWN_HOOK_SLOTS = 16;

// A hook receives the previous hook's result (the first gets the value
// passed to shutdown_hooks_run) and returns its own.
typedef int32_t (*shutdown_hook_fn)(int32_t value);

// Appends hook at the first empty slot: 0, or -1 when all 16 are used or
// hook is NULL (nothing is kept then).
int shutdown_hook_add(shutdown_hook_fn hook);
// Calls the hooks in registration order; the last hook's result, or value
// when none is registered.
int32_t shutdown_hooks_run(int32_t value);
// Hooks registered (diagnostics and tests).
int shutdown_hook_count();
// Tests: empties the table.
void shutdown_hooks_clear_for_test();

// The orderly paths that end a run. Both run the hooks and write 0 to the
// boot count (a deliberate restart or stop is not a reboot loop).
// Restart: stores code as the restart reason (RTC variable 3) and takes the
// orderly restart path; returns only when a test hook took the restart.
void shutdown_restart(int32_t code);
// Stop: the program ends with status 0 after the hooks ran. Tests replace
// the exit (shutdown_set_exit_hook); the hook's return ends the call.
void shutdown_exit();
typedef void (*shutdown_exit_fn)(int status);
void shutdown_set_exit_hook(shutdown_exit_fn hook);
