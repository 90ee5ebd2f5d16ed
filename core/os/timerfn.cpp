// Millisecond count of the timer service, taken from the kernel clock.
#include "core/os/timerfn.h"

#include "platform/kernel.h"

uint32_t timerfn_get_ms() { return uint32_t(kernel::clock_ns() / 1000000ull); }
