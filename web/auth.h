// Authentication of web, console and FTP users against the user store:
// the realm check behind every web request, the Digest nonce table and the
// console and FTP logins.
#pragma once

#include <cstdint>

constexpr int AUTH_NONCES = 20;

// Results of check_auth.
constexpr int AUTH_ACCEPTED = 0;
constexpr int AUTH_NO_REALM = 1;
constexpr int AUTH_REFUSED = 2;
constexpr int AUTH_FORBIDDEN = 3;

struct digest_nonce {
  uint32_t serial;
  int state;    // 0 free, 1 issued, 2 used
  long time;    // seconds
  uint32_t client;
  char token[33];   // random part of the nonce
  uint32_t last_nc;
};

// Checks the Authorization value (after its scheme word, or NULL) of a
// request from client (network byte order) for uri (the request path
// without its query, NULL: not checked) against the realm. Camera kind 0
// none, 1 live, 2 replay; cams (USERACC_CAMS_MAX + 1 bytes) gets the user's
// range, *auth_type the realm's kind and user (33 bytes) the verified user
// name; any out may be NULL. AUTH_*.
int check_auth(uint32_t client, const char *realm, const char *auth, int cam_kind, char *cams,
               int *auth_type, char *user, const char *uri);

// The nonce table entry with that serial and a non-zero state, or NULL.
// Caller holds auth_nonce_lock.
digest_nonce *digest_nonce_find(uint32_t serial);
void auth_nonce_lock();
void auth_nonce_unlock();
// Issues a new nonce for client into out (at most 80 bytes): 0 or -1.
int auth_issue_nonce(uint32_t client, char *out, int size);
// Test support: moves every nonce's time back by seconds; frees the table.
void auth_age_nonces(long seconds);
void auth_reset_nonces();

// Console and FTP logins: the service comes from the local port of sock
// (21 + port offset FTP, 23 + offset Telnet; -1 Serial).
int validate_username(const char *name, int sock);
int validate_user(const char *name, const char *password, int sock, char *realm_out);

// The per-request context: who was verified for the request the calling
// thread is handling (set by the realm match, read by later handlers).
struct auth_request_context {
  int valid;
  char realm[129];
  char user[33];
  char live_cams[256];
  char replay_cams[256];
  char realm_live_cams[256];  // what the realm itself allows
};
auth_request_context *auth_context_current();
// 1 when cam (1-999) may be seen live by the current request's user and
// its realm (1 for a request no realm covers).
int auth_context_camera_allowed(int cam);
