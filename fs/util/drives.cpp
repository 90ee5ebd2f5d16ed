// Drive set-up. The drive tables, the letter table and the role log names
// are fixed; the hosted disks are image files found in the data
// directory's "disks" folder. The table of images is written at start-up
// by MainThread only.
#include "fs/util/drives.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctype.h>
#include <errno.h>

#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/devquirks.h"
#include "config/flash.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/shutdown.h"
#include "core/unit_opts.h"
#include "disks/partitions.h"
#include "fs/fat/fat.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "fs/iso9660.h"
#include "fs/safe_upd.h"
#include "platform/blockdev_file.h"

namespace {

// Drive table 0 (the general one).
std::vector<drive_config_entry> build_table0() {
  static std::vector<std::string> names;  // storage for the generated texts
  std::vector<drive_config_entry> t;
  auto add = [&](const std::string &dev, const std::string &mp, uint32_t part) {
    names.push_back(dev);
    const char *d = names.back().c_str();
    names.push_back(mp);
    t.push_back({d, names.back().c_str(), part});
  };
  names.reserve(200);
  for (int i = 0; i < 20; i++) add("DH" + std::to_string(i), "/hdd" + std::to_string(i), 255);
  for (int i = 0; i < 2; i++) add("DI" + std::to_string(i), "/idd" + std::to_string(i), 255);
  add("DR0", "/rdd0", DRIVE_WHOLE_RAMDISK);
  for (int i = 0; i <= 10; i++) add("DU" + std::to_string(i), "/udd" + std::to_string(i), 0x200FF);
  add("DM0", "/mdd0", 1);
  add("DM1", "/mdd1", 1);
  add("DM10", "/mdd10", 1);
  for (int i = 0; i < 5; i++) add("DE" + std::to_string(i), "/edd" + std::to_string(i), 255);
  return t;
}

const std::vector<drive_config_entry> &table() {
  static const std::vector<drive_config_entry> t = build_table0();
  return t;
}

struct letter_entry {
  const char *alias;
  const char *mount_point;
};
const letter_entry k_letters[] = {
    {"/C", "/hdd0"},  {"/D", "/hdd1"},  {"/E", "/hdd2"},  {"/F", "/hdd3"},  {"/G", "/hdd4"},
    {"/H", "/hdd5"},  {"/I", "/hdd6"},  {"/J", "/hdd7"},  {"/K", "/hdd8"},  {"/L", "/hdd9"},
    {"/M", "/hdd10"}, {"/N", "/hdd11"}, {"/O", "/hdd12"}, {"/P", "/hdd13"}, {"/Q", "/hdd14"},
    {"/R", "/hdd15"}, {"/S", "/hdd16"}, {"/T", "/hdd17"}, {"/U", "/hdd18"}, {"/V", "/hdd19"},
    {"/A", "/rdd0"},  {"/X", "/udd0"},  {"/Y", "/udd1"},  {"/W", "/mdd0"},
};

// The eight drive roles of the boot data: field offset and log name.
struct role {
  int offset;
  const char *logname;
};
const role k_roles[] = {
    {441, "/appdrive"},   {449, "/ftpdrive"},   {457, "/webdrive"}, {465, "/datadrive"},
    {473, "/tempdrive"},  {539, "/pcappdrive"}, {576, "/logdrive"}, {568, "/dbase_drive"},
};

const char *const k_tool_aliases[][2] = {
    {"/dbg/255", "/tool/dbg"}, {"/pipe", "/tool/pipe"}, {"/spipe", "/tool/spipe"},
    {"/svars", "/tool/svars"}, {"/tcps", "/tool/tcps"}, {"/tcpc", "/tool/tcpc"},
    {"/dns", "/tool/dns"},     {"/cal", "/tool/cal"},   {"/vcaud", "/tool/vcaud"},
    {"/host", "/tool/host"},   {"/shadc", "/tool/shadc"},
};

uint32_t g_record_tasks = 1;
uint32_t g_domain_mask = 1;
int g_images_pending = 0;
char g_last_warning[128];
uint32_t g_warning_count = 0;

std::string role_field(int offset) {
  char f[9] = {0};
  memcpy(f, main_held_boot_data + offset, 8);
  return f;
}

void set_role_field(int offset, const std::string &value) {
  memset(main_held_boot_data + offset, 0, 8);
  memcpy(main_held_boot_data + offset, value.data(), value.size() < 8 ? value.size() : 8);
}

int32_t sync_hook(int32_t value) {
  fs_posix_sync();
  OS_SLEEP(OS_TICKS_PER_SECOND);
  return value;
}

std::string disks_dir() { return g_unit_options.data_dir + "/disks"; }

// Installs one image as its drive table's device; returns the entry or NULL.
const drive_config_entry *install_image(const std::string &mount_name, uint64_t capacity) {
  std::string mp = "/" + mount_name;
  for (const drive_config_entry &e : table()) {
    if (strcasecmp(e.mount_point, mp.c_str()) != 0) continue;
    std::string image = disks_dir() + "/" + mount_name + ".img";
    blockdev_file_config c{};
    c.name = e.device;
    c.image_path = image.c_str();
    c.capacity = capacity;
    c.removable = strncmp(e.device, "DU", 2) == 0;
    int st = blockdev_file_install(&c);
    if (st != 0) {
      logger_print(LOG_DEBUG, "DRIVES: cannot install %s for %s (%d)\n", e.device, image.c_str(), st);
      return nullptr;
    }
    return &e;
  }
  logger_print(LOG_DEBUG, "DRIVES: no drive table entry for %s\n", mp.c_str());
  return nullptr;
}

int mount_fat(const char *device, const drive_config_entry *entry, char letter) {
  char mp[40];
  snprintf(mp, sizeof mp, "%.30s", entry->mount_point);
  if (letter >= 'B') {
    size_t n = strlen(mp);
    mp[n] = char(letter - 'A' + 'a');
    mp[n + 1] = 0;
  }
  if (fs_posix_mount(device, mp, "FAT") != 0) {
    logger_print(LOG_DEBUG, "DRIVES: %s mount failed for device %s, %d\r\n", mp, device,
                 errno ? errno : 22);
    return errno ? errno : 22;
  }
  logger_print(LOG_DEBUG, "DRIVES: Device %s mounted as %s using %s\r\n", device, mp, "FAT");
  const char *alias = drives_find_letter(mp);
  if (alias) fs_set_logname(alias, mp);
  setup_bootdata_lognames(mp, alias);
  return 0;
}

// Mounts an existing image as it stands: its partitions when it has a
// table, else the whole device. Nothing is formatted.
void mount_existing(const drive_config_entry *e) {
  partition_request r{};
  if (load_partitions(e->device, &r) == 0 && r.count > 0) {
    for (int i = 0; i < r.count; i++) mount_fat(r.rows[i].device_name, e, char('A' + i));
  } else {
    mount_fat(e->device, e, 0);
  }
}

}  // namespace

const char *drives_fs_type_name(uint32_t code) {
  if (code < 0x100 || code > 0x1FF) return nullptr;
  return (code & 0xFF) == 5 ? "JFFS2" : "FAT";
}

const drive_config_entry *drives_find_config(const char *device) {
  if (!device) return nullptr;
  size_t n = strlen(device);
  for (const drive_config_entry &e : table()) {
    size_t m = strlen(e.device);
    if (strncasecmp(e.device, device, m) != 0) continue;
    if (n == m || (n == m + 1 && ((device[m] >= 'A' && device[m] <= 'Z') ||
                                  (device[m] >= 'a' && device[m] <= 'z'))))
      return &e;
  }
  return nullptr;
}

const char *drives_find_letter(const char *mount_point) {
  for (const letter_entry &l : k_letters)
    if (mount_point && strcasecmp(l.mount_point, mount_point) == 0) return l.alias;
  return nullptr;
}

void setup_bootdata_lognames(const char *mount_point, const char *alias) {
  if (!mount_point || mount_point[0] != '/') return;
  for (const role &r : k_roles) {
    std::string f = role_field(r.offset);
    if (f.empty()) continue;
    if (strcasecmp(f.c_str(), mount_point + 1) == 0 || (alias && strcasecmp(f.c_str(), alias + 1) == 0)) {
      if (fs_set_logname(r.logname, mount_point) != 0)
        logger_print(LOG_DEBUG, "DRIVES: setup_bootdata_lognames, failed to set logname %s = %s, %s\n",
                     r.logname, mount_point, fileio_strerror(errno));
    }
  }
}

int drives_partition_plan(uint64_t capacity, uint32_t partitioning, int removable, int *kind) {
  uint32_t code = partitioning & 0xFF;
  if (code == 0 || (removable && (partitioning & DRIVE_REMOVABLE_WHOLE))) {
    *kind = 0;
    return 0;
  }
  if (code == 255) {
    if (capacity <= DRIVE_MBR_LIMIT) {
      *kind = PART_KIND_MBR;
      return 1;
    }
    *kind = PART_KIND_GPT;
    for (uint64_t n = 2;; n++)
      if (capacity / n <= DRIVE_MBR_LIMIT) return int(n);
  }
  if (partitioning & DRIVE_EXPLICIT_GPT) {
    *kind = PART_KIND_GPT;
    return int(code);
  }
  // MBR cannot address a disk over 2 TiB: the partitions go in a GPT there.
  if (capacity > DRIVE_MBR_LIMIT) {
    *kind = PART_KIND_GPT;
    return int(code);
  }
  *kind = PART_KIND_MBR;
  return code > 4 ? 4 : int(code);
}

int format_and_mount(const char *device, const drive_config_entry *entry, int) {
  if (!device || !entry || !entry->mount_point) return 22;
  int st = 0;
  fs_dte *d = fs_device_open(device, &st);
  if (!d) {
    logger_print(LOG_DEBUG, "DRIVES: format_and_mount, unable to open device %s, %s\n", entry->device,
                 fileio_strerror(st));
    return st ? st : 19;
  }
  fs_media_info mi{};
  int ist = 0;
  fs_device_ioctl(d, FS_IOC_GET_MEDIAINFO, &mi, &ist);
  fs_device_close(d);
  if (!(mi.flags & 2)) {
    logger_print(LOG_DEBUG, "DRIVES: format_and_mount, device %s, no media loaded\n", device);
    return 204;
  }
  if (mi.capacity < 4096) {
    logger_print(LOG_DEBUG, "DRIVES: format_and_mount, device %s, media capacity (%lld bytes) insufficient \n",
                 device, (long long)mi.capacity);
    return 28;
  }
  size_t n = strlen(device);
  char last = device[n - 1];
  bool partition = (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
  if (!partition) {
    int kind = 0;
    int count = drives_partition_plan(mi.capacity, entry->partitioning, mi.flags & 1, &kind);
    if (kind != 0) {
      partition_request r{};
      r.kind = kind;
      r.count = count;
      uint64_t share = mi.capacity / uint64_t(count);
      for (int i = 0; i < count; i++) {
        r.rows[i].start = -1;
        r.rows[i].size = i == count - 1 ? -1 : int64_t(share);
        r.rows[i].type = 0x0C;
        r.rows[i].boot = i == 0 ? 0x80 : 0;
        snprintf(r.rows[i].name, sizeof r.rows[i].name, "%s_part_%d", device, i);
      }
      if (int e = make_partitions(device, &r)) {
        logger_print(LOG_DEBUG, "DRIVES: format_and_mount, failed to create partition table on device %s, %s\n",
                     device, fileio_strerror(e));
        return e;
      }
      partition_request got{};
      if (int e = load_partitions(device, &got)) {
        logger_print(LOG_DEBUG, "DRIVES: format_and_mount, unable to load partition table on device %s, %s\n",
                     device, fileio_strerror(e));
        return e;
      }
      int result = 0;
      for (int i = 0; i < got.count; i++)
        if (got.rows[i].size > 0) result = format_and_mount(got.rows[i].device_name, entry, 0);
      return result;
    }
  }
  errno = 0;
  const char *fsname = "FAT";
  if (fs_format(const_cast<char *>(device), fsname) != 0) {
    logger_print(LOG_DEBUG, "DRIVES: Device %s, failed %s format, %s\r\n", device, fsname,
                 fileio_strerror(errno));
    return errno ? errno : 5;
  }
  logger_print(LOG_DEBUG, "DRIVES: Device %s, formatted using %s\r\n", device, fsname);
  return mount_fat(device, entry, partition ? char(toupper((unsigned char)last)) : 0);
}

int drives_query_volume_info(const char *path) {
  if (!path) return 22;
  char drive[64];
  const char *p = path[0] == '/' ? path + 1 : path;
  size_t n = strcspn(p, "/");
  if (n == 0 || n > 40) return 22;
  snprintf(drive, sizeof drive, "/%.*s", int(n), p);
  uint8_t info[64];
  return fs_pathctl(drive, FAT_PATHCTL_VOLUME_INFO, info) == 0 ? 0 : (errno ? errno : 5);
}

int ram_disk_install(int number, int *status) {
  char name[8], image[512];
  snprintf(name, sizeof name, "DR%d", number);
  snprintf(image, sizeof image, "%s/ramdisk%d.img", disks_dir().c_str(), number);
  unlink(image);  // a RAM disk starts empty
  blockdev_file_config c{};
  c.name = name;
  c.image_path = image;
  c.capacity = 8u << 20;
  int st = blockdev_file_install(&c);
  if (status) *status = st;
  return st;
}

void disk_mon_start() {
  std::string dir = disks_dir();
  mkdir(dir.c_str(), 0700);
  std::string app = role_field(441);
  if (app.empty()) app = "mdd0";
  std::string app_image = dir + "/" + app + ".img";
  struct stat st;
  bool app_new = stat(app_image.c_str(), &st) != 0;
  DIR *d = opendir(dir.c_str());
  std::vector<std::string> images;
  for (dirent *e; d && (e = readdir(d));) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0 && n.rfind("ramdisk", 0) != 0)
      images.push_back(n.substr(0, n.size() - 4));
  }
  if (d) closedir(d);
  if (app_new) {
    // The first start: a fresh application drive, partitioned and formatted.
    if (const drive_config_entry *e = install_image(app, 64ull << 20)) {
      logger_print(LOG_DEBUG, "DRIVES: creating application drive image %s\n", app_image.c_str());
      format_and_mount(e->device, e, 0);
    }
  }
  for (const std::string &n : images) {
    if (app_new && strcasecmp(n.c_str(), app.c_str()) == 0) continue;
    if (const drive_config_entry *e = install_image(n, 0)) mount_existing(e);
  }
  g_images_pending = 0;
}

int drives_all_mounted() { return g_images_pending == 0; }
int drives_chkdsk_running() { return 0; }

void drive_mgr_critical_warning(const char *text) {
  g_warning_count++;
  snprintf(g_last_warning, sizeof g_last_warning, "%u: %s", g_warning_count, text ? text : "");
  logger_print(LOG_DEBUG, "DRIVES: critical warning %s\n", g_last_warning);
  sysvar_changed("last_critical_warning");
}

void drives_mount_system() {
  fs_lib_init();
  fat_register();
  iso9660_register();
  // The safe-update type keeps the form files whole across power cuts.
  updfs_register();
  if (fs_mount("", "/SAFE_UPD", "UPDATE_FS") != 0)
    logger_print(LOG_DEBUG, "DRIVES: mount /SAFE_UPD failed, %s\n", fileio_strerror(errno));
  for (const auto &a : k_tool_aliases) fs_set_logname(a[0], a[1]);
  int st = 0;
  ram_disk_install(0, &st);
  if (st == 0) {
    const drive_config_entry *e = drives_find_config("DR0");
    logger_print(LOG_DEBUG, "ram disk size = %d blocks\r\n", int((8u << 20) / 512));
    if (e) format_and_mount("DR0", e, 0);
  }
  int fr = flash_mount_partition(0);
  if (fr != 0) {
    logger_print(LOG_ERROR, "MAIN: mount flash drive (error %d)\n", fr);
  } else {
    fs_set_logname("/application", "/nvd0/bin");
    fs_set_logname("/z", "/nvd0");
    device_quirks_load("nvd0");
  }
  disk_mon_start();
  shutdown_hook_add(sync_hook);
}

void drives_load_config() {
  sv_create_ex("last_critical_warning", SV_STRING | SV_READ_ONLY | SV_NO_STORE, g_last_warning,
               sizeof g_last_warning, 1, sizeof g_last_warning, nullptr, 0, SV_SYSTEM);
  sv_create_ex("video_record_tasks", SV_UINT | SV_READ_ONLY, &g_record_tasks, 4, 1, 4, nullptr, 0,
               SV_SYSTEM);
}

void drives_default_drive_names() {
  std::string data = role_field(465);
  if (role_field(568).empty()) {
    set_role_field(568, data);
    logger_print(LOG_DEBUG, "DRIVES: dbase_drive not set, defaulting to data_drive\n");
  } else {
    logger_print(LOG_DEBUG, "DRIVES: dbase_drive = [%s]\n", role_field(568).c_str());
  }
  if (role_field(576).empty()) {
    set_role_field(576, data);
    logger_print(LOG_DEBUG, "DRIVES: log_drive not set, defaulting to data_drive\n");
  } else {
    logger_print(LOG_DEBUG, "DRIVES: log_drive = [%s]\n", role_field(576).c_str());
  }
}

void drives_get_drive_names(char *data, char *app, char *temp) {
  auto first = [](const std::string &f, char *out) {
    if (!out) return;
    size_t n = f.find_first_of("/\\");
    snprintf(out, 9, "%s", f.substr(0, n).c_str());
  };
  first(role_field(465), data);
  first(role_field(441), app);
  first(role_field(473), temp);
}

int drives_get_record_domain_count(uint32_t *mask) {
  if (mask) *mask = g_domain_mask;
  return int(g_record_tasks);
}

void check_required_record_domains() {
  logger_print(LOG_DEBUG,
               "DRIVES: check_required_record_domains() n_realms = %d, domain_count = %d, domain_mask = %d\n",
               0, 0, 0);
}
