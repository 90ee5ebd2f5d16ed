// Connection handlers of the server daemons: the debug log server, the
// system-variable notification server, the telnet console, the web ports
// and the path server of daemons.ini records.
//
// The debug server (5201) and the notification server (5202) hand out the
// log and every variable change without a login of their own, so they
// listen on loopback only while the setting `debug_srv_remote` is 0 (the
// default). With `debug_srv_remote` set to 1 they listen on every address
// and every client must first send the login line
//     LOGIN <password>\n          (CR LF also accepted)
// within 10 seconds, where <password> equals the hidden setting
// `debug_srv_password`; while that setting is empty no client is let in.
// A client that fails gets "DENIED\r\n" and the connection is closed.
// The listening address follows the setting at the next start of the
// daemons; the login is asked of every client of a listener that binds
// every address. REMOTE_DBG sends the login line with this unit's
// `debug_srv_password` when that is set (units of one site share it).
// Hidden (no-echo) variables are never sent by the notification server.
#pragma once

#include "net/daemon.h"

struct tn_session;

constexpr int DAEMON_LOGIN_TIMEOUT_MS = 10000;
constexpr int DAEMON_PASSWORD_MAX = 32;

void debug_server(int socket, int argc, daemon_connection *connection);
void notify_server(int socket, int argc, daemon_connection *connection);
void telnet_server(int socket, int argc, daemon_connection *connection);
void web_serve_connection(int socket, int argc, daemon_connection *connection);
void path_server(int socket, int argc, daemon_connection *connection);
// Services not built yet (SSH, RTSP): logs and returns.
void daemon_unavailable_service(int socket, int argc, daemon_connection *connection);
void xml_server(int socket, int argc, daemon_connection *connection);
void cscript_server(int socket, int argc, daemon_connection *connection);

// Console command REMOTE_DBG: shows another unit's debug log.
void remote_dbg_command(tn_session *session);

// 1 while the peer of socket is still connected (nothing read is lost).
int daemon_peer_connected(int socket);

// Registers debug_srv_remote and debug_srv_password once.
void daemon_services_add_sysvars();
// 1 when the debug and notification servers are open to the network.
int daemon_services_remote_open();
// Reads and checks the login line on socket: 0 logged in, -1 refused.
int daemon_services_login(int socket);
// Sets the settings directly (tests).
void daemon_services_set_remote(int open, const char *password);
