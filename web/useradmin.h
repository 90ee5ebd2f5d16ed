// The user administration pages: useradmin.cgi (add, change or delete a
// user of a realm), pwdchange.cgi (a user changes his own password),
// realmdetails.cgi (the realms) and userdetails.cgi (the users of a realm
// or of all realms). Passwords are never listed.
//
// Formats: "csv" lines, "js" JavaScript arrays, "html" a page. Camera
// ranges are shown as 16-digit hexadecimal masks (rangeformat "mask", bit
// n-1 for camera n) or as range texts ("text"). useradmin.cgi takes the
// cameras as range texts (livecamrange / replaycamrange; "Undefined" when
// not given) or, failing those, as hexadecimal masks (livecams /
// replaycams).
//
// Only an authenticated administrator may change or list users; every
// other request is answered 403 (pwdchange.cgi checks the old password
// instead).
#pragma once

#include <string>

void useradmin_cgi(int sock, int argc, char **argv);
void pwdchange_cgi(int sock, int argc, char **argv);
void realmdetails_cgi(int sock, int argc, char **argv);
void userdetails_cgi(int sock, int argc, char **argv);

// The work behind the pages, on the user store; each takes user_sem.
// Changes: 0 done, -1 refused, with the text in *message.
struct useradmin_change_request {
  const char *realm;
  const char *user;      // existing user; empty for a new one
  const char *username;  // new name; empty keeps it
  const char *password;  // empty keeps it
  const char *livecams;  // hexadecimal mask, empty for none given
  const char *replaycams;
  int remove;                // delete the user
  const char *livecamrange;  // range text, "Undefined" for none given
  const char *replaycamrange;
};
int useradmin_change(const useradmin_change_request *request, std::string *message);
int useradmin_change_password(const char *realm, const char *user, const char *old_password,
                              const char *new_password, std::string *message);
// Listings into *out in the format; listlength 0 lists all. 0, or -1 for
// an unknown format or realm.
int useradmin_list_realms(int listlength, const char *format, std::string *out);
int useradmin_list_users(const char *realm, int listlength, const char *format,
                         const char *rangeformat, std::string *out);
