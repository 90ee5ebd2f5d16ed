// Named flash partitions over the flash I/O devices and the chip.
#include "config/flash.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "config/config_block.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/flash_dev.h"
#include "platform/flash_nor.h"
#include "platform/nvd_fs.h"

namespace {

struct part_cache_row {
  char name[FLASH_PART_NAME_MAX + 1];  // NUL first: free
  uint32_t base;
  uint32_t size;
};

part_cache_row g_cache[FLASH_CACHE_ENTRIES];
const flash_wdog_ops *g_wdog = nullptr;

void *as_ptr(uint32_t address) { return reinterpret_cast<void *>(uintptr_t(address)); }

// Stops the watchdog for a scope and restarts it on every way out.
struct wdog_pause {
  const char *file;
  int line;
  wdog_pause(const char *f, int l) : file(f), line(l) { flash_wdog_disable(file, line); }
  ~wdog_pause() { flash_wdog_enable(file, line); }
  wdog_pause(const wdog_pause &) = delete;
  wdog_pause &operator=(const wdog_pause &) = delete;
};

bool no_flash() {
  if (!g_config.cfg_no_flash) return false;
  errno = FLASH_ENODEV;
  return true;
}

int lookup(const char *name, uint32_t *base, uint32_t *size) {
  if (!name || !name[0]) return -1;
  for (const part_cache_row &row : g_cache) {
    if (row.name[0] && strncmp(row.name, name, FLASH_PART_NAME_MAX) == 0) {
      logger_print(LOG_DEBUG, "FLASH: Found partition %s\n", name);
      *base = row.base;
      *size = row.size;
      return 0;
    }
  }
  logger_print(LOG_DEBUG, "FLASH: Looking up partition %s in the FIS\n", name);
  const char *device = "/dev/flash2";
  int h = flash_dev_open(device);
  if (h < 0) {
    logger_print(LOG_DEBUG, "FLASH: failed to open %s for info\n", device);
    return -1;
  }
  uint32_t len = uint32_t(strnlen(name, FLASH_PART_NAME_MAX + 1));
  uint32_t b = 0, s = 0, four = 4;
  int rc = len <= uint32_t(FLASH_PART_NAME_MAX)
               ? flash_dev_set_config(h, FLASH_DEV_SET_FIS_NAME, name, &len)
               : -22;
  if (rc == 0) rc = flash_dev_get_config(h, FLASH_DEV_GET_SIZE, &s, &four);
  if (rc == 0) rc = flash_dev_get_config(h, FLASH_DEV_GET_BASE, &b, &four);
  flash_dev_close(h);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "FLASH: FIS partition \"%s\" not found on device \"%s\"\n", name,
                 device);
    return -1;
  }
  part_cache_row *free_row = nullptr;
  for (part_cache_row &row : g_cache)
    if (!row.name[0]) {
      free_row = &row;
      break;
    }
  if (free_row) {
    logger_print(LOG_DEBUG, "FLASH: Storing partition %s details\n", name);
    snprintf(free_row->name, sizeof free_row->name, "%s", name);
    free_row->base = b;
    free_row->size = s;
  } else {
    logger_print(LOG_DEBUG, "FLASH: No spare entries for partition %s\n", name);
  }
  *base = b;
  *size = s;
  return 0;
}

// Looks up a partition that has a usable extent; logs a missing one.
bool extent_of(const char *name, uint32_t *base, uint32_t *size) {
  if (lookup(name, base, size) != 0) return false;
  if (*base == 0 || *size == 0) {
    logger_print(LOG_DEBUG, "FLASH: Partition %s has no base or size (base %p, size %d)\n", name,
                 as_ptr(*base), int(*size));
    return false;
  }
  return true;
}

int lock_or_unlock(const char *name, bool lock) {
  wdog_pause paused(__FILE__, __LINE__);
  if (no_flash()) return -1;
  uint32_t base, size;
  if (!extent_of(name, &base, &size)) return -1;
  int rc;
  {
    os_irq_guard masked;
    rc = lock ? flash_nor_lock(base, size) : flash_nor_unlock(base, size);
  }
  if (rc != FLASH_NOR_OK) {
    logger_print(LOG_DEBUG,
                 lock ? "FLASH: Error locking partition %s, base %p, size %d\n"
                      : "FLASH: Error unlocking partition %s, base %p, size %d\n",
                 name, as_ptr(base), int(size));
    return -1;
  }
  return int(size);
}

}  // namespace

void flash_set_wdog_ops(const flash_wdog_ops *ops) { g_wdog = ops; }

void flash_wdog_disable(const char *file, int line) {
  const flash_wdog_ops *ops = g_wdog;
  if (ops && ops->disable) ops->disable(file, line);
}

void flash_wdog_enable(const char *file, int line) {
  const flash_wdog_ops *ops = g_wdog;
  if (ops && ops->enable) ops->enable(file, line);
}

int flash_lookup_partition(const char *name, uint32_t *base, uint32_t *size) {
  wdog_pause paused(__FILE__, __LINE__);
  if (no_flash() || !base || !size) return -1;
  return lookup(name, base, size);
}

int flash_lock_partition(const char *name) { return lock_or_unlock(name, true); }

int flash_unlock_partition(const char *name) { return lock_or_unlock(name, false); }

int flash_write_partition(const char *name, const void *data, int length) {
  wdog_pause paused(__FILE__, __LINE__);
  if (no_flash() || !data || length < 0) return -1;
  uint32_t base, size;
  if (!extent_of(name, &base, &size)) return -1;
  if (uint32_t(length) > size) {
    logger_print(LOG_DEBUG, "FLASH: Write size too large for partition %s (%d vs %d)\n", name,
                 length, int(size));
    return -1;
  }
  if (length == 0) return 0;
  // Erasing works on whole blocks: the blocks the write touches must all
  // lie inside the partition, or a neighbour would lose data.
  uint32_t block = flash_nor_block_size();
  uint64_t erase_end = block ? (uint64_t(length) + block - 1) / block * block : 0;
  if (block == 0 || (base - flash_nor_base()) % block != 0 || erase_end > size ||
      flash_nor_erase(base, uint32_t(length)) != FLASH_NOR_OK) {
    logger_print(LOG_DEBUG, "FLASH: Error erasing partition %s, base %p, size %d for write\n",
                 name, as_ptr(base), length);
    return -1;
  }
  int rc = flash_nor_program(base, data, uint32_t(length));
  if (rc != FLASH_NOR_OK) {
    logger_print(LOG_DEBUG, "FLASH: Error programming partition %s, base %p, size %d (%d)\n",
                 name, as_ptr(base), length, rc);
    return -1;
  }
  return length;
}

int flash_read_partition(const char *name, void *buffer, int length) {
  wdog_pause paused(__FILE__, __LINE__);
  if (no_flash() || !buffer || length < 0) return -1;
  uint32_t base, size;
  if (!extent_of(name, &base, &size)) return -1;
  if (uint32_t(length) > size) {
    logger_print(LOG_DEBUG, "FLASH: Read size too large for partition %s (%d vs %d)\n", name,
                 length, int(size));
    return -1;
  }
  if (length == 0) return 0;
  if (flash_nor_read(base, buffer, uint32_t(length)) != FLASH_NOR_OK) {
    logger_print(LOG_DEBUG, "FLASH: Error reading partition %s, base %p, size %d\n", name,
                 as_ptr(base), length);
    return -1;
  }
  return length;
}

int flash_mount_partition(int n) {
  wdog_pause paused(__FILE__, __LINE__);
  if (no_flash()) return -1;
  const char *device = "/dev/flash1";
  const char *part = "jffs2";
  if (n < 0 || n > 9) return -1;
  int h = flash_dev_open(device);
  if (h < 0) {
    logger_print(LOG_DEBUG, "FLASH: failed to find device %s (err %d)\n", device, h);
    return -1;
  }
  uint32_t len = uint32_t(strlen(part)), four = 4, base = 0, size = 0;
  int rc = flash_dev_set_config(h, FLASH_DEV_SET_FIS_NAME, part, &len);
  if (rc == 0) rc = flash_dev_get_config(h, FLASH_DEV_GET_BASE, &base, &four);
  if (rc == 0) rc = flash_dev_get_config(h, FLASH_DEV_GET_SIZE, &size, &four);
  flash_dev_close(h);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "FLASH: FIS partition \"%s\" not found\n", part);
    return -1;
  }
  {
    os_irq_guard masked;
    flash_nor_unlock(base, size);
  }
  char drive[8];
  snprintf(drive, sizeof drive, "/nvd%d", n);
  logger_print(LOG_DEBUG, "FLASH: mount  drive %s\n", drive);
  rc = nvd_fs_mount(device, drive);
  if (rc != 0) {
    logger_print(LOG_ERROR, "FLASH: Failed to mount %s (%d)\n", drive, rc);
    return -1;
  }
  return 0;
}

void flash_reset_cache() { memset(g_cache, 0, sizeof g_cache); }
