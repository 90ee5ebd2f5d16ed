// Drive set-up: turns the block devices into mounted drives with fixed
// names, sets the alias names under which the rest of the system reaches
// the tool devices and the drives, publishes the drive-role settings and
// prepares (partitions, formats, mounts) one device by the drive table.
//
// On the host the unit's disks are image files in the data directory:
// "<data>/disks/<mount name>.img" (mdd0.img is the application drive,
// created and formatted on the first start). An image that exists but
// holds no volume is left as it is, so the unit starts in safe mode.
#pragma once

#include <cstdint>

struct drive_config_entry {
  const char *device;       // "DH0", "DM0", ...
  const char *mount_point;  // "/hdd0", ...
  uint32_t partitioning;    // count code in bits 0-7, flags 0x10000/0x20000/0x40000
};

constexpr uint32_t DRIVE_WHOLE_RAMDISK = 0x10000;
constexpr uint32_t DRIVE_REMOVABLE_WHOLE = 0x20000;
constexpr uint32_t DRIVE_EXPLICIT_GPT = 0x40000;
constexpr uint64_t DRIVE_MBR_LIMIT = 0x1FFFFFF0000ull;  // 2 TiB less 64 KiB

// Start-up mounts: /DEVICE, /SAFE_UPD, the aliases, the RAM disk, the
// flash drive and the disk images.
void drives_mount_system();
// Registers the drive system variables and reads the video configuration.
void drives_load_config();
void drives_default_drive_names();
void drives_get_drive_names(char *data, char *app, char *temp);
int drives_get_record_domain_count(uint32_t *mask);
void check_required_record_domains();
const drive_config_entry *drives_find_config(const char *device);
const char *drives_find_letter(const char *mount_point);
void setup_bootdata_lognames(const char *mount_point, const char *alias);
int format_and_mount(const char *device, const drive_config_entry *entry, int unused);
const char *drives_fs_type_name(uint32_t code);
// 0 when the drive named by the path's first component holds a volume.
int drives_query_volume_info(const char *path);
// The partition plan of format_and_mount step 4: *kind (0 none, 1 MBR,
// 2 GPT) and the partition count, for a whole device.
int drives_partition_plan(uint64_t capacity, uint32_t partitioning, int removable, int *kind);
// Host: every disk image has been mounted (or refused); no check runs.
int drives_all_mounted();
int drives_chkdsk_running();
// Installs and mounts the disk images of the data directory (the least
// of the disk monitor).
void disk_mon_start();
void drive_mgr_critical_warning(const char *text);
int ram_disk_install(int number, int *status);
