// Small services of the main start-up module that other modules call: the
// start-up state setters, the calibration-error texts of the variables
// calerror0 to calerror3, the active alarm mask, the product and version
// query, the start-up script thread's entry and the status monitor's board
// hook.
//
// Start-up states (system_up_state): 1 at load, then the stages the main
// start-up stores (2-9), 10 when running, 0 just before a restart after
// upgrade files were installed. system_up_level is the highest state
// reached so far; it only rises.
#pragma once

#include <cstdint>

#include "core/os/os.h"

extern int32_t system_up_state;  // initial 1
extern int32_t system_up_level;  // initial 1

// Stores *value (when value is not NULL) in system_up_state and announces
// it, then raises system_up_level to it when higher. Returns 1.
int system_up_state_set(const int32_t *value);
// Raises system_up_level to system_up_state when that is higher (and
// announces it); returns system_up_level.
int32_t system_up_level_update();

// Calibration-error texts: the value functions of calerror0 to calerror3
// (system variable type SV_F_TEXT). Each keeps a 132-byte text allocated on
// its first call and returns it; calerror0 shows calibration text 3,
// calerror1 text 2, calerror2 text 1 and calerror3 text 0.
constexpr int MAIN_CALERROR_TEXTS = 4;
constexpr int MAIN_CALERROR_TEXT_SIZE = 132;
const char *main_calerror0_text(char *buffer, int size);
const char *main_calerror1_text(char *buffer, int size);
const char *main_calerror2_text(char *buffer, int size);
const char *main_calerror3_text(char *buffer, int size);

// The active alarm mask, two words, low first.
extern uint32_t main_active_alarm_mask[2];
// Logs "MAIN: setting active alarm mask", stores the words and hands the
// mask to the alarm layer with mode 2.
void main_set_alarm_mask(uint32_t low, uint32_t high);

// Copies the product name and the version text; each buffer holds
// MAIN_PRODUCT_TEXT_SIZE bytes (the texts are cut to fit and terminated).
constexpr int MAIN_PRODUCT_TEXT_SIZE = 80;
void main_get_product_version(char *product_out, char *version_out);

// What the start-up script thread is given: the application drive's name
// and the semaphore the main start-up waits on.
constexpr int MAIN_DRIVE_NAME_SIZE = 8;
struct main_startup_script {
  char drive[MAIN_DRIVE_NAME_SIZE];
  os_sem *done;
};
// Entry of the thread "startup.c" (argv: a main_startup_script that lives
// until the semaphore is posted): runs "/%s/qnc/startup.c" with the drive
// name through the script interpreter, then posts the semaphore.
void main_startup_script_entry(int argc, void *argv);

// The status monitor's board hook: nothing to do on this board.
void main_monitor_board_hook();
