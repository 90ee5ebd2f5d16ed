// Firmware upgrade from zip archives (see upgrade.h).
#include "config/upgrade.h"
#include "config/upgrade_private.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "config/hosts.h"
#include "config/redboot.h"
#include "core/log/logger.h"
#include "core/shutdown.h"
#include "fs/fs_posix.h"
#include "fs/util/file_copy.h"
#include "fs/util/treewalk.h"
#include "web/realm.h"
#include "web/webapi.h"
#include "web/webproc.h"

extern char **environ;

namespace {

namespace stdfs = std::filesystem;

upgrade_alloc_fn g_alloc = nullptr;
upgrade_restart_fn g_restart = nullptr;
upgrade_admin_fn g_admin = nullptr;
upgrade_method_fn g_method = nullptr;

void *upgrade_alloc(size_t size) { return g_alloc ? g_alloc(size) : malloc(size); }

using upgrade_detail::app_drive;
using upgrade_detail::contains_nocase;

bool starts_with_nocase(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// ---- host side ---------------------------------------------------------------------

// A private host directory removed with everything in it when it goes.
struct host_temp {
  std::string path;
  host_temp() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/unit_upgrade_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~host_temp() {
    if (!path.empty()) {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  }
  host_temp(const host_temp &) = delete;
  host_temp &operator=(const host_temp &) = delete;
};

// Copies a file of a unit drive to a host file. 0 or -1.
int copy_drive_to_host(const char *source, const std::string &dest) {
  int fd = fs_posix_open(source, FS_O_RDONLY);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "UPGRADE: cannot open %s (error %d)\n", source, errno);
    return -1;
  }
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(UPGRADE_COPY_BUFFER);
  int result = out ? 0 : -1;
  while (result == 0) {
    int n = fs_posix_read(fd, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) result = -1;
    if (n <= 0) break;
    out.write(buf.data(), n);
    if (!out) result = -1;
  }
  fs_posix_close(fd);
  out.close();
  if (out.fail()) result = -1;
  return result;
}

// Copies a host file into a unit drive path (created with its directories,
// truncated). 0 or -1.
int copy_host_to_drive(const std::string &source, const std::string &dest) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return -1;
  int fd = fs_posix_open(dest.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, FS_S_IRWXALL);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "UPGRADE: cannot create %s (error %d)\n", dest.c_str(), errno);
    return -1;
  }
  std::vector<char> buf(UPGRADE_COPY_BUFFER);
  int result = 0;
  while (result == 0) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (fs_posix_write(fd, buf.data(), static_cast<int>(n)) != n) result = -1;
  }
  if (in.bad()) result = -1;
  if (fs_posix_close(fd) != 0) result = -1;
  return result;
}

// Runs unzip with argv (argv[0] included), output dropped. Its exit status,
// or -1 when it could not be started or did not exit normally.
int run_unzip(char *const argv[]) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "unzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "UPGRADE: cannot start unzip (error %d)\n", rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// 1 when a member name may be unpacked: relative, no drive letter, no
// backslash, no ".." component, not empty.
bool member_name_safe(const std::string &name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  if (name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Reads the member names of a host zip file from its central directory and
// checks each. 0 when all are safe, -1 when one is not or the directory
// cannot be read. Also used by the tests through upgrade_check_members.
int upgrade_check_members(const char *host_path) {
  std::ifstream in(host_path, std::ios::binary | std::ios::ate);
  if (!in) return -1;
  std::streamoff size = in.tellg();
  if (size < 22) return -1;
  std::streamoff tail = size < 65557 ? size : 65557;
  std::vector<unsigned char> buf(static_cast<size_t>(tail));
  in.seekg(size - tail);
  in.read(reinterpret_cast<char *>(buf.data()), tail);
  if (!in) return -1;
  long eocd = -1;
  for (long i = static_cast<long>(tail) - 22; i >= 0; --i) {
    if (le32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) {
    logger_print(LOG_DEBUG, "UPGRADE: no zip directory\n");
    return -1;
  }
  uint32_t entries = le16(&buf[eocd + 10]);
  uint32_t cd_size = le32(&buf[eocd + 12]);
  uint32_t cd_offset = le32(&buf[eocd + 16]);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) return -1;  // zip64
  if (static_cast<std::streamoff>(cd_offset) + cd_size > size) return -1;
  std::vector<unsigned char> cd(cd_size);
  in.seekg(cd_offset);
  in.read(reinterpret_cast<char *>(cd.data()), cd_size);
  if (!in) return -1;
  size_t pos = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    if (pos + 46 > cd.size() || le32(&cd[pos]) != 0x02014b50) return -1;
    uint32_t name_len = le16(&cd[pos + 28]);
    uint32_t extra_len = le16(&cd[pos + 30]);
    uint32_t comment_len = le16(&cd[pos + 32]);
    if (pos + 46 + name_len > cd.size()) return -1;
    std::string name(reinterpret_cast<const char *>(&cd[pos + 46]), name_len);
    if (!member_name_safe(name)) {
      logger_print(LOG_DEBUG, "UPGRADE: refused member %s\n", name.c_str());
      return -1;
    }
    pos += 46 + name_len + extra_len + comment_len;
  }
  return 0;
}

namespace {

// Copies the regular files and directories unpacked under host_dir into
// target; links and special files are left out. 0 or -1.
int copy_tree_to_drive(const std::string &host_dir, const std::string &target) {
  std::error_code ec;
  int result = 0;
  stdfs::recursive_directory_iterator it(host_dir, ec), end;
  if (ec) return -1;
  for (; it != end; it.increment(ec)) {
    if (ec) return -1;
    const stdfs::path &p = it->path();
    std::string rel = stdfs::relative(p, host_dir, ec).generic_string();
    if (ec || !member_name_safe(rel)) return -1;
    std::string dest = target + "/" + rel;
    stdfs::file_status st = it->symlink_status(ec);
    if (ec) return -1;
    if (stdfs::is_directory(st)) {
      fs_stat_rec record;
      if (fs_posix_stat(dest.c_str(), &record) != 0 && fs_posix_mkdir(dest.c_str(), FS_S_IRWXALL) != 0)
        result = -1;
    } else if (stdfs::is_regular_file(st)) {
      if (copy_host_to_drive(p.string(), dest) != 0) result = -1;
    } else {
      logger_print(LOG_DEBUG, "UPGRADE: skipped special member %s\n", rel.c_str());
      if (stdfs::is_symlink(st)) it.disable_recursion_pending();
    }
  }
  return result;
}

}  // namespace

int upgrade_target_drive(const char *file_name, char *out, size_t size) {
  if (!file_name || !out || size == 0) return -1;
  int n;
  if (starts_with_nocase(file_name, "upgrade"))
    n = snprintf(out, size, "/%s", app_drive());
  else
    n = snprintf(out, size, "/%.4s", file_name);
  if (n <= 4 || static_cast<size_t>(n) >= size) return -1;
  return 0;
}

int upgrade_test_zip(const char *archive) {
  char *path = static_cast<char *>(upgrade_alloc(UPGRADE_NAME_MAX));
  char *work = static_cast<char *>(upgrade_alloc(UPGRADE_NAME_MAX));
  int result = -1;
  if (!path || !work) {
    // An archive that could not be tested is never reported good.
    logger_print(LOG_DEBUG, "UPGRADE: Memory allocation failed\r\n");
  } else if (snprintf(path, UPGRADE_NAME_MAX, "%s", archive) < UPGRADE_NAME_MAX) {
    // The archive path with the extension "zip".
    char *dot = strrchr(path, '.');
    char *slash = strrchr(path, '/');
    if (dot && (!slash || dot > slash)) *dot = 0;
    if (strlen(path) + 4 < UPGRADE_NAME_MAX) {
      strcat(path, ".zip");
      logger_print(LOG_DEBUG, "UPGRADE: Checking zip %s\r\n", path);
      host_temp temp;
      std::string host_zip = temp.path + "/archive.zip";
      int rc = -1;
      if (!temp.path.empty() && copy_drive_to_host(path, host_zip) == 0 &&
          upgrade_check_members(host_zip.c_str()) == 0) {
        snprintf(work, UPGRADE_NAME_MAX, "%s", host_zip.c_str());
        char a0[] = "-t", a1[] = "-t", a2[] = "---q";
        char *argv[] = {a0, a1, a2, work, nullptr};
        rc = run_unzip(argv);
      }
      if (rc != 0) {
        logger_print(LOG_DEBUG, "UPGRADE: Zipfile contains errors\n");
      } else {
        logger_print(LOG_DEBUG, "UPGRADE: Check zip Done\r\n");
        result = 0;
      }
    }
  }
  free(path);
  free(work);
  return result;
}

int upgrade_unzip(const char *archive, const char *target) {
  char *dir = static_cast<char *>(upgrade_alloc(UPGRADE_NAME_MAX));
  char *work = static_cast<char *>(upgrade_alloc(UPGRADE_NAME_MAX));
  int result = -1;
  if (!dir || !work) {
    logger_print(LOG_DEBUG, "UPGRADE: Memory allocation failed\r\n");
  } else {
    int n = target ? snprintf(dir, UPGRADE_NAME_MAX, "%s", target)
                   : snprintf(dir, UPGRADE_NAME_MAX, "/%s/", app_drive());
    std::string drive_dir(dir);
    while (drive_dir.size() > 1 && drive_dir.back() == '/') drive_dir.pop_back();
    logger_print(LOG_DEBUG, "UPGRADE: Unzipping %s onto path %s\r\n", archive, dir);
    host_temp temp;
    std::string host_zip = temp.path + "/archive.zip";
    std::string host_out = temp.path + "/out";
    int rc = -1;
    std::error_code ec;
    if (n > 0 && n < UPGRADE_NAME_MAX && !temp.path.empty() &&
        stdfs::create_directory(host_out, ec) && copy_drive_to_host(archive, host_zip) == 0 &&
        upgrade_check_members(host_zip.c_str()) == 0) {
      std::string d = "-d" + host_out;
      snprintf(work, UPGRADE_NAME_MAX, "%s", host_zip.c_str());
      std::vector<char> darg(d.begin(), d.end());
      darg.push_back(0);
      char a0[] = "-o", a1[] = "-o", a2[] = "---q";
      char *argv[] = {a0, a1, a2, work, darg.data(), nullptr};
      rc = run_unzip(argv);
      // What was unpacked is installed even after an error: a partly
      // unpacked archive is not rolled back.
      if (copy_tree_to_drive(host_out, drive_dir) != 0 && rc == 0) rc = -1;
    }
    if (rc != 0) {
      logger_print(LOG_DEBUG, "UPGRADE: There were errors during UNZIP\n");
    } else {
      logger_print(LOG_DEBUG, "UPGRADE: Unzip Done\r\n");
      result = 0;
    }
  }
  free(dir);
  free(work);
  return result;
}

// ---- loader version -------------------------------------------------------------

int upgrade_loader_archive_version(const char *name, int v[4]) {
  std::string lower(name ? name : "");
  for (auto &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("_elf_");
  if (at == std::string::npos) return 0;
  if (sscanf(lower.c_str() + at, "_elf_%d_%d_%d_%d", &v[0], &v[1], &v[2], &v[3]) != 4) return 0;
  return v[1] == 9 ? 1 : 0;
}

int upgrade_parse_current_version(const char *text, int v[4]) {
  std::string norm;
  for (const char *p = text; p && *p && *p != ')'; ++p) {
    if (*p == '.' || *p == ' ')
      norm += '_';
    else if (isdigit(static_cast<unsigned char>(*p)))
      norm += *p;
  }
  // Each field must hold digits: "%d" would skip nothing here, but a
  // doubled separator is an empty field.
  int fields = 0;
  size_t start = 0;
  while (fields < 4) {
    size_t end = norm.find('_', start);
    std::string field = norm.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (field.empty() || field.size() > 9) return 0;
    v[fields++] = atoi(field.c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields == 4 ? 1 : 0;
}

namespace {

// The version text of the flash drive's loader file: its second line (the
// first is the description), or its only line. 0 with text, -1 when absent.
int read_loader_version_text(char *text, size_t size) {
  int fd = fs_posix_open("/nvd0/bin/loader.txt", FS_O_RDONLY);
  if (fd < 0) return -1;
  char buf[160] = {0};
  int n = fs_posix_read(fd, buf, sizeof buf - 1);
  fs_posix_close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char *line2 = strpbrk(buf, "\r\n");
  char *version = buf;
  if (line2) {
    *line2++ = 0;
    while (*line2 == '\r' || *line2 == '\n') ++line2;
    if (*line2) version = line2;
  }
  version[strcspn(version, "\r\n")] = 0;
  snprintf(text, size, "%.64s", version);
  return 0;
}

void reply(int sock, const char *text) {
  if (sock >= 0) http_printf(sock, "%s", text);
}

}  // namespace

int upgrade_check_loader_version(int sock, const char *name) {
  int offered[4] = {0, 0, 0, 0};
  int is_loader = upgrade_loader_archive_version(name, offered);
  if (is_loader)
    logger_print(LOG_DEBUG, "UPGRADE: New loader version %d.%d (%d.%d)\n", offered[0], offered[1],
                 offered[2], offered[3]);
  char text[80];
  if (read_loader_version_text(text, sizeof text) != 0) {
    logger_print(LOG_DEBUG, "UPGRADE: No loader version file, assume NVD0 can be upgraded\n");
    logger_print(LOG_DEBUG, "UPGRADE: loader not installed, allow unzip\n");
    reply(sock, "Loader not installed, allow upgrade\n");
    return 1;
  }
  int current[4];
  if (!upgrade_parse_current_version(text, current)) {
    logger_print(LOG_DEBUG, "UPGRADE: Could not interpret current loader ver %s\n", text);
    logger_print(LOG_DEBUG, "UPGRADE: Not upgrading loader while current version unknown\n");
    reply(sock, "Current loader version unknown, not installing new\n");
    return 0;
  }
  logger_print(LOG_DEBUG, "UPGRADE: Existing loader version %d.%d (%d.%d)\n", current[0],
               current[1], current[2], current[3]);
  if (!is_loader) {
    logger_print(LOG_DEBUG, "UPGRADE: cannot install application over loader!\n");
    reply(sock, "Cannot install application over loader!\n");
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    if (offered[i] != current[i]) {
      if (offered[i] > current[i]) {
        logger_print(LOG_DEBUG, "UPGRADE: newer version, upgrade\n");
        reply(sock, "New loader file, upgrade\n");
        return 1;
      }
      break;
    }
  }
  logger_print(LOG_DEBUG, "UPGRADE: older/same version, do not upgrade\n");
  reply(sock, "Older/same version loader, do not upgrade\n");
  return 0;
}

// ---- start-up -----------------------------------------------------------------------

int upgrade_install_zip(upgrade_walk_ctx *ctx, const char *directory, const char *name) {
  char target[UPGRADE_NAME_MAX + 1];
  if (upgrade_target_drive(name, target, sizeof target) != 0) {
    logger_print(LOG_DEBUG, "UPGRADE: Error testing zip\n");
    return -1;
  }
  char path[UPGRADE_NAME_MAX + 1];
  if (snprintf(path, sizeof path, "%s/%s", directory, name) >= static_cast<int>(sizeof path))
    return -1;
  if (strcasecmp(target, "/NVD0") == 0 && !upgrade_check_loader_version(-1, name)) return -1;
  if (upgrade_test_zip(path) != 0) return -1;
  // The board's long watchdog period would be set here for the start-up;
  // the hosted unit has no hardware watchdog to lengthen.
  if (upgrade_unzip(path, target) != 0) {
    logger_print(LOG_DEBUG, "UPGRADE: Error unzipping upgrade zip\r\n");
    return -1;
  }
  ctx->installed++;
  logger_print(LOG_DEBUG, "UPGRADE: remove %s\r\n", path);
  fs_posix_unlink(path);
  return 0;
}

namespace {

int upgrade_remove_redboot(upgrade_walk_ctx *ctx, const char *directory, const char *name) {
  if (!contains_nocase(name, "redboot")) return -1;
  redboot_set_image_prefix("upgrade/redboot_");
  int rc = redboot_program_image(-1, app_drive());
  redboot_set_image_prefix(nullptr);
  if (rc != 0) {
    // A failed programming keeps the image for the next start and does not
    // count as an install (which would restart the unit for nothing).
    logger_print(LOG_DEBUG, "UPGRADE: loader image %s not programmed\n", name);
    return -1;
  }
  char path[UPGRADE_NAME_MAX + 1];
  snprintf(path, sizeof path, "%s/%s", directory, name);
  ctx->installed++;
  logger_print(LOG_DEBUG, "UPGRADE: remove %s\r\n", path);
  fs_posix_unlink(path);
  return 0;
}

struct found_files {
  std::vector<std::string> names;
};

void collect_file(void *user, const char *, const fs_find_rec *entry) {
  static_cast<found_files *>(user)->names.emplace_back(entry->name);
}

std::vector<std::string> find_names(const char *directory, const char *pattern) {
  found_files found;
  fs_walk_tree(directory, pattern, 1, nullptr, collect_file, nullptr, &found);
  return found.names;
}

}  // namespace

int16_t upgrade_find_files(const char *directory) {
  upgrade_walk_ctx ctx{};
  ctx.sock = -1;
  ctx.startup = 1;
  // The names are gathered first, so no archive is deleted while its
  // directory is being searched.
  for (const auto &name : find_names(directory, "*upgrade*.zip"))
    upgrade_install_zip(&ctx, directory, name.c_str());
  for (const auto &name : find_names(directory, "redboot*"))
    upgrade_remove_redboot(&ctx, directory, name.c_str());
  return static_cast<int16_t>(ctx.installed > 32767 ? 32767 : ctx.installed);
}

// ---- test hooks ---------------------------------------------------------------------

void upgrade_set_alloc_for_test(upgrade_alloc_fn fn) { g_alloc = fn; }
void upgrade_set_restart_for_test(upgrade_restart_fn fn) { g_restart = fn; }
void upgrade_set_admin_check_for_test(upgrade_admin_fn fn) { g_admin = fn; }
void upgrade_set_method_query(upgrade_method_fn fn) { g_method = fn; }

// ---- shared with upgrade_cgi.cpp -----------------------------------------------------

namespace upgrade_detail {

const char *app_drive() {
  const char *d = hostrd_app_drive();
  return (d && d[0]) ? d : "mdd0";
}

bool contains_nocase(const char *text, const char *word) {
  size_t n = strlen(word);
  for (const char *p = text; *p; ++p)
    if (strncasecmp(p, word, n) == 0) return true;
  return n == 0;
}

int request_allowed(int sock) {
  int method = g_method ? g_method(sock) : webproc_request_method();
  int admin = g_admin ? g_admin(sock) : realm_request_is_admin(sock);
  return method == WEBPROC_POST && admin;
}

void restart(int32_t code) {
  if (g_restart)
    g_restart(code);
  else
    shutdown_restart(code);
}

}  // namespace upgrade_detail
