// The IR remote decoder (`KEYBOARD_DRV`): a callback on the AVR's event
// register that turns IR remote commands into keypad key codes for the
// console's keypad input.
#pragma once

#include <cstdint>

// Starts the AVR link and the decoder (not in engineering mode).
void keyboard_drv_initialise();
// The event-register callback: acts when bit 0x10 (IR code received) is set.
void keyboard_drv_ir_code(int int_reg);
// The key code of an IR command byte: the low seven bits through the code
// table (0 for codes without a key), plus 0x8000 when bit 7 is set.
uint16_t keyboard_drv_key_code(uint8_t ir_command);
