// The FAT formatter: lays a new FAT12, FAT16 or FAT32 volume over a whole
// device (or partition entry).
//
// The type is chosen together with the cluster size so that the volume's
// cluster count always gives its type by the published rule (fewer than
// 4085 clusters FAT12, fewer than 65525 FAT16, else FAT32): FAT32 where its
// layout reaches 65525 clusters, otherwise FAT16 (the cluster size doubled
// where FAT16 would pass 65524 clusters), and FAT12 below 4085 clusters
// (its FAT made larger where the FAT16 layout of the same size would fall
// below 4085).
//
// Layout written, in order: FAT32 reserved sectors zeroed and FSINFO in
// sectors 1 and 7; the boot sector in sector 0 (FAT32: and 6); the FATs,
// the FAT12/16 root directory or the FAT32 root cluster zeroed; the first
// FAT sector of each copy; FAT32 FSINFO with the free count.
#include <cstring>

#include "core/log/logger.h"
#include "fs/fat/fat_private.h"

namespace {

const uint8_t k_zero[65536] = {};
constexpr uint32_t k_media_format = 0x20000000;
constexpr uint64_t k_capacity_max = 511ull * (1ull << 32) + 0xFDFFFE00ull;

struct format_row {
  uint64_t up_to;  // volume sectors
  uint32_t spc;
  uint32_t root_entries;
};
const format_row k_format_table[] = {
    {1024, 1, 32},       {2048, 1, 112},      {4096, 1, 224},      {532480, 1, 512},
    {16777216, 8, 512},  {33554432, 16, 512}, {67108864, 32, 512}, {UINT64_MAX, 64, 512},
};

void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

struct layout {
  int type;  // 0 FAT12, 1 FAT16, 2 FAT32
  uint32_t spc;
  uint32_t reserved;
  uint32_t root_entries;
  uint32_t root_sectors;
  uint32_t fat_sectors;
  uint64_t clusters;
};

uint64_t fat_bytes(int type, uint64_t clusters) {
  return type == 0 ? ((clusters + 2) * 3 + 1) / 2 : type == 1 ? (clusters + 2) * 2 : (clusters + 2) * 4;
}

// The smallest FAT (at least min_fat sectors) that covers the clusters it
// leaves: 0, or -1 when the volume has no room. The clusters left shrink
// as the FAT grows, so "covers" holds from some size on: a binary search.
int fit_fat(layout *l, uint64_t sectors, uint32_t nfats, uint32_t min_fat) {
  uint64_t fixed = uint64_t(l->reserved) + l->root_sectors;
  if (fixed + nfats >= sectors) return -1;
  auto clusters = [&](uint64_t f) { return (sectors - fixed - nfats * f) / l->spc; };
  auto covers = [&](uint64_t f) { return fat_bytes(l->type, clusters(f)) <= f * FAT_SECTOR; };
  uint64_t lo = min_fat ? min_fat : 1;
  uint64_t hi = (sectors - fixed - 1) / nfats;  // the largest FAT that leaves a sector
  if (lo > hi || !covers(hi)) return -1;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (covers(mid)) hi = mid;
    else lo = mid + 1;
  }
  l->fat_sectors = uint32_t(lo);
  l->clusters = clusters(lo);
  return l->clusters ? 0 : -1;
}

// FAT32 by the sizing formula: 0 when it gives at least 65525 clusters.
int fat32_layout(layout *l, uint64_t sectors, uint32_t spc, uint32_t nfats) {
  l->type = 2;
  l->spc = spc;
  l->reserved = 32;
  l->root_entries = 0;
  l->root_sectors = 0;
  uint64_t f = (sectors + 127ull * spc) / (128ull * spc + nfats);
  f = (f + 8) & ~7ull;
  if (32 + nfats * f >= sectors) return -1;
  l->fat_sectors = uint32_t(f);
  l->clusters = (sectors - 32 - nfats * f) / spc;
  if (fat_bytes(2, l->clusters) > f * FAT_SECTOR) {
    logger_print(LOG_ERROR, "FORMAT: mkfs32, FAT allocation insufficient for drive size\n");
    return -1;
  }
  if (l->clusters < FAT16_CLUSTERS_BELOW || l->clusters > 0x0FFFFFF5) return -1;
  return 0;
}

int fat1216_layout(layout *l, uint64_t sectors, uint32_t spc, uint32_t root_entries, uint32_t nfats) {
  for (; spc <= 128; spc *= 2) {
    l->spc = spc;
    l->reserved = 1;
    l->root_entries = root_entries;
    l->root_sectors = root_entries / 16;
    l->type = 0;
    if (fit_fat(l, sectors, nfats, 0) != 0) return -1;
    if (l->clusters < FAT12_CLUSTERS_BELOW) return 0;
    layout l16 = *l;
    l16.type = 1;
    if (fit_fat(&l16, sectors, nfats, 0) != 0) return -1;
    if (l16.clusters >= FAT12_CLUSTERS_BELOW && l16.clusters < FAT16_CLUSTERS_BELOW) {
      *l = l16;
      return 0;
    }
    if (l16.clusters < FAT12_CLUSTERS_BELOW) {
      // Between the two: FAT12 with a FAT large enough to stay below 4085.
      uint32_t f = l->fat_sectors;
      while (l->clusters >= FAT12_CLUSTERS_BELOW) {
        f++;
        if (fit_fat(l, sectors, nfats, f) != 0) return -1;
      }
      return 0;
    }
  }
  return -1;
}

int zero_area(fat_drive *d, uint64_t first, uint64_t count, bool report) {
  if (report) logger_print(LOG_ERROR, "FORMAT: Initialising file allocation table\r\n");
  int parts = count < 40960 ? 1 : count < 81920 ? 2 : count < 204800 ? 5 : count < 409600 ? 10 : 20;
  uint64_t per = count / uint64_t(parts);
  uint64_t at = first;
  for (int p = 0; p < parts; p++) {
    uint64_t n = p == parts - 1 ? first + count - at : per;
    while (n) {
      uint32_t k = n > sizeof k_zero / FAT_SECTOR ? uint32_t(sizeof k_zero / FAT_SECTOR) : uint32_t(n);
      if (int st = fat_dev_write(d, at, k, k_zero)) {
        logger_print(LOG_ERROR, "FORMAT: Error while initialising FAT, status %d, %s\r\n", st,
                     fileio_strerror(st));
        return st;
      }
      at += k;
      n -= k;
    }
    if (report && parts > 1) logger_print(LOG_ERROR, "FORMAT: %d %%\r\n", (p + 1) * 100 / parts);
  }
  if (report) logger_print(LOG_ERROR, "FORMAT: Completed\r\n");
  return 0;
}

void fsinfo_sector(uint8_t *s, uint32_t free_count, uint32_t next) {
  memset(s, 0, FAT_SECTOR);
  put32(s + FSI_LEAD, FSI_LEAD_SIG);
  put32(s + FSI_STRUCT, FSI_STRUCT_SIG);
  put32(s + FSI_FREE, free_count);
  put32(s + FSI_NEXT, next);
  put16(s + FSI_TRAIL, BS_SIGNATURE_VALUE);
}

}  // namespace

int fat_mkfs(fat_drive *d, FILE *out) {
  if (fat_dev_ioctl(d, FS_IOC_CHECK_ALIVE, nullptr)) {
    logger_print(LOG_ERROR, "FORMAT: _rtfs_format, IOC_CHECK_ALIVE failed\n");
    d->device_lost = true;
    return FS_ENXIO;
  }
  fs_media_info mi;
  memset(&mi, 0, sizeof mi);
  if (fat_dev_ioctl(d, FS_IOC_GET_MEDIAINFO, &mi)) {
    logger_print(LOG_ERROR, "FORMAT: _rtfs_format, IOC_GET_MEDIAINFO failed\n");
    return FS_ENOMEDIUM;
  }
  if (!(mi.flags & FS_MEDIA_PRESENT)) {
    logger_print(LOG_ERROR, "FORMAT: _rtfs_format, ENOMEDIUM\n");
    return FS_ENOMEDIUM;
  }
  if (mi.flags & FS_MEDIA_WRITE_PROTECTED) {
    logger_print(LOG_ERROR, "FORMAT: _rtfs_format, EACCES\n");
    return FS_EACCES;
  }
  if (mi.block_size != FAT_SECTOR || mi.capacity == 0 || !(mi.flags & k_media_format)) {
    logger_print(LOG_ERROR, "FORMAT: _rtfs_format, EBADFORMAT\n");
    return FS_EBADFORMAT;
  }
  uint64_t capacity = mi.capacity > k_capacity_max ? k_capacity_max : mi.capacity;
  uint64_t sectors = capacity / FAT_SECTOR;
  d->capacity = capacity;
  d->total_sectors = sectors;
  d->open = false;

  fs_geometry g;
  memset(&g, 0, sizeof g);
  fs_device_get_geometry(d->device, &g);
  uint8_t media = g.media_descriptor ? g.media_descriptor : 0xF8;
  fs_window w;
  uint64_t hidden = fat_dev_ioctl(d, FS_IOC_GET_WINDOW, &w) == 0 ? w.start / FAT_SECTOR : 0;

  const format_row *row = k_format_table;
  while (row->up_to < sectors) row++;
  uint32_t nfats = ((d->device->type >> 16) & 0xF) == 8 || ((d->device->type >> 16) & 0xF) == 15 ? 1 : 2;

  layout l;
  memset(&l, 0, sizeof l);
  bool fat32 = sectors > 65524 && fat32_layout(&l, sectors, row->spc, nfats) == 0;
  if (!fat32 && fat1216_layout(&l, sectors, row->spc, row->root_entries, nfats) != 0) {
    logger_print(LOG_ERROR, "FORMAT: mkfs32, requested format type invalid for drive size\n");
    return FS_EINVAL;
  }
  uint32_t serial = fs_random32();
  char label[12];
  snprintf(label, sizeof label, "ZTL%3.3d_%3.3d", 0, 0);
  char label11[11];
  memset(label11, ' ', 11);
  memcpy(label11, label, strlen(label));

  fprintf(out, "FORMAT: oemname %s, secpalloc %d, secreserved %d, numfats %d, fmttype %d, secpfat %d\r\n",
          "ZTL2004", int(l.spc), int(l.reserved), int(nfats), l.type, int(l.fat_sectors));
  fprintf(out, "FORMAT: numroot %u, mediadesc %d, secptrk %d, numhead %d, numcyl %d, physical_drive_no %d\r\n",
          l.root_entries, media, g.sectors, g.heads, g.cylinders, 0x80);
  fprintf(out, "FORMAT: drive_size %llu, secroot %d, numhidden %llu\r\n", (unsigned long long)sectors,
          int(l.root_sectors), (unsigned long long)hidden);
  fprintf(out, "FORMAT: binary_volume_label = %8.8X, text_volume_label = %s\r\n", serial, label);

  uint8_t s[FAT_SECTOR];
  if (l.type == 2) {
    if (int st = zero_area(d, 1, l.reserved - 1, false)) return st;
    fsinfo_sector(s, FSI_UNKNOWN, 2);
    if (fat_dev_write(d, 1, 1, s) || fat_dev_write(d, 7, 1, s)) {
      logger_print(LOG_ERROR, "FORMAT: mkfs32, write of fs info sector failed\n");
      return FS_EIO;
    }
  }

  // The boot sector.
  memset(s, 0, sizeof s);
  if (l.type == 2) {
    s[0] = 0xE9;
  } else {
    s[0] = 0xEB;
    s[1] = 0x34;
    s[2] = 0x90;
  }
  memcpy(s + BS_OEM, "ZTL2004 ", 8);
  put16(s + BS_BYTES_PER_SECTOR, FAT_SECTOR);
  s[BS_SEC_PER_CLUSTER] = uint8_t(l.spc);
  put16(s + BS_RESERVED, l.reserved);
  s[BS_NUM_FATS] = uint8_t(nfats);
  put16(s + BS_ROOT_ENTRIES, l.root_entries);
  if (sectors < 65536) put16(s + BS_TOTAL16, uint32_t(sectors));
  else put32(s + BS_TOTAL32, uint32_t(sectors));
  s[BS_MEDIA] = media;
  put16(s + BS_FAT16_SIZE, l.type == 2 ? 0 : l.fat_sectors);
  put16(s + BS_SEC_PER_TRACK, g.sectors);
  put16(s + BS_HEADS, g.heads);
  put32(s + BS_HIDDEN, uint32_t(hidden));
  if (l.type == 2) {
    put32(s + BS32_FAT_SIZE, l.fat_sectors);
    put16(s + BS32_EXT_FLAGS, 0);
    put16(s + BS32_VERSION, 0);
    put32(s + BS32_ROOT_CLUSTER, 2);
    put16(s + BS32_FSINFO, 1);
    put16(s + BS32_BACKUP_BOOT, 6);
    s[BS32_DRIVE] = 0x80;
    s[BS32_SIGNATURE] = BS_EXT_SIGNATURE;
    put32(s + BS32_SERIAL, serial);
    memcpy(s + BS32_LABEL, label11, 11);
    memcpy(s + BS32_FSTYPE, "FAT32   ", 8);
  } else {
    s[BS16_DRIVE] = 0x80;
    s[BS16_SIGNATURE] = BS_EXT_SIGNATURE;
    put32(s + BS16_SERIAL, serial);
    memcpy(s + BS16_LABEL, label11, 11);
    memcpy(s + BS16_FSTYPE, l.type == 0 ? "FAT12   " : "FAT16   ", 8);
  }
  put16(s + BS_BOOT_SIGNATURE, BS_SIGNATURE_VALUE);
  if (int st = fat_dev_write(d, 0, 1, s)) return st;
  if (l.type == 2) {
    if (int st = fat_dev_write(d, 6, 1, s)) return st;
  }

  // The FATs and the root directory.
  uint64_t first_data = uint64_t(l.reserved) + uint64_t(nfats) * l.fat_sectors + l.root_sectors;
  uint64_t end = l.type == 2 ? first_data + l.spc : first_data;
  if (int st = zero_area(d, l.reserved, end - l.reserved, true)) return st;
  // The label of the boot record also stands in the root directory, as
  // other systems expect it there (fsck.fat removes a label found only in
  // the boot record).
  memset(s, 0, sizeof s);
  memcpy(s, label11, 11);
  s[DIR_ATTR] = ATTR_VOLUME;
  fat_entry_stamp_new(s);
  s[DIR_CTIME_TENTH] = 0;
  memset(s + DIR_CTIME, 0, 6);  // only the modification stamp on a label
  if (int st = fat_dev_write(d, l.type == 2 ? first_data : l.reserved + uint64_t(nfats) * l.fat_sectors, 1, s))
    return st;
  for (uint32_t k = 0; k < nfats; k++) {
    memset(s, 0, sizeof s);
    if (l.type == 2) {
      put32(s, 0x0FFFFF00u | media);
      put32(s + 4, FAT32_EOC);
      put32(s + 8, FAT32_EOC);
    } else {
      s[0] = media;
      s[1] = 0xFF;
      s[2] = 0xFF;
      if (l.type == 1) s[3] = 0xFF;
    }
    if (int st = fat_dev_write(d, l.reserved + uint64_t(k) * l.fat_sectors, 1, s)) return st;
  }
  if (l.type == 2) {
    fsinfo_sector(s, uint32_t(l.clusters - 1), 2);
    if (fat_dev_write(d, 1, 1, s)) {
      logger_print(LOG_ERROR, "FORMAT: mkfs32, write of fs info sector failed\n");
      return FS_EIO;
    }
  }
  return fat_dev_ioctl(d, FS_IOC_CACHE_FLUSH, nullptr);
}
