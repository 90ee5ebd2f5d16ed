// Saving of the form files: the save deadline and the UPD_MF task's step.
//
// A change of a storable variable schedules a save 500 ms ahead; every
// further change moves the deadline on, so a burst of changes gives one
// save. The deadline is read and written with interrupts masked.
//
// Writing the form files themselves (safevars.sfm, master.sfm, the
// peripheral forms) and loading them at start-up are not built yet: the
// save step only logs that a save was due.
#include "config/sys_vars.h"

#include "config/sys_vars_private.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"

namespace {

constexpr uint64_t FORM_WRITE_DELAY_MS = 500;

uint64_t g_form_deadline = 0;  // 0: no save scheduled

// Writes the form files (not built yet).
void sysvar_save_forms() {
  logger_print(LOG_DEBUG, "SYS_VARS: form save due, form files not written yet\n");
}

}  // namespace

void sysvar_schedule_form_write() {
  uint64_t deadline = timerfn_get_ms64() + FORM_WRITE_DELAY_MS;
  os_irq_guard masked;
  g_form_deadline = deadline;
}

void update_svars() {
  uint64_t now = timerfn_get_ms64();
  {
    os_irq_guard masked;
    if (g_form_deadline == 0 || now < g_form_deadline) return;
    g_form_deadline = 0;
  }
  if (os_mutex_lock(&sv_state.frm_sem) != OS_OK) return;
  sysvar_save_forms();
  os_mutex_unlock(&sv_state.frm_sem);
}
