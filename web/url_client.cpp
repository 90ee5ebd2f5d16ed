// The unit's HTTP client (see url_client.h).
#include "web/url_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/hosts.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/rtos_helpers.h"
#include "core/os/timerfn.h"
#include "fs/util/file_copy.h"
#include "web/webapi.h"

namespace {

struct url_handle {
  int socket;
  int chunk;
  int timeout;  // ticks
  volatile int abort;
  int timed;
  unsigned char *buffer;
  int read_pos, end_pos;
  int last;
};

url_handle g_handles[URL_HANDLES];
bool g_initialised = false;
bool g_profiles_loaded = false;
os_sem g_sem;
url_profile *g_profiles = nullptr;
int g_profile_count = 0;

url_handle *handle_of(int h) {
  if (!g_initialised || h < 0 || h >= URL_HANDLES || g_handles[h].buffer == nullptr) return nullptr;
  return &g_handles[h];
}

void copy_cut(char *out, size_t size, const char *in) { snprintf(out, size, "%s", in ? in : ""); }

uint32_t now_ticks() { return timerfn_get_ms() / OS_MS_PER_TICK; }

// ---- profiles ----------------------------------------------------------------------------

void load_profile_file() {
  const char *drive = hostrd_app_drive();
  char path[96];
  snprintf(path, sizeof path, "/%s/etc/URLPROFILES", drive && drive[0] ? drive : "mdd0");
  std::string text;
  if (!util_read_file_text(path, &text)) {
    strncat(path, ".INI", sizeof path - strlen(path) - 1);
    if (!util_read_file_text(path, &text)) return;
  }
  logger_print(LOG_DEBUG, "URL: found URL profile file (%s) on disk\n", path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > 255) line.resize(255);
    url_parse_profile_line(line.c_str());
  }
}

// ---- sockets -------------------------------------------------------------------------------

int do_read_select(int sock, int ticks) {
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  char peer_text[32] = "?";
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
    logger_print(LOG_DEBUG, "URL: do_read_select, other end may have already disconnected (%s)\n",
                 strerror(errno));
  else
    snprintf(peer_text, sizeof peer_text, "%s", inet_ntoa(peer.sin_addr));
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  getsockname(sock, reinterpret_cast<sockaddr *>(&local), &llen);
  fd_set rd, ex;
  FD_ZERO(&rd);
  FD_ZERO(&ex);
  FD_SET(sock, &rd);
  FD_SET(sock, &ex);
  timeval tv{ticks / OS_TICKS_PER_SECOND, (ticks % OS_TICKS_PER_SECOND) * OS_MS_PER_TICK * 1000};
  int rc = select(sock + 1, &rd, nullptr, &ex, &tv);
  if (rc < 0) {
    logger_print(LOG_DEBUG, "URL: %s:%d local port %d select returned %d (%s)\n", peer_text,
                 ntohs(peer.sin_port), ntohs(local.sin_port), rc, strerror(errno));
    return -1;
  }
  if (rc == 0) {
    logger_print(LOG_DEBUG, "URL: do_read_select() - timeout %ld.%lds on %s:%d local port %d\n",
                 long(tv.tv_sec), long(tv.tv_usec), peer_text, ntohs(peer.sin_port),
                 ntohs(local.sin_port));
    return 0;
  }
  if (FD_ISSET(sock, &ex)) {
    logger_print(LOG_DEBUG, "URL: do_read_select() - error condition on %s:%d socket %d\n", peer_text,
                 ntohs(peer.sin_port), sock);
    return -1;
  }
  return 1;
}

int connect_host(url_handle *u, const char *host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME)
      logger_print(LOG_DEBUG, "URL: Host %s not known\r\n", host);
    else
      logger_print(LOG_DEBUG, "URL: Error looking up host %s (%s) (%d/%s)\r\n", host, gai_strerror(rc),
                   errno, strerror(errno));
    return -1;
  }
  sockaddr_in address{};
  bool found = false;
  for (addrinfo *a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      memcpy(&address, a->ai_addr, sizeof address);
      found = true;
      break;
    }
    logger_print(LOG_DEBUG, "URL: %s resolved to non-IPv4 address (%d)\r\n", host, a->ai_family);
  }
  freeaddrinfo(res);
  if (!found) {
    logger_print(LOG_DEBUG, "URL: Couldn't resolve %s. Bad destination address\r\n", host);
    return -1;
  }
  address.sin_port = htons(uint16_t(port));
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    logger_print(LOG_DEBUG, "URL: Couldn't create a socket (%d/%s)\n", errno, strerror(errno));
    return -1;
  }
  int on = 1;
  ioctl(sock, FIONBIO, &on);
  int tries = 0;
  bool ok = false;
  for (;;) {
    if (connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
      ok = true;
      break;
    }
    if (errno == EISCONN && tries > 0) {
      ok = true;
      break;
    }
    if ((errno != EINPROGRESS && errno != EALREADY) || tries >= 2 * OS_TICKS_PER_SECOND || u->abort)
      break;
    OS_SLEEP(1);
    tries++;
  }
  if (!ok) {
    logger_print(LOG_DEBUG, "URL: connection failed to %s on sock %d (%d/%s)\n", host, sock, errno,
                 strerror(errno));
    close(sock);
    return -1;
  }
  return sock;
}

// ---- receiving -----------------------------------------------------------------------------

int recv_timed(url_handle *u, void *dst, int length) {
  uint32_t deadline = now_ticks() + uint32_t(u->timeout);
  int n;
  for (;;) {
    n = int(recv(u->socket, dst, size_t(length), MSG_DONTWAIT));
    if (n == 0) {
      // The peer closed: no waiting for more.
      errno = ENOTCONN;
      n = -1;
    }
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) && int32_t(deadline - now_ticks()) > 0) {
      int wait = 2 * OS_TICKS_PER_SECOND;
      int left = int(int32_t(deadline - now_ticks()));
      if (left < wait) wait = left > 0 ? left : 1;
      if (do_read_select(u->socket, wait) < 0) {
        logger_print(LOG_DEBUG, "URL: (url_recv) do_read_select failed on socket %d\n", u->socket);
        return -1;
      }
      if (u->abort) break;
      if (int32_t(deadline - now_ticks()) > 0) continue;
      errno = EAGAIN;
      n = -1;
    }
    break;
  }
  if (u->abort) {
    logger_print(LOG_DEBUG, "URL: Aborting read with %d ticks remaining\n",
                 int(int32_t(deadline - now_ticks())));
    return -1;
  }
  return n;
}

int recv_any(url_handle *u, void *dst, int length) {
  if (u->socket >= 1024 || u->socket < 0) {
    logger_print(LOG_DEBUG, "URL: Bad socket no %d in url_recv\n", u->socket);
    return -1;
  }
  if (!u->timed) return int(recv(u->socket, dst, size_t(length), 0));
  return recv_timed(u, dst, length);
}

// Refills the buffer behind its first keep bytes.
int recv_fill(url_handle *u, int keep) {
  int n = recv_any(u, u->buffer + keep, u->chunk - keep);
  if (n > 0) {
    u->read_pos = 0;
    u->end_pos = keep + n;
    return n;
  }
  if (n == 0) {
    if (!OS_SOCK_IS_CONNECTED(u->socket)) {
      logger_print(LOG_DEBUG, "URL: url_recv_until... other end has quit\n");
      return -1;
    }
    return 0;
  }
  return n;
}

// The next byte of the stream: 0-255, or -1 on an error.
int next_byte(url_handle *u, int stored) {
  while (u->read_pos >= u->end_pos) {
    int n = recv_fill(u, 0);
    if (n < 0) {
      if (stored == 0)
        logger_print(LOG_DEBUG, "URL: url_recv_until... url_recv() error, rv = %d (%s)\n", n,
                     strerror(errno));
      return -1;
    }
  }
  int c = u->buffer[u->read_pos++];
  return c;
}

// ---- Digest --------------------------------------------------------------------------------

std::string md5_hex(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The value of name="value" or name=value in a challenge ("" when absent).
std::string challenge_field(const std::string &challenge, const char *name) {
  std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = challenge.find(key, at)) != std::string::npos) {
    if (at == 0 || challenge[at - 1] == ' ' || challenge[at - 1] == ',') break;
    at += key.size();
  }
  if (at == std::string::npos) return "";
  at += key.size();
  if (at < challenge.size() && challenge[at] == '"') {
    size_t end = challenge.find('"', at + 1);
    return challenge.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  size_t end = challenge.find_first_of(", \r\n", at);
  return challenge.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string digest_answer(const std::string &challenge, const char *user, const char *password,
                          const std::string &uri) {
  std::string realm = challenge_field(challenge, "realm"), nonce = challenge_field(challenge, "nonce");
  std::string opaque = challenge_field(challenge, "opaque"), qop = challenge_field(challenge, "qop");
  std::string algorithm = challenge_field(challenge, "algorithm");
  if (nonce.empty()) return "";
  if (!algorithm.empty() && strcasecmp(algorithm.c_str(), "MD5") != 0) return "";
  bool use_qop = !qop.empty();
  if (use_qop && qop.find("auth") == std::string::npos) return "";
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  char cnonce[17];
  for (int i = 0; i < 8; i++) snprintf(cnonce + 2 * i, 3, "%02x", raw[i]);
  std::string ha1 = md5_hex(std::string(user) + ":" + realm + ":" + password);
  std::string ha2 = md5_hex("GET:" + uri);
  std::string response = use_qop ? md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2)
                                 : md5_hex(ha1 + ":" + nonce + ":" + ha2);
  std::string out = "Digest username=\"" + std::string(user) + "\", realm=\"" + realm + "\", nonce=\"" +
                    nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\"";
  if (!algorithm.empty()) out += ", algorithm=" + algorithm;
  if (!opaque.empty()) out += ", opaque=\"" + opaque + "\"";
  if (use_qop) out += std::string(", qop=auth, nc=00000001, cnonce=\"") + cnonce + "\"";
  return out;
}

// Status line and, for 401, the challenge: 404 for success (200 or 204),
// 401, or -1.
int check_response(url_handle *u, std::string *challenge) {
  if (challenge) challenge->clear();
  int saved = u->chunk;
  u->chunk = 1;  // no byte beyond the parsed lines leaves the socket
  std::string line(32768, '\0');
  int result = -1;
  int n = url_recv_until_pair(int(u - g_handles), line.data(), int(line.size()) - 1, '\r', '\n');
  if (n < 0) {
    logger_print(LOG_DEBUG, "URL: url_recv_until, returned %d\n", n);
  } else {
    line.resize(size_t(n));
    float version = 0;
    int status = 0;
    if (sscanf(line.c_str(), "HTTP/%f %d", &version, &status) == 2) {
      if (status == 200 || status == 204) {
        result = 404;
      } else if (status == 401) {
        result = 401;
        if (challenge) {
          std::string header(32768, '\0');
          for (int i = 0; i < 200; i++) {
            int m = url_recv_until_pair(int(u - g_handles), header.data(), int(header.size()) - 1, '\r', '\n');
            if (m <= 2) break;  // error or the blank line ending the header
            std::string h(header.data(), size_t(m));
            static const char key[] = "WWW-Authenticate: ";
            if (h.size() >= sizeof key - 1 && strncasecmp(h.c_str(), key, sizeof key - 1) == 0) {
              *challenge = h.substr(sizeof key - 1);
              while (!challenge->empty() && (challenge->back() == '\r' || challenge->back() == '\n'))
                challenge->pop_back();
              break;
            }
          }
        }
      } else {
        std::string shown = line;
        while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
        logger_print(LOG_DEBUG, "URL: http_response = '%s'\n", shown.c_str());
      }
    }
  }
  u->chunk = saved;
  return result;
}

void close_socket(url_handle *u) {
  if (u->socket >= 0) close(u->socket);
  u->socket = -1;
}

}  // namespace

// ---- module and handles ----------------------------------------------------------------------

int url_load_profiles() {
  if (g_initialised) return 1;
  if (OS_SEM_CREATE(&g_sem, "urlsem", 1) != 0) return 0;
  if (!g_profiles_loaded) {
    load_profile_file();
    g_profiles_loaded = true;
  }
  g_initialised = true;
  return 1;
}

int url_new() {
  if (!g_initialised) {
    logger_print(LOG_DEBUG, "URL: url_new() called before initialised\n");
    return -1;
  }
  if (OS_SEM_WAIT(&g_sem) != 0) logger_print(LOG_DEBUG, "URL: Error pending on semaphore in url_new()\n");
  int result = -1;
  int h = 0;
  for (; h < URL_HANDLES && g_handles[h].buffer != nullptr; h++) {
  }
  if (h == URL_HANDLES) {
    errno = EMFILE;
  } else {
    url_handle &u = g_handles[h];
    u = url_handle{};
    u.socket = -1;
    u.chunk = URL_BUFFER_SIZE;
    u.buffer = static_cast<unsigned char *>(malloc(URL_BUFFER_SIZE));
    if (!u.buffer) {
      logger_print(LOG_ERROR, "URL: Error allocating URL buffer\n");
      errno = ENOMEM;
    } else {
      result = h;
    }
  }
  if (os_sem_post(&g_sem) != 0) logger_print(LOG_DEBUG, "URL: Error releasing semaphore in open_url()\n");
  return result;
}

int close_url(int handle) {
  if (handle < 0 || handle >= URL_HANDLES) {
    logger_print(LOG_ERROR, "URL: close_url (%d) invalid handle\n", handle);
    return -1;
  }
  if (!g_initialised) {
    logger_print(LOG_ERROR, "URL: close_url (%d) not initialised\n", handle);
    return -1;
  }
  if (OS_SEM_WAIT(&g_sem) != 0) logger_print(LOG_DEBUG, "URL: Error pending on semaphore in close_url()\n");
  url_handle &u = g_handles[handle];
  u.abort = 1;
  free(u.buffer);
  u.buffer = nullptr;
  close_socket(&u);
  if (os_sem_post(&g_sem) != 0) logger_print(LOG_DEBUG, "URL: Error releasing semaphore in close_url()\n");
  return 0;
}

int url_http_get(int handle, const char *host_port, const char *path) {
  if (handle < 0 || handle >= URL_HANDLES || !handle_of(handle)) {
    logger_print(LOG_ERROR, "URL: Bad handle (%d)\n", handle);
    return -1;
  }
  url_handle *u = &g_handles[handle];
  std::string hp = host_port ? host_port : "", p = path ? path : "";
  std::string host = hp;
  int port = 80;
  size_t colon = hp.find(':');
  if (colon != std::string::npos) {
    host = hp.substr(0, colon);
    port = atoi(hp.c_str() + colon + 1);
  }
  enum { NONE, BASIC, DIGEST } type = NONE;
  int state = 0;
  std::string challenge;
  for (;;) {
    u->chunk = URL_BUFFER_SIZE;
    u->timeout = URL_DEFAULT_TIMEOUT_TICKS;
    u->read_pos = u->end_pos = 0;
    u->last = 0;
    u->abort = 0;
    u->timed = 1;
    u->socket = connect_host(u, host.c_str(), port);
    if (u->socket < 0) {
      logger_print(LOG_ERROR, "URL: Failed socket open\n");
      return -1;
    }
    int window = 64512;
    if (setsockopt(u->socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0)
      logger_print(LOG_DEBUG, "URL: Failed to set window_size %d\n", window);
    char host_line[200];
    snprintf(host_line, sizeof host_line, "Host: %s:%d\r\n", host.c_str(), port);
    std::string request;
    if (state == 0) {
      request = "GET /" + p + " HTTP/1.0\r\nConnection: keep-alive\r\n" + host_line +
                "Cache-Control: max-age=0\r\n\r\n";
    } else {
      logger_print(LOG_DEBUG, "URL: Finding profile to handle challenge (type %d)\n", int(type));
      const url_profile *profile = url_find_profile(host.c_str());
      bool fail = false;
      if (!profile) {
        logger_print(LOG_DEBUG, "URL: No profile for %s\n", host.c_str());
        fail = true;
      } else {
        logger_print(LOG_DEBUG, "URL: Found profile for %s, username %s\n", host.c_str(), profile->user);
        if (challenge.empty()) {
          logger_print(LOG_DEBUG, "URL: Bad authstring\n");
          fail = true;
        } else if (type == BASIC) {
          if (!profile->allow_basic) {
            logger_print(LOG_DEBUG, "URL: profile for %s does not allow Basic authentication\n", host.c_str());
            fail = true;
          } else {
            std::string credentials = std::string(profile->user) + ":" + profile->password;
            char encoded[128];
            base64_encode(credentials.data(), int(credentials.size()), encoded, sizeof encoded);
            request = "GET /" + p + " HTTP/1.0\r\n" + host_line + "Authorization: Basic " + encoded + "\r\n\r\n";
            logger_print(LOG_DEBUG, "URL: sending a Basic authorisation answer\n");
          }
        } else if (type == DIGEST) {
          std::string value = digest_answer(challenge, profile->user, profile->password, "/" + p);
          if (value.empty()) {
            fail = true;
          } else {
            request = "GET /" + p + " HTTP/1.0\r\n" + host_line + "Authorization: " + value + "\r\n\r\n";
            // The answer is derived from the password: only that one was sent.
            logger_print(LOG_DEBUG, "URL: Digest authorisation response sent\n");
          }
        } else {
          fail = true;
        }
      }
      if (fail) {
        close_socket(u);
        return -1;
      }
    }
    ssize_t sent = send(u->socket, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != ssize_t(request.size())) {
      logger_print(LOG_ERROR, "URL: Failed send\n");
      close_socket(u);
      return -1;
    }
    int result = check_response(u, &challenge);
    if (result == 404) return 0;
    if (result == 401) {
      if (challenge.compare(0, 6, "Digest") == 0) {
        type = DIGEST;
        logger_print(LOG_DEBUG, "URL: Digest authentication requested\n");
      } else if (challenge.compare(0, 5, "Basic") == 0) {
        type = BASIC;
        logger_print(LOG_DEBUG, "URL: Basic authentication requested\n");
      }
      state = state == 0 ? 1 : 2;
      logger_print(LOG_DEBUG, "URL: auth_state set to %d\n", state);
      close_socket(u);
      if (state == 1) continue;
      return -1;
    }
    logger_print(LOG_DEBUG, "URL: Unhandled response code (%d, %s)\n", result, strerror(errno));
    close_socket(u);
    return -1;
  }
}

int url_ioctl(int handle, int command, intptr_t argument) {
  url_handle *u = handle_of(handle);
  if (!u) return -1;
  switch (command) {
    case URL_IOCTL_GET_SOCKET:
      if (argument) *reinterpret_cast<int *>(argument) = u->socket;
      return 0;
    case URL_IOCTL_NODELAY_PING: {
      int on = 1;
      if (setsockopt(u->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        logger_print(LOG_DEBUG, "URL: error setting TCP_NODELAY (%d)\n", errno);
      char zero = 0;
      return send(u->socket, &zero, 1, MSG_NOSIGNAL) == 1 ? 1 : 0;
    }
    case URL_IOCTL_ABORT:
      u->abort = 1;
      logger_print(LOG_DEBUG, "URL: Aborting socket %d\n", u->socket);
      return 0;
    case URL_IOCTL_CLEAR_ABORT:
      u->abort = 0;
      return 0;
    case URL_IOCTL_CONNECTED: {
      if (u->socket < 0) {
        logger_print(LOG_ERROR, "URL: Bad socket no %d\n", u->socket);
        return 0;
      }
      int waiting = 0;
      ioctl(u->socket, FIONREAD, &waiting);
      return (OS_SOCK_IS_CONNECTED(u->socket) || u->end_pos > u->read_pos || waiting > 0) ? 1 : 0;
    }
    case URL_IOCTL_UNTIMED: {
      u->timed = 0;
      int on = argument != 0;
      ioctl(u->socket, FIONBIO, &on);
      return -1;
    }
    case URL_IOCTL_GET_ABORT:
      if (argument) *reinterpret_cast<int *>(argument) = u->abort;
      return 0;
    default:
      u->timeout = int(argument);
      return 0;
  }
}

// ---- readers -------------------------------------------------------------------------------

int url_recv(int handle, void *destination, int length) {
  url_handle *u = handle_of(handle);
  if (!u) return -1;
  return recv_any(u, destination, length);
}

int url_read_once(int handle, void *buffer, int length) {
  url_handle *u = handle_of(handle);
  if (!u) {
    logger_print(LOG_DEBUG, "URL: Bad handle %d in url_read\n", handle);
    return -1;
  }
  return recv_any(u, buffer, length);
}

int url_read(int handle, void *buffer, int length) {
  url_handle *u = handle_of(handle);
  if (!u) {
    logger_print(LOG_DEBUG, "URL: Bad handle %d in url_read\n", handle);
    return -1;
  }
  if (length <= 0) {
    logger_print(LOG_DEBUG, "URL: Zero bytes requested in url_read\n");
    return -1;
  }
  unsigned char *out = static_cast<unsigned char *>(buffer);
  int got = 0;
  if (!u->timed) {
    while (got < length) {
      int n = int(recv(u->socket, out + got, size_t(length - got), 0));
      if (n < 0) return n;
      if (n == 0) break;
      got += n;
    }
    return got;
  }
  int buffered = u->end_pos - u->read_pos;
  if (buffered > 0) {
    int take = buffered < length ? buffered : length;
    memcpy(out, u->buffer + u->read_pos, size_t(take));
    u->read_pos += take;
    got = take;
  }
  while (got < length) {
    int n = recv_any(u, out + got, length - got);
    if (n <= 0) break;
    got += n;
  }
  if (got > 0) u->last = out[got - 1];
  return got > 0 ? got : -1;
}

int url_recv_until(int handle, char *buffer, int terminator, int max) {
  url_handle *u = handle_of(handle);
  if (!u || !buffer) return -1;
  int stored = 0;
  while (stored < max) {
    int c = next_byte(u, stored);
    if (c < 0) return -1;
    buffer[stored++] = char(c);
    u->last = c;
    if (c == (terminator & 0xFF)) break;
  }
  return stored;
}

int url_recv_until_pair(int handle, char *buffer, int max, int first, int second) {
  url_handle *u = handle_of(handle);
  if (!u || !buffer || max <= 0) return -1;
  int stored = 0;
  while (stored < max) {
    int previous = u->last;
    int c = next_byte(u, stored);
    if (c < 0) return -1;
    buffer[stored++] = char(c);
    u->last = c;
    if (c == (second & 0xFF) && previous == (first & 0xFF)) return stored;
  }
  return -2;
}

int url_skip_until_pair(int handle, char pair_out[2], int max, int first, int second) {
  url_handle *u = handle_of(handle);
  if (!u) return -1;
  int consumed = 0;
  while (max <= 0 || consumed < max) {
    int previous = u->last;
    int c = next_byte(u, consumed);
    if (c < 0) return -1;
    consumed++;
    u->last = c;
    if (c == (second & 0xFF) && previous == (first & 0xFF)) {
      if (pair_out) {
        pair_out[0] = char(first);
        pair_out[1] = char(second);
      }
      return consumed;
    }
  }
  return -2;
}

int url_recv_until_string(int handle, char *buffer, int max, const char *terminator) {
  url_handle *u = handle_of(handle);
  if (!u || !buffer || !terminator) return -1;
  int tlen = int(strlen(terminator));
  int stored = 0;
  for (;;) {
    while (u->end_pos - u->read_pos > tlen) {
      if (stored + tlen >= max) return -2;
      if (memcmp(u->buffer + u->read_pos, terminator, size_t(tlen)) == 0) {
        memcpy(buffer + stored, terminator, size_t(tlen));
        stored += tlen;
        u->read_pos += tlen;
        u->last = static_cast<unsigned char>(terminator[tlen - 1]);
        return stored;
      }
      buffer[stored++] = char(u->buffer[u->read_pos++]);
    }
    int keep = u->end_pos - u->read_pos;
    memmove(u->buffer, u->buffer + u->read_pos, size_t(keep));
    u->read_pos = 0;
    u->end_pos = keep;
    int n = recv_fill(u, keep);
    if (n <= 0) {
      if (stored == 0)
        logger_print(LOG_DEBUG, "URL: (url_recv_until_string) recv error, rv = %d (%s)\n", n,
                     strerror(errno));
      return -1;
    }
  }
}

// ---- profiles ------------------------------------------------------------------------------

int url_store_profile(const url_profile *profile) {
  if (!profile) return 0;
  for (url_profile *p = g_profiles; p; p = p->next) {
    if (strcmp(p->host, profile->host) == 0) {
      url_profile *next = p->next;
      *p = *profile;
      p->next = next;
      return 1;
    }
  }
  url_profile *copy = static_cast<url_profile *>(calloc(1, sizeof(url_profile)));
  if (!copy) return 0;
  *copy = *profile;
  copy->next = nullptr;
  url_profile **tail = &g_profiles;
  while (*tail) tail = &(*tail)->next;
  *tail = copy;
  g_profile_count++;
  return 1;
}

int url_add_profile(const char *name, const char *host, const char *user, const char *password,
                    int allow_basic) {
  if (!host || !host[0] || !user || !user[0] || !password || !password[0]) return 0;
  url_profile p{};
  copy_cut(p.name, sizeof p.name, name);
  copy_cut(p.host, sizeof p.host, host);
  copy_cut(p.user, sizeof p.user, user);
  copy_cut(p.password, sizeof p.password, password);
  p.allow_basic = allow_basic ? 1 : 0;
  return url_store_profile(&p);
}

const url_profile *url_find_profile(const char *host) {
  if (!host) return nullptr;
  for (url_profile *p = g_profiles; p; p = p->next)
    if (strcmp(p->host, host) == 0) return p;
  return nullptr;
}

int url_profile_credentials(const char *host, const char **user, const char **password) {
  const url_profile *p = url_find_profile(host);
  if (!p) return 0;
  if (user) *user = p->user;
  if (password) *password = p->password;
  return 1;
}

int url_parse_profile_line(const char *line) {
  if (!line || line[0] == '#') return 0;
  char name[URL_NAME_MAX + 1], host[URL_HOST_MAX + 1], user[URL_USER_MAX + 1],
      password[URL_PASSWORD_MAX + 1], flag[16] = "";
  int n = sscanf(line, "%31s %127s %31s %31s %15s", name, host, user, password, flag);
  if (n < 4) return 0;
  url_profile p{};
  copy_cut(p.name, sizeof p.name, name);
  copy_cut(p.host, sizeof p.host, host);
  copy_cut(p.user, sizeof p.user, user);
  copy_cut(p.password, sizeof p.password, password);
  p.allow_basic = n == 5 && strcasecmp(flag, "basic") == 0;
  return url_store_profile(&p);
}

void url_reset_for_test() {
  while (g_profiles) {
    url_profile *next = g_profiles->next;
    free(g_profiles);
    g_profiles = next;
  }
  g_profile_count = 0;
  g_profiles_loaded = false;
  if (g_initialised) {
    g_initialised = false;
    os_sem_delete(&g_sem);
  }
}
