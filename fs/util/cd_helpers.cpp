// Drive and CD helpers for the application; see cd_helpers.h.
#include "fs/util/cd_helpers.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_api.h"
#include "fs/fs_attr.h"
#include "fs/fs_posix.h"
#include "platform/cd_sim.h"

namespace {

// Longest drive name without its colon; cdrw_open_drive adds one byte for the NUL, which makes a
// 50-byte buffer.
constexpr int k_drive_name_max = 49;
constexpr int k_mount_name_max = 18;
constexpr uint16_t k_media_type_dvd = 17;

// Indexed by the negated result code, so the order is fixed: CDRW_SPIN_UP (-10) must stay at entry
// 10 and CDRW_NO_DISK (-13) at entry 13. A text inserted in the middle would shift the meaning of
// the codes after it.
const char *const k_result_texts[] = {
    "no error",
    "drive busy",
    "hardware or parity error",
    "attention required",
    "drive fault",
    "invalid parameter",
    "non-specific error",
    "invalid command sent to drive",
    "disk write protected",
    "invalid command code",
    "disk spin up (drive becoming ready)",
    "disk unloading",
    "disk now loaded",
    "no disk loaded",
    "medium fault",
    "bad or incompatible disk format",
    "disk read error",
    "disk write error",
    "media change request",
    "end-of-medium encountered",
    "error deferred from previous command",
};
constexpr int k_result_count = int(sizeof k_result_texts / sizeof k_result_texts[0]);

// The device entry of a handle, or NULL for -1, 0 and unaligned values.
fs_dte *drive_of(cdrw_handle handle) {
  if (handle == CDRW_NO_DRIVE || handle == 0 || (handle & 3) != 0) return nullptr;
  return reinterpret_cast<fs_dte *>(handle);
}

// A drive command: 0, or the code of its failure.
int drive_command(cdrw_handle handle, uint32_t command, void *argument) {
  // The handle is checked before it is used as a pointer, so lock, eject and erase can pass on
  // what their caller gave them.
  fs_dte *drive = drive_of(handle);
  if (!drive) return CDRW_INVALID_PARAMETER;
  int status = 0;
  // The status word counts only when the call returns a negative value. FS_EINVAL then becomes -7,
  // FS_ENXIO becomes -4, and any other status becomes -2.
  if (fs_device_ioctl(drive, command, argument, &status) >= 0) return CDRW_OK;
  if (status == FS_EINVAL) return CDRW_INVALID_COMMAND;
  if (status == FS_ENXIO) return CDRW_DRIVE_FAULT;
  return CDRW_HARDWARE_ERROR;
}

// The attachment field of a device type word.
uint32_t attachment_of(uint32_t type) { return (type >> 16) & 0xF; }

// The drive name of a mount name: a leading '/' dropped, cut at ':' and at
// 18 characters.
void mount_name(const char *name, char out[k_mount_name_max + 1]) {
  // "/CD0:/dir" and "CD0" both give "CD0". A name such as "/" or ":" gives an empty string, which
  // iso_mount and iso_umount refuse. The pointer is read at once, so it must not be null.
  if (*name == '/') name++;
  size_t n = 0;
  while (name[n] && name[n] != ':' && n < size_t(k_mount_name_max)) n++;
  memcpy(out, name, n);
  out[n] = '\0';
}

// Refreshes the caller's compact fields from the full record after a successful fs_findfirst or
// fs_findnext. A name longer than 37 characters is cut without notice, so it may not open the file
// again.
void fill_find(fs_app_find *find) {
  const fs_find_rec *r = find->record;
  snprintf(find->name, sizeof find->name, "%.37s", r->name);
  find->mode = r->mode;
  find->attributes = fs_mode_to_dos_attr(r->mode);
  find->size = r->size;
  find->mtime = r->mtime;
}

}  // namespace

// ---- drives ------------------------------------------------------------------------

cdrw_handle cdrw_open_drive(const char *name) {
  if (!name) return CDRW_NO_DRIVE;
  size_t n = 0;
  while (name[n] && name[n] != ':') n++;
  // An overlong name is refused, not cut, because a cut name could match a different drive.
  // "CD0:/x" opens "CD0", while ":" and "" are refused.
  if (n == 0 || n > size_t(k_drive_name_max)) return CDRW_NO_DRIVE;
  char device[k_drive_name_max + 1];
  memcpy(device, name, n);
  device[n] = '\0';
  int status = 0;
  fs_dte *drive = fs_device_open(device, &status);
  if (!drive) return CDRW_NO_DRIVE;
  // The handle is the entry's address itself, so there is no table to look it up in: a handle must
  // not be used again after its close.
  return reinterpret_cast<cdrw_handle>(drive);
}

int cdrw_close_drive(cdrw_handle handle) {
  fs_dte *drive = drive_of(handle);
  if (!drive) return CDRW_HARDWARE_ERROR;
  return fs_device_close(drive) == 0 ? CDRW_OK : CDRW_HARDWARE_ERROR;
}

int cd_drive_lock(cdrw_handle handle, int lock) {
  return drive_command(handle, lock == 1 ? FS_IOC_LOCK_MEDIUM : FS_IOC_UNLOCK_MEDIUM, nullptr);
}

int cd_drive_eject(cdrw_handle handle) { return drive_command(handle, FS_IOC_EJECT, nullptr); }

int cd_drive_erase(cdrw_handle handle) {
  uint32_t argument = 0;
  return drive_command(handle, FS_IOC_ERASE, &argument);
}

int cdrw_check_media(cdrw_handle handle, cdrw_media_status *status) {
  fs_dte *drive = drive_of(handle);
  if (!drive || !status) return CDRW_INVALID_PARAMETER;
  // Cleared before the query, so after a failed query the caller reads zeros (not present, not
  // writable) and no leftovers. A bad handle returns earlier and leaves *status untouched.
  memset(status, 0, sizeof *status);
  fs_media_info mi{};
  int st = 0;
  if (fs_device_ioctl(drive, FS_IOC_GET_MEDIAINFO, &mi, &st) < 0) return CDRW_NON_SPECIFIC;
  status->removable = (mi.flags & 0x01) ? 1 : 0;
  status->present = (mi.flags & 0x02) ? 1 : 0;
  // Inverted, unlike its neighbours. Flags 0x13 give removable, present, blank and writable; flags
  // 0x01 also give writable although no disc is present, so callers must test present as well.
  status->writable = (mi.flags & 0x08) ? 0 : 1;
  status->blank = (mi.flags & 0x10) ? 1 : 0;
  status->erasable = (mi.flags & 0x20) ? 1 : 0;
  status->block_size = mi.block_size;
  // Capacity is turned into blocks: 737280000 with blocks of 2048 gives 360000. A block size of 0
  // gives 0 instead of a division by zero, and a count beyond 32 bits is held at 0xFFFFFFFF on the
  // next line.
  const uint64_t blocks = mi.block_size ? mi.capacity / mi.block_size : 0;
  status->capacity = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(blocks);
  status->change_count = mi.change_count;
  status->dvd = mi.media_type == k_media_type_dvd ? 1 : 0;
  status->dvd_other =
      (mi.media_type == k_media_type_dvd && mi.sub_type != 0 && mi.sub_type != 17 && mi.sub_type != 20) ? 1 : 0;
  return CDRW_OK;
}

int cdrw_drive_status(cdrw_handle handle, cdrw_drive_state *status) {
  fs_dte *drive = drive_of(handle);
  if (!drive || !status) return CDRW_INVALID_PARAMETER;
  memset(status, 0, sizeof *status);
  // Set before the first query, so a caller can tell a drive that did not answer from unit 0.
  status->unit = 0xFFFF;
  uint8_t info[124] = {};
  int st = 0;
  // Only the success of this query matters here; interface and unit are taken from the device
  // entry, not from the bytes returned.
  if (fs_device_ioctl(drive, FS_IOC_DRIVE_INFO, info, &st) < 0) return CDRW_HARDWARE_ERROR;
  // The record is filled in stages. When a later query fails with -6, valid, interface and unit
  // are already set and the remaining fields stay zero or partly filled.
  status->valid = 1;
  // Bits 16 to 19 of the type word: a type of 0x00070000 has attachment 7 and so reports interface
  // 1.
  const uint32_t attach = attachment_of(drive->type);
  status->interface = (attach == 1 || attach == 7) ? 1 : 2;
  status->unit = drive->unit;
  fs_media_info mi{};
  if (fs_device_ioctl(drive, FS_IOC_GET_MEDIAINFO, &mi, &st) < 0) return CDRW_NON_SPECIFIC;
  status->removable = (mi.flags & 0x01) ? 1 : 0;
  status->flag_bit2 = (mi.flags & 0x04) ? 1 : 0;
  status->change_count = mi.change_count;
  uint32_t word = 0;
  if (fs_device_ioctl(drive, FS_IOC_DRIVE_STATUS, &word, &st) < 0) return CDRW_NON_SPECIFIC;
  // The status word is split into bytes, low byte first: 0x1234 gives status[0] = 0x34 and
  // status[1] = 0x12.
  status->status[0] = uint16_t(word & 0xFF);
  status->status[1] = uint16_t((word >> 8) & 0xFF);
  return CDRW_OK;
}

int cdrw_media_present(const char *name) {
  cdrw_handle h = cdrw_open_drive(name);
  if (h == CDRW_NO_DRIVE) return 0;
  int present = 0;
  cdrw_drive_state ds;
  cdrw_media_status ms;
  int r = cdrw_drive_status(h, &ds);
  // Only -2 ends the check here. Another failure of cdrw_drive_status, such as -6, falls through
  // to cdrw_check_media, whose result then replaces r and decides.
  if (r == CDRW_HARDWARE_ERROR) {
    logger_print(LOG_DEBUG, "CDRW: Hardware or parity error fetching drive info(%d, %s)\n", r, cd_result_text(r));
  } else if ((r = cdrw_check_media(h, &ms)) != CDRW_OK) {
    logger_print(LOG_DEBUG, "CDRW: cdrw_check_media error (%d, %s)\n", r, cd_result_text(r));
  } else if (ms.blank) {
    logger_print(LOG_DEBUG, "CDRW: CD in drive is blank (%d)\n", ms.blank);
  } else {
    present = ms.present ? 1 : 0;
  }
  // All branches meet here, so the handle is closed on failures as well as on success.
  cdrw_close_drive(h);
  return present;
}

const char *cd_result_text(int code) {
  // The table has 21 texts, so -20 is the last code with a text of its own and -21 already gives
  // "unknown error". Callers get a constant string and must not free it.
  if (code > 0 || -code >= k_result_count) return "unknown error";
  return k_result_texts[-code];
}

// ---- the disc's file system ---------------------------------------------------------

int iso_mount(const char *name) {
  if (!name) return -1;
  logger_print(LOG_DEBUG, "ISO_COMPAT: iso_mount %s\n", name);
  char device[k_mount_name_max + 1];
  mount_name(name, device);
  if (!device[0]) return -1;
  char point[k_mount_name_max + 2];
  // The mount point is built from the shortened name, so "CD0:" mounts device CD0 at "/CD0". The
  // buffer holds the slash, 18 characters and the NUL.
  snprintf(point, sizeof point, "/%s", device);
  if (fs_posix_mount(device, point, "iso9660") == 0) return 0;
  // An occupied mount point is reported as 1, not as a failure, so a caller that tests for a
  // negative result, as CD_INSERT does, takes the disc as mounted.
  return errno == FS_EEXIST ? 1 : -1;
}

int iso_umount(const char *name) {
  if (!name) return -1;
  logger_print(LOG_DEBUG, "ISO_COMPAT: iso_umount %s\n", name);
  char device[k_mount_name_max + 1];
  mount_name(name, device);
  if (!device[0]) return -1;
  // The same shortening as in iso_mount, so the name that mounted a disc also finds its mount
  // point again.
  char point[k_mount_name_max + 2];
  snprintf(point, sizeof point, "/%s", device);
  return fs_posix_umount(point) == 0 ? 0 : -1;
}

// ---- devices and files ---------------------------------------------------------------

fs_app_device_row *fs_app_device_list(int *count) {
  // Set first, so that each NULL return comes with a count of 0. Running out of memory looks the
  // same as an empty list except for errno.
  if (count) *count = 0;
  fs_device_desc *list = nullptr;
  int n = fs_device_list(0, &list, 0);
  if (n <= 0) {
    if (list) fs_list_free(list);
    return nullptr;
  }
  // The extra row is the end mark: calloc leaves its valid field 0. The zeroing also supplies
  // zero1 and zero2, which the loop does not set.
  auto *rows = static_cast<fs_app_device_row *>(calloc(size_t(n) + 1, sizeof(fs_app_device_row)));
  if (!rows) {
    fs_list_free(list);
    errno = FS_ENOMEM;
    return nullptr;
  }
  for (int i = 0; i < n; i++) {
    const fs_device_desc &d = list[i];
    fs_app_device_row &r = rows[i];
    r.valid = 1;
    switch (attachment_of(d.type)) {
      case 1:
      case 7: r.attachment = 1; break;
      case 2: r.attachment = 2; break;
      case 5: r.attachment = 4; break;
      case 8: r.attachment = 3; break;
      default: r.attachment = 0; break;
    }
    // Bits 8 to 15 of the type word: 0x00010400 has kind byte 4, reported as 2, and attachment 1.
    const uint32_t kind = (d.type >> 8) & 0xFF;
    r.kind = kind == 1 ? 1 : kind == 4 ? 2 : 0;
    r.unit = r.unit2 = d.unit;
    r.bit25 = (d.type & (1u << 25)) ? 1 : 0;
    snprintf(r.drive_name, sizeof r.drive_name, "%.31s:", d.name);
    snprintf(r.name, sizeof r.name, "%.31s", d.name);
  }
  fs_list_free(list);
  if (count) *count = n;
  return rows;
}

int fs_app_file_info(int descriptor, fs_app_file_rec *record) {
  if (!record) return FS_EINVAL;
  fs_stat_rec st{};
  // The fallback keeps a failure from being returned as 0, which callers would read as success.
  if (fs_posix_fstat(descriptor, &st) != 0) return errno ? errno : FS_EIO;
  record->device = st.dev;
  record->mode = st.mode;
  // A file of 5 GiB does not fit the 32-bit field and shows 0xFFFFFFFF; blocks is worked out from
  // the full size and still gives 2621440.
  record->size = st.size < 0 ? 0 : st.size > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(st.size);
  record->mtime = st.mtime;
  record->atime = st.atime;
  record->ctime = st.ctime;
  record->block_size = 2048;
  // A partial block at the end is not counted: 5000 bytes give 2.
  record->blocks = uint32_t((st.size < 0 ? 0 : st.size) / 2048);
  return 0;
}

int fs_app_open(const char *path, int flags) { return fs_posix_open(path, flags); }
int fs_app_read(int descriptor, void *buffer, int length) { return fs_posix_read(descriptor, buffer, length); }
int fs_app_close(int descriptor) { return fs_posix_close(descriptor); }

int fs_app_findfirst(fs_app_find *find, const char *pattern) {
  if (!find || !pattern) return FS_EINVAL;
  // This also wipes the record pointer, so a search still open in *find must be closed first or
  // its record is lost.
  memset(find, 0, sizeof *find);
  find->record = static_cast<fs_find_rec *>(calloc(1, sizeof(fs_find_rec)));
  if (!find->record) return FS_ENOMEM;
  if (fs_findfirst(find->record, pattern) != 0) {
    // errno is read before free, which may change it. Clearing the pointer afterwards makes a
    // later fs_app_findclose a no-op that returns 0.
    int st = errno ? errno : FS_ENOENT;
    free(find->record);
    find->record = nullptr;
    return st;
  }
  fill_find(find);
  return 0;
}

int fs_app_findnext(fs_app_find *find) {
  if (!find || !find->record) return FS_EINVAL;
  // At the end of the matches the record is kept and the fields still show the last match, so the
  // caller still has to call fs_app_findclose.
  if (fs_findnext(find->record) != 0) return errno ? errno : FS_ENOENT;
  fill_find(find);
  return 0;
}

int fs_app_findclose(fs_app_find *find) {
  // With no record there is nothing to end, so closing twice, or after a failed fs_app_findfirst,
  // returns 0.
  if (!find || !find->record) return 0;
  int r = fs_findclose(find->record);
  free(find->record);
  find->record = nullptr;
  return r == 0 ? 0 : (errno ? errno : FS_EIO);
}

// ---- console commands and start-up ----------------------------------------------------

namespace {


// "CD_INSERT [drive] image": puts the image in the drive (CD0 when not
// named) and mounts its file system.
void cmd_cd_insert(tn_session *session) {
  char a[256] = {}, b[256] = {};
  // The command word is skipped and not counted, so n is the number of words after it: 1 means
  // only an image, 2 a drive and an image. An empty rest gives EOF, which is below 1 too.
  int n = sscanf(session->line, "%*s %255s %255s", a, b);
  if (n < 1) {
    tn_cmd_say("Insert a disc image into a CD drive (CD_INSERT [drive] image)\r\n");
    return;
  }
  char drive[k_mount_name_max + 1];
  mount_name(n == 2 ? a : "CD0", drive);
  const char *image = n == 2 ? b : a;
  int st = cd_sim_insert(drive, image);
  if (st != 0) {
    tn_cmd_say("CD: insert into %s failed, %s\r\n", drive, fileio_strerror(st));
    return;
  }
  // The mount needs the disc in the drive, so it follows the insert. If it fails the disc stays
  // in, and the message says so.
  int m = iso_mount(drive);
  if (m < 0)
    tn_cmd_say("CD: disc in %s, not mounted (%s)\r\n", drive, fileio_strerror(errno));
  else
    tn_cmd_say("CD: disc in %s, mounted at /%s\r\n", drive, drive);
}

// "CD_EJECT [drive]": takes the disc out unless the tray is locked.
void cmd_cd_eject(tn_session *session) {
  char a[64] = {};
  // Without a drive name sscanf returns EOF, not 1, and CD0 is used.
  int n = sscanf(session->line, "%*s %63s", a);
  char drive[k_mount_name_max + 1];
  mount_name(n == 1 ? a : "CD0", drive);
  int st = cd_sim_eject(drive);
  if (st != 0)
    tn_cmd_say("CD: eject of %s failed, %s\r\n", drive, fileio_strerror(st));
  else
    tn_cmd_say("CD: %s is empty\r\n", drive);
}

}  // namespace

void cd_helpers_start() {
  static std::once_flag once;
  // A second caller on another thread waits until the first has finished, so on return the drive
  // has been set up and both commands added.
  std::call_once(once, [] {
    int st = 0;
    // A probe only: if CD0 can be opened it exists already and is closed again, and installing it
    // a second time is avoided.
    fs_dte *existing = fs_device_open("CD0", &st);
    if (existing) {
      fs_device_close(existing);
    } else if ((st = cd_sim_install("CD0", 0)) != 0) {
      logger_print(LOG_ERROR, "CDRW: drive CD0 not installed, %s\n", fileio_strerror(st));
    }
    // Added even when the installation failed, since the commands can name other drives.
    tn_cmd_add("CD_INSERT", cmd_cd_insert, "Insert a disc image into a CD drive (CD_INSERT [drive] image)\r\n");
    tn_cmd_add("CD_EJECT", cmd_cd_eject, "Take the disc out of a CD drive (CD_EJECT [drive])\r\n");
  });
}
