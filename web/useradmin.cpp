// The user administration pages (see useradmin.h).
#include "web/useradmin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util/util.h"
#include "web/realm.h"
#include "web/useracc.h"
#include "web/webapi.h"

namespace {

// Serves the pages that list realms and users, add, change or delete a user and change a password,
// each answered as HTML, CSV or JavaScript. A page function reads its arguments by position, calls
// one useradmin_ function that does the work under the user store's semaphore, and sends the text
// it gets back. The work functions build complete strings before they release the semaphore or
// copy what they need, so nothing is sent while it is held. Changes are made in memory first and
// then saved with write_users.
enum page_format { FORMAT_HTML, FORMAT_CSV, FORMAT_JS, FORMAT_UNKNOWN };

// A null text means HTML, while an empty one is unknown. The two pages that make changes turn
// unknown into HTML; the two list pages refuse it.
page_format format_of(const char *text) {
  if (text == nullptr || util_stricmp(text, "html") == 0) return FORMAT_HTML;
  if (util_stricmp(text, "csv") == 0) return FORMAT_CSV;
  if (util_stricmp(text, "js") == 0) return FORMAT_JS;
  return FORMAT_UNKNOWN;
}

const char *content_type_of(page_format format) {
  switch (format) {
    case FORMAT_CSV: return "text/plain";
    case FORMAT_JS: return "application/x-javascript";
    default: return "text/html";
  }
}

std::string csv_text(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p; p++) {
    // A quote inside the field is doubled, so a"b becomes "a""b" and commas in the text do not
    // split the column.
    if (*p == '"') out += '"';
    out += *p;
  }
  return out + "\"";
}

std::string js_text(const char *text) {
  std::string out = "\"";
  // Read as unsigned, since with signed characters the bytes from 0x80 up would be negative and
  // fall under the test for control characters.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    // "<" and ">" are escaped as well, so a name that holds a closing script tag cannot end the
    // script it is placed in: "<" becomes \x3C.
    if (*p == '"' || *p == '\\' || *p == '<' || *p == '>' || *p < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", *p);
      out += escape;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

std::string html_text(const char *text) {
  // Six output bytes for each input byte, the length of &quot;, plus the terminator.
  std::vector<char> out(strlen(text) * 6 + 1);
  http_html_escape(text, out.data(), int(out.size()));
  return out.data();
}

// A user or realm name: 1 to max characters "!" to "~", without ":" and '"'.
bool valid_name(const char *name, size_t max) {
  // The colon is excluded because credentials are split at their first colon and the HA1 joins
  // user, realm and password with colons.
  size_t length = strlen(name);
  if (length == 0 || length > max) return false;
  for (const char *p = name; *p; p++)
    if (*p < '!' || *p > '~' || *p == ':' || *p == '"') return false;
  return true;
}

bool valid_password(const char *password) {
  // The limit of 32 agrees with the cut made when credentials are checked; a longer password would
  // lose its end there. Blanks and colons are allowed.
  size_t length = strlen(password);
  if (length == 0 || length > size_t(USERACC_PASSWORD_MAX)) return false;
  for (const char *p = password; *p; p++)
    if (*p < ' ' || *p > '~') return false;
  return true;
}

bool valid_range(const char *text) {
  // Tests length and characters alone; reading the text as numbers is left to the range functions.
  if (strlen(text) > size_t(USERACC_CAMS_MAX)) return false;
  return strspn(text, "0123456789,- ") == strlen(text);
}

// The range text that a camera setting asks for: 1 given (in out), 0 not
// given, -1 malformed.
int camera_setting(const char *range, const char *mask, std::string *out) {
  // The text form wins over the mask when both are given. An empty text or "Undefined" counts as
  // not given, so the mask is looked at next.
  if (range != nullptr && range[0] != 0 && strcmp(range, "Undefined") != 0) {
    if (!valid_range(range)) return -1;
    *out = range;
    return 1;
  }
  if (mask != nullptr && mask[0] != 0) {
    size_t length = strlen(mask);
    // 16 hex digits are 64 bits, so strtoull cannot overflow. The character test also keeps out
    // the signs, blanks and "0x" that strtoull would accept.
    if (length > 16 || strspn(mask, "0123456789abcdefABCDEF") != length) return -1;
    uint64_t value = strtoull(mask, nullptr, 16);
    char text[UTIL_RANGE_TEXT_SIZE];
    if (util_range_mask_to_text(value, text, sizeof text) < 0) return -1;
    *out = text;
    return 1;
  }
  // Not given is kept apart from malformed, so that a change can leave the user's present range as
  // it is.
  return 0;
}

std::string mask_text(const char *range) {
  char text[20];
  // Padded to 16 digits, so each mask has the same width: a mask with just the lowest bit set
  // gives 0000000000000001.
  snprintf(text, sizeof text, "%016llX",
           static_cast<unsigned long long>(util_parse_range_mask(range)));
  return text;
}

// Sends a page: header with the format's type, then the body.
void send_page(int sock, page_format format, const std::string &body) {
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type, "%s", content_type_of(format));
  // Counted in bytes of the finished body, which is why the pages collect their whole text before
  // sending.
  header.content_length = int32_t(body.size());
  // Without a header the body would be read as one, so it is not sent after a failure.
  if (http_send_response_header(sock, &header) == 0)
    http_put_line(sock, body.data(), int(body.size()));
}

void send_result(int sock, page_format format, const char *page, int result,
                 const std::string &message) {
  std::string body;
  switch (format) {
    case FORMAT_CSV:
      body = std::string(result == 0 ? "OK," : "ERROR,") + csv_text(message.c_str()) + "\r\n";
      break;
    case FORMAT_JS:
      // page becomes part of the variable names, such as useradmin_status and useradmin_message,
      // so it must be a valid JavaScript name. The status is 0 for success and 1 for any failure.
      body = std::string("var ") + page + "_status = " + (result == 0 ? "0" : "1") + ";\r\nvar " +
             page + "_message = " + js_text(message.c_str()) + ";\r\n";
      break;
    default:
      body = "<HTML><BODY><H2>" + html_text(message.c_str()) + "</H2></BODY></HTML>\r\n";
      break;
  }
  send_page(sock, format, body);
}

const char *arg(int argc, char **argv, int index) {
  // A missing argument becomes an empty string, so the code behind the pages can test the first
  // character without a null check.
  return index < argc && argv[index] != nullptr ? argv[index] : "";
}

}  // namespace

// ---- the work --------------------------------------------------------------------------

int useradmin_change(const useradmin_change_request *r, std::string *message) {
  std::string live, replay;
  // Both ranges are read before the semaphore is taken, so a malformed one is refused before
  // anything is changed.
  int live_given = camera_setting(r->livecamrange, r->livecams, &live);
  int replay_given = camera_setting(r->replaycamrange, r->replaycams, &replay);
  if (live_given < 0 || replay_given < 0) {
    *message = "camera range not valid";
    return -1;
  }
  if (useracc_lock() != 0) {
    *message = "user store busy";
    return -1;
  }
  int result = -1;
  realm_users *realm = useracc_find_realm(r->realm, 0);
  // An empty user stays null here. The branches below then choose: remove deletes, an empty user
  // adds username, and a given user is changed.
  user_list_item *user = realm && r->user[0] ? useracc_find_user(realm->users, r->user) : nullptr;
  if (realm == nullptr) {
    *message = std::string("realm ") + r->realm + " not found";
  } else if (r->remove) {
    if (user == nullptr) {
      *message = std::string("user ") + r->user + " not found";
    } else {
      // Frees the entry, so the message takes the name from the request and not from user.
      useracc_unlink_user(&realm->users, user);
      *message = std::string("user ") + r->user + " deleted from realm " + r->realm;
      result = 0;
    }
  } else if (r->user[0] == 0) {
    if (!valid_name(r->username, USERACC_USER_NAME_MAX)) {
      *message = "user name not valid";
    } else if (useracc_find_user(realm->users, r->username) != nullptr) {
      *message = std::string("user ") + r->username + " exists already";
    } else if (!valid_password(r->password)) {
      *message = "password not valid";
    } else {
      // Zeroed, so password, salt and next are empty; a range that was not given stays an empty
      // text.
      user_list_item item{};
      util_strncpy_term(item.name, r->username, USERACC_USER_NAME_MAX);
      util_strncpy_term(item.live_cams, live.c_str(), USERACC_CAMS_MAX);
      util_strncpy_term(item.replay_cams, replay.c_str(), USERACC_CAMS_MAX);
      if (useracc_append_user(&realm->users, &item) != 0) {
        *message = "out of memory";
      } else {
        // The list holds a copy of item, so the entry is looked up again and the password is set
        // on the copy that stays.
        user_list_item *added = useracc_find_user(realm->users, r->username);
        useracc_set_password(realm, added, r->password);
        *message = std::string("user ") + r->username + " added to realm " + r->realm;
        result = 0;
      }
    }
  } else if (user == nullptr) {
    *message = std::string("user ") + r->user + " not found";
  } else if (r->username[0] != 0 && strcmp(r->username, user->name) != 0 &&
             (!valid_name(r->username, USERACC_USER_NAME_MAX) ||
              useracc_find_user(realm->users, r->username) != nullptr)) {
    *message = "new user name not valid or in use";
  } else if (r->password[0] != 0 && !valid_password(r->password)) {
    *message = "password not valid";
  } else {
    // The name goes first because useracc_set_password hashes it into a Digest user's HA1. A form
    // that sends the present name again gets here too, as the test for names in use skips an
    // unchanged one.
    if (r->username[0] != 0) util_strncpy_term(user->name, r->username, USERACC_USER_NAME_MAX);
    if (r->password[0] != 0) useracc_set_password(realm, user, r->password);
    // Empty fields and ranges that were not given leave the stored values alone, so a form may
    // send just what it wants to change.
    if (live_given) util_strncpy_term(user->live_cams, live.c_str(), USERACC_CAMS_MAX);
    if (replay_given) util_strncpy_term(user->replay_cams, replay.c_str(), USERACC_CAMS_MAX);
    *message = std::string("user ") + user->name + " changed in realm " + r->realm;
    result = 0;
  }
  useracc_unlock();
  // Runs after the semaphore is given back. When saving fails the change still holds in memory and
  // the result stays 0; the message alone tells of it.
  if (result == 0 && !write_users()) *message += " (the user store could not be saved)";
  return result;
}

int useradmin_change_password(const char *realm, const char *user, const char *old_password,
                              const char *new_password, std::string *message) {
  // Checked first, so a bad new password is reported without testing the old one.
  if (!valid_password(new_password)) {
    *message = "new password not valid";
    return -1;
  }
  std::string credentials = std::string(user) + ":" + old_password;
  // This call takes and releases the semaphore itself, so it has to come before the lock below. An
  // unknown realm, an unknown user and a wrong password all give the same message, so the reply
  // does not tell which it was.
  if (useracc_check_credentials(realm, credentials.c_str(), 0) != 0) {
    *message = "user name or old password wrong";
    return -1;
  }
  if (useracc_lock() != 0) {
    *message = "user store busy";
    return -1;
  }
  // Looked up again, because the user may have been deleted between the check and the lock.
  realm_users *r = useracc_find_realm(realm, 0);
  user_list_item *u = r ? useracc_find_user(r->users, user) : nullptr;
  int result = -1;
  if (u == nullptr) {
    *message = "user name or old password wrong";
  } else {
    useracc_set_password(r, u, new_password);
    *message = std::string("password changed for ") + user;
    result = 0;
  }
  useracc_unlock();
  if (result == 0 && !write_users()) *message += " (the user store could not be saved)";
  return result;
}

int useradmin_list_realms(int listlength, const char *format_text, std::string *out) {
  page_format format = format_of(format_text);
  if (format == FORMAT_UNKNOWN) return -1;
  if (useracc_lock() != 0) return -1;
  std::string rows;
  // Serves as the limit, as the mark of the first row for the separator and as the count announced
  // in the JavaScript form.
  int count = 0;
  // A listlength of 0 or less means no limit.
  for (realm_users *r = useracc_first_realm(); r && (listlength <= 0 || count < listlength);
       r = r->next, count++) {
    int users = 0;
    for (user_list_item *u = r->users; u; u = u->next) users++;
    // Four numbers of up to 11 characters, three commas and the terminator need 48 bytes.
    char numbers[64];
    snprintf(numbers, sizeof numbers, "%d,%d,%d,%d", r->auth_type, r->connection_type,
             r->camera_protection, users);
    switch (format) {
      case FORMAT_CSV: rows += csv_text(r->name) + "," + numbers + "\r\n"; break;
      case FORMAT_JS:
        // The comma goes before each row except the first, so no trailing comma adds an element to
        // the array.
        rows += std::string(count ? ",\r\n" : "") + "new Array(" + js_text(r->name) + "," +
                numbers + ")";
        break;
      default: {
        rows += "<TR><TD>" + html_text(r->name) + "</TD>";
        char cells[160];
        snprintf(cells, sizeof cells, "<TD>%d</TD><TD>%d</TD><TD>%d</TD><TD>%d</TD></TR>\r\n",
                 r->auth_type, r->connection_type, r->camera_protection, users);
        rows += cells;
      }
    }
  }
  // The rows are copies by now, so the rest needs no lock. The text is put together last because
  // the count comes before the rows.
  useracc_unlock();
  if (format == FORMAT_JS)
    *out = "var realm_count = " + std::to_string(count) + ";\r\nvar realm_list = new Array(" +
           (count ? "\r\n" : "") + rows + ");\r\n";
  else if (format == FORMAT_HTML)
    *out =
        "<HTML><BODY><TABLE BORDER=1><TR><TH>Realm</TH><TH>Authentication</TH>"
        "<TH>Connection</TH><TH>Camera protection</TH><TH>Users</TH></TR>\r\n" +
        rows + "</TABLE></BODY></HTML>\r\n";
  else
    *out = rows;
  return 0;
}

int useradmin_list_users(const char *realm, int listlength, const char *format_text,
                         const char *rangeformat, std::string *out) {
  page_format format = format_of(format_text);
  if (format == FORMAT_UNKNOWN) return -1;
  // Masks are the default; the word "text" alone gives the ranges as they are stored.
  bool as_mask = rangeformat == nullptr || util_stricmp(rangeformat, "text") != 0;
  if (useracc_lock() != 0) return -1;
  // A realm that is named but absent is an error, while an empty name lists the users of all
  // realms.
  if (realm != nullptr && realm[0] != 0 && useracc_find_realm(realm, 0) == nullptr) {
    useracc_unlock();
    return -1;
  }
  std::string rows;
  int count = 0;
  for (realm_users *r = useracc_first_realm(); r; r = r->next) {
    if (realm != nullptr && realm[0] != 0 && strcmp(r->name, realm) != 0) continue;
    // count runs on across realms, so listlength limits the whole list and not each realm; once it
    // is reached the remaining realms add no rows.
    for (user_list_item *u = r->users; u && (listlength <= 0 || count < listlength);
         u = u->next, count++) {
      std::string live = as_mask ? mask_text(u->live_cams) : std::string(u->live_cams);
      std::string replay = as_mask ? mask_text(u->replay_cams) : std::string(u->replay_cams);
      switch (format) {
        case FORMAT_CSV:
          // A mask holds hex digits alone and goes in bare. A range text such as "1,3" holds
          // commas and needs the quotes.
          rows += csv_text(r->name) + "," + csv_text(u->name) + "," +
                  (as_mask ? live : csv_text(live.c_str())) + "," +
                  (as_mask ? replay : csv_text(replay.c_str())) + "\r\n";
          break;
        case FORMAT_JS:
          // Masks are quoted here too, as 16 bare hex digits are not a JavaScript number.
          rows += std::string(count ? ",\r\n" : "") + "new Array(" + js_text(r->name) + "," +
                  js_text(u->name) + "," + js_text(live.c_str()) + "," + js_text(replay.c_str()) +
                  ")";
          break;
        default:
          rows += "<TR><TD>" + html_text(r->name) + "</TD><TD>" + html_text(u->name) + "</TD><TD>" +
                  html_text(live.c_str()) + "</TD><TD>" + html_text(replay.c_str()) +
                  "</TD></TR>\r\n";
      }
    }
  }
  useracc_unlock();
  if (format == FORMAT_JS)
    *out = "var user_count = " + std::to_string(count) + ";\r\nvar user_list = new Array(" +
           (count ? "\r\n" : "") + rows + ");\r\n";
  else if (format == FORMAT_HTML)
    *out =
        "<HTML><BODY><TABLE BORDER=1><TR><TH>Realm</TH><TH>User</TH><TH>Live cameras</TH>"
        "<TH>Replay cameras</TH></TR>\r\n" +
        rows + "</TABLE></BODY></HTML>\r\n";
  else
    *out = rows;
  return 0;
}

// ---- the pages --------------------------------------------------------------------------------

void useradmin_cgi(int sock, int argc, char **argv) {
  // realm, user, username, password, format, livecams, replaycams, delete,
  // livecamrange, replaycamrange
  page_format format = format_of(arg(argc, argv, 4));
  if (format == FORMAT_UNKNOWN) format = FORMAT_HTML;
  // Tested before the request is put together, so a refused caller changes nothing and gets no
  // hint about realms or users.
  if (!realm_request_is_admin(sock)) {
    http_send_status(sock, HTTP_STATUS_FORBIDDEN);
    return;
  }
  // The fields follow the order of the struct, not of the arguments: format (4) is left out and
  // delete (7) stands before the range texts. Any delete value other than empty or "0" deletes.
  // The pointers stay those of argv, which must last through the call.
  useradmin_change_request request{
      arg(argc, argv, 0),
      arg(argc, argv, 1),
      arg(argc, argv, 2),
      arg(argc, argv, 3),
      arg(argc, argv, 5),
      arg(argc, argv, 6),
      strcmp(arg(argc, argv, 7), "0") != 0 && arg(argc, argv, 7)[0] != 0,
      arg(argc, argv, 8),
      arg(argc, argv, 9)};
  std::string message;
  int result = useradmin_change(&request, &message);
  send_result(sock, format, "useradmin", result, message);
}

void pwdchange_cgi(int sock, int argc, char **argv) {
  // realm, user, oldpassword, newpassword, format
  page_format format = format_of(arg(argc, argv, 4));
  if (format == FORMAT_UNKNOWN) format = FORMAT_HTML;
  std::string message;
  // No administrator is asked for here, as the old password proves the user's right to the change.
  int result = useradmin_change_password(arg(argc, argv, 0), arg(argc, argv, 1), arg(argc, argv, 2),
                                         arg(argc, argv, 3), &message);
  send_result(sock, format, "pwdchange", result, message);
}

void realmdetails_cgi(int sock, int argc, char **argv) {
  // listlength, format
  if (!realm_request_is_admin(sock)) {
    // Sent in place of a page; the list is not built.
    http_send_status(sock, HTTP_STATUS_FORBIDDEN);
    return;
  }
  std::string body;
  // atoi gives 0 for an empty or non-numeric length, which lists everything.
  if (useradmin_list_realms(atoi(arg(argc, argv, 0)), arg(argc, argv, 1), &body) != 0) {
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  // An unknown format was refused above, so this gives the format that the body was built in.
  send_page(sock, format_of(arg(argc, argv, 1)), body);
}

void userdetails_cgi(int sock, int argc, char **argv) {
  // realm, listlength, format, rangeformat
  if (!realm_request_is_admin(sock)) {
    http_send_status(sock, HTTP_STATUS_FORBIDDEN);
    return;
  }
  std::string body;
  // Fails for an unknown format, an unknown realm or a semaphore that cannot be taken; all three
  // are answered as a bad request.
  if (useradmin_list_users(arg(argc, argv, 0), atoi(arg(argc, argv, 1)), arg(argc, argv, 2),
                           arg(argc, argv, 3), &body) != 0) {
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  send_page(sock, format_of(arg(argc, argv, 2)), body);
}
