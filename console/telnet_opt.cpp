// Telnet option handling of an engineering session.
#include "console/telnet_opt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

constexpr int SUBOPTION_TRIES = 10;  // empty reads of one tick each
constexpr int NEXT_BYTE_TRIES = 10;
constexpr int TTYPE_IS = 0;
constexpr int TTYPE_SEND = 1;

const unsigned char ERASE_TTY[] = {0x08, 0x20, 0x08};
const unsigned char ERASE_ANSI[] = {0x1B, 0x5B, 0x44, 0x20, 0x1B, 0x5B, 0x44};
const unsigned char TTYPE_REQUEST[] = {TN_IAC, TN_SB, TN_OPTION_TTYPE, TTYPE_SEND, TN_IAC, TN_SE};

void out_bytes(const unsigned char *bytes, size_t n) {
  FILE *out = OS_THREAD_STDOUT_GET();
  if (!out) return;
  fwrite(bytes, 1, n, out);
  fflush(out);
}

int *option_state(tn_session *s, int option) {
  switch (option) {
    case TN_OPTION_BINARY: return &s->opt_binary;
    case TN_OPTION_ECHO: return &s->opt_echo;
    case TN_OPTION_SGA: return &s->opt_sga;
    case TN_OPTION_TTYPE: return &s->opt_ttype;
    case TN_OPTION_LINEMODE: return &s->opt_linemode;
    default: return nullptr;
  }
}

// The next byte of a sequence already begun: waits a few ticks for it.
int next_byte(tn_session *s) {
  for (int i = 0; i < NEXT_BYTE_TRIES; i++) {
    int b = tn_read_byte(s);
    if (b >= 0 || b == -2) return b;
    OS_SLEEP(1);
  }
  return -1;
}

// Sends the echo offer that the session's echo mode asks for.
void apply_echo_mode(tn_session *s) {
  if (s->socket < 0) return;
  int agreed = s->opt_echo == TN_OPT_AGREED;
  if (s->echo_mode == 1 && s->linemode_asked)
    tn_send_option(s, TN_OPTION_ECHO, TN_WONT, 0);
  else
    // A client that has already agreed keeps the option agreed: it does not
    // answer a repeated offer, and echo would otherwise stop.
    tn_send_option(s, TN_OPTION_ECHO, TN_WILL, agreed);
}

}  // namespace

int tn_read_byte(tn_session *session) {
  FILE *in = OS_THREAD_STDIN_GET();
  if (!in) return -1;
  int fd = fileno(in);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r <= 0) return -1;
    if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR)))
      return session->socket >= 0 ? -2 : -1;
  }
  int c = fgetc(in);
  if (c != EOF) return c;
  int closed = feof(in) && session->socket >= 0;
  clearerr(in);
  return closed ? -2 : -1;
}

int tn_attach_socket(int socket) {
  char path[32];
  snprintf(path, sizeof path, "/tool/telnet/%d", socket);
  int rfd = socket >= 0 ? dup(socket) : -1;
  FILE *in = rfd >= 0 ? fdopen(rfd, "r") : nullptr;
  if (!in) {
    int e = rfd >= 0 ? errno : EBADF;
    if (rfd >= 0) close(rfd);
    logger_print(LOG_DEBUG, "T_SERVER: Error opening %s for read (errno=%d/%s)\n", path, e,
                 strerror(e));
    return -1;
  }
  int wfd = dup(socket);
  FILE *out = wfd >= 0 ? fdopen(wfd, "w") : nullptr;
  if (!out) {
    int e = errno;
    if (wfd >= 0) close(wfd);
    fclose(in);
    logger_print(LOG_DEBUG, "T_SERVER: Error opening %s for write (errno=%d/%s)\n", path, e,
                 strerror(e));
    return -1;
  }
  setvbuf(in, nullptr, _IONBF, 0);
  setvbuf(out, nullptr, _IOFBF, 128);
  OS_THREAD_STDIN_SET(in);
  OS_THREAD_STDOUT_SET(out);
  return 0;
}

void tn_detach_socket() {
  FILE *in = OS_THREAD_STDIN_GET();
  FILE *out = OS_THREAD_STDOUT_GET();
  OS_THREAD_STDIN_SET(nullptr);
  OS_THREAD_STDOUT_SET(nullptr);
  if (out) fclose(out);
  if (in) fclose(in);
}

void tn_send_option(tn_session *session, int option, int command, int agreed) {
  int *state = option_state(session, option);
  if (state) {
    if (command == TN_WILL || command == TN_DO)
      *state = agreed ? TN_OPT_AGREED : TN_OPT_ASKED;
    else
      *state = TN_OPT_OFF;
  }
  if (session->socket < 0 || session->negotiation_suppressed) return;
  const unsigned char bytes[3] = {TN_IAC, static_cast<unsigned char>(command),
                                  static_cast<unsigned char>(option)};
  out_bytes(bytes, sizeof bytes);
}

void tn_set_echo_mode(tn_session *session, int mode) {
  if (mode == session->echo_mode) return;
  session->echo_mode = mode;
  apply_echo_mode(session);
}

void tn_echo_erase(tn_session *session) {
  if (session->socket < 0) {
    const unsigned char bs = 0x08;
    out_bytes(&bs, 1);
    return;
  }
  if (session->echo_mode == 0) return;
  if (session->terminal_class == 1) {
    out_bytes(ERASE_TTY, sizeof ERASE_TTY);
  } else if (session->terminal_class == 2) {
    out_bytes(ERASE_ANSI, sizeof ERASE_ANSI);
  } else {
    const unsigned char bs = 0x08;
    out_bytes(&bs, 1);
  }
}

void tn_handle_option(tn_session *session, int command, int option) {
  int positive = command == TN_WILL || command == TN_DO;
  int refuse = command == TN_DO ? TN_WONT : TN_DONT;
  if (option == TN_OPTION_LINEMODE) {
    session->linemode_asked = 1;
    apply_echo_mode(session);
    if (positive) tn_send_option(session, option, refuse, 0);
    return;
  }
  if (option != TN_OPTION_BINARY && option != TN_OPTION_ECHO && option != TN_OPTION_TTYPE) {
    if (positive) tn_send_option(session, option, refuse, 0);
    return;
  }
  int *state = option_state(session, option);
  if (positive) {
    int accept = command == TN_DO ? TN_WILL : TN_DO;
    int was = *state;
    if (was == TN_OPT_OFF)
      tn_send_option(session, option, accept, 1);
    else if (was == TN_OPT_ASKED)
      *state = TN_OPT_AGREED;
    if (was != TN_OPT_AGREED && option == TN_OPTION_TTYPE && session->socket >= 0 &&
        !session->negotiation_suppressed)
      out_bytes(TTYPE_REQUEST, sizeof TTYPE_REQUEST);
  } else {
    int reply = command == TN_DONT ? TN_WONT : TN_DONT;
    if (*state == TN_OPT_AGREED)
      tn_send_option(session, option, reply, 0);
    else
      *state = TN_OPT_OFF;
  }
}

void tn_read_suboption(tn_session *session) {
  unsigned char buf[TN_SUBOPTION_MAX];
  int n = 0;
  int empty = 0;
  int iac = 0;
  for (;;) {
    int b = tn_read_byte(session);
    if (b < 0) {
      if (b == -2 || ++empty >= SUBOPTION_TRIES) {
        logger_print(LOG_DEBUG, "T_SERVER: error processing suboption (%d) (%d)\n", n, b);
        return;
      }
      OS_SLEEP(1);
      continue;
    }
    empty = 0;
    if (iac) {
      iac = 0;
      if (b == TN_SE) break;
      if (b != TN_IAC) continue;  // a doubled IAC is a data byte 255
    } else if (b == TN_IAC) {
      iac = 1;
      continue;
    }
    if (n < TN_SUBOPTION_MAX) buf[n++] = static_cast<unsigned char>(b);
  }
  if (n < 1) {
    logger_print(LOG_DEBUG, "T_SERVER: error processing suboption (%d) (%d)\n", n, 0);
    return;
  }
  if (buf[0] != TN_OPTION_TTYPE) {
    logger_print(LOG_DEBUG, "T_SERVER: Unexpected suboption %d\n", buf[0]);
    return;
  }
  if (n < 2 || buf[1] != TTYPE_IS) return;
  char name[TN_SUBOPTION_MAX];
  int len = n - 2;
  memcpy(name, buf + 2, len);
  name[len] = '\0';
  session->terminal_class = strncasecmp(name, "tty", 3) == 0 ? 1 : 2;
  logger_print(LOG_DEBUG, "T_SERVER: terminal type %s\n", name);
}

void tn_drain_negotiation(tn_session *session) {
  int reads = os_ticks_per_second() / 2;
  for (int i = 0; i < reads; i++) {
    int b = tn_read_byte(session);
    if (b == -2) return;
    if (b < 0) {
      OS_SLEEP(1);
      continue;
    }
    if (b != TN_IAC) continue;
    int cmd = next_byte(session);
    if (cmd >= TN_WILL && cmd <= TN_DONT) {
      int opt = next_byte(session);
      if (opt >= 0) tn_handle_option(session, cmd, opt);
    } else if (cmd == TN_SB) {
      tn_read_suboption(session);
    }
  }
}

int tn_serve_socket(int socket, int port, int eng_access) {
  int one = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    logger_print(LOG_DEBUG, "T_SERVER: Couldn't set REUSEADDR on socket %d (errno=%d/%s)\n", socket,
                 errno, strerror(errno));
  if (port == TN_PORT_TELNET) {
    logger_print(LOG_DEBUG, "DAEMON: Telnet server on socket %d\n", socket);
  } else if (port == TN_PORT_ENG_TELNET) {
    if ((eng_access & 3) == TN_ENG_TELNET_OFF) {
      logger_print(LOG_DEBUG, "DAEMON: echo server disabled\n");
      return -1;
    }
    logger_print(LOG_DEBUG, "DAEMON: Engineering Telnet server on socket %d\n", socket);
  } else {
    logger_print(LOG_DEBUG, "DAEMON: unknown port number %d\n", port);
    return -1;
  }
  FILE *own_in = OS_THREAD_STDIN_GET();
  FILE *own_out = OS_THREAD_STDOUT_GET();
  if (tn_attach_socket(socket) != 0) {
    logger_print(LOG_DEBUG, "T_SERVER: Error starting telnet session\n");
    return -1;
  }
  tn_session session{};
  session.socket = socket;
  session.state = TN_STATE_USER;
  process_telnet_requests(&session);
  if (FILE *out = OS_THREAD_STDOUT_GET()) fflush(out);
  tn_detach_socket();
  OS_THREAD_STDIN_SET(own_in);
  OS_THREAD_STDOUT_SET(own_out);
  return 0;
}
