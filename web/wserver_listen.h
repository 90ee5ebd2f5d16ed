// The web server's own listener: accepts connections on the web port and
// serves each with wserver_serve_connection on a worker thread, then
// closes it. The network subsystem's server daemons take this over once
// they exist.
//
// Workers take turns in accept: whenever the last idle worker takes a
// connection and fewer than WSERVER_WORKERS_MAX are running, it starts one
// more before serving, so a connection that lasts (a push, a slow client)
// never holds up the others. Workers that are left idle stay for the next
// connections. g_listen's lock guards the worker counts.
#pragma once

constexpr int WSERVER_HTTP_PORT = 80;
constexpr int WSERVER_WORKERS_MAX = 128;
constexpr int WSERVER_WORKER_PRIORITY = 12;
constexpr int WSERVER_WORKER_STACK = 65536;

// Listens on the web port given in the unit's own port numbering
// (WSERVER_HTTP_PORT): the port offset is added here. 0, or -1.
int wserver_listen_start(int port);
// Listens on address:host_port exactly (host_port 0 picks a free port):
// the bound port, or -1. Tests use it.
int wserver_listen_start_host(const char *address, int host_port);
// Stops accepting, waits (bounded) for the workers to end and closes the
// listening socket.
void wserver_listen_stop();
// The bound port, 0 when not listening.
int wserver_listen_port();
// Workers running and idle (diagnostics and tests).
int wserver_listen_workers(int *idle);
