// Telnet option handling of an engineering session: option negotiation,
// the terminal-type question, echo and the erase sequence.
#pragma once

#include "console/tn_cmd.h"

constexpr int TN_IAC = 255;
constexpr int TN_DONT = 254;
constexpr int TN_DO = 253;
constexpr int TN_WONT = 252;
constexpr int TN_WILL = 251;
constexpr int TN_SB = 250;
constexpr int TN_SE = 240;

constexpr int TN_OPTION_BINARY = 0;
constexpr int TN_OPTION_ECHO = 1;
constexpr int TN_OPTION_SGA = 3;
constexpr int TN_OPTION_TTYPE = 24;
constexpr int TN_OPTION_LINEMODE = 34;

constexpr int TN_SUBOPTION_MAX = 64;

// Opens the accepted socket as the calling thread's standard input
// (unbuffered) and output (128-byte buffer). 0, or -1 with the reason
// logged.
int tn_attach_socket(int socket);
// Closes the thread's streams opened by tn_attach_socket (not the socket).
void tn_detach_socket();

// Ports of the console's telnet servers, as the daemon records name them
// (the unit's port offset is not part of them).
constexpr int TN_PORT_TELNET = 23;
constexpr int TN_PORT_ENG_TELNET = 7;

// Engineering telnet access (port 7), the two bits of the boot
// configuration that the telnet daemon reads and passes in.
constexpr int TN_ENG_TELNET_OFF = 0;
constexpr int TN_ENG_TELNET_OPEN = 1;
constexpr int TN_ENG_TELNET_PASSWORD = 2;
constexpr int TN_ENG_TELNET_OPEN3 = 3;

// Serves one telnet console session on an accepted socket: the whole job
// of the telnet daemon's connection handler. port is the daemon record's
// port, TN_PORT_TELNET or TN_PORT_ENG_TELNET (without the unit's port
// offset); eng_access is the engineering telnet access setting, read only
// for port 7. Sets SO_REUSEADDR, attaches the socket as the calling
// thread's standard input and output (the thread's own streams are put
// back at the end), runs the command-line session (process_telnet_requests)
// and returns when it ends. The caller closes the socket.
//
// Every session logs in first with the "Telnet" accounts, on port 7 too:
// its "open" (1, 3) and "password" (2) settings would otherwise start the
// session logged in, running every command for anyone who connects; they
// only decide that the port is served, 0 that it is not.
// The socket stays blocking: every read polls first, and output to a slow
// client must wait rather than be lost.
// 0 after a session; -1 when the streams could not be opened, the port is
// neither of the two, or the engineering port is off (each logged).
int tn_serve_socket(int socket, int port, int eng_access);

void tn_send_option(tn_session *session, int option, int command, int agreed);
void tn_set_echo_mode(tn_session *session, int mode);
void tn_echo_erase(tn_session *session);
void tn_handle_option(tn_session *session, int command, int option);
void tn_read_suboption(tn_session *session);
void tn_drain_negotiation(tn_session *session);

// One byte of the thread's standard input: the byte, -1 when none is
// waiting (or a read error), -2 when the connection has closed.
int tn_read_byte(tn_session *session);
