// The path servers. The server table is written by pathdrv_init before any
// server thread starts and is read-only afterwards.
#include "core/tool/pathdrv.h"

#include <ctype.h>
#include <errno.h>
#include <strings.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "core/board_placeholders.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/ztthread.h"
#include "core/tool/tool_dev.h"
#include "fs/fs_posix.h"

namespace {

pathdrv_server g_servers[PATHDRV_MAX_SERVERS];
int g_server_count = 0;
char g_gps_path[PATHDRV_PATH_LEN + 1];

constexpr int PATHDRV_PRIORITY = 10;
constexpr uint32_t PATHDRV_STACK = 16384;

void copy_field(char *dst, int size, const char *src) {
  snprintf(dst, size_t(size), "%s", src);
}

// The serial port number of a "/tool/comN" path, or 0.
int com_port_of(const char *path) {
  if (strncasecmp(path, "/tool/com", 9) != 0 || !isdigit((unsigned char)path[9])) return 0;
  return atoi(path + 9);
}

// Checks a server's serial input; logs and returns false when it may not
// be used.
bool port_usable(const pathdrv_server &s, int index) {
  int port = com_port_of(s.input_path);
  if (port == 0) return true;
  if (port < 1 || port > 9) {
    logger_print(LOG_DEBUG, "PATHDRV: port %d not defined\n", port);
    return false;
  }
  if (!(g_config.serial_port_mask & (1u << (port - 1)))) {
    logger_print(LOG_DEBUG, "PATHDRV: attempting to configure %s, not enabled on this system\n",
                 s.input_path);
    return false;
  }
  if (port == serial_debug_port) {
    logger_print(LOG_DEBUG, "PATHDRV: attempting to configure %s incorrectly (%d)\n", s.input_path,
                 port);
    return false;
  }
  for (int i = 0; i < index; i++) {
    if (g_servers[i].kind != PATHDRV_GPS_PATH && com_port_of(g_servers[i].input_path) == port) {
      logger_print(LOG_DEBUG, "PATHDRV: serial port %s already in use\n", s.input_path);
      return false;
    }
  }
  return true;
}

void pathdrv_path_server(int, void *arg) {
  const pathdrv_server *s = static_cast<const pathdrv_server *>(arg);
  int in = fs_posix_open(s->input_path, FS_O_RDONLY);
  if (in < 0) {
    logger_print(LOG_DEBUG, "PATHDRV: failed to open input_path (%s, %s)\n", s->input_path,
                 strerror(errno));
    return;
  }
  int out = fs_posix_open(s->output_path, FS_O_WRONLY);
  if (out < 0) {
    logger_print(LOG_DEBUG, "PATHDRV: Failed to open output path (%s, %s)\n", s->output_path,
                 strerror(errno));
    fs_posix_close(in);
    return;
  }
  std::string line;
  std::string piece(size_t(s->buffer_size) + PATHDRV_PREFIX_LEN + 2, 0);
  char buf[512];
  for (;;) {
    int n = fs_posix_read(in, buf, sizeof buf);
    if (n < 0) break;
    if (n == 0) {
      OS_SLEEP(1);
      continue;
    }
    for (int i = 0; i < n; i++) {
      line.push_back(buf[i]);
      if (buf[i] == '\n' || int(line.size()) >= s->buffer_size) {
        int len = pathdrv_format_line(s, line.data(), int(line.size()), piece.data(),
                                      int(piece.size()));
        fs_posix_write(out, piece.data(), len);
        line.clear();
      }
    }
  }
  fs_posix_close(out);
  fs_posix_close(in);
}

void pathdrv_cscript_server(int, void *arg) {
  const pathdrv_server *s = static_cast<const pathdrv_server *>(arg);
  if (!s->cscript[0]) {
    logger_print(LOG_DEBUG, "PATHDRV: cscript_server No script specified\n");
    return;
  }
  FILE *in = tool_fopen(s->input_path, "r");
  if (!in) {
    logger_print(LOG_DEBUG, "PATHDRV: Failed to redirect stdin to %s \n", s->input_path);
    return;
  }
  FILE *out = tool_fopen(s->output_path, "w");
  if (!out) {
    logger_print(LOG_DEBUG, "PATHDRV: Failed to redirect stdout to %s \n", s->output_path);
    fclose(in);
    return;
  }
  OS_THREAD_STDIN_SET(in);
  OS_THREAD_STDOUT_SET(out);
  char app[9] = {0};
  memcpy(app, main_held_boot_data + EEPROM_BOOT_APP_DRIVE, 8);
  char script[PATHDRV_SCRIPT_LEN + 32];
  snprintf(script, sizeof script, "/%s/qnc/%s", app[0] ? app : "mdd0", s->cscript);
  logger_print(LOG_DEBUG, "PATHDRV: cscript_server script = %s\n", script);
  if (qnc_run_file(script, 0, nullptr) < 0) logger_print(LOG_DEBUG, "PATHDRV: Failed to run %s \r\n", script);
  fclose(out);
  fclose(in);
}

// Parses the path file's text into g_servers; returns the count.
int parse_path_file(const std::string &text) {
  int count = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string ln = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    while (!ln.empty() && (ln.back() == '\r' || ln.back() == ' ')) ln.pop_back();
    size_t lead = ln.find_first_not_of(" \t");
    if (lead == std::string::npos || ln[lead] == ';' || ln[lead] == '#') continue;
    ln = ln.substr(lead);
    if (ln[0] == '[') {
      std::string kind = ln.substr(1, ln.find(']') == std::string::npos ? std::string::npos : ln.find(']') - 1);
      if (count + 1 >= PATHDRV_MAX_SERVERS) break;
      pathdrv_server &s = g_servers[++count];
      s = {};
      s.buffer_size = 256;
      if (!strcasecmp(kind.c_str(), "PSERVER")) s.kind = PATHDRV_PSERVER;
      else if (!strcasecmp(kind.c_str(), "CPSERVER")) s.kind = PATHDRV_CPSERVER;
      else if (!strcasecmp(kind.c_str(), "GPS_PATH")) s.kind = PATHDRV_GPS_PATH;
      else {
        logger_print(LOG_DEBUG, "PATHDRV: unknown server kind %s\n", kind.c_str());
        count--;
      }
      continue;
    }
    if (count < 0) continue;
    size_t eq = ln.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ln.substr(0, eq), value = ln.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    pathdrv_server &s = g_servers[count];
    if (key == "input_path") copy_field(s.input_path, sizeof s.input_path, value.c_str());
    else if (key == "output_path") copy_field(s.output_path, sizeof s.output_path, value.c_str());
    else if (key == "cscript") copy_field(s.cscript, sizeof s.cscript, value.c_str());
    else if (key == "prefix") copy_field(s.prefix, sizeof s.prefix, value.c_str());
    else if (key == "keep_high") s.keep_high = atoi(value.c_str()) != 0;
    else if (key == "buffer_size") {
      int b = atoi(value.c_str());
      s.buffer_size = b < 16 ? 16 : (b > 4096 ? 4096 : b);
    }
  }
  return count + 1;
}

}  // namespace

int pathdrv_script_name_ok(const char *name) {
  if (!name || !name[0]) return 0;
  if (strchr(name, '/') || strchr(name, '\\') || strstr(name, "..")) return 0;
  return 1;
}

int pathdrv_format_line(const pathdrv_server *server, const char *line, int length, char *out,
                        int size) {
  if (size <= 0) return 0;
  int n = snprintf(out, size_t(size), "%s", server->prefix);
  if (n >= size) n = size - 1;
  for (int i = 0; i < length && n < size - 1; i++) {
    unsigned char c = (unsigned char)line[i];
    out[n++] = char((c >= 128 && !server->keep_high) ? ' ' : c);
  }
  out[n] = 0;
  return n;
}

const char *pathdrv_gps_path() { return g_gps_path; }

int pathdrv_init(const char *path_file) {
  int fd = path_file && path_file[0] ? fs_posix_open(path_file, FS_O_RDONLY) : -1;
  if (fd < 0) {
    logger_print(LOG_DEBUG, "PATHDRV: No config file %s, serial port server functionality disabled\n",
                 path_file ? path_file : "");
    return 0;
  }
  std::string text;
  char buf[1024];
  int n;
  while ((n = fs_posix_read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, size_t(n));
  fs_posix_close(fd);

  g_server_count = parse_path_file(text);
  int started = 0;
  for (int i = 0; i < g_server_count; i++) {
    pathdrv_server &s = g_servers[i];
    if (s.kind == PATHDRV_GPS_PATH) {
      copy_field(g_gps_path, sizeof g_gps_path, s.input_path);
      logger_print(LOG_DEBUG, "PATHDRV: using %s input path\n", s.input_path);
      continue;
    }
    if (!port_usable(s, i)) {
      s.input_path[0] = 0;  // keeps later servers from seeing the port as taken
      continue;
    }
    if (s.prefix[0])
      logger_print(LOG_DEBUG, "PATHDRV: found prefix string '%s', length = %d\n", s.prefix,
                   int(strlen(s.prefix)));
    if (s.kind == PATHDRV_CPSERVER && !pathdrv_script_name_ok(s.cscript)) {
      logger_print(LOG_DEBUG, "PATHDRV: refusing script name %s\n", s.cscript);
      continue;
    }
    bool ok = s.kind == PATHDRV_PSERVER
                  ? ztthread_create("path_server", pathdrv_path_server, 0, &s, PATHDRV_STACK,
                                    PATHDRV_PRIORITY) != nullptr
                  : ztthread_create("cscript_server", pathdrv_cscript_server, 0, &s, PATHDRV_STACK,
                                    PATHDRV_PRIORITY) != nullptr;
    if (ok) started++;
  }
  logger_print(LOG_DEBUG, "PATHDRV: Found %d servers\n", started);
  return started;
}
