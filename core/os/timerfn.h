// The millisecond timer service's clock: the count of milliseconds since
// start, read by the logger's stamps and by every time-out check.
#pragma once

#include <cstdint>

// Milliseconds since start; wraps at 2^32.
uint32_t timerfn_get_ms();
