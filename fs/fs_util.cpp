// Helpers built on the file calls (fs_file.h): flushing every mount, the
// wildcard search, tree deletion, parent creation, file growth, unique
// names, the shift-register random numbers and the resources dump. The
// search, deletion and parent creation go through the POSIX calls, so they
// work on the platform's directories too.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/timerfn.h"
#include "fs/fs_attr.h"
#include "fs/fs_file.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "fs/fs_private.h"

namespace {
std::mutex g_stamp_lock;
uint64_t g_last_stamp;
uint32_t g_random;
void (*g_extra_dump)(FILE *stream);
}  // namespace

int fs_sync_all() {
  int n = 0;
  fs_mount_desc *list = fs_mount_list(nullptr, nullptr, nullptr, &n);
  int result = 0;
  for (int i = 0; i < n; i++) {
    int saved = errno;
    if (fs_pathctl(list[i].mount_point, FS_PATHCTL_FLUSH, nullptr) != 0) {
      if (errno != FS_ENOTSUP && errno != FS_EINVAL && result == 0) result = errno;
      errno = saved;
    }
  }
  fs_list_free(list);
  return result;
}

int fs_split_find_pattern(char directory[256], char pattern[64], const char *search_path) {
  if (!directory || !pattern || !search_path) return FS_EINVAL;
  char light[FS_PATH_BUF];
  if (int st = fs_canonical_light(light, search_path)) return st;
  const char *name = light;
  const char *slash = strrchr(light, '/');
  size_t dlen = 0;
  if (slash) {
    dlen = size_t(slash - light);
    if (dlen == 0) dlen = 1;  // "/x.txt" searches "/"
    name = slash + 1;
  }
  if (dlen > size_t(FS_PATH_MAX) || strlen(name) > 63) return FS_ENAMETOOLONG;
  memcpy(directory, light, dlen);
  directory[dlen] = 0;
  snprintf(pattern, 64, "%s", name[0] ? name : "*.*");
  return 0;
}

int fs_findnext(fs_find_rec *record) {
  if (!record || !record->dir) return fs_result(FS_EBADF);
  fs_dirent *e;
  for (;;) {
    int saved = errno;
    errno = 0;
    e = fs_posix_readdir(record->dir);
    if (!e) {
      if (errno == 0) errno = FS_ENOENT;
      return -1;
    }
    errno = saved;
    if (fs_wildcard_match(record->pattern, e->name)) break;
  }
  // The search record holds a cut copy of a longer name.
  if (snprintf(record->name, sizeof record->name, "%s", e->name) >= int(sizeof record->name))
    record->name[sizeof record->name - 1] = 0;
  record->mode = 0;
  record->size = 0;
  record->mtime = 0;
  char full[FS_PATH_BUF];
  int st = record->directory[0]
               ? fs_path_join(full, sizeof full, record->directory, record->name)
               : (snprintf(full, sizeof full, "%s", record->name), 0);
  fs_stat_rec sr;
  int saved = errno;
  if (st == 0 && fs_posix_stat(full, &sr) == 0) {
    record->mode = sr.mode;
    record->size = sr.size;
    record->mtime = sr.mtime;
  }
  errno = saved;
  return 0;
}

int fs_findfirst(fs_find_rec *record, const char *pattern) {
  if (!record || !pattern || !pattern[0]) return fs_result(FS_EINVAL);
  memset(record, 0, sizeof *record);
  if (int st = fs_split_find_pattern(record->directory, record->pattern, pattern))
    return fs_result(st);
  record->dir = fs_posix_opendir(record->directory);
  if (!record->dir) return -1;
  if (fs_findnext(record) != 0) {
    int saved = errno;
    fs_posix_closedir(record->dir);
    record->dir = nullptr;
    errno = saved == FS_ENOENT ? FS_ENOENT : saved;
    return -1;
  }
  return 0;
}

int fs_findclose(fs_find_rec *record) {
  if (!record || !record->dir) return fs_result(FS_EBADF);
  int r = fs_posix_closedir(record->dir);
  record->dir = nullptr;
  return r;
}

int fs_deltree(const char *path) {
  fs_posix_dir *d = fs_posix_opendir(path);
  if (!d) return -1;
  int result = 0;
  char full[FS_PATH_BUF];
  while (fs_dirent *e = fs_posix_readdir(d)) {
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    if (int st = fs_path_join(full, sizeof full, path, e->name)) {
      result = fs_result(st);
      continue;
    }
    fs_stat_rec sr;
    if (fs_posix_stat(full, &sr) != 0) {
      result = -1;
      continue;
    }
    if (sr.mode & FS_S_IFDIR) result = fs_deltree(full);
    else if (sr.mode & FS_S_IFREG) result = fs_posix_unlink(full);
  }
  int saved = errno;
  fs_posix_closedir(d);
  errno = saved;
  if (result == 0) {
    result = fs_posix_rmdir(path);
    logger_print(LOG_DEBUG, "FILEAPI: fs_deltree, rmdir <%s>, status %d\r\n", path, result);
  }
  return result;
}

int fs_mkdir_path(const char *path) {
  char cp[FS_PATH_BUF];
  if (fs_canonical_or_errno(cp, path)) return -1;
  for (size_t i = 1; cp[i]; i++) {
    if (cp[i] != '/') continue;
    cp[i] = 0;
    fs_stat_rec sr;
    int saved = errno;
    if (fs_posix_stat(cp, &sr) != 0) {
      errno = saved;
      if (fs_posix_mkdir(cp, FS_S_IRWXALL) != 0) return -1;
    }
    cp[i] = '/';
  }
  return 0;
}

int fs_file_grow(int descriptor, int64_t length) {
  fs_stat_rec sr;
  if (fs_posix_fstat(descriptor, &sr) != 0) return -1;
  if (sr.size >= length) return 0;
  return fs_posix_fcntl(descriptor, FS_F_GROW, intptr_t(length - sr.size)) < 0 ? -1 : 0;
}

int fs_file_set_size(int descriptor, int64_t size) {
  if (size < 0) return fs_result(FS_EINVAL);
  return fs_posix_fcntl(descriptor, FS_F_SET_SIZE, intptr_t(size)) < 0 ? -1 : 0;
}

int fs_unique_name(char *buffer, size_t size, const char *prefix, const char *text) {
  if (!buffer || size == 0) return FS_EINVAL;
  uint64_t stamp = ((uint64_t(fs_time_now()) << 16) | (timerfn_get_ms() & 0xFFFF)) &
                   0xFFFFFFFFFFFFull;
  {
    std::lock_guard<std::mutex> g(g_stamp_lock);
    if (stamp <= g_last_stamp) stamp = g_last_stamp + 1;
    g_last_stamp = stamp;
  }
  int n = snprintf(buffer, size, "%s%s%12.12llX", prefix ? prefix : "", text ? text : "",
                   (unsigned long long)stamp);
  if (n < 0 || size_t(n) >= size) {
    buffer[0] = 0;
    return FS_ENAMETOOLONG;
  }
  return 0;
}

uint32_t fs_random32() {
  os_irq_guard g;
  if (g_random == 0) {
    // Seed: the seconds' eight 4-bit groups, groups 4, 3, 5, 2, 6, 1, 7, 0
    // becoming groups 0 to 7.
    static const int k_from[8] = {4, 3, 5, 2, 6, 1, 7, 0};
    uint32_t t = fs_time_now();
    if (t == 0) t = 1;
    uint32_t seed = 0;
    for (int i = 0; i < 8; i++) seed |= ((t >> (4 * k_from[i])) & 0xF) << (4 * i);
    g_random = seed;
  }
  uint32_t v = g_random;
  uint32_t bit = ((v >> 31) ^ (v >> 30) ^ (v >> 29) ^ (v >> 27) ^ (v >> 25) ^ v) & 1;
  g_random = (v << 1) | bit;
  return g_random;
}

void fs_resources_dump_set_extra(void (*dump)(FILE *stream)) { g_extra_dump = dump; }

void fs_resources_dump(FILE *stream) {
  if (!stream) return;
  uint32_t now = fs_time_now();
  fprintf(stream, "FILESYS RESOURCES =>\r\n");
  fs_dump_devices(stream, now);
  fs_dump_mounts(stream, now);
  fs_dump_files(stream, now);
  if (g_extra_dump) g_extra_dump(stream);
}
