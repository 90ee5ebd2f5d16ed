// File and diagnostic stubs, and the form-file load. Nothing here keeps
// state beyond the test's reader and each thread's extension buffer.
#include "core/os/rtos_stubs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_posix.h"
#include "web/dfile.h"

namespace {

int (*g_sfm_reader)(const char *path) = nullptr;

bool is_directory(const char *path) {
  fs_stat_rec st;
  return fs_posix_stat(path, &st) == 0 && (st.mode & FS_S_IFMT) == FS_S_IFDIR;
}

bool exists(const char *path) {
  fs_stat_rec st;
  return fs_posix_stat(path, &st) == 0;
}

}  // namespace

int report_heap() {
  logger_print(LOG_DEBUG, "NUKESTUBS: report_heap\n");
  return -1;
}

void list_dir(const char *path, FILE *stream) {
  const char *p = path ? path : "";
  logger_print(LOG_DEBUG, "NUKESTUBS: list_dir(%s)\n", p);
  if (stream) fprintf(stream, "NUKESTUBS: list_dir(%s)\n", p);
}

int nukestub_deltree(const char *path) { return path ? fs_deltree(path) : -1; }

int build_tree(const char *path) {
  if (!path || !*path) return -1;
  std::string so_far;
  const char *p = path;
  while (*p) {
    const char *slash = strchr(p + 1, '/');
    size_t n = slash ? size_t(slash - p) : strlen(p);
    so_far.append(p, n);
    p += n;
    if (so_far == "/" || so_far.empty()) continue;
    if (!exists(so_far.c_str()) && fs_posix_mkdir(so_far.c_str(), 0) != 0) {
      int err = errno;
      logger_print(LOG_DEBUG, "build_tree: Error making directory %s (%s/%d)\n", so_far.c_str(),
                   fileio_strerror(err), err);
    }
  }
  return is_directory(path) ? 0 : -1;
}

int nukestub_build_parent_tree(const char *file_path) {
  if (!file_path) return -1;
  const char *slash = strrchr(file_path, '/');
  if (!slash || slash == file_path) return 0;
  std::string parent(file_path, size_t(slash - file_path));
  if (is_directory(parent.c_str())) return 0;
  return build_tree(parent.c_str());
}

int nukestub_mkdir_path(const char *path) { return path ? fs_mkdir_path(path) : -1; }

const char *nukestub_file_extension(const char *path) {
  thread_local char extension[256];
  if (!path) return nullptr;
  size_t end = strcspn(path, "?");
  std::string name(path, end);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  snprintf(extension, sizeof extension, "%s", name.c_str() + dot + 1);
  return extension;
}

void sfm_set_reader(int (*reader)(const char *path)) { g_sfm_reader = reader; }

int sfm_load_all() {
  // One block of 256 names of 255 characters, as the list always was.
  char(*names)[SFM_NAME_MAX + 1] =
      static_cast<char(*)[SFM_NAME_MAX + 1]>(os_mem_alloc(size_t(SFM_FILES_MAX) * (SFM_NAME_MAX + 1)));
  if (!names) {
    logger_print(LOG_DEBUG, "SYSTEM: failed to allocate file array memory\n");
    return -1;
  }
  logger_print(LOG_DEBUG, "SYSTEM: looking for first SFM entry\n");
  int count = 0;
  fs_posix_dir *dir = fs_posix_opendir(SFM_DIRECTORY);
  if (!dir) {
    logger_print(LOG_DEBUG, "SYSTEM: found %d SFM files\n", 0);
    os_mem_free(names);
    return -1;
  }
  while (fs_dirent *e = fs_posix_readdir(dir)) {
    const char *ext = nukestub_file_extension(e->name);
    // FAT keeps short names in upper case: the extension matches either way.
    if (!ext || strcasecmp(ext, "sfm") != 0) continue;
    char full[SFM_NAME_MAX + 64];
    snprintf(full, sizeof full, "%s/%s", SFM_DIRECTORY, e->name);
    fs_stat_rec st;
    if (fs_posix_stat(full, &st) != 0) {
      logger_print(LOG_DEBUG, "SYSTEM: Error getting info on SFM entry\n");
      continue;
    }
    if ((st.mode & FS_S_IFMT) == FS_S_IFDIR) continue;
    if (count >= SFM_FILES_MAX) continue;
    snprintf(names[count], SFM_NAME_MAX + 1, "%s", e->name);
    count++;
  }
  fs_posix_closedir(dir);
  logger_print(LOG_DEBUG, "SYSTEM: found %d SFM files\n", count);
  const char *order[SFM_FILES_MAX];
  for (int i = 0; i < count; i++) order[i] = names[i];
  std::sort(order, order + count, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  int (*reader)(const char *) = g_sfm_reader ? g_sfm_reader : dfile;
  for (int i = 0; i < count; i++) {
    char full[SFM_NAME_MAX + 64];
    snprintf(full, sizeof full, "%s/%s", SFM_DIRECTORY, order[i]);
    reader(full);
  }
  os_mem_free(names);
  return count;
}
