// The user activity log as the web server writes it, and the redaction of
// secrets from every request text the server logs.
//
// The user activity log proper belongs to the access-control work; until
// it is built these calls write their line to the logger at LOG_USER.
// Every text that may hold a request's parameters goes through
// userlog_redact before it reaches any log: the values of the fields
// password, oldpassword, newpassword, uninit1 and uninit2 (the hmac_set.cgi
// keys) are replaced by "****", whatever their case or URL encoding.
#pragma once

#include <cstdint>

// Copies text to out (size bytes, always terminated, cut to fit) with the
// secret values replaced. Returns out.
char *userlog_redact(const char *text, char *out, int size);
// 1 when name (already decoded) is a secret field.
int userlog_is_secret_field(const char *name);

// Records a CGI request: peer (dotted text), user ("" when none), path.
void user_log_cgi_request(const char *peer, const char *user, const char *path);
// Records an event line of a kind for a user (NULL for none).
void user_log_event(int kind, const char *user, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Records a refused request (text redacted) in the security log of the
// error log and as a debug line.
void webproc_log_access_attempt(int sock, const char *text, const char *reason);
