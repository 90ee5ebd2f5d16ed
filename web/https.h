// The HTTPS server: a TLS handshake on each accepted socket of the port-443
// daemon, the session bound to the socket in the socket layer's session map
// (web/ztsock.h), then the same connection handler as plain HTTP.
//
// TLS 1.2 is the lowest version offered; key exchange is ECDHE, or DH with
// the parameters of "dh1024.pem" when that file holds parameters OpenSSL
// accepts, else DH with OpenSSL's own parameters (a missing or refused DH
// file never turns HTTPS off).
//
// The certificate and key live in "/<system drive>/etc/server.pem". On the
// first start that finds none, a P-256 key and a self-signed certificate
// for the unit are made and written there; the key is written encrypted
// (AES-256) under the pass phrase, which is kept by the secrets module
// (secret "https_passphrase", created at random when missing) and handed
// to OpenSSL by the pass-phrase callback.
#pragma once

#include <cstddef>

struct daemon_connection;

constexpr int HTTPS_PATH_MAX = 128;

// Makes the server context: 0, or -1 (logged) when the certificate or the
// key cannot be read.
int https_init();
// The pass-phrase callback of OpenSSL: copies the pass phrase with its NUL
// when it fits; its length, or 0.
int https_passphrase_callback(char *buffer, int size, int rwflag, void *user);
// Serves one HTTPS connection; handler of the daemon record "https". The
// caller closes the socket.
void https_serve_connection(int socket, int argc, daemon_connection *connection);
// 1 once https_init succeeded.
int https_initialised();
// Tests: the system drive whose etc folder holds the files (NULL: the
// application drive), and a fresh start of the context.
void https_set_drive_for_test(const char *drive);
void https_reset_for_test();
