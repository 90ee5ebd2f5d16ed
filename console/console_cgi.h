// Web functions of this subsystem: machine control commands over CGI.
#pragma once

// mci.cgi: runs the message of the parameter "command" and answers 200
// with what it wrote; "raw_response" 1 keeps the ESC bytes of the replies,
// "response" "html" wraps the text in a page (console_cgi.cpp has the
// details). Only an administrator (realm "Admin") may change settings.
void mci_cgi(int sock, int argc, char **argv);
