// Stand-in for the flash file system under the flash drive: the drive
// "/nvd<n>" is the folder "nvd<n>" of the data directory, mounted in the
// platform file layer as a host directory (platform/fileio.h), so files
// written on the drive survive restarts as they would in flash.
#pragma once

// Folder that holds the nvd<n> folders; NULL or "" goes back to the
// unit's data directory (tests pass a temporary folder).
void nvd_fs_set_root(const char *dir);
// The absolute host folder of drive n (0-9) into out; 0, or -1 when it
// does not fit or n is out of range.
int nvd_fs_host_dir(int n, char *out, int size);
// Mounts the flash device (its name is only logged by the caller) on
// mount_point "/nvd<n>", creating the folder when missing. 0, or the
// file layer's error number (22 for another mount point).
int nvd_fs_mount(const char *device, const char *mount_point);
