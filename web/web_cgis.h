// Web functions of the web subsystem itself that the function table names:
// the variable change stream (notify.cgi) over the system variable store,
// and the SQL query and security log pages, which answer "not available"
// until their modules are built.
#pragma once

// notify.cgi: groups, svars, format. Sends a text/plain header, then
// streams the variables' changes until the client goes.
void webproc_notify_cgi(int sock, int argc, char **argv);
// sqlite.cgi
void sqlite_cgi(int sock, int argc, char **argv);
// seclog.cgi
void seclog_cgi(int sock, int argc, char **argv);
