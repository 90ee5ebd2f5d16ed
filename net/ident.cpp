// The unit identity variables (see ident.h).
//
// Each variable's storage is its field in the live boot-data or
// calibration record. site_id and user_name carry change callbacks: the
// value written into the live record is copied into the MCI edit copy and
// marked modified, so the MCI save task stores it; site_id also refreshes
// the configuration block's copy of the site name.
#include "net/ident.h"

#include <cstring>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "console/mci.h"
#include "core/log/logger.h"

namespace {

constexpr int BOOT_RECORD = 0;
constexpr int CAL_RECORD = 1;

struct ident_var {
  const char *name;
  uint32_t type;
  int record;
  int offset;
  int size;
  sv_change_fn callback;
};

void site_id_changed(intptr_t, int, int, int) {
  mci_lock();
  uint8_t *live = mci_live_boot() + EEPROM_BOOT_SITE_NAME;
  live[EEPROM_BOOT_SITE_LEN - 1] = 0;
  memcpy(mci_edit_boot() + EEPROM_BOOT_SITE_NAME, live, EEPROM_BOOT_SITE_LEN);
  mci_mark_boot_modified();
  size_t n = strnlen(reinterpret_cast<const char *>(live), CFG_SITE_LEN - 1);
  memcpy(g_config.site_name, live, n);
  g_config.site_name[n] = 0;
  mci_unlock();
}

void user_name_changed(intptr_t, int, int, int) {
  constexpr int USER_NAME_LEN = 23;
  mci_lock();
  uint8_t *live = mci_live_calibration() + EEPROM_CAL_USER_NAME;
  live[USER_NAME_LEN - 1] = 0;
  memcpy(mci_edit_calibration() + EEPROM_CAL_USER_NAME, live, USER_NAME_LEN);
  mci_mark_calibration_modified();
  mci_unlock();
}

constexpr uint32_t NO_STORE = SV_NO_STORE;
constexpr uint32_t RO = SV_READ_ONLY;

// In registration order.
const ident_var IDENT_VARS[] = {
    {"application", SV_STRING | NO_STORE, BOOT_RECORD, EEPROM_BOOT_APPLICATION, 9, nullptr},
    {"prodcode", SV_STRING | NO_STORE, BOOT_RECORD, EEPROM_BOOT_PRODCODE, 21, nullptr},
    {"site_id", SV_STRING | NO_STORE, BOOT_RECORD, EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN,
     site_id_changed},
    {"temp_drive", SV_STRING | NO_STORE, BOOT_RECORD, EEPROM_BOOT_TEMP_DRIVE, 8, nullptr},
    {"build_opt0", SV_UCHAR_NUM | RO, CAL_RECORD, EEPROM_CAL_BUILD_OPT0, 1, nullptr},
    {"build_opt1", SV_UCHAR_NUM | RO, CAL_RECORD, EEPROM_CAL_BUILD_OPT0 + 1, 1, nullptr},
    {"cal_counter", SV_UCHAR_NUM | RO, CAL_RECORD, EEPROM_CAL_COUNTER, 1, nullptr},
    {"first_cal", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_FIRST_CAL, 10, nullptr},
    {"last_cal", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_LAST_CAL, 10, nullptr},
    {"last_ecn", SV_UINT | RO, CAL_RECORD, EEPROM_CAL_LAST_ECN, 4, nullptr},
    {"operator_id", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_OPERATOR, 10, nullptr},
    {"serial_no", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_SERIAL, 20, nullptr},
    {"test_jig", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_TEST_JIG, 10, nullptr},
    {"test_stage", SV_UCHAR_NUM | RO, CAL_RECORD, EEPROM_CAL_TEST_STAGE, 1, nullptr},
    {"user_name", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_USER_NAME, 23, user_name_changed},
    // The whole 21-byte field, and one byte shown as a number.
    {"pcb_serial", SV_STRING | RO, CAL_RECORD, EEPROM_CAL_PCB_SERIAL, 21, nullptr},
    {"max_reboot", SV_UCHAR_NUM | RO, CAL_RECORD, EEPROM_CAL_MAX_REBOOT, 1, nullptr},
};

}  // namespace

void ident_add_sysvars() {
  for (const ident_var &v : IDENT_VARS) {
    uint8_t *rec = v.record == BOOT_RECORD ? mci_live_boot() : mci_live_calibration();
    if (sv_create_system(v.name, v.type, rec + v.offset, v.size, 1, v.callback, 0) == nullptr)
      logger_print(LOG_DEBUG, "IDENT: couldn't register %s\n", v.name);
  }
}
