// The unit's own HTTP client: one HTTP/1.0 GET per handle to another unit or
// an IP camera, then the reply body read through the handle with line,
// pair, string and fixed-length readers that share the handle's 65536-byte
// receive buffer. Basic and Digest challenges are answered from the URL
// profiles of "/<app drive>/etc/URLPROFILES" (or the same with ".INI").
//
// URLPROFILES: one profile per line, "#" starts a comment line:
//     <name> <host> <user> <password> [basic]
// The host is the key (exact). Only a Digest challenge is answered unless
// the line ends with the word "basic": Basic sends the password readable
// to anyone on the path, so a profile has to allow it.
//
// Every call of a handle returns -1 for a handle outside 0..99 or before
// url_load_profiles. Times are OS ticks (10 ms).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int URL_HANDLES = 100;
constexpr int URL_BUFFER_SIZE = 65536;
constexpr int URL_DEFAULT_TIMEOUT_TICKS = 2000;
constexpr int URL_NAME_MAX = 31;
constexpr int URL_HOST_MAX = 127;
constexpr int URL_USER_MAX = 31;
constexpr int URL_PASSWORD_MAX = 31;

// url_ioctl commands.
constexpr int URL_IOCTL_GET_SOCKET = 2;
constexpr int URL_IOCTL_NODELAY_PING = 3;
constexpr int URL_IOCTL_ABORT = 4;
constexpr int URL_IOCTL_CLEAR_ABORT = 5;
constexpr int URL_IOCTL_CONNECTED = 6;
constexpr int URL_IOCTL_UNTIMED = 7;
constexpr int URL_IOCTL_GET_ABORT = 8;

struct url_profile {
  char name[URL_NAME_MAX + 1];
  char host[URL_HOST_MAX + 1];
  char user[URL_USER_MAX + 1];
  char password[URL_PASSWORD_MAX + 1];
  int allow_basic;  // 1: a Basic challenge may be answered
  url_profile *next;
};

// Start-up: the handle semaphore and the profiles, once. 1, or 0 when the
// semaphore cannot be made (the client stays unusable).
int url_load_profiles();
// A free handle with its buffer, or -1 (errno EMFILE: none free; ENOMEM).
int url_new();
int close_url(int handle);
// GET /path from "host[:port]" (port 80 by default), answering one
// challenge. 0 with the reply's remaining header lines unread, or -1.
int url_http_get(int handle, const char *host_port, const char *path);
int url_ioctl(int handle, int command, intptr_t argument);

int url_recv(int handle, void *destination, int length);
int url_read_once(int handle, void *buffer, int length);
int url_read(int handle, void *buffer, int length);
// Stores bytes up to and including terminator, at most max: the count, or
// -1 on a receive error.
int url_recv_until(int handle, char *buffer, int terminator, int max);
// Stores bytes up to and including a second byte that follows first (the
// pair may span two calls), at most max bytes: the count, -2 when max
// bytes came without the pair (they stay consumed), -1 on a receive error.
int url_recv_until_pair(int handle, char *buffer, int max, int first, int second);
// Consumes bytes up to the pair without storing them, at most max (0: no
// bound): the count, -2 at the bound, -1 on an error; pair_out gets the
// two bytes when found.
int url_skip_until_pair(int handle, char pair_out[2], int max, int first, int second);
// Stores bytes up to and including the terminator string: the count, -2
// when they would reach max, -1 on a receive error.
int url_recv_until_string(int handle, char *buffer, int max, const char *terminator);

int url_add_profile(const char *name, const char *host, const char *user, const char *password,
                    int allow_basic);
int url_store_profile(const url_profile *profile);
const url_profile *url_find_profile(const char *host);
int url_profile_credentials(const char *host, const char **user, const char **password);
// One profile line as the file holds it: 1 taken, 0 ignored.
int url_parse_profile_line(const char *line);

// Tests: forget the profiles and let url_load_profiles read them again.
void url_reset_for_test();
