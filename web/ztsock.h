// The web server's socket layer: every read and write of a web connection
// goes through these calls, so that a socket with a TLS session bound to it
// is read and written through that session and any other socket directly.
//
// The TLS session map binds up to 128 sockets to their TLS session and its
// I/O chain (sock_assign_ssl / sock_remove_ssl, used by the HTTPS server).
// Each call looks the socket up only while some socket is bound and takes
// the plain host call for a socket that is not. Map entries change under a
// lock; lookups read them without one (each session is used only by the
// thread serving its connection).
//
// Results are those of the host calls (bytes, 0 at the end, -1 with errno).
// Sends never raise SIGPIPE: a peer that has gone gives -1 with EPIPE.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

constexpr int ZTSOCK_SSL_MAP_SIZE = 128;

// Binds socket to its TLS session and buffered chain: 0, or -1 when all
// 128 entries are taken ("ZTSOCK: No free entries in sock_assign_ssl()").
int sock_assign_ssl(int sock, SSL *session, BIO *chain);
// Unbinds socket: 0, or -1 when it had no entry.
int sock_remove_ssl(int sock);
// Sockets bound now.
int ztsock_ssl_bound_count();
// Bytes already decrypted and waiting in socket's TLS chain (0 for a plain
// socket): a wait for data must not poll the host socket while any wait.
int ztsock_ssl_pending(int sock);

int ztsock_ssl_write(int sock, const void *data, int length);
int ztsock_ssl_send(int sock, const void *data, int length, int flags);
int ztsock_ssl_read(int sock, void *buffer, int length, int flags);
int ztsock_ssl_read_plain(int sock, void *buffer, int length);
int ztsock_select(int count, fd_set *read_set, fd_set *write_set, fd_set *error_set,
                  struct timeval *timeout);
int ztsock_close(int sock);
int ztsock_setsockopt(int sock, int level, int name, const void *value, socklen_t length);
int ztsock_getpeername(int sock, struct sockaddr *address, socklen_t *length);

// 1 when the IPv4 address (network byte order) lies in 169.254.0.0/16.
int ztsock_is_link_local(uint32_t address);

// The peer's IPv4 address in network byte order: 0, or -1 when the socket
// has no IPv4 peer (not connected, another family).
int ztsock_peer_ipv4(int sock, uint32_t *address);
// The local IPv4 address of the connection in network byte order: 0 or -1.
int ztsock_local_ipv4(int sock, uint32_t *address);
// Dotted text of an address in network byte order; out holds 16 bytes.
void ztsock_format_ipv4(uint32_t address, char out[16]);
// 1 when the address (network byte order) is exactly 127.0.0.1.
int ztsock_is_localhost(uint32_t address);
