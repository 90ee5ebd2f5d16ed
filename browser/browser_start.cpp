// Placeholders of the start functions of the on-screen browser.
#include "browser/browser_start.h"

#include "core/log/logger.h"

void webpilot_add_sysvars() {
  logger_print(LOG_DEBUG, "BROWSER: webpilot_add_sysvars not available yet\n");
}

void create_browser_thread(int, int, int) {
  logger_print(LOG_DEBUG, "BROWSER: create_browser_thread not available yet\n");
}
