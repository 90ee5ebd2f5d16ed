// Boot and calibration records: the least the early start needs until the
// records are kept in the flash partitions. Every read reports "no record"
// and gives the defaults.
#include "config/eeprom.h"

#include <string.h>

#include "core/log/logger.h"

void eeprom_default_calibration(uint8_t *record) {
  memset(record, 0, EEPROM_CAL_SIZE);
  memcpy(record, "ZTL", 4);
  strcpy(reinterpret_cast<char *>(record) + 4, "Not_Calibrated");
}

void platform_default_boot_data(uint8_t *record) {
  memset(record, 0, EEPROM_BOOT_SIZE);
  memcpy(record, "ZTL", 4);
  memcpy(record + EEPROM_BOOT_DATA_DRIVE, "mdd0", 5);
}

int eeprom_default_boot_data(uint8_t *record) {
  platform_default_boot_data(record);
  return -1;
}

const uint8_t *eeprom_pending_flash_image() { return nullptr; }

void eeprom_print_report() {
  logger_print(LOG_DEBUG, "EEPROM: Initialisation report\r\n");
  logger_print(LOG_DEBUG, "EEPROM: records not yet kept, defaults in use\r\n");
}
