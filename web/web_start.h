// Start functions of the web server and access control that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void realm_init_svars();  // built in its own module
#include "web/https.h"  // https_init, built in its own module
void seclog_register_svars();
void sqlite_cgi_init();
#include "web/url_client.h"  // url_load_profiles, built in its own module
void user_log_format_date();
void user_log_init();
