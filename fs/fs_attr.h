// FAT attribute bytes and the switch's mode words, and joining a directory
// and a name into a path.
#pragma once

#include <cstddef>
#include <cstdint>

// FAT directory entry attribute bits.
constexpr uint8_t FS_ATTR_READ_ONLY = 0x01;
constexpr uint8_t FS_ATTR_HIDDEN = 0x02;
constexpr uint8_t FS_ATTR_SYSTEM = 0x04;
constexpr uint8_t FS_ATTR_VOLUME = 0x08;
constexpr uint8_t FS_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FS_ATTR_ARCHIVE = 0x20;

// All permissions, less the write bits for read-only and the execute bits
// for hidden, only the owner's bits for system; plus the directory bit for
// a directory, nothing for a volume label, the regular-file bit otherwise.
uint32_t fs_dos_attr_to_mode(uint8_t attributes);
// The inverse for the read-only, hidden, system and directory bits:
// read-only without any write bit, hidden without any execute bit, system
// without any group or other bit.
uint8_t fs_mode_to_dos_attr(uint32_t mode);
// directory + "/" + name into destination (size bytes), with exactly one '/'
// between them and backslashes turned into slashes. 0, or 60 when it does
// not fit (destination is then empty): a cut path could name another file.
int fs_path_join(char *destination, size_t size, const char *directory, const char *name);
