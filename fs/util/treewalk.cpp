// Directory tree walks; see treewalk.h.
//
// The walk is iterative: a frame per directory on a heap stack holds the
// directory's path, its depth and the names of its subdirectories still to
// walk, read while the directory was listed and then closed again.
#include "fs/util/treewalk.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_attr.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"

namespace {

struct walk_frame {
  std::string directory;
  int depth;                       // remaining levels, 1 = this one only
  std::vector<std::string> subdirs;
  size_t next = 0;
};

// Lists one directory: files matching the pattern go to the callback,
// subdirectories (when wanted) into the frame. 0, or the opendir error.
int walk_list(walk_frame &frame, const char *pattern, bool want_subdirs, fs_walk_file_fn on_file,
              void *user, int *files) {
  fs_posix_dir *dir = fs_posix_opendir(frame.directory.c_str());
  if (!dir) return errno ? errno : FS_ENOENT;
  while (fs_dirent *e = fs_posix_readdir(dir)) {
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    char full[FS_PATH_BUF];
    if (fs_path_join(full, sizeof full, frame.directory.c_str(), e->name) != 0) continue;
    uint32_t mode = e->mode;
    int64_t size = int64_t(e->size);
    uint32_t mtime = e->mtime;
    if (mode == 0) {
      fs_stat_rec sr;
      if (fs_posix_stat(full, &sr) != 0) continue;
      mode = sr.mode;
      size = sr.size;
      mtime = sr.mtime;
    }
    if (mode & FS_S_IFDIR) {
      if (want_subdirs && e->name[0] != '.') frame.subdirs.emplace_back(full);
      continue;
    }
    if (!fs_wildcard_match(pattern, e->name)) continue;
    fs_find_rec record{};
    // The search record holds 63 characters of the name.
    size_t name_len = strnlen(e->name, sizeof record.name - 1);
    memcpy(record.name, e->name, name_len);
    record.name[name_len] = 0;
    record.mode = mode;
    record.size = size;
    record.mtime = mtime;
    size_t dir_len = std::min(frame.directory.size(), sizeof record.directory - 1);
    memcpy(record.directory, frame.directory.data(), dir_len);
    size_t pat_len = strnlen(pattern, sizeof record.pattern - 1);
    memcpy(record.pattern, pattern, pat_len);
    (*files)++;
    if (on_file) on_file(user, frame.directory.c_str(), &record);
  }
  fs_posix_closedir(dir);
  return 0;
}

int walk(const char *directory, const char *pattern, int depth, fs_walk_dir_fn on_dir,
         fs_walk_file_fn on_file, fs_walk_done_fn on_done, void *user, bool report_first) {
  if (!directory) return 0;
  if (!pattern || !pattern[0]) pattern = "*";
  if (depth <= 0 || depth > FS_WALK_MAX_LEVELS) depth = FS_WALK_MAX_LEVELS;
  int files = 0;
  std::vector<walk_frame> stack;
  stack.push_back({directory, depth, {}, 0});
  bool first = true;
  bool entered = true;
  while (!stack.empty()) {
    walk_frame &top = stack.back();
    if (entered) {
      entered = false;
      if (on_dir) on_dir(user, top.directory.c_str(), top.depth);
      int st = walk_list(top, pattern, top.depth != 1, on_file, user, &files);
      if (st && first && report_first) printf("error - %d \n", st);
      first = false;
    }
    if (top.next < top.subdirs.size()) {
      std::string child = top.subdirs[top.next++];
      int child_depth = top.depth - 1;
      stack.push_back({std::move(child), child_depth, {}, 0});
      entered = true;
      continue;
    }
    if (on_done) on_done(user, top.directory.c_str());
    stack.pop_back();
  }
  return files;
}

}  // namespace

int fs_walk_tree(const char *directory, const char *pattern, int depth, fs_walk_dir_fn on_dir,
                 fs_walk_file_fn on_file, fs_walk_done_fn on_done, void *user) {
  return walk(directory, pattern, depth, on_dir, on_file, on_done, user, false);
}

int cd_walk_tree(const char *directory, const char *pattern, int depth, fs_walk_dir_fn on_dir,
                 fs_walk_file_fn on_file, fs_walk_done_fn on_done, void *user) {
  return walk(directory, pattern, depth, on_dir, on_file, on_done, user, true);
}
