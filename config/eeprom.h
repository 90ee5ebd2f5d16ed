// Boot and calibration records (the "EEPROM layer"): the calibration
// record (368 bytes) and the boot-data record (588 bytes).
#pragma once

#include <cstdint>

constexpr int EEPROM_CAL_SIZE = 368;
constexpr int EEPROM_BOOT_SIZE = 588;
constexpr int EEPROM_IMAGE_SIZE = 8204;
// Offsets of boot-data fields used outside the records' own module.
constexpr int EEPROM_BOOT_SITE_NAME = 4;    // 41 bytes
constexpr int EEPROM_BOOT_DATA_DRIVE = 465;  // 8 bytes, the video drive

// Reads the calibration record into record, building defaults when no
// valid record exists.
void eeprom_default_calibration(uint8_t *record);
// Reads the boot-data record; 0 when read, -1 when there is none (the
// record then holds the platform defaults).
int eeprom_default_boot_data(uint8_t *record);
// Fills 588 bytes with the platform's boot-data defaults.
void platform_default_boot_data(uint8_t *record);
// The 8204-byte image waiting to be written to flash, or NULL.
const uint8_t *eeprom_pending_flash_image();
void eeprom_print_report();
