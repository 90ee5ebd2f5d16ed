// Helpers shared by the MCI modules of this folder (not included from
// outside console/).
#pragma once

#include <cstdint>

#include "console/mci.h"
#include "core/util/byte_order.h"

namespace mci {

// Argument n (1 = field 2) into buf: 0, or 1 after "P\NOK\MISSING
// ARGUMENT\<n>".
int arg(const char *message, int n, char *buf, int size);
// Decimal (or base 16) number of the whole text: true when it parses.
bool number(const char *text, long *out, int base = 10);
// Upper-cases text in place.
void upper(char *text);
// "ETH<n>" or n: 0 and the port, -1 not a number, -2 out of range.
int ether_port(const char *text, int *port);
int ether_ports();
// PPP port blocks of the boot data (1 to 3).
constexpr int PPP_PORTS = 3;
constexpr int SERIAL_PORTS = 9;
// Offset of a PPP port block (port 1 to 3) in the boot data.
int ppp_block(int port);
constexpr int PPP_PHONE = 0;   // 21 bytes
constexpr int PPP_ARC_IP = 21;  // 4 bytes
constexpr int PPP_MODEM = 25;   // 11 bytes

// Boot-data fields of the MCI that the EEPROM layer names differently or
// not at all.
constexpr int BOOT_UNIT_MODE = 264;
constexpr int BOOT_ARC_ID = 265;
constexpr int BOOT_ARC_HOST = 297;
constexpr int BOOT_ARC_PROFILE = 329;
constexpr int BOOT_SECURITY = 361;
constexpr int BOOT_ARC_PORT = 414;
constexpr int BOOT_SPOT_MON = 422;
constexpr int BOOT_BS8418 = 423;
constexpr int BOOT_RAW_ALARM = 424;
constexpr int BOOT_ACCOUNT_CODE = 425;
constexpr int BOOT_ACCOUNT_SITE = 428;
constexpr int BOOT_SYSTEM_NAME_MAX = 21;
constexpr int CAL_BUILD_OPT1 = 130;
constexpr int CAL_PIN = 66;

// Drive roles by the first 3 characters of a word: the boot-data offset,
// or -1.
int drive_role_offset(const char *word);
// The serial-role name of a code ("" past the table).
const char *serial_role_name(int code);
constexpr int SERIAL_ROLES = 15;

// The PPP port block (1 to 3) of a modem port ("COM1", "COM2" or 1 to
// 3): COM1 is block 2, COM2 block 1. -1 not a number, -2 no such port.
int modem_block_of_port(const char *text);
// The same for a command's port argument: 0 with *block set, else after
// the reply 2 ("...\1\NOT A NUMBER") or 3 ("...\1\PORT NOT ENABLED").
int modem_block_reply(const char *text, int *block);

// The product name for headers.
const char *product();

}  // namespace mci
