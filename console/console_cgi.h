// Web functions of this subsystem: machine control commands over CGI.
// Until the subsystem is built each answers "not available".
#pragma once

// mci.cgi
void mci_cgi(int sock, int argc, char **argv);
