// The engineering console's own commands: the 44 built-in rows of the main
// table and the whole-line tables. Rows whose subsystem is not on this
// unit answer that they are not available, and give way to a command of
// the same name that a subsystem adds with tn_cmd_add.
//
// Commands that write a file the caller names (APP_LOAD, LOGFILE) write
// only on the application drive, checked on the canonical path; BREAK takes
// an address only in engineering mode; HEX EEPROM hides the PIN and the
// dial-in password.
#include "console/tn_builtin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/hosts.h"
#include "config/profiles.h"
#include "config/redboot.h"
#include "config/webver.h"
#include "console/ping.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/rtos_helpers.h"
#include "core/os/timerfn.h"
#include "core/shutdown.h"
#include "core/tool/pipe_drv.h"
#include "core/unit_opts.h"
#include "core/util/mask64.h"
#include "fs/fs_api.h"
#include "fs/fs_path.h"
#include "web/firewall.h"
#include "fs/fs_posix.h"

namespace {

FILE *out() { return OS_THREAD_STDOUT_GET(); }

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  FILE *o = out();
  if (!o) return;
  va_list args;
  va_start(args, format);
  vfprintf(o, format, args);
  va_end(args);
  fflush(o);
}

}  // namespace

// ---- rows whose subsystem is not built ----
void tn_cmd_row_not_available(tn_session *s) {
  const char *name = "command";
  for (const tn_cmd_entry &row : tn_cmd_builtin_rows)
    if (strncasecmp(s->line, row.name, strlen(row.name)) == 0) {
      name = row.name;
      break;
    }
  say("%s: not available on this unit\r\n", name);
}

namespace {

#define EXACT_NOT_AVAILABLE(fn, text) \
  void fn() { say(text ": not available on this unit\r\n"); }
#define INFO_NOT_AVAILABLE(fn, text) \
  void fn(FILE *o) { fprintf(o, text ": not available on this unit\r\n"); }

EXACT_NOT_AVAILABLE(na_485_status, "485 STATUS")
EXACT_NOT_AVAILABLE(na_clearvideo, "CLEARVIDEO")
EXACT_NOT_AVAILABLE(na_datalog, "DATALOG")
EXACT_NOT_AVAILABLE(na_gps_track, "GPS TRACK")
EXACT_NOT_AVAILABLE(na_default, "DEFAULT")
EXACT_NOT_AVAILABLE(na_clear_runtime, "CLEAR RUNTIME")
EXACT_NOT_AVAILABLE(na_factory, "FACTORY")
EXACT_NOT_AVAILABLE(na_ipcams, "IPCAMS")
EXACT_NOT_AVAILABLE(na_ipcfg, "IPCFG")
EXACT_NOT_AVAILABLE(na_modems, "MODEMS")
EXACT_NOT_AVAILABLE(na_pcmcia, "PCMCIA")
EXACT_NOT_AVAILABLE(na_runtime, "RUNTIME")
EXACT_NOT_AVAILABLE(na_reportcards, "REPORTCARDS")
EXACT_NOT_AVAILABLE(na_profen, "PROFEN")
INFO_NOT_AVAILABLE(na_485_units, "485 UNITS")
INFO_NOT_AVAILABLE(na_user_events, "USER EVENTS")
INFO_NOT_AVAILABLE(na_pccards, "PCCARDS")
INFO_NOT_AVAILABLE(na_procs, "PROCS")
INFO_NOT_AVAILABLE(na_vars, "VARS")

// ---- whole-line commands ----
// A line typed in answer to a question (BREAK's address): printable bytes
// are echoed, CR or LF ends it, 30 s of silence or the end of the input
// gives an empty answer.
int read_answer(char *buf, int size) {
  FILE *in = OS_THREAD_STDIN_GET();
  int n = 0;
  buf[0] = '\0';
  if (!in) return 0;
  uint32_t start = timerfn_get_ms();
  while (timerfn_elapsed_ms(start) < 30000) {
    int fd = fileno(in);
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
    }
    int c = fgetc(in);
    if (c == EOF) {
      if (feof(in)) break;
      clearerr(in);
      continue;
    }
    if (c == 255) {  // a telnet command inside the answer: skip its bytes
      int cmd = fgetc(in);
      if (cmd >= 251 && cmd <= 254) fgetc(in);
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (n == 0) continue;
      break;
    }
    if (c == 8 && n > 0) {
      n--;
      continue;
    }
    if (c < 32 || c > 126 || n >= size - 1) continue;
    buf[n++] = static_cast<char>(c);
    if (FILE *o = out()) {
      fputc(c, o);
      fflush(o);
    }
  }
  buf[n] = '\0';
  return n;
}

uint32_t g_user_break = 0;

// A user break at a raw address stops the unit wherever that address is
// run, so only an engineer in engineering mode may set one.
void cmd_break() {
  if (!tn_engineering_mode()) {
    say("BREAK is only allowed in engineering mode\r\n");
    return;
  }
  say("Break address (hex): ");
  char answer[24];
  read_answer(answer, sizeof answer);
  say("\r\n");
  char *end = nullptr;
  unsigned long address = strtoul(answer, &end, 16);
  if (answer[0] == '\0' || !end || *end != '\0' || address > 0xFFFFFFFFul) {
    say("Usage: BREAK, then the address in hex\r\n");
    return;
  }
  g_user_break = static_cast<uint32_t>(address);
  say("User Break 0x%X\n", g_user_break);
}

void cmd_hosts() {
  if (FILE *o = out()) hostrd_print_hosts(o);
}

void cmd_pipes() {
  if (FILE *o = out()) pipe_drv_list(o);
}

void cmd_connections() {
  if (FILE *o = out()) hostrd_print_profiles(o);
}

void cmd_heap() {
  static uint32_t last_free = 0;
  static uint32_t last_ms = 0;
  heap_mallinfo_t m = heap_mallinfo();
  uint32_t total = m.arena;
  uint32_t free_bytes = m.fordblks;
  uint32_t max = m.maxfree;
  say("Heap memory:\r\n");
  say("\tTotal= %dMBytes (0x%08x)\r\n", int(total >> 20), total);
  say("\tFree= %dMBytes (0x%08x)\r\n", int(free_bytes >> 20), free_bytes);
  say("\tMax= %dMBytes (0x%08x)\r\n", int(max >> 20), max);
  uint32_t now = timerfn_get_ms();
  if (last_ms != 0) {
    int change = int(int64_t(free_bytes) - int64_t(last_free));
    uint32_t secs = (now - last_ms) / 1000;
    say("\tChange= %d bytes since the last report\r\n", change);
    say("\tRate of change= %d bytes/s\r\n", secs ? change / int(secs) : change);
  }
  last_free = free_bytes;
  last_ms = now ? now : 1;
}

void cmd_threads() {
  if (FILE *o = out()) {
    os_thread_list(o);
    fflush(o);
  }
}

void cmd_version() {
  say("%s, Application version %s ,%s, %s\r\n", g_config.product, g_config.sw_version, __DATE__,
      __TIME__);
  // The boot loader's banner line, without its line end.
  char boot[REDBOOT_VERSION_MAX + 1];
  snprintf(boot, sizeof boot, "%s", boot_sw_version[0] ? boot_sw_version : "unknown");
  boot[strcspn(boot, "\r\n")] = '\0';
  say("Bootloader version %s\r\n", boot);
  say("Webpage version %s\r\n", webpage_version[0] ? webpage_version : "unknown");
  say("Codec version %s\r\n", "unknown");
  say("Framestore version %s\r\n", "not fitted");
}

struct help_item {
  const char *name;
  const char *text;
};

void help_group(FILE *o, const char *title, const help_item *items, int n) {
  fprintf(o, "\r\n %s\r\n", title);
  for (int i = 0; i < n; i++) fprintf(o, "   %-20s%s\r\n", items[i].name, items[i].text);
}

void cmd_help() {
  FILE *o = out();
  if (!o) return;
  fputs(" This engineering server will execute the following commands\r\n", o);
  fputs("  Lines can be edited with backspace only.\r\n", o);
  fputs("  To exit type 'quit' or control D\r\n", o);
  static const help_item bus[] = {{"485 status", "Peripherals and their status"},
                                  {"485 units", "Peripheral units"},
                                  {"485 mon", "Monitor peripheral bus traffic"},
                                  {"485 pa", "Peripheral bus protocol analyser"}};
  static const help_item info[] = {{"version", "Software versions"},
                                   {"threads", "List the threads"},
                                   {"heap", "Heap memory report"},
                                   {"mount list", "Mounted file systems"}};
  static const help_item tcp[] = {{"tcp ports", "Connections and services"},
                                  {"tcp sockets", "Sockets in use"},
                                  {"ping", "ping <host> [count]"},
                                  {"netread", "netread <page> read a page of the web server"}};
  static const help_item eng[] = {{"logger", "logger <text> write the text to the log"},
                                  {"mask", "mask <camera list> convert to a mask and back"},
                                  {"app_load", "app_load <filename> receive a file"},
                                  {"quit", "End the session"}};
  help_group(o, "485-Bus", bus, 4);
  help_group(o, "Software Information", info, 4);
  help_group(o, "TCP/IP information", tcp, 4);
  help_group(o, "System engineering functions", eng, 4);
  fputs("\r\n  The command parser will also respond to MCI commands. To list the\r\n", o);
  fputs("  available commands type EscM\\HELP \r\n", o);
  if (tn_basic_shell_flag) {
    static const help_item basic[] = {{"cbasic", "BASIC command prompt"},
                                      {"procs", "BASIC processes"},
                                      {"vars", "BASIC variables"}};
    help_group(o, "Script prompt", basic, 3);
  }
  for (int i = 0;; i++) {
    const tn_cmd_entry *row = tn_cmd_row(i);
    if (!row) break;
    if (!row->help) continue;
    char name[32];
    int n = 0;
    for (; row->name[n] && n < 31; n++)
      name[n] = static_cast<char>(tolower(static_cast<unsigned char>(row->name[n])));
    for (; n < 31; n++) name[n] = ' ';
    name[31] = '\0';
    fprintf(o, "   %s %s", name, row->help);
  }
  fputs(" \r\n \r\n \r\n", o);
  fflush(o);
}

// ---- whole-line information commands ----
struct sock_info {
  int fd;
  int type;
  int listening;
  sockaddr_in me;
  sockaddr_in peer;
  int has_peer;
};

int read_socket(int fd, sock_info *info) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) != 0 || me.sin_family != AF_INET)
    return -1;
  info->fd = fd;
  info->type = type;
  info->me = me;
  int acc = 0;
  len = sizeof acc;
  info->listening = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc;
  socklen_t pl = sizeof info->peer;
  info->has_peer =
      getpeername(fd, reinterpret_cast<sockaddr *>(&info->peer), &pl) == 0 ? 1 : 0;
  return 0;
}

int fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur > 4096) return 4096;
  return static_cast<int>(rl.rlim_cur);
}

void cmd_tcp_ports(FILE *o) {
  int limit = fd_limit();
  fputs("\nConnections:\r\n", o);
  fputs("socket protocol : my_port ->   remote address : his_port\r\n", o);
  sock_info s{};
  for (int fd = 0; fd < limit; fd++) {
    if (read_socket(fd, &s) != 0 || !s.has_peer) continue;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s.peer.sin_addr, addr, sizeof addr);
    fprintf(o, "%6d %8s : %-7d -> %16s : %d\r\n", fd, s.type == SOCK_STREAM ? "TCP" : "UDP",
            ntohs(s.me.sin_port), addr, ntohs(s.peer.sin_port));
  }
  fputs("\nServices:\r\n", o);
  fputs("socket protocol : my_port\r\n", o);
  for (int fd = 0; fd < limit; fd++) {
    if (read_socket(fd, &s) != 0 || s.has_peer) continue;
    if (s.type == SOCK_STREAM && !s.listening) continue;
    fprintf(o, "%6d %8s : %d\r\n", fd, s.type == SOCK_STREAM ? "TCP" : "UDP",
            ntohs(s.me.sin_port));
  }
}

void cmd_tcp_sockets(FILE *o) {
  int limit = fd_limit();
  int used = 0;
  sock_info s{};
  for (int fd = 0; fd < limit; fd++)
    if (read_socket(fd, &s) == 0) used++;
  fprintf(o, "Sockets : Available %d, Total %d\r\n", limit - used, limit);
}

void cmd_mount_list(FILE *o) { tn_cmd_mount_list(o); }

void cmd_firewall(FILE *o) { fputs(firewall_status_text().c_str(), o); }
void cmd_firewall_log(FILE *o) { fputs(firewall_log_text().c_str(), o); }

// The file system's log names and what each stands for.
void cmd_logical_names(FILE *o) {
  int count = 0;
  fs_logname *list = fs_logname_list(&count);
  fprintf(o, "Logical names: %d\r\n", list ? count : 0);
  for (int i = 0; list && i < count; i++)
    fprintf(o, "  %-20s %s\r\n", list[i].name ? list[i].name : "",
            list[i].target ? list[i].target : "");
  if (list) fs_list_free(list);
}

void cmd_hex_eeprom(FILE *o) {
  const uint8_t *cal = eeprom_held_calibration();
  const uint8_t *boot = eeprom_held_boot_data();
  if (!cal || !boot) {
    fputs("Failed to read EEPROM contents\r\n", o);
    return;
  }
  tn_hex_eeprom_dump(o, cal, boot);
}

// ---- main-table rows ----
double ms_since(uint64_t start) { return double(timerfn_get_ms64() - start); }

// The text after the command word, blanks skipped.
const char *rest_of_line(const char *line) {
  while (*line && *line != ' ') line++;
  while (*line == ' ') line++;
  return line;
}

void cmd_fsread(tn_session *s) {
  char file[132] = "/hdd0/favicon.ico";
  int size = 4096;
  int n = sscanf(s->line, "%*s %131s %d", file, &size);
  if (n == 2 && (size < 1 || size > 65536)) {
    say("Usage: fsread file <buffer size>\r\n");
    return;
  }
  uint64_t t0 = timerfn_get_ms64();
  int fd = fs_posix_open(file, FS_O_RDONLY);
  double open_ms = ms_since(t0);
  if (fd < 0) {
    say("Failed to open %s, %d mS\r\n", file, int(open_ms));
    return;
  }
  char *buf = static_cast<char *>(malloc(size_t(size)));
  if (!buf) {
    fs_posix_close(fd);
    say("Usage: fsread file <buffer size>\r\n");
    return;
  }
  uint64_t t1 = timerfn_get_ms64();
  long total = 0;
  for (;;) {
    int r = fs_posix_read(fd, buf, size);
    if (r <= 0) break;
    total += r;
  }
  double read_ms = ms_since(t1);
  free(buf);
  uint64_t t2 = timerfn_get_ms64();
  fs_posix_close(fd);
  double close_ms = ms_since(t2);
  say("Read file %s\r\n", file);
  say("Open %.2f mS, read %.2f mS, close %.2fms\r\n", open_ms, read_ms, close_ms);
  say("File size %d bytes\r\n", int(total));
}

constexpr int32_t RESTART_USER_RESET = 100;  // "Controlled user RESET from Telnet ..."

// DEBUG ON / DEBUG OFF: the logger's output to the debug port.
void cmd_debug(tn_session *s) {
  char word[16] = "";
  sscanf(s->line, "%*s %15s", word);
  if (strcasecmp(word, "ON") == 0 || strcasecmp(word, "OFF") == 0) {
    int on = strcasecmp(word, "ON") == 0;
    logger_enable_output(on);
    say("Debug port output %s\r\n", on ? "on" : "off");
    return;
  }
  say("Usage: debug on|off\r\n");
}

void sys_shutdown_callback(void *arg, timerfn_desc *) {
  if (reinterpret_cast<intptr_t>(arg) == -1) {
    logger_print(LOG_DEBUG, "TN_CMD: sys_shutdown_callback error!\n");
    return;
  }
  logger_print(LOG_DEBUG, "TN_CMD: sys_shutdown timer expired, restarting...\r\n");
  shutdown_restart(RESTART_USER_RESET);
}

constexpr int SHUTDOWN_DELAY_MAX = 86400;

// SHUTDOWN <seconds>: restarts the unit after the delay.
void cmd_shutdown(tn_session *s) {
  char word[16];
  int delay = -1;
  if (sscanf(s->line, "%15s %d", word, &delay) != 2 || delay < 0 || delay > SHUTDOWN_DELAY_MAX) {
    say("Usage: shutdown <seconds, 0 to %d>\r\n", SHUTDOWN_DELAY_MAX);
    return;
  }
  logger_print(LOG_DEBUG, "TN_CMD: sys_shutdown, timeout = %d\n", delay);
  say("\r\nSystem shutdown!\r\nRecording halted, system will reboot in %d seconds...\r\n", delay);
  if (timerfn_start_oneshot(delay * 1000, sys_shutdown_callback, nullptr) != 0) {
    logger_print(LOG_DEBUG,
                 "POWERMAN: Error requesting sys_shutdown_callback timer (delay %d secs), "
                 "immediate reboot\n",
                 delay);
    shutdown_restart(RESTART_USER_RESET);
  }
}

void cmd_reset(tn_session *s) {
  char word[16] = "";
  char forced[16] = "";
  sscanf(s->line, "%15s %15s", word, forced);
  // FORCED restarts without waiting for the log to reach its output.
  if (strcasecmp(forced, "FORCED") != 0) logger_flush(2000);
  say("Syncing drives and shutting down peripherals\r\n");
  shutdown_restart(RESTART_USER_RESET);
}

// This product has no communicator to pass MCI messages to.
void cmd_communicator(tn_session *) { say("Communicator not supported on this product\r\n"); }

void cmd_logger(tn_session *s) { logger_print(LOG_DEBUG, "%s\n", rest_of_line(s->line)); }

void cmd_mask(tn_session *s) {
  char text[TN_CMD_LINE_MAX];
  if (sscanf(s->line, "%*s %127s", text) != 1) {
    say("USAGE: mask <string>\r\n");
    return;
  }
  uint32_t mask[MASK64_WORDS] = {0, 0};
  mask64_from_range_text(mask, text);
  char back[TN_CMD_LINE_MAX * 2];
  mask64_to_range_text(mask, back, sizeof back);
  say("Input %s, output %s\r\n", text, back);
}

void cmd_ping(tn_session *s) {
  char host[32];
  int count = 5;
  if (sscanf(s->line, "%*s %31s %d", host, &count) < 1) {
    say("Usage: ping <host> [count]\r\n");
    return;
  }
  if (count < 0 || count > 1000) count = 5;
  logger_print(LOG_DEBUG, "TN_CMD: ping_remote %s, %d\n", host, count);
  int tps = os_ticks_per_second();
  if (ping_host(host, count, tps, 5 * tps, out(), 1) < 0)
    say("PING: no ICMP socket (raw sockets need root; unprivileged ping needs "
        "net.ipv4.ping_group_range)\r\n");
}

void cmd_netread(tn_session *s) {
  char page[132] = "";
  sscanf(s->line, "%*s %131s", page);
  const char *name = page[0] == '/' ? page + 1 : page;
  char where[48];
  snprintf(where, sizeof where, "/tool/telnet/127.0.0.1/ETHER/%d", 80);
  uint64_t t0 = timerfn_get_ms64();
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(80 + g_unit_options.port_offset));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    if (sock >= 0) close(sock);
    say("Failed to connect to %s\r\n", where);
    return;
  }
  timeval tv{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  double open_ms = ms_since(t0);
  char request[200];
  int n = snprintf(request, sizeof request, "GET /%s HTTP/1.0\r\n\r\n", name);
  uint64_t t1 = timerfn_get_ms64();
  send(sock, request, static_cast<size_t>(n), MSG_NOSIGNAL);
  char buf[1024];
  long total = 0;
  long body = -1;
  char tail[4] = {0, 0, 0, 0};
  for (;;) {
    ssize_t r = recv(sock, buf, sizeof buf, 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; i++) {
      if (body >= 0) {
        body++;
        continue;
      }
      memmove(tail, tail + 1, 3);
      tail[3] = buf[i];
      if (memcmp(tail, "\r\n\r\n", 4) == 0) body = 0;
    }
    total += r;
  }
  double read_ms = ms_since(t1);
  uint64_t t2 = timerfn_get_ms64();
  close(sock);
  double close_ms = ms_since(t2);
  say("Open %.2f mS, read %.2f mS, close %.2fms\r\n", open_ms, read_ms, close_ms);
  say("File size %d bytes\r\n", int(body >= 0 ? body : total));
}

// The canonical path of file on the application drive into out: 0, or -1
// when the name leaves the drive (".." components, a drive of its own) or
// is not a valid path. Commands that write a file the caller names write
// only there.
int app_drive_path(const char *file, char out[FS_PATH_BUF]) {
  const char *drive = hostrd_app_drive();
  char path[FS_PATH_BUF];
  if (snprintf(path, sizeof path, "/%s/%s", drive, file) >= int(sizeof path)) return -1;
  // The file stays on the application drive: its canonical form must lie
  // under the drive's own.
  char root[FS_PATH_BUF];
  char want[FS_PATH_BUF + 1];
  snprintf(want, sizeof want, "/%s/x", drive);
  if (fs_canonical_path(root, want) != 0 || fs_canonical_path(out, path) != 0) return -1;
  size_t keep = strlen(root) - 1;  // the drive's prefix with its '/'
  if (strncmp(out, root, keep) != 0 || out[keep] == '\0') return -1;
  return 0;
}

// LOGFILE [file [drive]]: the debug text the logger still holds, written
// to the file on the application drive (logs/tn_log.txt by default).
void cmd_logfile(tn_session *s) {
  char file[64] = "logs/tn_log.txt";
  char drive[16] = "";
  sscanf(s->line, "%*s %63s %15s", file, drive);
  const char *app = hostrd_app_drive();
  if (drive[0] && strcasecmp(drive, app) != 0) {
    say("LOGFILE writes only to the application drive %s\r\n", app);
    return;
  }
  char path[FS_PATH_BUF];
  if (app_drive_path(file, path) != 0) {
    say("Usage: logfile [<file on drive %s>]\r\n", app);
    return;
  }
  say("Please wait while debug buffer is saved ...\r\n");
  if (strcmp(file, "logs/tn_log.txt") == 0) {
    char dir[FS_PATH_BUF];
    snprintf(dir, sizeof dir, "/%s/logs", app);
    fs_posix_mkdir(dir, 0755);
  }
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644);
  if (fd < 0) {
    say("Failed to open %s\r\n", path);
    return;
  }
  long total = 0;
  bool failed = false;
  // A reader attached for the debug level first receives the backlog.
  if (logger_ring *reader = logger_attach(LOG_DEBUG)) {
    logger_flush(2000);
    char buf[1024];
    for (int n; (n = logger_ring_read(reader, buf, sizeof buf)) > 0;) {
      if (fs_posix_write(fd, buf, n) != n) {
        failed = true;
        break;
      }
      total += n;
    }
    logger_detach(reader);
  }
  if (fs_posix_close(fd) != 0) failed = true;
  if (failed)
    say("Error writing to file %s\r\n", path);
  else
    say("Saved %ld bytes to %s\r\n", total, path);
}

void cmd_app_load(tn_session *s) {
  char file[TN_CMD_LINE_MAX] = "";
  if (sscanf(s->line, "%*s %127s", file) != 1) {
    say("Usage: app_load <filename>\r\n");
    return;
  }
  if (strlen(file) > 50) {
    say("app_load - filename too long %s\n", file);
    return;
  }
  const char *drive = hostrd_app_drive();
  char canon[FS_PATH_BUF];
  if (app_drive_path(file, canon) != 0) {
    say("Usage: app_load <filename>\r\n");
    return;
  }
  say("drivename=%s, file=%s\r\n", drive, file);
  if (tn_upload_arm(canon, s) != 0) {
    say("app_load - an upload is already running\r\n");
    return;
  }
  say("Waiting for %s (press any char to cancel) ...\r\n", file);
}

}  // namespace

// The fields that hold secrets: the PIN of the calibration record and the
// dial-in password of the boot-data record. Their bytes are shown as "**".
namespace {
struct secret_field {
  int offset;
  int size;
};
constexpr secret_field CAL_SECRETS[] = {{EEPROM_CAL_TEXT2, 21}};
constexpr secret_field BOOT_SECRETS[] = {{EEPROM_BOOT_PASSWORD, EEPROM_BOOT_PASSWORD_LEN}};

template <size_t N>
bool is_secret(const secret_field (&fields)[N], int at) {
  for (const secret_field &f : fields)
    if (at >= f.offset && at < f.offset + f.size) return true;
  return false;
}

template <size_t N>
void dump_record(FILE *o, const char *title, const uint8_t *data, int size,
                 const secret_field (&secrets)[N]) {
  fprintf(o, "%s (%d bytes)\r\n", title, size);
  for (int row = 0; row < size; row += 16) {
    fprintf(o, "%04X: ", row);
    char text[17];
    int n = 0;
    for (int i = row; i < row + 16; i++) {
      if (i >= size) {
        fputs("   ", o);
        continue;
      }
      if (is_secret(secrets, i)) {
        fputs("** ", o);
        text[n++] = '*';
        continue;
      }
      fprintf(o, "%02X ", data[i]);
      text[n++] = data[i] >= 32 && data[i] < 127 ? char(data[i]) : '.';
    }
    text[n] = '\0';
    fprintf(o, " %s\r\n", text);
  }
}
}  // namespace

void tn_hex_eeprom_dump(FILE *out, const uint8_t *cal, const uint8_t *boot) {
  dump_record(out, "Calibration data", cal, EEPROM_CAL_SIZE, CAL_SECRETS);
  dump_record(out, "Boot data", boot, EEPROM_BOOT_SIZE, BOOT_SECRETS);
}

uint32_t tn_user_break_address() { return g_user_break; }

const tn_cmd_entry tn_cmd_builtin_rows[TN_CMD_BUILTIN_ROWS] = {
    {"CBASIC", tn_cmd_row_not_available, nullptr},
    {"485 MON", tn_cmd_row_not_available, nullptr},
    {"485 PA", tn_cmd_row_not_available, nullptr},
    {"COMMUNICATOR", cmd_communicator, nullptr},
    {"SHUTDOWN", cmd_shutdown, nullptr},
    {"DEBUG", cmd_debug, nullptr},
    {"DATABASE", tn_cmd_row_not_available, nullptr},
    {"DATABASE-FULL", tn_cmd_row_not_available, nullptr},
    {"SNMP-GET", tn_cmd_row_not_available, nullptr},
    {"ENGMODE", tn_cmd_row_not_available, nullptr},
    {"FSEXTENTS", tn_cmd_row_not_available, nullptr},
    {"FSREAD", cmd_fsread, nullptr},
    {"NETREAD", cmd_netread, nullptr},
    {"PARROT", tn_cmd_row_not_available, nullptr},
    {"BUCKET", tn_cmd_row_not_available, nullptr},
    {"TAP", tn_cmd_row_not_available, nullptr},
    {"FTP", tn_cmd_row_not_available, nullptr},
    {"LOGFILE", cmd_logfile, nullptr},
    {"PING", cmd_ping, nullptr},
    {"TRACEROUTE", tn_cmd_row_not_available, nullptr},
    {"DIAL", tn_cmd_row_not_available, nullptr},
    {"HANGUP", tn_cmd_row_not_available, nullptr},
    {"GETIP", tn_cmd_row_not_available, nullptr},
    {"ACTIVE", tn_cmd_row_not_available, nullptr},
    {"LOGGER", cmd_logger, nullptr},
    {"RESET", cmd_reset, nullptr},
    {"SERIAL", tn_cmd_row_not_available, nullptr},
    {"DRIVEINFO", tn_cmd_row_not_available, nullptr},
    {"TESTCD", tn_cmd_row_not_available, nullptr},
    {"ZONE_MESSAGE", tn_cmd_row_not_available, nullptr},
    {"IPDEBUG", tn_cmd_row_not_available, nullptr},
    {"SNTP", tn_cmd_row_not_available, nullptr},
    {"ALARM", tn_cmd_row_not_available, nullptr},
    {"MASK", cmd_mask, nullptr},
    {"APP_LOAD", cmd_app_load, nullptr},
    {"TELEM_SH", tn_cmd_row_not_available, nullptr},
    {"DOME_DLOAD", tn_cmd_row_not_available, nullptr},
    {"CHKDSK", tn_cmd_row_not_available, nullptr},
    {"REBUILD", tn_cmd_row_not_available, nullptr},
    {"J1708_PRG", tn_cmd_row_not_available, nullptr},
    {"ATBOOT", tn_cmd_row_not_available, nullptr},
    {"J1708_HDD", tn_cmd_row_not_available, nullptr},
    {"J1708_VDD", tn_cmd_row_not_available, nullptr},
    {"J1708_GFORCE", tn_cmd_row_not_available, nullptr},
};

const tn_cmd_exact_entry tn_cmd_exact_table[] = {
    {"BREAK", cmd_break, 0},
    {"485 STATUS", na_485_status, 1},
    {"CLEARVIDEO", na_clearvideo, 1},
    {"CONNECTIONS", cmd_connections, 0},
    {"DATALOG", na_datalog, 1},
    {"GPS TRACK", na_gps_track, 1},
    {"DEFAULT", na_default, 1},
    {"CLEAR RUNTIME", na_clear_runtime, 1},
    {"FACTORY", na_factory, 1},
    {"HEAP", cmd_heap, 0},
    {"HELP", cmd_help, 0},
    {"HOSTS", cmd_hosts, 0},
    {"IPCAMS", na_ipcams, 1},
    {"IPCFG", na_ipcfg, 1},
    {"MODEMS", na_modems, 1},
    {"PCMCIA", na_pcmcia, 1},
    {"RUNTIME", na_runtime, 1},
    {"PIPES", cmd_pipes, 0},
    {"REPORTCARDS", na_reportcards, 1},
    {"THREADS", cmd_threads, 0},
    {"PROFEN", na_profen, 1},
    {"VERSION", cmd_version, 0},
    {nullptr, nullptr, 0},
};

const tn_cmd_info_entry tn_cmd_info_table[] = {
    {"485 UNITS", na_485_units, 1},
    {"USER EVENTS", na_user_events, 1},
    {"FIREWALL", cmd_firewall, 0},
    {"FIREWALL LOG", cmd_firewall_log, 0},
    {"HEX EEPROM", cmd_hex_eeprom, 0},
    {"LOGICAL NAMES", cmd_logical_names, 0},
    {"MOUNT LIST", cmd_mount_list, 0},
    {"PCCARDS", na_pccards, 1},
    {"TCP PORTS", cmd_tcp_ports, 0},
    {"TCP SOCKETS", cmd_tcp_sockets, 0},
    {nullptr, nullptr, 0},
};

const tn_cmd_info_entry tn_cmd_basic_table[] = {
    {"PROCS", na_procs, 1},
    {"VARS", na_vars, 1},
    {nullptr, nullptr, 0},
};

// ---- the machine control interface ----
namespace {
int (*g_mci)(const char *, int) = nullptr;
}

void tn_cmd_set_mci_handler(int (*handler)(const char *message, int source)) { g_mci = handler; }

int tn_cmd_mci(const char *message, int source) {
  if (g_mci) return g_mci(message, source);
  say("MCI commands are not available on this unit\r\n");
  return 1;
}
