// Start of the millisecond interrupt: the timer service reads the kernel
// clock directly until the interrupt and its call-outs are built.
#include "core/os/ints_arm.h"

#include "core/log/logger.h"

void ints_arm_init() { logger_print(LOG_DEBUG, "INTS_ARM: millisecond clock running\n"); }
