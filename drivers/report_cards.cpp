// Plug-in card report: this board has no card slots. Like the other stubs
// of absent board features it logs its line at LOG_DEBUG rather than
// writing to the stream it is given (the early start passes its standard
// error); the log reaches the debug port, where the early start's other
// lines go.
#include <stdio.h>

#include "core/log/logger.h"
#include "core/platform_stubs.h"

void report_cards(FILE *) { logger_print(LOG_DEBUG, "STUB: report_cards\n"); }
