// Plug-in card report: this board has no card slots.
#include <stdio.h>

#include "core/log/logger.h"

void report_cards(FILE *) { logger_print(LOG_DEBUG, "STUB: report_cards\n"); }
