// Stand-in for the real-time clock chip's time of day: seconds since 1970.
// It starts from the host's wall clock when the program starts and then
// runs on the kernel clock (so tests that step the kernel clock step it
// too); setting it keeps the difference for the rest of the run.
#pragma once

#include <cstdint>

// Seconds since 1970; negative only if set so.
int64_t rtc_clock_read();
void rtc_clock_set(int64_t seconds);
