// Start of the millisecond interrupt and the timer service.
#pragma once

void ints_arm_init();
