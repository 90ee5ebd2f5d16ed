// The engineering console's main command table (rows added at start-up).
#include "console/tn_cmd.h"

#include <strings.h>

#include "core/log/logger.h"
#include "core/os/os.h"

namespace {
// Rows are claimed with interrupts masked; a row whose name is NULL ends
// the table, so 255 rows are usable.
tn_cmd_entry g_table[TN_CMD_TABLE_ROWS];
}  // namespace

int tn_cmd_add(const char *name, tn_cmd_handler handler, const char *help) {
  os_irq_guard masked;
  for (int i = 0; i < TN_CMD_TABLE_ROWS - 1; i++) {
    if (g_table[i].name == nullptr) {
      g_table[i] = {name, handler, help};
      g_table[i + 1].name = nullptr;
      return 1;
    }
  }
  logger_print(LOG_DEBUG, "TN_CMD: Table full; failed to add %s\n", name);
  return 0;
}

const tn_cmd_entry *tn_cmd_find(const char *name) {
  os_irq_guard masked;
  for (int i = 0; i < TN_CMD_TABLE_ROWS && g_table[i].name; i++)
    if (strcasecmp(g_table[i].name, name) == 0) return &g_table[i];
  return nullptr;
}
