// User activity lines and redaction of secrets (see userlog.h).
#include "web/userlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log/errlog.h"
#include "core/log/logger.h"
#include "core/util/util.h"
#include "web/webapi.h"

namespace {
const char *const g_secret_fields[] = {"password", "oldpassword", "newpassword", "uninit1",
                                       "uninit2"};

// A field name can begin at the start of the text or after "?", "&", a blank or a double quote.
// The test for the start must come first, because p[-1] would then lie before the buffer.
bool field_start(const char *text, const char *p) {
  return p == text || p[-1] == '?' || p[-1] == '&' || p[-1] == ' ' || p[-1] == '"';
}
}  // namespace

int userlog_is_secret_field(const char *name) {
  for (const char *secret : g_secret_fields)
    if (util_stricmp(name, secret) == 0) return 1;
  return 0;
}

char *userlog_redact(const char *text, char *out, int size) {
  if (out == nullptr || size < 1) return out;
  std::string result;
  const char *p = text ? text : "";
  while (*p != 0) {
    if (field_start(text, p)) {
      size_t name_length = strcspn(p, "=&? \"");
      // The bound leaves room in name for the NUL, and decoding in place never lengthens it. An
      // encoded name such as "pass%77ord" becomes "password" before it is compared.
      if (name_length > 0 && name_length < 64 && p[name_length] == '=') {
        char name[64];
        memcpy(name, p, name_length);
        name[name_length] = 0;
        http_url_decode(name);
        if (userlog_is_secret_field(name)) {
          // The name and its "=" keep the spelling of the request; only the value gives way to the
          // mask.
          result.append(p, name_length + 1);
          result += "****";
          p += name_length + 1;
          if (*p == '"') {  // a quoted form value runs to its closing quote
            const char *end = strchr(p + 1, '"');
            // Without a closing quote, everything up to the end of the text counts as the value
            // and is dropped.
            p = end ? end + 1 : p + strlen(p);
          }
          // The separator itself stays in the text, so the main loop copies it and can recognise
          // the next field after it.
          p += strcspn(p, "& ");
          continue;
        }
      }
    }
    result += *p++;
  }
  util_strncpy_term(out, result.c_str(), size_t(size - 1));
  return out;
}

void user_log_cgi_request(const char *peer, const char *user, const char *path) {
  char safe[LOGGER_MESSAGE_LIMIT];
  userlog_redact(path, safe, sizeof safe);
  logger_print(LOG_USER, "USERLOG: CGI request from %s user %s: %s\n", peer ? peer : "",
               user && user[0] ? user : "-", safe);
}

void user_log_event(int kind, const char *user, const char *format, ...) {
  char text[LOGGER_MESSAGE_LIMIT];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char safe[LOGGER_MESSAGE_LIMIT];
  // Redaction works on the finished line, so a secret field that came in through an argument is
  // masked too.
  userlog_redact(text, safe, sizeof safe);
  logger_print(LOG_USER, "USERLOG: (%d) %s: %s\n", kind, user && user[0] ? user : "-", safe);
}

void webproc_log_access_attempt(int sock, const char *text, const char *reason) {
  char safe[LOGGER_MESSAGE_LIMIT];
  userlog_redact(text, safe, sizeof safe);
  logger_print(LOG_DEBUG, "WEBPROC: Attempt to access to %s, action %s\n", safe,
               reason ? reason : "");
  errlog_log_access_attempt(sock, safe, reason ? reason : "");
}
