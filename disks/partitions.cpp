// MBR and GPT partition tables over the file-system switch's block
// devices. Every field is written and read byte by byte in little-endian
// order (disks/part_format.h).
#include "disks/partitions.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "core/log/logger.h"
#include "core/util/byte_order.h"
#include "disks/part_format.h"
#include "fs/fs_api.h"

namespace {

uint32_t crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0L, p, uInt(n))); }

// The GUID of a basic data partition, in its on-disk byte order.
const uint8_t k_basic_data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                  0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

void random_guid(uint8_t out[16]) {
  static std::random_device rd;
  for (int i = 0; i < 16; i++) out[i] = uint8_t(rd());
  out[7] = uint8_t((out[7] & 0x0F) | 0x40);  // version 4
  out[8] = uint8_t((out[8] & 0x3F) | 0x80);  // variant
}

struct device {
  fs_dte *entry = nullptr;
  uint64_t sectors = 0;
  int status = 0;
  explicit device(const char *name) {
    entry = fs_device_open(name, &status);
    if (!entry) return;
    fs_media_info mi{};
    int st = 0;
    if (fs_device_ioctl(entry, FS_IOC_GET_MEDIAINFO, &mi, &st) < 0 || mi.block_size != PART_SECTOR) {
      status = mi.block_size && mi.block_size != PART_SECTOR ? 22 : (st ? st : 5);
      return;
    }
    sectors = mi.capacity / PART_SECTOR;
  }
  ~device() {
    if (entry) fs_device_close(entry);
  }
  bool ok() const { return entry && sectors > 0; }
  bool write(uint64_t lba, const uint8_t *data, int count) {
    int st = 0;
    return fs_device_write(entry, lba * PART_SECTOR, count * PART_SECTOR, data, 0, &st) ==
           count * PART_SECTOR;
  }
  bool read(uint64_t lba, uint8_t *data, int count) {
    int st = 0;
    return fs_device_read(entry, lba * PART_SECTOR, count * PART_SECTOR, data, 0, &st) ==
           count * PART_SECTOR;
  }
};

struct extent {
  uint64_t first;  // LBA
  uint64_t count;  // sectors
};

uint64_t align_up(uint64_t lba) { return (lba + PART_ALIGN_SECTORS - 1) / PART_ALIGN_SECTORS * PART_ALIGN_SECTORS; }

// Places the request's rows between first and last (inclusive) usable LBA.
int place_rows(const partition_request *r, uint64_t first, uint64_t last, std::vector<extent> *out) {
  uint64_t next = align_up(first);
  for (int i = 0; i < r->count; i++) {
    const partition_row &row = r->rows[i];
    uint64_t start = row.start < 0 ? next : uint64_t(row.start) / PART_SECTOR;
    if (start < first || start > last) return 28;
    uint64_t count = row.size < 0 ? last - start + 1 : uint64_t(row.size) / PART_SECTOR;
    if (count == 0 || start + count - 1 > last) return 28;
    out->push_back({start, count});
    next = align_up(start + count);
  }
  return 0;
}

void mbr_entry(uint8_t *e, uint8_t status, uint8_t type, uint64_t first, uint64_t count) {
  e[0] = status;
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  le_put32(e + 8, uint32_t(first > 0xFFFFFFFFu ? 0xFFFFFFFFu : first));
  le_put32(e + 12, uint32_t(count > 0xFFFFFFFFu ? 0xFFFFFFFFu : count));
}

int write_mbr(device &d, const partition_request *r) {
  if (r->count < 1 || r->count > MBR_ENTRIES) return 22;
  uint64_t last = d.sectors - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : d.sectors - 1;
  std::vector<extent> ext;
  if (int e = place_rows(r, 1, last, &ext)) return e;
  uint8_t s[PART_SECTOR] = {};
  for (int i = 0; i < r->count; i++)
    mbr_entry(s + MBR_TABLE + MBR_ENTRY * i, uint8_t(r->rows[i].boot), uint8_t(r->rows[i].type),
              ext[size_t(i)].first, ext[size_t(i)].count);
  s[MBR_SIGNATURE] = 0x55;
  s[MBR_SIGNATURE + 1] = 0xAA;
  return d.write(0, s, 1) ? 0 : 5;
}

void gpt_header(uint8_t *h, uint64_t this_lba, uint64_t other_lba, uint64_t first, uint64_t last,
                const uint8_t guid[16], uint64_t entries_lba, uint32_t entries_crc) {
  memset(h, 0, PART_SECTOR);
  memcpy(h, "EFI PART", 8);
  le_put32(h + 8, 0x00010000);
  le_put32(h + 12, GPT_HEADER_SIZE);
  le_put64(h + 24, this_lba);
  le_put64(h + 32, other_lba);
  le_put64(h + 40, first);
  le_put64(h + 48, last);
  memcpy(h + 56, guid, 16);
  le_put64(h + 72, entries_lba);
  le_put32(h + 80, GPT_ENTRIES);
  le_put32(h + 84, GPT_ENTRY_SIZE);
  le_put32(h + 88, entries_crc);
  le_put32(h + 16, crc(h, GPT_HEADER_SIZE));
}

int write_gpt(device &d, const partition_request *r) {
  if (r->count < 1 || r->count > GPT_ENTRIES || d.sectors < 2 * (GPT_ENTRY_SECTORS + 2) + 1) return 22;
  const uint64_t first = 2 + GPT_ENTRY_SECTORS;
  const uint64_t last = d.sectors - 2 - GPT_ENTRY_SECTORS;
  std::vector<extent> ext;
  if (int e = place_rows(r, first, last, &ext)) return e;
  std::vector<uint8_t> entries(GPT_ENTRIES * GPT_ENTRY_SIZE, 0);
  for (int i = 0; i < r->count; i++) {
    uint8_t *e = &entries[size_t(i) * GPT_ENTRY_SIZE];
    memcpy(e, k_basic_data, 16);
    random_guid(e + 16);
    le_put64(e + 32, ext[size_t(i)].first);
    le_put64(e + 40, ext[size_t(i)].first + ext[size_t(i)].count - 1);
    const char *name = r->rows[i].name;
    for (int u = 0; u < GPT_NAME_UNITS - 1 && name[u]; u++) le_put16(e + GPT_NAME_OFFSET + 2 * u, uint8_t(name[u]));
  }
  uint32_t ecrc = crc(entries.data(), entries.size());
  uint8_t guid[16];
  random_guid(guid);
  // Protective MBR over the whole disk.
  uint8_t s[PART_SECTOR] = {};
  mbr_entry(s + MBR_TABLE, 0, MBR_TYPE_GPT_PROTECTIVE, 1, d.sectors - 1);
  s[MBR_SIGNATURE] = 0x55;
  s[MBR_SIGNATURE + 1] = 0xAA;
  uint8_t primary[PART_SECTOR], backup[PART_SECTOR];
  const uint64_t last_lba = d.sectors - 1;
  gpt_header(primary, 1, last_lba, first, last, guid, 2, ecrc);
  gpt_header(backup, last_lba, 1, first, last, guid, last_lba - GPT_ENTRY_SECTORS, ecrc);
  bool ok = d.write(0, s, 1) && d.write(2, entries.data(), GPT_ENTRY_SECTORS) &&
            d.write(last_lba - GPT_ENTRY_SECTORS, entries.data(), GPT_ENTRY_SECTORS) &&
            d.write(last_lba, backup, 1) && d.write(1, primary, 1);
  return ok ? 0 : 5;
}

// Reads the extents of a valid GPT (primary header, else the backup).
bool read_gpt(device &d, std::vector<extent> *out) {
  for (uint64_t lba : {uint64_t(1), d.sectors - 1}) {
    uint8_t h[PART_SECTOR];
    if (!d.read(lba, h, 1) || memcmp(h, "EFI PART", 8) != 0) continue;
    uint32_t size = le_get32(h + 12);
    if (size < GPT_HEADER_SIZE || size > PART_SECTOR) continue;
    uint32_t want = le_get32(h + 16);
    le_put32(h + 16, 0);
    if (crc(h, size) != want) continue;
    uint64_t elba = le_get64(h + 72);
    uint32_t n = le_get32(h + 80), esize = le_get32(h + 84);
    if (esize < 128 || esize > 4096 || n == 0 || n > 1024 || elba >= d.sectors) continue;
    uint64_t bytes = uint64_t(n) * esize;
    uint64_t secs = (bytes + PART_SECTOR - 1) / PART_SECTOR;
    if (elba + secs > d.sectors) continue;
    std::vector<uint8_t> e(size_t(secs * PART_SECTOR));
    if (!d.read(elba, e.data(), int(secs)) || crc(e.data(), size_t(bytes)) != le_get32(h + 88)) continue;
    for (uint32_t i = 0; i < n && out->size() < size_t(PART_MAX_ROWS); i++) {
      const uint8_t *p = &e[size_t(i) * esize];
      static const uint8_t zero[16] = {};
      if (memcmp(p, zero, 16) == 0) continue;
      uint64_t f = le_get64(p + 32), l = le_get64(p + 40);
      if (l < f || l >= d.sectors) continue;
      out->push_back({f, l - f + 1});
    }
    return true;
  }
  return false;
}

int read_table(device &d, std::vector<extent> *out) {
  uint8_t s[PART_SECTOR];
  if (!d.read(0, s, 1)) return 5;
  if (s[MBR_SIGNATURE] != 0x55 || s[MBR_SIGNATURE + 1] != 0xAA) return 203;
  if (s[MBR_TABLE + 4] == MBR_TYPE_GPT_PROTECTIVE) return read_gpt(d, out) ? 0 : 203;
  for (int i = 0; i < MBR_ENTRIES; i++) {
    const uint8_t *e = s + MBR_TABLE + MBR_ENTRY * i;
    uint32_t first = le_get32(e + 8), count = le_get32(e + 12);
    if (e[4] == 0 || count == 0) continue;
    if ((e[0] != 0 && e[0] != 0x80) || uint64_t(first) + count > d.sectors) return 203;
    out->push_back({first, count});
  }
  return 0;
}

}  // namespace

int make_partitions(const char *device_name, partition_request *request) {
  if (!device_name || !request || (request->kind != PART_KIND_MBR && request->kind != PART_KIND_GPT))
    return 22;
  device d(device_name);
  if (!d.ok()) return d.status ? d.status : 5;
  int r = request->kind == PART_KIND_MBR ? write_mbr(d, request) : write_gpt(d, request);
  if (r)
    logger_print(LOG_DEBUG, "PART_MGR: failed to write the %s on %s (%d)\n",
                 request->kind == PART_KIND_MBR ? "MBR" : "GPT", device_name, r);
  return r;
}

int load_partitions(const char *device_name, partition_request *request) {
  if (!device_name || strlen(device_name) > 30) return 22;
  std::vector<extent> ext;
  {
    device d(device_name);
    if (!d.ok()) return d.status ? d.status : 5;
    if (int r = read_table(d, &ext)) return r;
  }
  if (request) request->count = 0;
  for (size_t i = 0; i < ext.size(); i++) {
    char name[32];
    snprintf(name, sizeof name, "%s%c", device_name, char('A' + i));
    int st = fs_device_duplicate(name, device_name);
    if (st != 0 && st != 302) return st;
    int ost = 0;
    fs_dte *p = fs_device_open(name, &ost);
    if (!p) return ost ? ost : 5;
    fs_window w{ext[i].first * PART_SECTOR, int64_t(ext[i].count * PART_SECTOR)};
    int ist = 0;
    int r = fs_device_ioctl(p, FS_IOC_SET_WINDOW, &w, &ist);
    fs_device_close(p);
    if (r < 0) return ist ? ist : 5;
    if (request && request->count < PART_MAX_ROWS) {
      partition_row &row = request->rows[request->count++];
      row.start = int64_t(w.start);
      row.size = w.length;
      snprintf(row.device_name, sizeof row.device_name, "%s", name);
    }
  }
  return 0;
}

int part_mgr_reload_partitions(const char *device_name) {
  for (int i = 0; i < PART_MAX_ROWS; i++) {
    char name[32];
    snprintf(name, sizeof name, "%s%c", device_name, char('A' + i));
    fs_device_remove(name);
  }
  return load_partitions(device_name, nullptr);
}
