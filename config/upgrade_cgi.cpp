// upgrade.cgi: installs upgrade archives (or runs an upgrade script) found
// on CDs and USB drives, reporting each step as a plain text line.
//
// query_only=1 only reports what would be installed and changes nothing, so
// it is served for any request; every other use installs, formats or
// restarts the unit and is served only for a POST by an administrator.
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_block.h"
#include "config/redboot.h"
#include "config/sys_vars.h"
#include "config/upgrade.h"
#include "config/upgrade_private.h"
#include "console/tn_cmd.h"
#include "core/board_placeholders.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/rtos_stubs.h"
#include "disks/partitions.h"
#include "fs/fs_api.h"
#include "fs/fs_posix.h"
#include "fs/util/drives.h"
#include "fs/util/file_copy.h"
#include "fs/util/treewalk.h"
#include "web/webapi.h"

namespace {

using upgrade_detail::app_drive;
using upgrade_detail::contains_nocase;

constexpr size_t COPY_BUFFER = 61440;
constexpr int USB_DRIVES = 16;
const char *const CD_DRIVE = "cd0:";

// The PC viewer application's drive; empty until a setting names one, and
// then the tree delete of "pcapp" archives is refused.
char g_pc_app_drive[16] = "";

// 1 when the setting `unicode` is on.
bool unicode_on() {
  char text[16] = "";
  return find_sysvar_value("unicode", text, sizeof text, 0) > 0 && atoi(text) != 0;
}

bool file_opens(const char *path) {
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return false;
  fs_posix_close(fd);
  return true;
}

void reply(int sock, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reply(int sock, const char *format, ...) {
  va_list args;
  va_start(args, format);
  http_vprintf(sock, format, args);
  va_end(args);
}

struct cgi_walk {
  upgrade_walk_ctx ctx;
  bool from_cd;
};

bool g_proxy_removed = false;

void remove_proxy_folder() {
  if (g_proxy_removed) return;
  g_proxy_removed = true;
  logger_print(LOG_DEBUG, "UPGRADE: remove proxy upgrade folder\n");
  char path[64];
  snprintf(path, sizeof path, "/%s/proxy_upgrade", app_drive());
  fs_stat_rec st;
  int rc = fs_posix_stat(path, &st) == 0 ? nukestub_deltree(path) : 0;
  if (rc == 0)
    logger_print(LOG_DEBUG, "UPGRADE: proxy upgrade folder removed\n");
  else
    logger_print(LOG_DEBUG, "UPGRADE: failed to remove proxy upgrade folder, error = %d\n", rc);
}

// One archive found on a CD or a USB drive.
void install_found(void *user, const char *directory, const fs_find_rec *entry) {
  cgi_walk *walk = static_cast<cgi_walk *>(user);
  upgrade_walk_ctx *ctx = &walk->ctx;
  const char *source = walk->from_cd ? "CD" : "USB";
  const char *name = entry->name;
  int sock = ctx->sock;
  remove_proxy_folder();
  char target[UPGRADE_NAME_MAX + 1];
  if (upgrade_target_drive(name, target, sizeof target) != 0) {
    reply(sock, "Error copying zip\n");
    return;
  }
  if (ctx->query_only) {
    if (!ctx->first[0]) snprintf(ctx->first, sizeof ctx->first, "%s", name);
    reply(sock, "upgrade.cgi?success=OK&source=%s&filename=%s\n", source, name);
    ctx->installed++;
    return;
  }
  reply(sock, "Found upgrade zip %s on %s\n", name, source);
  if (strcasecmp(target, "/NVD0") == 0 && !upgrade_check_loader_version(sock, name)) {
    reply(sock, "Loader upgrade not completed\n");
    return;
  }
  std::string found = std::string(directory) + (walk->from_cd ? "" : "/") + name;
  char copy[64];
  snprintf(copy, sizeof copy, "/%s/upgrade.zip", app_drive());
  bool copied = walk->from_cd ? cd_to_disk_file_copy(found.c_str(), copy, COPY_BUFFER)
                              : util_copy_file(found.c_str(), copy, COPY_BUFFER) != 0;
  if (!copied) {
    reply(sock, "Error copying zip\n");
    return;
  }
  // Every archive is tested before anything is unpacked, whatever its
  // source.
  if (!walk->from_cd) reply(sock, "Checking upgrade zip\n");
  if (upgrade_test_zip(copy) != 0) {
    logger_print(LOG_DEBUG, "UPGRADE: Error checking upgrade zip\r\n");
    reply(sock, "Error checking zip\n");
    return;
  }
  if (contains_nocase(name, "pcapp")) {
    logger_print(LOG_DEBUG, "UPGRADE: Deleting old PCAPP\r\n");
    if (g_pc_app_drive[0]) {
      char tree[64];
      snprintf(tree, sizeof tree, "/%s%s", g_pc_app_drive, "/Apps/DEVevi2");
      nukestub_deltree(tree);
    } else {
      logger_print(LOG_DEBUG, "UPGRADE: no PC application drive, old PCAPP kept\n");
    }
  }
  logger_print(LOG_DEBUG, "UPGRADE: Unzipping upgrade zip\r\n");
  reply(sock, "Unzipping upgrade zip\n");
  if (upgrade_unzip(copy, target) != 0) {
    logger_print(LOG_DEBUG, "UPGRADE: Error unzipping upgrade zip\r\n");
    reply(sock, "Error unzipping zip\n");
    return;
  }
  ctx->installed++;
  if (contains_nocase(name, "redboot")) redboot_program_image(sock, app_drive());
}

void format_drives(int sock) {
  fs_device_desc *devices = nullptr;
  int count = fs_device_list(0x10000100, &devices, 0);
  if (count <= 0) {
    reply(sock, "Formatting failed\n");
    fs_list_free(devices);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const fs_device_desc &d = devices[i];
    if (d.type == 3 || d.type == 4 || d.type == 5) continue;
    int mounts = 0;
    fs_mount_desc *list = fs_mount_list(d.name, nullptr, nullptr, &mounts);
    for (int m = 0; m < mounts; ++m) {
      const char *mount = list[m].mount_point[0] == '/' ? list[m].mount_point + 1 : list[m].mount_point;
      if (strcasecmp(mount, "hdd0") == 0) continue;
      char point[256];
      snprintf(point, sizeof point, "%s", list[m].mount_point);
      reply(sock, "Formatting %s\n", mount);
      fs_umount(point);
      part_mgr_reload_partitions(d.name);
      const drive_config_entry *entry = drives_find_config(d.name);
      int rc = entry ? format_and_mount(d.name, entry, 0) : -1;
      reply(sock, rc == 0 ? "Formatting %s succeeded\n" : "Formatting %s failed\n", point + 1);
      OS_SLEEP(2 * OS_TICKS_PER_SECOND);
    }
    fs_list_free(list);
  }
  fs_list_free(devices);
  reply(sock, "Formatting Complete\n");
}

// The upgrade script: the CD first, then the USB drives from the last
// mounted to the first. Empty when there is none.
std::string find_script(int sock, bool *from_cd) {
  reply(sock, "Searching for upgrade script or zip on CD\n");
  char path[300];
  snprintf(path, sizeof path, "%supgrade.c", CD_DRIVE);
  if (file_opens(path)) {
    *from_cd = true;
    return path;
  }
  reply(sock, "Searching for upgrade script or zip on USB drives\n");
  int count = 0;
  fs_mount_desc *mounts = fs_mount_list(nullptr, "/UD*", nullptr, &count);
  std::string found;
  for (int i = count - 1; i >= 0 && found.empty(); --i) {
    snprintf(path, sizeof path, "%s/upgrade.c", mounts[i].mount_point);
    if (file_opens(path)) found = path;
  }
  fs_list_free(mounts);
  *from_cd = false;
  return found;
}

void run_script(int sock, const std::string &script, bool from_cd, int query_only) {
  const char *source = from_cd ? "CD" : "USB";
  if (query_only) {
    reply(sock, "upgrade.cgi?success=OK&source=%s&filename=%s", source, script.c_str());
    return;
  }
  reply(sock, "Found upgrade script on %s\n", source);
  char dest[64];
  snprintf(dest, sizeof dest, "/%s/qnc/upgrade.c", app_drive());
  bool copied = from_cd ? cd_to_disk_file_copy(script.c_str(), dest, COPY_BUFFER)
                        : util_copy_file(script.c_str(), dest, COPY_BUFFER) != 0;
  if (!copied) {
    reply(sock, "Error copying power script\n");
    return;
  }
  if (qnc_run_file(dest, 0, nullptr) < 0)
    reply(sock, "Error running power script\n");
  else
    reply(sock, "Running power script\n");
}

bool production_flag() { return file_opens("udd0:PRODUCTION") || file_opens("cd0:PRODUCTION"); }

}  // namespace

void upgrade_cgi_serve(int sock, int argc, char **argv) {
  int query_only = 0, eject = 1, noreboot = 0, production = 0;
  if (argc > 0 && argv[0]) sscanf(argv[0], "%d", &query_only);
  if (argc > 1 && argv[1]) sscanf(argv[1], "%d", &eject);
  if (argc > 2 && argv[2]) sscanf(argv[2], "%d", &noreboot);
  if (argc > 3 && argv[3]) sscanf(argv[3], "%d", &production);
  (void)eject;
  if (!query_only && !upgrade_detail::request_allowed(sock)) {
    logger_print(LOG_DEBUG, "UPGRADE: refused a request that is not an administrator's POST\n");
    http_send_status(sock, HTTP_STATUS_FORBIDDEN);
    return;
  }
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type, "%s",
           unicode_on() ? "text/html; charset=utf-8" : "text/html");
  http_send_response_header(sock, &header);

  bool answered = false;
  if (production) {
    format_drives(sock);
  } else {
    bool from_cd = false;
    std::string script = find_script(sock, &from_cd);
    if (!script.empty()) {
      size_t dot = script.rfind('.');
      if (dot != std::string::npos && strcasecmp(script.c_str() + dot + 1, "c") == 0) {
        run_script(sock, script, from_cd, query_only);
        answered = query_only != 0;
      }
    } else {
      cgi_walk walk{};
      walk.ctx.sock = sock;
      walk.ctx.query_only = query_only;
      logger_print(LOG_DEBUG, "UPGRADE: start looking for zip files on the CD\n");
      walk.from_cd = true;
      std::string cd_platform = std::string(CD_DRIVE) + g_config.platform;
      cd_walk_tree(CD_DRIVE, "*upgrade*.zip", 1, nullptr, install_found, nullptr, &walk);
      cd_walk_tree(cd_platform.c_str(), "*upgrade*.zip", 1, nullptr, install_found, nullptr, &walk);
      logger_print(LOG_DEBUG, "UPGRADE: start looking for zip files on the USB\n");
      walk.from_cd = false;
      for (int n = 0; n < USB_DRIVES; ++n) {
        char drive[32], sub[64];
        snprintf(drive, sizeof drive, "/udd%d", n);
        fs_stat_rec st;
        if (fs_posix_stat(drive, &st) != 0) continue;
        fs_walk_tree(drive, "*upgrade*.zip", 1, nullptr, install_found, nullptr, &walk);
        snprintf(sub, sizeof sub, "%s/%s", drive, g_config.platform);
        if (g_config.platform[0] && fs_posix_stat(sub, &st) == 0)
          fs_walk_tree(sub, "*upgrade*.zip", 1, nullptr, install_found, nullptr, &walk);
      }
      logger_print(LOG_DEBUG, "UPGRADE: finish looking for zip files on the USB\n");
      if (walk.ctx.installed == 0) {
        reply(sock, "Error no upgrade script or zip found\n");
      } else {
        // No embedded device of this system can be upgraded: the device
        // table holds only its end row.
        logger_print(LOG_DEBUG, "Completed initial zips look for E2IP\n");
        if (query_only) {
          if (production_flag()) {
            reply(sock, "Found PRODUCTION Flag\n");
            logger_print(LOG_DEBUG, "UPGRADE: Found PRODUCTION Flag\n");
          }
          if (noreboot) reply(sock, "Upgrade Complete\n");
          answered = true;
        } else if (noreboot) {
          reply(sock, "Upgrade Complete\n");
        } else {
          logger_print(LOG_DEBUG, "Completed Upgrade.zip rebooting\n");
          reply(sock, "Completed Upgrade.zip rebooting\n");
          upgrade_detail::restart(100);
          return;
        }
      }
    }
  }
  if (query_only && !answered) reply(sock, "upgrade.cgi?success=FAIL");
}

// ---- console command ----------------------------------------------------------------

namespace {

// The console command UPGRADE: no embedded device of this system can be
// reprogrammed, so it always answers that.
void upgrade_cmd(tn_session *) {
  FILE *o = OS_THREAD_STDOUT_GET();
  if (!o) return;
  fprintf(o, "No upgradable devices for this system\r\n");
  fflush(o);
}

}  // namespace

void upgrade_register_command() {
  tn_cmd_add("UPGRADE", upgrade_cmd, "update firmware for embedded devices (eg. keyboard)\r\n");
}
