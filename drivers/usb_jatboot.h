// USB module boot loader: the class driver `jatboot` (log prefix "ATBOOT")
// for the J1708 module restarted into its Atmel DFU boot loader, and its
// glue `USB_JATBOOT` that offers it as a device "UATB%d" (settings word
// 0x31040821). Writing a command word to the device runs one programming
// step: STATUS, CLEAR, ABORT, ERASE, BLANK, START, or FLASH from the Intel
// HEX file "/mdd0/usbJ1708.hex".
//
// FLIP command blocks (DFU_DNLOAD, class request 1; wValue a block counter
// shared by all modules):
//   erase the application area        04 00 FF
//   blank check 0x0000-0xDFFF         03 01 00 00 DF FF
//   select 64 KB page p               06 03 00 p
//   start the application             04 03 01 00 00, then an empty download
//   program start..end                01 00 sh sl eh el, 26 zeros, the data
//                                     (at most 512 bytes), 16 zeros
// DFU_GETSTATUS (3) answers 6 bytes: bStatus, bwPollTimeout (24-bit LE),
// bState, iString. DFU_CLRSTATUS is 4, DFU_ABORT 6.
//
// The application area is 0x0000-0xDFFF; 0xE000-0xFFFF is the boot
// loader's own and must stay empty in a HEX file.
#pragma once

#include <cstdint>
#include <string>

#include "drivers/usb_module_glue.h"

constexpr uint16_t ATBOOT_VENDOR_ID = 0x03EB;
constexpr uint16_t ATBOOT_PRODUCT_ID = 0x2FF9;
constexpr uint32_t ATBOOT_LIVE = 0x41544254;  // "ATBT"
constexpr uint32_t ATBOOT_DEAD = 0x61746464;
constexpr uint32_t USB_JATBOOT_MAGIC = 0x4A415462;  // "bTAJ" in memory order
constexpr uint32_t USB_JATBOOT_SETTINGS = 0x31040821;
constexpr int ATBOOT_APP_SIZE = 0xE000;
constexpr int ATBOOT_BLOCK_MAX = 512;
constexpr int ATBOOT_COMMAND_MAX = 80;

// FLASH results besides the HEX file's own errors.
constexpr int ATBOOT_ERR_NO_IMAGE = 255;
constexpr int ATBOOT_ERR_PAGE = 253;
constexpr int ATBOOT_ERR_BLOCK = 252;
constexpr int ATBOOT_ERR_PAGE0 = 251;

constexpr uint16_t JATBOOT_STATE_INSTALLED = USB_GLUE_STATE_INSTALLED;
constexpr uint16_t JATBOOT_STATE_INSTALL_FAIL = USB_GLUE_STATE_INSTALL_FAIL;
constexpr uint16_t JATBOOT_STATE_DISCON = USB_GLUE_STATE_DISCON;

int _usb_init_jatboot();
int _usb_uninit_jatboot();
void _usb_unregister_jatboot(usb_glue_module *module);
// The glue initialiser, then the class driver with the kit: 0 or a status.
int jatboot_register();
usb_glue *usb_jatboot_glue();
// The HEX file FLASH programs from (tests point it elsewhere).
void jatboot_set_hex_path(const std::string &path);
// Names of DFU status and state codes.
const char *jatboot_status_name(int status);
const char *jatboot_state_name(int state);
