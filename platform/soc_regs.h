// Stand-in for the SoC's register space: a few registers that the system
// reads by physical address (the PLL settings of the video DSP clock).
// Unknown addresses read 0.
#pragma once

#include <cstdint>

uint8_t soc_reg_read8(uint32_t address);
uint16_t soc_reg_read16(uint32_t address);
void soc_reg_write8(uint32_t address, uint8_t value);
void soc_reg_write16(uint32_t address, uint16_t value);
