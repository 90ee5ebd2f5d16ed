// The status server client of the system variable store: one notification
// client "statserv" follows every variable and hands each change line to
// the status server's listeners: procedures registered for one variable
// (called with its value text) and the TCP connections of the status
// server (sent the lines as they are, "name=value\r\n"; the readers of
// other units connect here). Secret variables never reach a listener: the
// store does not notify them, and every line is checked again here.
#pragma once

#include <cstdint>

constexpr int STATSERV_PROCS = 64;
constexpr int STATSERV_CONNECTIONS = 16;

// A listener procedure: the variable's name (as registered), its value text
// and the flag given at registration.
typedef void (*statserv_proc)(const char *name, const char *value, int flag);

// Attaches "statserv" for all variables (context -1, mode 0), once. 0 or -1.
int statserv_init();
// Registers proc for the variable named and calls it at once with the
// current value. 0, or -1 (unknown or secret variable, table full).
int statserv_register(const char *name, statserv_proc proc, int flag);
// Removes the registrations of proc for name ("STAT_SERV: deregistered
// proc for var '%s'\n"). 0, or -1 when there was none.
int statserv_deregister(const char *name, statserv_proc proc);
// Opens the status server's TCP listener on address (dotted, NULL for any)
// and port (0: any free port) and serves connections from the thread
// "STATSERV". The port bound, or -1.
int statserv_listen(const char *address, int port);
// Closes the listener and every connection and detaches the client
// (tests; a later statserv_init attaches again).
void statserv_shutdown();
// Connections open (diagnostics and tests).
int statserv_connection_count();
