// Web functions of this subsystem (see config_cgi.h).
#include "config/config_cgi.h"
#include "config/idbase.h"
#include "config/upgrade.h"

#include "web/webapi.h"

// Answers four web functions: the two variable pages reply "not available" whatever their
// arguments, while the database and upgrade pages hand socket and arguments on unchanged.
void system_var(int sock, int, char **) { http_send_not_available(sock, "sys_var.cgi"); }

void variable_cgi(int sock, int, char **) { http_send_not_available(sock, "variable.cgi"); }

void idbase_cgi(int sock, int argc, char **argv) { idbase_cgi_serve(sock, argc, argv); }

void upgrade_cgi(int sock, int argc, char **argv) { upgrade_cgi_serve(sock, argc, argv); }
