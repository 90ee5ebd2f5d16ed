// Stand-in for the flash I/O devices of the board: "/dev/flash2" covers
// the whole flash and "/dev/flash1" is the device that a flash file
// system mounts. A handle can be narrowed to one partition of the flash
// image directory by name; it then answers that partition's base and
// size. Erase, program and lock go to the chip itself (flash_nor.h).
//
// One mutex guards the handle table.
#pragma once

#include <cstdint>

constexpr int FLASH_DEV_HANDLES = 8;

// Configuration keys.
constexpr uint32_t FLASH_DEV_SET_FIS_NAME = 0x680;  // select a partition: name, length
constexpr uint32_t FLASH_DEV_GET_SIZE = 0x605;      // uint32_t size of the selection
constexpr uint32_t FLASH_DEV_GET_BASE = 0x607;      // uint32_t flash address of the selection

// Opens a device by name; a handle (0 or more), or -2 for an unknown
// device or when the flash is absent, -23 when the table is full.
int flash_dev_open(const char *name);
// 0, or -9 for a handle not open.
int flash_dev_close(int handle);
// FLASH_DEV_SET_FIS_NAME: buffer holds the name, *length its length
// (at most 16, compared exactly with the directory's names). 0, -2 when no
// directory entry has that name, -22 for a bad key or length, -9 bad handle.
int flash_dev_set_config(int handle, uint32_t key, const void *buffer, uint32_t *length);
// FLASH_DEV_GET_SIZE / FLASH_DEV_GET_BASE into a uint32_t (*length at
// least 4, set to 4). Without a selection the whole flash. 0 or -22, -9.
int flash_dev_get_config(int handle, uint32_t key, void *buffer, uint32_t *length);
