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

void tn_send_option(tn_session *session, int option, int command, int agreed);
void tn_set_echo_mode(tn_session *session, int mode);
void tn_echo_erase(tn_session *session);
void tn_handle_option(tn_session *session, int command, int option);
void tn_read_suboption(tn_session *session);
void tn_drain_negotiation(tn_session *session);

// One byte of the thread's standard input: the byte, -1 when none is
// waiting (or a read error), -2 when the connection has closed.
int tn_read_byte(tn_session *session);
