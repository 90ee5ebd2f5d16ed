// Web functions of this subsystem (see console_cgi.h): machine control
// messages over HTTP.
//
// mci.cgi?command=<message>[&response=default|html][&raw_response=0|1]
//   command       one MCI message, "M\<COMMAND>\..." (a leading ESC is
//                 dropped); URL-encode the backslashes as %5C.
//   raw_response  1: the body is exactly what the command wrote, ESC "P\"
//                 replies with CR LF included, as a serial port would see
//                 it; 0 (default): the same text without the ESC bytes.
//   response      "default": text/plain; "html": the text, HTML-escaped, in
//                 a <pre> block of a small page.
// The request's realm decides the caller: an authenticated administrator
// (realm "Admin") may run every command, anyone else only the reporting
// ones (ENQUIRE, HELP, STATUS, TIME). The HTTP status is 200 whatever the
// command answered; a missing command answers 400.
#include "console/console_cgi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/mci.h"
#include "core/os/os.h"
#include "web/realm.h"
#include "web/webapi.h"

namespace {

void send_body(int sock, const std::string &body, const char *type) {
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type, "%s", type);
  header.content_length = int32_t(body.size());
  if (http_send_response_header(sock, &header) != 0) return;
  http_put_line(sock, body.data(), int(body.size()));
}

// Runs the message with the calling thread's output captured.
std::string run_captured(const char *message, int source) {
  char *text = nullptr;
  size_t length = 0;
  FILE *capture = open_memstream(&text, &length);
  if (capture == nullptr) return "\033P\\NOK\\NO MEMORY\r\n";
  FILE *saved = OS_THREAD_STDOUT_GET();
  OS_THREAD_STDOUT_SET(capture);
  process_mci_msg(message, source);
  fflush(capture);
  OS_THREAD_STDOUT_SET(saved);
  fclose(capture);
  std::string out(text ? text : "", length);
  free(text);
  return out;
}

}  // namespace

void mci_cgi(int sock, int argc, char **argv) {
  const char *command = argc > 0 && argv[0] ? argv[0] : "";
  const char *response = argc > 1 && argv[1] ? argv[1] : "default";
  bool raw = argc > 2 && argv[2] && strcmp(argv[2], "1") == 0;
  if (command[0] == '\033') command++;
  if (command[0] == 0) {
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  int source = MCI_SOURCE_CGI | (realm_request_is_admin(sock) ? MCI_SOURCE_ADMIN : 0);
  std::string out = run_captured(command, source);
  if (!raw) {
    std::string plain;
    for (char c : out)
      if (c != '\033') plain += c;
    out.swap(plain);
  }
  if (strcmp(response, "html") == 0) {
    std::string page = "<html><body><pre>";
    for (char c : out) {
      switch (c) {
        case '&': page += "&amp;"; break;
        case '<': page += "&lt;"; break;
        case '>': page += "&gt;"; break;
        case '"': page += "&quot;"; break;
        case '\033': page += "&#27;"; break;
        default: page += c;
      }
    }
    page += "</pre></body></html>\r\n";
    send_body(sock, page, "text/html");
    return;
  }
  send_body(sock, out, "text/plain");
}
