// Helpers shared by the OS layer's own files; not part of its interface.
#pragma once

#include <time.h>

// The monotonic time `ticks` OS ticks from now.
struct timespec os_deadline_after_ticks(int ticks);
