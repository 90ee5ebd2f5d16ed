// Direct access to the flash image directory through the boot monitor's
// call table: slot count, look-up by name, slot writes, new entries, the
// write-back of the directory, and the search for free flash.
//
// Each boot monitor call runs with the scheduler suspended and interrupts
// masked. Results are POSIX error numbers: 0 success, 2 not found, 5 I/O
// (a slot that cannot be read, a failed write-back), 12 out of memory,
// 19 no flash, 22 bad argument, 28 no room.
#pragma once

#include <cstdint>

#include "platform/boot_monitor.h"

// A directory entry, 44 bytes as the boot monitor returns it.
using flash_fis_entry = boot_fis_desc;

// Checks that the flash layer answers and marks the directory usable; the
// other calls do this themselves when needed. 0 or 19.
int flash_fis_init();
// Number of directory slots, or -1.
int flash_fis_count();
// Finds the entry named (ASCII case ignored): 0 with the entry and its
// slot index; 2 not found; 5 a slot could not be read; 22 for an empty
// name or one beginning with 0xFF.
int flash_fis_lookup(const char *name, flash_fis_entry *entry, int *index);
// Writes slot index (held by the boot monitor until the commit). 22 for a
// bad index, a missing entry, an extent that is not whole blocks inside
// the flash, or a refused write. Counts a pending change.
int flash_fis_set_entry(int index, const flash_fis_entry *entry);
// Stores entry under name in the first empty slot: 0 with the index; 28
// none free; 22 bad name or entry.
int flash_fis_create(const char *name, const flash_fis_entry *entry, int *index);
// Writes the directory back when changes are pending. 0 or 5.
int flash_fis_commit();
// Changes written but not yet committed.
int flash_fis_pending();
// First run of free, address-contiguous blocks at or above min_address
// whose total reaches size: 0 with its base and length; 5 directory read
// error; 12 no memory; 19 no flash; 22 size 0; 28 no run is large enough.
int flash_fis_find_space(uint32_t size, uint32_t min_address, uint32_t *base, uint32_t *length);
