// How the unit restarts and stops on a host: a restart re-executes the
// program with the arguments it was started with; a stop exits.
#pragma once

// Keeps the program's arguments for a later restart (called by main).
void platform_save_args(int argc, char **argv);
// Re-executes the program; does not return. The reason goes to standard
// error first.
[[noreturn]] void platform_restart(const char *reason);
// Ends the program with status at once, without running static
// destructors that running threads may still need.
[[noreturn]] void platform_exit(int status);
