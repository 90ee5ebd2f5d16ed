// The user store as the web server's user administration pages use it:
// realms (`realm_users`) in creation order, each with its ordered list of
// users (`user_list_item`), guarded by the counting semaphore `user_sem`.
//
// The store's files, the password forms and the credential checks belong
// to the access-control work. Until it is built the store lives in memory
// only: write_users saves nothing and reports it, useracc_set_password
// keeps no password that could ever be checked, and
// useracc_check_credentials accepts nobody.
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
// Saves the store: 1 saved, 0 not.
int write_users();
// Test support: frees every realm and user.
void useracc_clear();
