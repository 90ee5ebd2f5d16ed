// Power-on of the simulated SoC blocks that the board's drivers reach
// through registers: the GPIO banks and latch, the I2C controller, the AVR
// supervisor on SPI bus 0 and the video coprocessors (with their settings
// from the data directory). The hardware bring-up calls it first, as the
// board powers these blocks before the first instruction runs.
#pragma once

#include <string>

// Starts (or, on later calls, resets) every block. 0, or -1 when one could
// not be mapped or started (the others are started all the same).
int soc_sim_power_on(const std::string &data_dir);
