// Flash drive folders in the data directory (see nvd_fs.h).
#include "platform/nvd_fs.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "core/unit_opts.h"
#include "platform/fileio.h"

namespace {

// g_lock guards g_root.
std::mutex g_lock;
std::string g_root;

std::string root_dir() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_root.empty() ? g_unit_options.data_dir : g_root;
}

// Drive number of "/nvd<n>" (ASCII case ignored), or -1.
int drive_of(const char *mount_point) {
  if (!mount_point || mount_point[0] != '/') return -1;
  const char *p = mount_point + 1;
  if ((p[0] | 0x20) != 'n' || (p[1] | 0x20) != 'v' || (p[2] | 0x20) != 'd') return -1;
  if (p[3] < '0' || p[3] > '9' || p[4] != 0) return -1;
  return p[3] - '0';
}

}  // namespace

void nvd_fs_set_root(const char *dir) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_root = dir ? dir : "";
}

int nvd_fs_host_dir(int n, char *out, int size) {
  if (n < 0 || n > 9 || !out || size <= 0) return -1;
  std::string root = root_dir();
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved)) root = resolved;
  int len = snprintf(out, size_t(size), "%s/nvd%d", root.c_str(), n);
  return len > 0 && len < size ? 0 : -1;
}

int nvd_fs_mount(const char *device, const char *mount_point) {
  (void)device;
  int n = drive_of(mount_point);
  if (n < 0) return FS_EINVAL;
  char dir[PATH_MAX];
  if (nvd_fs_host_dir(n, dir, sizeof dir) != 0) return FS_ENAMETOOLONG;
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return FS_EIO;
  char point[8];
  snprintf(point, sizeof point, "/nvd%d", n);
  if (fileio_mount(dir, point, "hostdir") != 0) return errno ? errno : FS_EIO;
  return 0;
}
