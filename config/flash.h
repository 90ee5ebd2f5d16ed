// Named flash partitions: look-up of a partition of the flash image
// directory by name (through the whole-flash device "/dev/flash2"), read,
// write, lock and unlock of its whole extent, and the mount of the flash
// drive "/nvd<n>" on the device "/dev/flash1". Log lines begin "FLASH:".
//
// Every operation stops the hardware watchdog first and restarts it
// afterwards, on every path. The partition cache (FLASH_CACHE_ENTRIES
// rows of name, base and size) keeps its rows until restart; it is not
// locked: two threads looking up the same name store the same details.
#pragma once

#include <cstdint>

constexpr int FLASH_CACHE_ENTRIES = 4;
constexpr int FLASH_PART_NAME_MAX = 16;
constexpr int FLASH_ENODEV = 19;  // error number when the unit has no flash

// The board's watchdog stop and restart, given the caller's file and line.
// Empty slots do nothing.
struct flash_wdog_ops {
  void (*disable)(const char *file, int line);  // stops the watchdog
  void (*enable)(const char *file, int line);   // restarts it
};
// Sets the watchdog calls (NULL: none). The board layer sets them at
// start-up; tests count them.
void flash_set_wdog_ops(const flash_wdog_ops *ops);
// Used by this module and the boot loader module around each operation.
void flash_wdog_disable(const char *file, int line);
void flash_wdog_enable(const char *file, int line);

// Base and size of the partition named; 0, or -1 (not found, no flash:
// errno 19).
int flash_lookup_partition(const char *name, uint32_t *base, uint32_t *size);
// Lock or unlock the whole partition with interrupts masked; the
// partition size, or -1.
int flash_lock_partition(const char *name);
int flash_unlock_partition(const char *name);
// Erases length bytes from the partition's base and programs data there.
// A length above the partition size is refused before anything is erased.
// The length, or -1.
int flash_write_partition(const char *name, const void *data, int length);
// Reads length bytes from the partition's base. The length, or -1.
int flash_read_partition(const char *name, void *buffer, int length);
// Mounts the "jffs2" partition of "/dev/flash1" as drive "/nvd<n>". 0 or
// -1.
int flash_mount_partition(int n);
// Empties the partition cache (tests, and a new flash layout).
void flash_reset_cache();
