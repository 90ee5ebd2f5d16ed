// Directory tree walks with callbacks, over any mounted drive (fs_walk_tree)
// and over a CD (cd_walk_tree, the same walk that reports a failed first
// search).
//
// For each directory: the directory callback (user data, directory,
// depth); the file callback for each entry that matches the pattern and is
// not a directory, with a copy of its search record (name, mode, size,
// time); then, unless the depth is 1, each subdirectory whose name does not
// begin with "." is walked with depth - 1; last the done callback. A depth
// of 0 or less walks to the deepest level a path can hold.
//
// The walk keeps its own stack on the heap and holds no directory open
// while it walks a subdirectory, so deep trees need neither thread stack nor
// search slots.
#pragma once

#include "fs/fs_file.h"

typedef void (*fs_walk_dir_fn)(void *user, const char *directory, int depth);
typedef void (*fs_walk_file_fn)(void *user, const char *directory, const fs_find_rec *entry);
typedef void (*fs_walk_done_fn)(void *user, const char *directory);

// Levels walked for a depth of 0 or less.
constexpr int FS_WALK_MAX_LEVELS = 254;

// Number of files visited (the file callback calls). Callbacks may be NULL.
int fs_walk_tree(const char *directory, const char *pattern, int depth, fs_walk_dir_fn on_dir,
                 fs_walk_file_fn on_file, fs_walk_done_fn on_done, void *user);
int cd_walk_tree(const char *directory, const char *pattern, int depth, fs_walk_dir_fn on_dir,
                 fs_walk_file_fn on_file, fs_walk_done_fn on_done, void *user);
