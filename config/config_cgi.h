// Web functions of this subsystem: the system variable pages (local or from a slave unit or remote
// server), the indexed database and the software upgrade. Until the subsystem is built each answers
// "not available".
#pragma once

// sys_var.cgi
void system_var(int sock, int argc, char **argv);
// variable.cgi
void variable_cgi(int sock, int argc, char **argv);
// idbase.cgi
void idbase_cgi(int sock, int argc, char **argv);
// upgrade.cgi
void upgrade_cgi(int sock, int argc, char **argv);
