// Web functions of this subsystem: shutdown and restart.
// Until the subsystem is built each answers "not available".
#pragma once

// shutdown.cgi
void shutdown_cgi(int sock, int argc, char **argv);
