// Web files, virtual files and directory listings (see webfile.h).
#include "web/webfile.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/util.h"
#include "fs/fs_posix.h"
#include "web/userlog.h"
#include "web/webconn.h"
#include "web/webproc.h"

int webfile_list_all_folders = 0;

namespace {

constexpr uint32_t WEBFILE_MAGIC = 0x57464831;  // "WFH1"
constexpr uint32_t WEBFILE_DEAD = 0xDEADF11E;
constexpr int SEND_CHUNK = 32768;  // header and file data go out in writes of this size

const char *const g_drive_prefixes[] = {"hdd", "nvd", "rdd", "mdd", "udd", "idd", "edd", "cdd"};
const char g_default_drive[] = "hdd0";

const char *const g_listable[] = {"gui/",      "/gui/",      "qnc/",   "/qnc/",  "logs/",
                                  "/logs/",    "maps/",      "/maps/", "media/", "/media/",
                                  "messages/", "/messages/", "Files/", "/Files/"};

struct content_type_row {
  const char *extension;
  const char *type;
};
// Compared ignoring case on three characters (two-letter names exactly).
const content_type_row g_content_types[] = {
    {"htm", "text/html"},
    {"sht", "text/html"},
    {"au", "audio/basic"},
    {"asf", "video/x-ms-asf"},
    {"wma", "video/x-ms-asf"},
    {"wmv", "video/x-ms-asf"},
    {"bas", "text/plain"},
    {"frm", "text/plain"},
    {"txt", "text/plain"},
    {"bmp", "image/bmp"},
    {"bin", "application/octet-stream"},
    {"out", "application/octet-stream"},
    {"doc", "application/msword"},
    {"exe", "application/x-msdownload"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"jar", "application/java-archive"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"mpg", "video/mpeg"},
    {"pdf", "application/pdf"},
    {"wav", "audio/x-wav"},
    {"zip", "application/zip"},
};

const char *const g_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- virtual files ------------------------------------------------------------------

const char g_index_html[] =
    "<HTML><HEAD><TITLE>Unit web server</TITLE></HEAD><BODY>\r\n"
    "<H2>Unit web server</H2>\r\n"
    "<UL><LI><A HREF=\"/gui/\">gui</A><LI><A HREF=\"/logs/\">logs</A>"
    "<LI><A HREF=\"/media/\">media</A></UL>\r\n"
    "</BODY></HTML>\r\n";

const webfile_vfile g_vfiles[] = {
    {"index.html", reinterpret_cast<const uint8_t *>(g_index_html), sizeof g_index_html - 1},
    {nullptr, nullptr, 0},
};

struct vfile_slot {
  int index_plus_one;  // 0 = free
  const uint8_t *start;
  const uint8_t *position;
  const uint8_t *end;
  uint32_t length;
};
vfile_slot g_vslots[WEBFILE_VFILE_SLOTS];

bool is_drive_root(const std::string &component) {
  if (util_stricmp(component.c_str(), "c") == 0) return true;
  for (const char *prefix : g_drive_prefixes) {
    if (component.size() > 3 && util_strnicmp(component.c_str(), prefix, 3) == 0 &&
        strspn(component.c_str() + 3, "0123456789") == component.size() - 3)
      return true;
  }
  return false;
}

bool has_drive_prefix(const char *path) {
  if (util_strnicmp(path, "c/", 2) == 0) return true;
  for (const char *prefix : g_drive_prefixes)
    if (util_strnicmp(path, prefix, 3) == 0) return true;
  return false;
}

// The components of a path: backslashes as slashes, empty and "." dropped.
std::vector<std::string> components_of(const char *path) {
  std::vector<std::string> out;
  std::string current;
  for (const char *p = path;; p++) {
    if (*p == 0 || *p == '/' || *p == '\\') {
      if (!current.empty() && current != ".") out.push_back(current);
      current.clear();
      if (*p == 0) break;
    } else {
      current += *p;
    }
  }
  return out;
}

}  // namespace

struct webfile_handle {
  uint32_t magic;
  int fd;     // platform or switch descriptor, -1 for a virtual file
  int vslot;  // virtual file slot, -1 for a file
  int64_t size;
  uint32_t mtime;
  int has_mtime;
  char *buffer;  // line reads
  int buffer_pos;
  int buffer_len;
};

// ---- extensions and types ------------------------------------------------------------

const char *webfile_extension(const char *path) {
  if (path == nullptr) return nullptr;
  const char *question = strchr(path, '?');
  const char *end = question ? question : path + strlen(path);
  const char *dot = nullptr;
  for (const char *p = path; p < end; p++) {
    if (*p == '.') dot = p;
    if (*p == '/') dot = nullptr;
  }
  if (dot == nullptr || dot + 1 == end) return nullptr;
  return dot + 1;
}

const char *webfile_content_type(const char *extension, int *ssi) {
  if (ssi != nullptr) *ssi = 0;
  if (extension == nullptr || extension[0] == 0 || extension[0] == '?') return "text/html";
  for (const content_type_row &row : g_content_types) {
    size_t length = strlen(row.extension);
    bool match;
    if (length == 2) {
      size_t ext_length = strcspn(extension, "?");
      match = ext_length == 2 && util_strnicmp(extension, row.extension, 2) == 0;
    } else {
      match = util_strnicmp(extension, row.extension, 3) == 0;
    }
    if (match) {
      if (ssi != nullptr && strcmp(row.extension, "sht") == 0) *ssi = 1;
      return row.type;
    }
  }
  return "*/*";
}

// ---- paths -----------------------------------------------------------------------------

int webfile_map_path(const char *request, char *out, int size, char *drive, int drive_size) {
  if (request == nullptr || out == nullptr || size < 2) return WEBFILE_MISSING;
  std::string path(request, strcspn(request, "?"));
  while (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.erase(0, 1);
  bool prefixed = has_drive_prefix(path.c_str());
  std::vector<std::string> parts = components_of(path.c_str());
  if (!prefixed) parts.insert(parts.begin(), g_default_drive);
  if (parts.empty() || !is_drive_root(parts[0])) return WEBFILE_FORBIDDEN;
  for (const std::string &part : parts) {
    if (part == ".." || util_stricmp(part.c_str(), "etc") == 0) return WEBFILE_FORBIDDEN;
  }
  if (parts.size() > 1 && util_stricmp(parts[1].c_str(), "DEVICE") == 0) return WEBFILE_FORBIDDEN;
  std::string mapped;
  for (const std::string &part : parts) mapped += "/" + part;
  bool folder = !path.empty() && (path.back() == '/' || path.back() == '\\');
  if (folder || parts.size() == 1) mapped += "/";
  if (mapped.size() > size_t(WEBFILE_PATH_MAX) + 1 || mapped.size() >= size_t(size))
    return WEBFILE_MISSING;
  memcpy(out, mapped.c_str(), mapped.size() + 1);
  if (drive != nullptr && drive_size > 0)
    util_strncpy_term(drive, parts[0].c_str(), size_t(drive_size - 1));
  return 0;
}

int webfile_stat(const char *path, char *drive, int drive_size) {
  if (drive != nullptr && drive_size > 0) {
    std::vector<std::string> parts = components_of(path);
    util_strncpy_term(drive, parts.empty() ? "" : parts[0].c_str(), size_t(drive_size - 1));
  }
  fs_stat_rec record{};
  if (fs_posix_stat(path, &record) != 0) {
    int code = errno;
    logger_print(LOG_DEBUG, "WEBFILE: stat of %s returned %s (%d)\n", path, fileio_strerror(code),
                 code);
    return 0;
  }
  return (record.mode & FS_S_IFDIR) != 0;
}

// ---- virtual files -----------------------------------------------------------------------

int vfile_open(const char *path) {
  if (path == nullptr) return -1;
  const char *name = util_stristr(path, "VFILE/");
  name = name ? name + 6 : path;
  std::vector<std::string> parts = components_of(name);
  if (!parts.empty() && is_drive_root(parts[0])) parts.erase(parts.begin());
  std::string wanted;
  for (size_t i = 0; i < parts.size(); i++) wanted += (i ? "/" : "") + parts[i];
  int index = -1;
  for (int i = 0; g_vfiles[i].name != nullptr; i++)
    if (util_stricmp(g_vfiles[i].name, wanted.c_str()) == 0) index = i;
  if (index < 0) return -1;
  os_irq_guard guard;
  for (int slot = 0; slot < WEBFILE_VFILE_SLOTS; slot++) {
    vfile_slot &s = g_vslots[slot];
    if (s.index_plus_one != 0) continue;
    s.index_plus_one = index + 1;
    s.start = g_vfiles[index].start;
    s.position = s.start;
    s.length = g_vfiles[index].length;
    s.end = s.start + s.length;
    return slot;
  }
  return -1;
}

int vfile_read(int slot, void *buffer, int length) {
  if (slot < 0 || slot >= WEBFILE_VFILE_SLOTS || length <= 0) return 0;
  vfile_slot &s = g_vslots[slot];
  if (s.index_plus_one == 0) return 0;
  int left = int(s.end - s.position);
  int n = left < length ? left : length;
  memcpy(buffer, s.position, size_t(n));
  s.position += n;
  return n;
}

int vfile_close(int slot) {
  if (slot < 0 || slot >= WEBFILE_VFILE_SLOTS) return 0;
  os_irq_guard guard;
  if (g_vslots[slot].index_plus_one == 0) return 0;
  g_vslots[slot] = vfile_slot{};
  return 1;
}

int vfile_length(int slot) {
  if (slot < 0 || slot >= WEBFILE_VFILE_SLOTS || g_vslots[slot].index_plus_one == 0) return -1;
  return int(g_vslots[slot].length);
}

// ---- open files ----------------------------------------------------------------------------

webfile_handle *http_open_file(const char *path) {
  if (path == nullptr) return nullptr;
  logger_print(LOG_DEBUG, "WEBFILE: http_open_file: %s\n", path);
  std::string name = path;
  if (name.size() >= 2 && name[1] == ':') {
    logger_print(LOG_DEBUG, "WEBFILE: WARNING: App has passed me a DOS-style directory (%s)\n",
                 path);
    name = std::string("/") + name[0] + "/" + name.substr(2);
  }
  for (char &c : name)
    if (c == '\\') c = '/';
  webfile_handle *file = static_cast<webfile_handle *>(heap_calloc(1, sizeof(webfile_handle)));
  if (file == nullptr) return nullptr;
  file->magic = WEBFILE_MAGIC;
  file->fd = -1;
  file->vslot = -1;
  int fd = fs_posix_open(name.c_str(), FS_O_RDONLY);
  if (fd >= 0) {
    fs_stat_rec record{};
    if (fs_posix_fstat(fd, &record) == 0 && (record.mode & FS_S_IFDIR) == 0) {
      file->fd = fd;
      file->size = record.size;
      file->mtime = record.mtime;
      file->has_mtime = record.mtime != 0;
      return file;
    }
    fs_posix_close(fd);
  }
  std::string virtual_path = "/tool/vfile/" + name;
  file->vslot = vfile_open(virtual_path.c_str());
  if (file->vslot >= 0) {
    file->size = vfile_length(file->vslot);
    return file;
  }
  file->magic = WEBFILE_DEAD;
  heap_free(file);
  return nullptr;
}

namespace {
bool handle_ok(webfile_handle *file) { return file != nullptr && file->magic == WEBFILE_MAGIC; }
}  // namespace

int webfile_read(webfile_handle *file, void *buffer, int length) {
  if (!handle_ok(file) || length <= 0) return handle_ok(file) ? 0 : -1;
  char *out = static_cast<char *>(buffer);
  int taken = 0;
  if (file->buffer != nullptr && file->buffer_pos < file->buffer_len) {
    taken = std::min(length, file->buffer_len - file->buffer_pos);
    memcpy(out, file->buffer + file->buffer_pos, size_t(taken));
    file->buffer_pos += taken;
    if (taken == length) return taken;
  }
  int n = file->vslot >= 0 ? vfile_read(file->vslot, out + taken, length - taken)
                           : fs_posix_read(file->fd, out + taken, length - taken);
  if (n < 0) return taken > 0 ? taken : -1;
  return taken + n;
}

char *webfile_gets(webfile_handle *file, char *buffer, int size) {
  if (!handle_ok(file) || buffer == nullptr || size < 2) return nullptr;
  if (file->buffer == nullptr) {
    file->buffer = static_cast<char *>(heap_malloc(WEBFILE_READ_BUFFER));
    if (file->buffer == nullptr) return nullptr;
  }
  int length = 0;
  while (length < size - 1) {
    if (file->buffer_pos >= file->buffer_len) {
      int n = file->vslot >= 0 ? vfile_read(file->vslot, file->buffer, WEBFILE_READ_BUFFER)
                               : fs_posix_read(file->fd, file->buffer, WEBFILE_READ_BUFFER);
      if (n <= 0) break;
      file->buffer_pos = 0;
      file->buffer_len = n;
    }
    char c = file->buffer[file->buffer_pos++];
    buffer[length++] = c;
    if (c == '\n') break;
  }
  buffer[length] = 0;
  return length > 0 ? buffer : nullptr;
}

int64_t webfile_size(webfile_handle *file) { return handle_ok(file) ? file->size : -1; }

int webfile_mod_date(webfile_handle *file, char *out) {
  if (!handle_ok(file) || !file->has_mtime) return -1;
  char date[HTTP_DATE_SIZE];
  http_rfc1123_date(time_t(file->mtime), date);
  util_strncpy_term(out, date, WEBFILE_DATE_MAX);
  return 0;
}

void webfile_close(webfile_handle *file) {
  if (!handle_ok(file)) return;
  if (file->fd >= 0) fs_posix_close(file->fd);
  if (file->vslot >= 0) vfile_close(file->vslot);
  heap_free(file->buffer);
  file->magic = WEBFILE_DEAD;
  heap_free(file);
}

// ---- listings ---------------------------------------------------------------------------------

int http_list_dir(int sock, const char *path, const char *link_base) {
  logger_print(LOG_DEBUG, "WEBFILE: http_list_dir %.100s\n", path);
  std::string folder = path;
  size_t colon = 0;
  while ((colon = folder.find("%3a", colon)) != std::string::npos ||
         (colon = folder.find("%3A", colon)) != std::string::npos)
    folder.replace(colon, 3, ":");
  std::vector<std::string> parts = components_of(folder.c_str());
  if (parts.empty() || !is_drive_root(parts[0])) {
    logger_print(LOG_DEBUG, "WEBFILE: No drive present, prepending default\n");
    folder = std::string("/") + g_default_drive + "/" + folder;
  }
  fs_posix_dir *dir = fs_posix_opendir(folder.c_str());
  logger_print(LOG_DEBUG, "WEBFILE: gfirst on passed=%.60s converted=%.60s/*.* returned %d\n", path,
               folder.c_str(), dir ? 0 : -1);
  std::vector<fs_dirent> entries;
  if (dir != nullptr) {
    while (fs_dirent *entry = fs_posix_readdir(dir)) {
      if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0) continue;
      entries.push_back(*entry);
    }
    fs_posix_closedir(dir);
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs_dirent &a, const fs_dirent &b) { return strcmp(a.name, b.name) < 0; });

  std::string base = link_base ? link_base : "/";
  if (base.empty() || base.back() != '/') base += '/';
  std::vector<char> escaped(base.size() * 6 + 1);
  http_html_escape(base.c_str(), escaped.data(), int(escaped.size()));
  std::string body = "<HTML><BODY><H2>File list of ";
  body += escaped.data();
  body += " directory</H2>\r\n\r\n";
  char line[1024];
  snprintf(line, sizeof line, "<PRE><B>%-32s %-18s Date</B>\r\n<hr>\r\n\r\n", "Name", "Size");
  body += line;
  for (const fs_dirent &entry : entries) {
    bool is_dir = (entry.mode & FS_S_IFDIR) != 0;
    char name[sizeof entry.name];
    util_strncpy_term(name, entry.name, sizeof name - 1);
    char encoded[sizeof name * 3 + 1], shown[sizeof name * 6 + 1];
    http_url_encode_component(name, encoded, sizeof encoded);
    http_html_escape(name, shown, sizeof shown);
    std::string href = base + encoded + (is_dir ? "/" : "");
    std::vector<char> href_escaped(href.size() * 6 + 1);
    http_html_escape(href.c_str(), href_escaped.data(), int(href_escaped.size()));
    int shown_width = 0;  // characters, not bytes, so UTF-8 names line up
    for (const char *c = name; *c; c++)
      if ((static_cast<unsigned char>(*c) & 0xC0) != 0x80) shown_width++;
    int pad = 32 - shown_width;
    std::string padding(size_t(pad > 0 ? pad : 0), ' ');
    time_t when = time_t(entry.mtime);
    struct tm t;
    gmtime_r(&when, &t);
    // The row's buffer holds the longest escaped link and name.
    std::vector<char> row(href_escaped.size() + sizeof shown + padding.size() + 128);
    snprintf(row.data(), row.size(), "<A HREF=\"%s\">%s%s</A> %7ld %9s %02d-%s-%d  %02d:%02d \r\n",
             href_escaped.data(), shown, padding.c_str(), long(entry.size), is_dir ? "Directory" : "",
             t.tm_mday, g_month_names[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min);
    body += row.data();
  }
  body += "</PRE><P><I>Powered by Orvan Connected</A></I></BODY></HTML>";
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  strcpy(header.content_type, "text/html; charset=utf-8");
  if (http_send_response_header(sock, &header) != 0) return -1;
  return http_put_line(sock, body.data(), int(body.size()));
}

// ---- serving a path
// ------------------------------------------------------------------------------

namespace {

bool folder_listable(const std::string &folder) {
  if (webfile_list_all_folders) return true;
  for (const char *prefix : g_listable)
    if (folder.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

bool head_only(int sock) {
  webconn *conn = webconn_current(sock);
  return conn != nullptr && conn->head_only;
}

int send_ssi_page(int sock, webfile_handle *file, http_resp_header *header, char *buf, int size) {
  if (http_send_response_header(sock, header) != 0) {
    webfile_close(file);
    return WEBFILE_SEND_FAILED;
  }
  if (!head_only(sock)) {
    while (webfile_gets(file, buf, size) != nullptr) {
      if (webproc_process_ssi(sock, buf) != 0) {
        webfile_close(file);
        return WEBFILE_SEND_FAILED;
      }
    }
  }
  webfile_close(file);
  return WEBFILE_SENT;
}

}  // namespace

int execute_get_command(const char *ims, const char *path, int sock, char *buf, int size) {
  char mapped[WEBFILE_PATH_MAX + 2], drive[32];
  int mapping = webfile_map_path(path, mapped, sizeof mapped, drive, sizeof drive);
  if (mapping != 0) {
    char safe[LOGGER_MESSAGE_LIMIT];
    userlog_redact(path, safe, sizeof safe);
    logger_print(LOG_DEBUG, "WEBPROC: execute_get_command - forbidden access to file = %.100s\n",
                 safe);
    webproc_log_access_attempt(
        sock, path,
        mapping == WEBFILE_FORBIDDEN ? "GET forbidden access" : "GET file does not exist");
    http_send_status(sock,
                     mapping == WEBFILE_FORBIDDEN ? HTTP_STATUS_FORBIDDEN : HTTP_STATUS_NOT_FOUND);
    return mapping;
  }
  if (webfile_stat(mapped, drive, sizeof drive)) {
    logger_print(LOG_DEBUG,
                 "WEBPROC: execute_get_command - directory listing: filename=%.100s, drive=%s\n",
                 mapped, drive);
    std::string folder = mapped + 1 + strlen(drive);
    while (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    logger_print(LOG_DEBUG, "WEBPROC: execute_get_command - directory listing = %.100s\n",
                 folder.c_str());
    std::string lower = "/" + folder;
    for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    if (folder == "etc/" || lower.find("/etc") != std::string::npos || !folder_listable(folder)) {
      logger_print(LOG_DEBUG,
                   "WEBPROC: execute_get_command - forbidden access to directory = %.100s\n",
                   folder.c_str());
      webproc_log_access_attempt(sock, path, "GET forbidden access");
      http_send_status(sock, HTTP_STATUS_FORBIDDEN);
      return WEBFILE_FORBIDDEN;
    }
    std::string base = std::string("/") + path;
    if (base.back() != '/') base += '/';
    return http_list_dir(sock, mapped, base.c_str()) == 0 ? WEBFILE_SENT : WEBFILE_SEND_FAILED;
  }
  webfile_handle *file = http_open_file(mapped);
  if (file == nullptr) {
    logger_print(LOG_DEBUG, "WEBPROC: execute_get_command - could not open file = %.100s\n",
                 mapped);
    webproc_log_access_attempt(sock, path, "GET file does not exist");
    http_send_status(sock, HTTP_STATUS_NOT_FOUND);
    return WEBFILE_MISSING;
  }
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  int ssi = 0;
  util_strncpy_term(header.content_type, webfile_content_type(webfile_extension(path), &ssi),
                    HTTP_CONTENT_TYPE_MAX);
  if (ssi) return send_ssi_page(sock, file, &header, buf, size);

  int64_t length = webfile_size(file);
  header.content_length = length >= 0 && length <= INT32_MAX ? int32_t(length) : -1;
  if (webfile_mod_date(file, header.last_modified) == 0) {
    http_date file_date, request_date;
    if (ims != nullptr && ims[0] != 0 && http_parse_date(header.last_modified, &file_date) == 0 &&
        http_parse_date(ims, &request_date) == 0 &&
        http_date_compare(&file_date, &request_date) <= 0) {
      webfile_close(file);
      http_send_status(sock, HTTP_STATUS_NOT_MODIFIED);
      return WEBFILE_NOT_MODIFIED;
    }
  } else {
    logger_print(LOG_DEBUG, "WEBPROC: could not get mod date\n");
  }

  char *chunk = static_cast<char *>(heap_malloc(SEND_CHUNK));
  if (chunk == nullptr) {
    logger_print(LOG_DEBUG, "WEBPROC: Memory allocation error !!\r\n");
    webfile_close(file);
    return WEBFILE_SEND_FAILED;
  }
  // The header and the first file data go out in one write.
  int used = http_format_response_header(&header, chunk);
  int result = WEBFILE_SENT;
  bool body = !head_only(sock);
  for (;;) {
    int n = body ? webfile_read(file, chunk + used, SEND_CHUNK - used) : 0;
    if (n < 0) n = 0;
    used += n;
    if (used > 0 && http_put_line(sock, chunk, used) != 0) {
      result = WEBFILE_SEND_FAILED;
      break;
    }
    if (n == 0) break;
    used = 0;
  }
  heap_free(chunk);
  webfile_close(file);
  return result;
}
