// Two small file-system types of the switch.
//
// DEV_FS (type number 0), mounted at /DEVICE by the drive set-up, opens any
// entry of the device table as a file: /DEVICE/DH0 is the device DH0 (names
// ignore case), read and written in bytes at a 64-bit position through
// descriptors. Listing /DEVICE gives one directory record per installed
// device (mode FS_S_IFBLK or FS_S_IFCHR by the device class).
//
// ROOT_FS is the root "/" of the switch, mounted by fs_lib_init; it is not
// in the type table. Listing it shows one directory per mount that has a
// device name, without the leading '/' (a mount at /HDD0 appears as HDD0).
#pragma once

#include "fs/fs_api.h"

// Registers DEV_FS: 0 or -1 with errno (302 when registered already).
int devfs_register();
// Builds the root's record and binds it to the mount entry "/": 0, or -1
// with errno 23 (no mount entry) or 302 (mounted already).
int rootfs_mount_root();
// DEV_FS open: opens the device named by the rest of the path (without its
// leading '/'): status (22 empty rest, 19 unknown device).
int dev_open(fs_mte *mount, const char *rest, int flags, uint32_t mode, fs_fte *file);
