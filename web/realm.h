// Web realms and HTTP authentication as the web server calls them.
//
// The realms are read from the realm settings file at start-up; a request
// whose path no realm matches is accepted without credentials. The two
// challenges and the checks behind them are in web/auth.cpp.
#pragma once

#include <cstdint>

struct web_realm;  // a web realm; defined by the realm module

// Results of the realm decision (check_auth).
constexpr int REALM_ACCEPTED = 0;
constexpr int REALM_NO_REALM = 1;
constexpr int REALM_REFUSED = 2;  // authentication needed or failed: challenge
constexpr int REALM_FORBIDDEN = 3;

// Authentication kinds of a realm.
constexpr int REALM_AUTH_BASIC = 1;
constexpr int REALM_AUTH_DIGEST = 2;
constexpr int REALM_AUTH_NONE = 3;
constexpr int REALM_AUTH_FORBIDDEN = 4;

constexpr int REALM_CAMS_MAX = 255;  // camera range texts

// Reads the realm settings "<path>.ini" (or path itself). 0, or -1 when
// neither can be read.
int realm_open_database(const char *path);
// The best matching realm for the request path (without its leading "/")
// and the client (network byte order), with its auth kind, the decision
// (REALM_*) and the user's camera range (user_cams, REALM_CAMS_MAX + 1
// bytes); NULL when no realm matches (decision REALM_ACCEPTED).
web_realm *realm_best_match(uint32_t client, const char *path, int *auth_type,
                            const char *credentials, int *decision, char *user_cams);
// The realm's name ("" for NULL).
const char *realm_name(const web_realm *realm);
// Rewrites the camera parameters of the request path (path_size bytes of
// room) to the cameras the realm and the user may see.
void realm_filter_camera_params(const web_realm *realm, char *path, int path_size,
                                const char *user_cams);
// Stores the realm's camera ranges for the local display (127.0.0.1 only).
void realm_set_cam_svars(uint32_t client, const web_realm *realm, const char *credentials,
                         int auth_type);

// The two 401 challenges; the http_put_line result.
int http_send_basic_challenge(int sock, const char *realm);
int http_send_digest_challenge(int sock, const char *realm, const char *domain);

// 1 when the request on sock was authenticated as an administrator (a user
// verified by the realm "Admin").
int realm_request_is_admin(int sock);
// The weight of a realm pattern against a path; 0 when it does not match.
int realm_wildcard_match(const char *pattern, const char *path);
// Test support: forgets every web realm.
void realm_clear();
