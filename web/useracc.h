// The user store as the web server's user administration pages use it:
// realms (`realm_users`) in creation order, each with its ordered list of
// users (`user_list_item`), guarded by the counting semaphore `user_sem`.
//
// The store is saved in "/<app drive>/ETC/USER.DB" (web/userdb.cpp).
// Field 3 of a user holds the password's stored form, never the password:
//   $pbkdf2$<iterations>$<salt hex 32>$<hash hex 64>  a checked password
//       (Basic, console and FTP realms): PBKDF2-HMAC-SHA256;
//   $ha1$<secret name>   a Digest realm's user: the HA1 (MD5 of user ":"
//       realm ":" password) is kept by the secrets module (AES-256-GCM);
//   32 hexadecimal digits  an older MD5 entry (MD5 of salt and password, or
//       the HA1 in a Digest realm), accepted and re-hashed at the next good
//       login;
//   $md5$<32 hex>  an imported digest, checked as the older MD5 entries.
#pragma once

#include <cstdint>

constexpr int USERACC_REALM_NAME_MAX = 128;
constexpr int USERACC_USER_NAME_MAX = 32;
constexpr int USERACC_PASSWORD_MAX = 32;  // characters of a password as given
constexpr int USERACC_STORED_PASSWORD_MAX = 127;
constexpr int USERACC_SALT_MAX = 32;
constexpr int USERACC_CAMS_MAX = 255;

struct user_list_item {
  char name[USERACC_USER_NAME_MAX + 1];
  char password[USERACC_STORED_PASSWORD_MAX + 1];  // the stored form, never the password
  char salt[USERACC_SALT_MAX + 1];
  char live_cams[USERACC_CAMS_MAX + 1];
  char replay_cams[USERACC_CAMS_MAX + 1];
  user_list_item *next;
};

struct realm_users {
  char name[USERACC_REALM_NAME_MAX + 1];
  int auth_type;        // 1 Basic, 2 Digest, 3 none, 4 forbidden
  int connection_type;  // 0 remote only, 1 local only, other both
  int camera_protection;
  user_list_item *users;
  realm_users *next;
};

// Takes and gives back `user_sem`: 0, or -1 when it cannot be taken.
int useracc_lock();
void useracc_unlock();

// The first realm (callers hold user_sem while they walk the list).
realm_users *useracc_first_realm();
// The realm named (exact comparison), appended when create is set (auth
// type 2, connection type 0); NULL when absent or out of memory.
realm_users *useracc_find_realm(const char *name, int create);
// The user named in the list starting at first, or NULL.
user_list_item *useracc_find_user(user_list_item *first, const char *name);
// Appends a copy of user to the list: 0, or -1 out of memory.
int useracc_append_user(user_list_item **list, const user_list_item *user);
// Removes user from the list and frees it: 1 found, 0 not.
int useracc_unlink_user(user_list_item **list, user_list_item *user);
// 1 when the realm exists and has a user (takes user_sem).
int useracc_realm_has_users(const char *realm);
// Stores the password's stored form for the user of the realm: 0 or -1.
int useracc_set_password(realm_users *realm, user_list_item *user, const char *password);
// Checks credentials (type 0: "user:password") against the realm: 0 a
// user matches, 1 no such realm or no users, 2 refused.
int useracc_check_credentials(const char *realm, const char *credentials, int type);
// The same with the camera kind (0 none, 1 live, 2 replay): the matching
// user's range is copied to cams (USERACC_CAMS_MAX + 1 bytes; "1-999" for
// kind 0 or no users), the verified user's name to user (NAME_MAX + 1) and
// the Digest nonce to nonce (129 bytes); any out may be NULL. Type 2 checks
// the response for the request method "GET" and the given uri (NULL: any).
// Caller holds user_sem.
int useracc_check_credentials_ex(const char *realm, const char *credentials, int type,
                                 int cam_kind, char *cams, char *user, char *nonce,
                                 const char *uri);
// 1 when password matches the user's stored form in realm, else 0. Caller
// holds user_sem.
int useracc_password_matches(const realm_users *realm, user_list_item *user,
                             const char *password);
// The user's Digest HA1 (33 bytes, lower-case hex): 0, or -1 when the
// stored form keeps none.
int useracc_user_ha1(const realm_users *realm, const user_list_item *user, char *ha1);
// The 32 lower-case hex digits of MD5(prefix followed by text) replace text
// (at least 33 bytes).
void useracc_md5_hex(char *text, const char *prefix);
// Splits a Digest Authorization value; any out may be NULL.
int useracc_parse_digest(const char *header, char *username, char *qop, char *algorithm,
                         char *uri, char *nonce, char *nc, char *cnonce, char *response);
constexpr int USERACC_DIGEST_USER_MAX = USERACC_USER_NAME_MAX;
constexpr int USERACC_DIGEST_URI_MAX = 32768;

// ---- the user store files (web/userdb.cpp) ----
// Line handler of parse_realm_ini_file: 1 when it took the line.
typedef int (*useracc_line_handler)(const char *realm, const char *line);
// Reads a realms ini file: 1 read, 0 missing. Saves the store after it.
int parse_realm_ini_file(const char *path, useracc_line_handler handler);
// The line handler for USERS.INI: an FTP realm's "path = <path> - <rights>"
// line (1), anything else 0.
int parse_ftp_realm_access(const char *realm, const char *line);
// The first path entry of the FTP realm (size bytes): 0, or -1.
int useracc_ftp_home(const char *realm, char *out, int size);
// Adds "name=password" (or "name;password") to the realm: 1 when the text
// held a separator. Caller holds user_sem.
int add_upw(const char *realm, const char *text);
// The start-up entry: reads USER.DB and USERS.INI and makes the
// administrator on a first start.
void read_user_store();
// Saves the store (a new file, then a rename): 1 saved, 0 not.
int write_users();
// 1 once read_user_store has run.
int useracc_store_ready();
// Adds the administrator to a realm that has no users (the web realms
// read after start-up): 1 added, 0 not. Caller holds user_sem.
int useracc_add_admin_to_realm(realm_users *realm);
// Test support: the drive of USER.DB (NULL: the app drive) and forgetting
// the start-up state.
void useracc_set_store_drive(const char *drive);
// Test support: frees every realm and user.
void useracc_clear();
void useracc_reset_store();
