// Placeholders of the start functions of the web server and access control.
#include "web/web_start.h"

#include "core/log/logger.h"

void seclog_register_svars() {
  logger_print(LOG_DEBUG, "WEB: seclog_register_svars not available yet\n");
}

void sqlite_cgi_init() {
  logger_print(LOG_DEBUG, "WEB: sqlite_cgi_init not available yet\n");
}

void user_log_format_date() {
  logger_print(LOG_DEBUG, "WEB: user_log_format_date not available yet\n");
}

void user_log_init() {
  logger_print(LOG_DEBUG, "WEB: user_log_init not available yet\n");
}
