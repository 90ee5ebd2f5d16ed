// Boot and calibration records (the "EEPROM layer"; the unit has no EEPROM
// chip, the name stays in its messages): the calibration record (368
// bytes: serial numbers, camera count, video standard, MAC addresses, test
// history) and the boot-data record (588 bytes: site name, addresses,
// modem and serial-port settings, drive names, application name), held in
// one 8204-byte image that is stored twice, in the flash partitions
// "calibration" (copy 0) and "calibration2" (copy 1). Writes alternate
// between the two and carry a rising version, so a write cut short leaves
// the other copy whole.
//
// Image layout (little-endian words):
//   offset 0     u32   version: write sequence number; 0 = no image loaded
//   offset 4     u32   dirty: 1 while the working image holds unwritten
//                      changes; always 0 in flash
//   offset 8     368   calibration record, in a slot of 2048 bytes
//   offset 2056  588   boot-data record, in a slot of 2048 bytes
//   offset 4104  2048  first per-channel table: rows of 84 bytes; the
//                      three-word entry of row n at 4156 + 84 n
//   offset 6152  2048  second per-channel table, entry n at 6204 + 84 n
//   offset 8200  u32   util_sum32 of bytes 0-8199
// A copy is valid when 8204 bytes read, its sum matches and its version is
// not 0. Reading takes the valid copy with the higher version (copy 1 on
// equal versions); writing goes to the other partition with version + 1.
//
// The dial-in password of the boot-data record (11 bytes at 45) is a
// secret: it is kept by config/secrets.h, never shown or logged, and the
// record field holds no clear copy. A clear password found in a record is
// moved into the secret store and wiped from the field, and the image is
// written until both copies are clean. Its built-in default "tulvinex"
// applies while the secret store holds none.
//
// Locking: the mutex "eeprom" guards the partition buffers, the working
// image, eeprom_current_copy, eeprom_last_version and the report text. The
// record copy-in of the store calls and the channel-table copies run
// outside it, as the records' callers are the start-up and the machine
// settings, one at a time.
#pragma once

#include <cstdint>

// ---- sizes and offsets ------------------------------------------------------

constexpr int EEPROM_CAL_SIZE = 368;
constexpr int EEPROM_BOOT_SIZE = 588;
constexpr int EEPROM_IMAGE_SIZE = 8204;
constexpr int EEPROM_SUM_LENGTH = 8200;
constexpr int EEPROM_IMG_VERSION = 0;
constexpr int EEPROM_IMG_DIRTY = 4;
constexpr int EEPROM_IMG_CAL = 8;
constexpr int EEPROM_IMG_BOOT = 2056;
constexpr int EEPROM_IMG_TABLE0 = 4104;
constexpr int EEPROM_IMG_TABLE1 = 6152;
constexpr int EEPROM_IMG_SUM = 8200;
constexpr int EEPROM_TABLE_SIZE = 2048;
constexpr int EEPROM_ROW_SIZE = 84;
constexpr int EEPROM_ENTRY_OFFSET = 52;  // of the entry inside its row
constexpr int EEPROM_CHANNELS = 24;      // whole entries in a table
constexpr int EEPROM_REPORT_SIZE = 4096;

// Calibration record fields.
constexpr int EEPROM_CAL_MAGIC = 0;          // "ZTL" and NUL
constexpr int EEPROM_CAL_SERIAL = 4;         // 20 bytes, serial_no
constexpr int EEPROM_CAL_PCB_SERIAL = 24;    // 21 bytes
constexpr int EEPROM_CAL_TEXT1 = 45;         // 21 bytes
constexpr int EEPROM_CAL_TEXT2 = 66;         // 21 bytes
constexpr int EEPROM_CAL_OPERATOR = 87;      // 10 bytes, operator_id
constexpr int EEPROM_CAL_FIRST_CAL = 97;     // 10 bytes
constexpr int EEPROM_CAL_LAST_CAL = 107;     // 10 bytes
constexpr int EEPROM_CAL_TEST_JIG = 117;     // 10 bytes
constexpr int EEPROM_CAL_TEST_STAGE = 127;   // u8
constexpr int EEPROM_CAL_COUNTER = 128;      // u8, cal_counter
constexpr int EEPROM_CAL_BUILD_OPT0 = 129;   // u8
constexpr int EEPROM_CAL_VIDEO_STD = 131;    // u8: 0 PAL, non-zero NTSC
constexpr int EEPROM_CAL_CAMERAS = 132;      // u8
constexpr int EEPROM_CAL_MAC0 = 133;         // 6 bytes
constexpr int EEPROM_CAL_USER_NAME = 236;    // 23 bytes
constexpr int EEPROM_CAL_FLAG316 = 316;      // u8
constexpr int EEPROM_CAL_VALUE320 = 320;     // u16
constexpr int EEPROM_CAL_VALUE322 = 322;     // u16
constexpr int EEPROM_CAL_FLAG324 = 324;      // u8
constexpr int EEPROM_CAL_FLAG336 = 336;      // u8, default 1
constexpr int EEPROM_CAL_MAC1 = 337;         // 6 bytes
constexpr int EEPROM_CAL_LAST_ECN = 344;     // u32
constexpr int EEPROM_CAL_MAX_REBOOT = 348;   // u8

// Boot-data record fields (IP addresses: 4 bytes, first octet first).
constexpr int EEPROM_BOOT_WORD0 = 0;         // u32
constexpr int EEPROM_BOOT_SITE_NAME = 4;     // 41 bytes, site_id
constexpr int EEPROM_BOOT_SITE_LEN = 41;
constexpr int EEPROM_BOOT_PASSWORD = 45;     // 11 bytes, password (see above)
constexpr int EEPROM_BOOT_PASSWORD_LEN = 11;
constexpr int EEPROM_BOOT_PPP_IP = 56;
constexpr int EEPROM_BOOT_ETHER_IP = 60;
constexpr int EEPROM_BOOT_GATEWAY0 = 64;
constexpr int EEPROM_BOOT_SUBNET0 = 68;
constexpr int EEPROM_BOOT_MODEMS = 72;       // 3 x 36 bytes
constexpr int EEPROM_BOOT_MODEM_SIZE = 36;
constexpr int EEPROM_BOOT_MODEM_TEXT = 25;   // 10 bytes inside an entry
constexpr int EEPROM_BOOT_PORTS = 180;       // 3 x 28 bytes
constexpr int EEPROM_BOOT_PORT_SIZE = 28;    // baud u32, nbits u32, stop u32, parity 8, hand 8
constexpr int EEPROM_BOOT_ALARM_ARC_ID = 265;  // text up to 361
constexpr int EEPROM_BOOT_VALUE361 = 361;    // u8, default 10
constexpr int EEPROM_BOOT_NVR_DRIVE = 368;   // 8 bytes
constexpr int EEPROM_BOOT_DNS1 = 376;
constexpr int EEPROM_BOOT_DNS2 = 380;
constexpr int EEPROM_BOOT_TIMEZONE = 384;    // 9 bytes
constexpr int EEPROM_BOOT_SMALL9 = 393;      // 9 bytes: 1, then 5 x 8
constexpr int EEPROM_BOOT_VALUE414 = 414;    // u16, default 26
constexpr int EEPROM_BOOT_ADV_ALARMS = 423;  // u8
constexpr int EEPROM_BOOT_TEXT425 = 425;     // 7 bytes, "XXX000"
constexpr int EEPROM_BOOT_APPLICATION = 432;  // 9 bytes
constexpr int EEPROM_BOOT_APP_DRIVE = 441;   // 8 bytes
constexpr int EEPROM_BOOT_FTP_DRIVE = 449;
constexpr int EEPROM_BOOT_WEB_DRIVE = 457;
constexpr int EEPROM_BOOT_DATA_DRIVE = 465;  // the video drive
constexpr int EEPROM_BOOT_TEMP_DRIVE = 473;
constexpr int EEPROM_BOOT_PORT_TYPES = 484;  // 4 x 9 bytes
constexpr int EEPROM_BOOT_PORT_TYPE_SIZE = 9;
constexpr int EEPROM_BOOT_ETH1_IP = 520;
constexpr int EEPROM_BOOT_GATEWAY1 = 524;
constexpr int EEPROM_BOOT_SUBNET1 = 528;
constexpr int EEPROM_BOOT_WORD532 = 532;     // u32, default 1
constexpr int EEPROM_BOOT_MAGIC = 536;       // "OK" and NUL
constexpr int EEPROM_BOOT_PC_APP_DRIVE = 539;  // 8 bytes
constexpr int EEPROM_BOOT_PRODCODE = 547;    // 21 bytes
constexpr int EEPROM_BOOT_DBASE_DRIVE = 568;  // 8 bytes
constexpr int EEPROM_BOOT_LOG_DRIVE = 576;   // 8 bytes
constexpr int EEPROM_DRIVE_LEN = 8;

static_assert(EEPROM_IMG_BOOT == EEPROM_IMG_CAL + 2048 && EEPROM_IMG_TABLE0 == EEPROM_IMG_BOOT + 2048 &&
                  EEPROM_IMG_TABLE1 == EEPROM_IMG_TABLE0 + EEPROM_TABLE_SIZE &&
                  EEPROM_IMG_SUM == EEPROM_IMG_TABLE1 + EEPROM_TABLE_SIZE &&
                  EEPROM_IMAGE_SIZE == EEPROM_IMG_SUM + 4,
              "calibration image layout");
static_assert(EEPROM_IMG_TABLE0 + EEPROM_ENTRY_OFFSET == 4156 &&
                  EEPROM_IMG_TABLE1 + EEPROM_ENTRY_OFFSET == 6204,
              "channel entry offsets");
static_assert((EEPROM_CHANNELS - 1) * EEPROM_ROW_SIZE + EEPROM_ENTRY_OFFSET + 12 <= EEPROM_TABLE_SIZE &&
                  EEPROM_CHANNELS * EEPROM_ROW_SIZE + EEPROM_ENTRY_OFFSET + 12 > EEPROM_TABLE_SIZE,
              "channel count fills a table");
static_assert(EEPROM_BOOT_PORTS + 3 * EEPROM_BOOT_PORT_SIZE <= EEPROM_BOOT_ALARM_ARC_ID &&
                  EEPROM_BOOT_MODEMS + 3 * EEPROM_BOOT_MODEM_SIZE == EEPROM_BOOT_PORTS &&
                  EEPROM_BOOT_PORT_TYPES + 4 * EEPROM_BOOT_PORT_TYPE_SIZE == EEPROM_BOOT_ETH1_IP &&
                  EEPROM_BOOT_LOG_DRIVE + EEPROM_DRIVE_LEN <= EEPROM_BOOT_SIZE &&
                  EEPROM_CAL_MAX_REBOOT < EEPROM_CAL_SIZE,
              "record layouts");

// Secret store name of the dial-in password, and its built-in default.
constexpr const char *EEPROM_PASSWORD_SECRET = "ppp_password";
constexpr const char *EEPROM_PASSWORD_DEFAULT = "tulvinex";

// Copy index of the current image (0 "calibration", 1 "calibration2", -1
// none valid) and the last version read or written.
extern int eeprom_current_copy;
extern uint32_t eeprom_last_version;

// ---- interface ----------------------------------------------------------------

// Once only: the mutex, the start of the report text, the console command
// EEREPORT. Every call below runs it first.
void eeprom_init();
// Reads both partitions and loads the working image; the copy taken (0 or
// 1) or -1 when neither is valid. Sets eeprom_current_copy, and after a
// successful read eeprom_last_version.
int eeprom_read_calibration();
// Fills the caller's calibration record from the working image (reading
// the flash first when it holds none); defaults when there is none or its
// magic is bad (the latter replaces the record in the image and marks it
// dirty).
void eeprom_default_calibration(uint8_t *record);
// The same for the boot-data record: 0 when read; -1 when no image could
// be read or the record had no magic, the record then holding the
// platform defaults.
int eeprom_default_boot_data(uint8_t *record);
// The boot-data defaults (588 bytes). The password field stays empty: its
// default belongs to the secret store (see above).
void platform_default_boot_data(uint8_t *record);
// The calibration defaults (368 bytes), the MAC address from the boot
// loader's "eth0_esa".
void eeprom_check_calibration(uint8_t *record);
// Store a record: 1 when it equals the working copy and nothing is
// pending; else the result of eeprom_write_records.
int eeprom_set_boot_data(const uint8_t *record);
int eeprom_set_calibration(const uint8_t *record);
// Writes the working image to the other partition with a new version and
// a fresh checksum. 0 or -1.
int eeprom_write_records();
// The 8204-byte working image when it holds unwritten changes (version and
// dirty both non-zero), else NULL.
const uint8_t *eeprom_pending_flash_image();
// Writes the pending image through eeprom_write_records (the early
// start's step for it), and once more when a clear password was wiped so
// that neither copy keeps it. 0 when nothing was pending or the writes
// succeeded, -1 on failure.
int eeprom_write_pending();
// Channel entries (three words) of table 0 or, non-zero, table 1;
// channel 0 to EEPROM_CHANNELS - 1 (-1 otherwise). Byte 0 of entry[0]
// is a commit flag (see eeprom.cpp).
int eeprom_set_decoder_entry(int channel, int table, uint32_t entry[3]);
int eeprom_get_decoder_entry(int channel, int table, uint32_t entry[3]);
// Prints the report at LOG_DEBUG.
void eeprom_print_report();
// The records last handed out or stored (what the report shows).
const uint8_t *eeprom_held_calibration();
const uint8_t *eeprom_held_boot_data();

// The dial-in password: the stored secret, or the built-in default. The
// length, or -1 when it does not fit.
int eeprom_password_get(char *out, int size);
// Stores the password in the secret store (at most 10 characters). 0 or -1.
int eeprom_password_set(const char *text);

// Board line 30: enabled by the board layer; toggling a disabled line
// gives -1. The gpio call is the board's (NULL: the line is not driven).
void eeprom_line30_enable(int (*gpio_line_set)(int line, int state));
int eeprom_toggle_line30();
// Board timer words: the short (15000) and long (900000) periods, set with
// interrupts masked, and a caller's word kept beside them.
void eeprom_timer_short();
void eeprom_timer_long();
void eeprom_timer_store_word(uint32_t word);
uint32_t eeprom_timer_word();
uint32_t eeprom_timer_stored_word();

// Forgets the working image, the copies, the held records and the report,
// as after a restart (tests).
void eeprom_reset();
