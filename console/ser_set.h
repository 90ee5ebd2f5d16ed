// Serial port settings: which port is the debug console and what each
// port is used for.
#pragma once

// Starts the serial port settings from the port usage and the defaults.
void ser_set_init();
