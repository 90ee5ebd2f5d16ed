// Services of the main start-up module. The start-up state words and the
// alarm mask words change with interrupts masked, since restarts and
// shutdowns on any thread set the state; the announcements are made after.
// Each calibration-error text is allocated once, with interrupts masked.
#include "core/board_platform.h"

#include <stdio.h>
#include <string.h>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "core/board_placeholders.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"

int32_t system_up_state = 1;
int32_t system_up_level = 1;
uint32_t main_active_alarm_mask[2];

static_assert(MAIN_PRODUCT_TEXT_SIZE == CFG_TEXT_LEN, "product texts are copied whole");

namespace {

constexpr int ALARM_MASK_MODE = 2;

char *g_calerror[MAIN_CALERROR_TEXTS];

// The text of calerror variable n: calibration text 3 - n, bounded.
const char *calerror_text(int n) {
  char *text;
  {
    os_irq_guard masked;
    text = g_calerror[n];
  }
  if (text == nullptr) {
    char *fresh = static_cast<char *>(heap_calloc(1, MAIN_CALERROR_TEXT_SIZE));
    if (fresh == nullptr) return "";
    os_irq_guard masked;
    if (g_calerror[n] == nullptr)
      g_calerror[n] = fresh;
    else
      heap_free(fresh);  // another reader allocated it meanwhile
    text = g_calerror[n];
  }
  const char *source = calibration_error_text(MAIN_CALERROR_TEXTS - 1 - n);
  snprintf(text, MAIN_CALERROR_TEXT_SIZE, "%s", source ? source : "");
  return text;
}

}  // namespace

int system_up_state_set(const int32_t *value) {
  if (value != nullptr) {
    {
      os_irq_guard masked;
      system_up_state = *value;
    }
    sysvar_changed("system_up_state");
  }
  system_up_level_update();
  return 1;
}

int32_t system_up_level_update() {
  bool raised = false;
  int32_t level;
  {
    os_irq_guard masked;
    if (system_up_state > system_up_level) {
      system_up_level = system_up_state;
      raised = true;
    }
    level = system_up_level;
  }
  if (raised) sysvar_changed("system_up_level");
  return level;
}

const char *main_calerror0_text(char *, int) { return calerror_text(0); }
const char *main_calerror1_text(char *, int) { return calerror_text(1); }
const char *main_calerror2_text(char *, int) { return calerror_text(2); }
const char *main_calerror3_text(char *, int) { return calerror_text(3); }

void main_set_alarm_mask(uint32_t low, uint32_t high) {
  logger_print(LOG_DEBUG, "MAIN: setting active alarm mask\n");
  uint32_t mask[2];
  {
    os_irq_guard masked;
    main_active_alarm_mask[0] = low;
    main_active_alarm_mask[1] = high;
    mask[0] = low;
    mask[1] = high;
  }
  alarms_set_active_mask(mask, ALARM_MASK_MODE);
}

void main_get_product_version(char *product_out, char *version_out) {
  if (product_out) snprintf(product_out, MAIN_PRODUCT_TEXT_SIZE, "%s", g_config.product);
  if (version_out) snprintf(version_out, MAIN_PRODUCT_TEXT_SIZE, "%s", g_config.sw_version);
}

void main_startup_script_entry(int, void *argv) {
  main_startup_script *script = static_cast<main_startup_script *>(argv);
  if (script == nullptr) return;
  char drive[MAIN_DRIVE_NAME_SIZE];
  memcpy(drive, script->drive, sizeof drive);
  drive[sizeof drive - 1] = 0;
  char path[64];
  snprintf(path, sizeof path, "/%s/qnc/startup.c", drive);
  qnc_run_file(path, 0, nullptr);
  if (script->done) os_sem_post(script->done);
}

void main_monitor_board_hook() {}
