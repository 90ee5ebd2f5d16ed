// The MCI edit copies of the boot-data and calibration records and the save
// task "MCI_save" that stores them.
//
// Commands change the edit copies and set the matching modified flag; SAVE
// (or the once-a-second check) sets bit 0 of the event group "mci_save",
// and the task copies each modified edit copy over its live record and
// stores it through the EEPROM layer. A calibration save also steps the
// calibration counter (saturating at 255: the field is one byte) and
// stamps the calibration dates.
//
// Locking: one recursive mutex guards both edit copies, both modified
// flags and every write of the live records made by the MCI (the save
// task's copies, SET\STANDARD, FACTORY). A flag is cleared under the lock
// just before its copy is taken, so a change that arrives during a save
// sets it again and is saved on the next round. The flags are also read
// without the lock by the once-a-second check (a word read).
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/eeprom.h"
#include "console/mci.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/ztthread.h"
#include "core/shutdown.h"
#include "core/tool/time_helpers.h"
#include "drivers/rtc_drv.h"

namespace {

constexpr uint32_t SAVE_BIT = 0x1;
constexpr uint32_t WAIT_ANY = 1;
constexpr uint32_t WAIT_CLEAR = 4;
constexpr int EVENT_OR = 1;
constexpr uint32_t SAVE_STACK = 8192;
constexpr int SAVE_PRIORITY = 10;
constexpr uint32_t BOOT_COUNT_FORCED_MARK = 240;
constexpr int DATE_SIZE = 10;  // the calibration date fields, "%d%m%Y" and a NUL

std::recursive_mutex g_lock;
uint8_t g_edit_boot[EEPROM_BOOT_SIZE];
uint8_t g_edit_cal[EEPROM_CAL_SIZE];
uint8_t g_own_live_boot[EEPROM_BOOT_SIZE];
uint8_t g_own_live_cal[EEPROM_CAL_SIZE];
uint8_t *g_live_boot = g_own_live_boot;
uint8_t *g_live_cal = g_own_live_cal;
volatile uint32_t g_boot_modified = 0;
volatile uint32_t g_cal_modified = 0;

const mci_store_ops DEFAULT_OPS = {
    .store_boot = eeprom_set_boot_data,
    .store_calibration = eeprom_set_calibration,
};
const mci_store_ops *g_ops = &DEFAULT_OPS;

os_event_flag g_save_event;
os_interrupt g_hisr;
bool g_started = false;

void save_task(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    OS_EVENT_FLAG_WAIT(&g_save_event, SAVE_BIT, WAIT_ANY | WAIT_CLEAR, &bits);
    mci_save_round();
  }
}

void hisr(int, void *) { os_event_flag_set(&g_save_event, SAVE_BIT, EVENT_OR); }

void second_check(uint32_t, void *) {
  if (g_boot_modified || g_cal_modified) OS_INTERRUPT_POST_HISR(&g_hisr);
}

// Keeps the forced-safe-mode mark of the boot counter, resets anything
// below it: an orderly stop is not a reboot loop.
int32_t shutdown_hook(int32_t value) {
  uint32_t count = 0;
  if (rtc_drv_read_var(RTC_VAR_BOOT_COUNT, &count) == 0 && count < BOOT_COUNT_FORCED_MARK)
    rtc_drv_write_var(RTC_VAR_BOOT_COUNT, 0);
  return value;
}

void today(char *out) {
  time_t now = time_t(time_ms_all(nullptr, nullptr, nullptr));
  struct tm t;
  gmtime_r(&now, &t);
  strftime(out, DATE_SIZE, "%d%m%Y", &t);
}

}  // namespace

void mci_set_store_ops(const mci_store_ops *ops) { g_ops = ops ? ops : &DEFAULT_OPS; }

void mci_lock() { g_lock.lock(); }
void mci_unlock() { g_lock.unlock(); }
uint8_t *mci_edit_boot() { return g_edit_boot; }
uint8_t *mci_edit_calibration() { return g_edit_cal; }
uint8_t *mci_live_boot() { return g_live_boot; }
uint8_t *mci_live_calibration() { return g_live_cal; }
void mci_mark_boot_modified() { g_boot_modified = 1; }
void mci_mark_calibration_modified() { g_cal_modified = 1; }
int mci_boot_modified() { return g_boot_modified != 0; }
int mci_calibration_modified() { return g_cal_modified != 0; }

void mci_edit_init(uint8_t *live_boot, uint8_t *live_calibration) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_live_boot = live_boot ? live_boot : g_own_live_boot;
  g_live_cal = live_calibration ? live_calibration : g_own_live_cal;
  memcpy(g_edit_boot, g_live_boot, EEPROM_BOOT_SIZE);
  memcpy(g_edit_cal, g_live_cal, EEPROM_CAL_SIZE);
  g_boot_modified = 0;
  g_cal_modified = 0;
}

int mci_request_save() {
  if (!g_boot_modified && !g_cal_modified) return 0;
  if (g_started) os_event_flag_set(&g_save_event, SAVE_BIT, EVENT_OR);
  return 1;
}

void mci_save_round() {
  uint8_t boot[EEPROM_BOOT_SIZE];
  uint8_t cal[EEPROM_CAL_SIZE];
  bool save_boot = false, save_cal = false;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_boot_modified) {
      logger_print(LOG_DEBUG, "MCI: boot update requested\n");
      g_boot_modified = 0;
      memcpy(g_live_boot, g_edit_boot, EEPROM_BOOT_SIZE);
      memcpy(boot, g_live_boot, sizeof boot);
      save_boot = true;
    }
    if (g_cal_modified) {
      logger_print(LOG_DEBUG, "MCI: cal update requested\n");
      char date[DATE_SIZE];
      today(date);
      // One byte in the record: it stops at 255 rather than wrap to 0.
      if (g_edit_cal[EEPROM_CAL_COUNTER] < 255) g_edit_cal[EEPROM_CAL_COUNTER]++;
      g_cal_modified = 0;
      if (g_edit_cal[EEPROM_CAL_FIRST_CAL] == 0)
        memcpy(g_edit_cal + EEPROM_CAL_FIRST_CAL, date, DATE_SIZE);
      memcpy(g_edit_cal + EEPROM_CAL_LAST_CAL, date, DATE_SIZE);
      memcpy(g_live_cal, g_edit_cal, EEPROM_CAL_SIZE);
      memcpy(cal, g_live_cal, sizeof cal);
      save_cal = true;
    }
  }
  // The stores write flash: outside the lock, from private copies.
  if (save_boot) {
    int r = g_ops->store_boot(boot);
    if (r == -1)
      logger_print(LOG_ERROR, "MCI: ----FAILED TO SAVE BOOT DATA----\r\n");
    else if (r != 0)
      logger_print(LOG_ERROR, "MCI: boot data not changed\r\n");
    else
      logger_print(LOG_ERROR, "MCI: boot data updated\r\n");
  }
  if (save_cal) {
    int r = g_ops->store_calibration(cal);
    if (r == -1)
      logger_print(LOG_ERROR, "MCI: ----FAILED TO SAVE CAL DATA----\r\n");
    else if (r != 0)
      logger_print(LOG_ERROR, "MCI: cal data not changed\r\n");
    else
      logger_print(LOG_ERROR, "MCI: cal data updated\r\n");
  }
}

int mci_factory_restore() {
  uint8_t boot[EEPROM_BOOT_SIZE];
  uint8_t cal[EEPROM_CAL_SIZE];
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    platform_default_boot_data(g_live_boot);
    memcpy(g_edit_boot, g_live_boot, EEPROM_BOOT_SIZE);
    g_boot_modified = 0;
    memcpy(g_live_cal, g_edit_cal, EEPROM_CAL_SIZE);
    g_cal_modified = 0;
    memcpy(boot, g_live_boot, sizeof boot);
    memcpy(cal, g_live_cal, sizeof cal);
  }
  int rb = g_ops->store_boot(boot);
  int rc = g_ops->store_calibration(cal);
  return rb == -1 || rc == -1 ? -1 : 0;
}

void mci_save_start() {
  if (g_started) return;
  // Console lines that begin with ESC come here.
  mci_console_register();
  if (OS_EVENT_FLAG_CREATE(&g_save_event, "mci_save") != 0) {
    logger_print(LOG_DEBUG, "MCI: failed to create save event group\n");
    return;
  }
  if (ztthread_create("MCI_save", save_task, 0, nullptr, SAVE_STACK, SAVE_PRIORITY) == nullptr) {
    logger_print(LOG_DEBUG, "MCI: failed to create MCI save task\n");
    return;
  }
  OS_INTERRUPT_CREATE(&g_hisr, "mci_hisr", -1, 0, nullptr, hisr, nullptr);
  g_started = true;
  timerfn_add_sec_isr_callback(second_check, nullptr);
  shutdown_hook_add(shutdown_hook);
}
