// The IR remote decoder on the AVR supervisor's event register.
#include "drivers/keyboard_drv.h"

#include "console/keypad_input.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "drivers/atmel.h"

namespace {

struct ir_key {
  uint8_t ir;
  uint16_t key;
};

// IR command codes (low seven bits) and their key codes.
const ir_key IR_KEYS[] = {
    {0, 1072},  {1, 1073},  {2, 1074},  {3, 1075},  {4, 1076},  {5, 1077},  {6, 1078},
    {7, 1079},  {8, 1080},  {9, 1081},  {11, 1066}, {14, 608},  {15, 1059}, {16, 654},
    {17, 655},  {22, 610},  {23, 611},  {30, 598},  {42, 710},  {47, 708},  {48, 712},
    {51, 706},  {53, 709},  {54, 520},  {56, 683},  {57, 672},  {64, 593},  {72, 609},
    {80, 576},  {81, 577},  {82, 528},  {83, 607},  {85, 578},  {86, 579},  {87, 1037},
    {88, 561},  {89, 562},  {90, 563},  {91, 564},  {92, 565},
};

}  // namespace

uint16_t keyboard_drv_key_code(uint8_t ir_command) {
  uint16_t key = 0;
  for (const ir_key &k : IR_KEYS)
    if (k.ir == (ir_command & 0x7F)) key = k.key;
  if (ir_command & 0x80) key = uint16_t(key + 0x8000);
  return key;
}

void keyboard_drv_ir_code(int int_reg) {
  if (!(int_reg & INT_IR_CODE)) return;
  uint8_t cmd = 0;
  if (atmel_read_reg(IR_CMD_REG, &cmd) != 0) return;
  uint16_t key = keyboard_drv_key_code(cmd);
  console_write_keypad_code(key);
  logger_print(LOG_DEBUG, "KEYBOARD_DRV: ir code %d, UVK %d\n", cmd, key);
}

// Weak while the main start-up's placeholder of the board drivers
// (drivers/drivers_start.cpp) still defines this name; that definition
// is to go, and this one then needs no attribute.
void keyboard_drv_initialise() {
  if (safe_mode_reason == ATMEL_ENGINEERING_MODE) {
    logger_print(LOG_DEBUG, "KEYBOARD_DRV: Not starting keyboard driver in engineering mode\n");
    return;
  }
  atmel_initialise();
  if (atmel_attach_int_callback(keyboard_drv_ir_code) != 0)
    logger_print(LOG_DEBUG, "KEYBOARD_DRV: Error attaching IR to Atmel48 IRQ\n");
  uint8_t ctrl = 0;
  if (atmel_read_reg(CTRL_PWR_REG, &ctrl) != 0) {
    logger_print(LOG_DEBUG, "KEYBOARD_DRV: Failed to read control register!\n");
    return;
  }
  if (atmel_write_reg(CTRL_PWR_REG, uint8_t(ctrl | CTRL_EVENT_IRQ)) != 0)
    logger_print(LOG_DEBUG, "KEYBOARD_DRV: Enable alarm interrupt failed\n");
}
