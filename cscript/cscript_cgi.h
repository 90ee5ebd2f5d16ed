// Web functions of this subsystem: C script runs.
// Until the subsystem is built each answers "not available".
#pragma once

// cscript.cgi
void cscript_cgi(int sock, int argc, char **argv);
