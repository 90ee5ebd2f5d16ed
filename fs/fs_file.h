// The file table of the file-system switch and the file, directory and path
// calls through it, with the helpers built on them (search, tree deletion,
// parent creation, unique names, the resources dump).
//
// Descriptors are file-table indices (0 to 2047); the POSIX layer adds
// 10000. Every call first checks that the API is started and that it runs
// in a thread, and otherwise fails with 19 (so the POSIX layer falls back to
// the platform). Results are 0 or a count on success, -1 (NULL for
// pointers) with errno on failure.
//
// States of a file entry: free -> in use while its type's open or opendir
// runs (fs_fte_alloc) -> open (FS_FFLAG_OPEN) until fs_close or fs_closedir
// -> free when its last lock is released (fs_fte_put). A type, or the
// switch when the mount goes away, may mark an open entry dead
// (FS_FFLAG_DEAD): it stays open and every call but close answers 301.
//
// Locks: FTAB_SEM serialises allocating and freeing entries; an entry's lock
// count and flags change with interrupts masked, so any thread may use a
// descriptor and the entry stays valid until the last call on it is done.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fs/fs_api.h"

constexpr int FS_FILES_MAX = 2048;

constexpr uint8_t FS_FFLAG_USED = 0x01;
constexpr uint8_t FS_FFLAG_OPEN = 0x02;
constexpr uint8_t FS_FFLAG_DEAD = 0x80;

constexpr uint8_t FS_KIND_FILE = 0;
constexpr uint8_t FS_KIND_DIR = 2;

struct fs_fte {
  int64_t position;     // kept by the type
  uint32_t flags;       // open flags
  uint32_t type_word;   // for the type (DEV_FS: time-out of non-blocking transfers)
  const fs_file_ops *ops;
  fs_mte *mount;        // held (one mount user) while the entry is in use
  void *object;         // the type's object for this file
  uintptr_t object_word;
  uint32_t index;
  uint8_t v_flags;
  uint8_t kind;
  uint32_t lock;
  char thread[32];
  uint32_t age;
  uint32_t last_ref;
  char *name;           // canonical path, may be NULL when memory ran out
  uint64_t bytes;
};

constexpr uint32_t FS_DIR_MAGIC = 0x4449522a;  // "*RID" in memory order

struct fs_dir_handle {
  uint32_t magic;
  uint32_t index;
  fs_dirent record;
};

// Path controls sent through fs_pathctl.
constexpr uint32_t FS_PATHCTL_FLUSH = 0x2000F001;
constexpr uint32_t FS_PATHCTL_SET_ATTRIBUTES = 0x4004F005;
constexpr uint32_t FS_PATHCTL_VOLUME_INFO = 0x8040F000;
constexpr uint32_t FS_PATHCTL_CONTIGUOUS = 0xC014F004;
constexpr uint32_t FS_PATHCTL_FREE_EXTENTS = 0xC014F006;

// fcntl commands of the FAT engine used by the helpers; the argument points
// at an intptr_t holding the byte count.
constexpr int FS_F_SET_SIZE = 257;
constexpr int FS_F_GROW = 258;

// ---- entries (for file-system types) -------------------------------------------
fs_fte *fs_fte_alloc(fs_mte *mount, uint8_t kind, const char *path);
fs_fte *fs_fte_get(int index);
void fs_fte_put(fs_fte *entry);
// Entries in use (diagnostics and tests).
int fs_files_in_use();

// ---- descriptor calls ---------------------------------------------------------------
int fs_open(const char *path, int flags, uint32_t mode);
int fs_read(int descriptor, void *buffer, int length);
int fs_write(int descriptor, const void *data, int length);
int64_t fs_lseek(int descriptor, int64_t offset, int whence);
int fs_ioctl(int descriptor, uint32_t command, void *argument);
// argument is the address of the caller's value (an intptr_t for 16).
int fs_fcntl(int descriptor, int command, void *argument);
int fs_fstat(int descriptor, fs_stat_rec *record);
int fs_close(int descriptor);
int fs_isatty(int descriptor);

// ---- directory calls ----------------------------------------------------------------
fs_dir_handle *fs_opendir(const char *path);
// The handle's record, or NULL at the end (errno unchanged) or on error.
fs_dirent *fs_readdir(fs_dir_handle *handle);
int fs_rewinddir(fs_dir_handle *handle);
int fs_closedir(fs_dir_handle *handle);

// ---- path calls -----------------------------------------------------------------------
int fs_stat(const char *path, fs_stat_rec *record);
int fs_unlink(const char *path);
int fs_mkdir(const char *path, uint32_t mode);
int fs_rmdir(const char *path);
int fs_rename(const char *old_path, const char *new_path);  // 18 across mounts
int fs_link(const char *old_path, const char *new_path);
int fs_pathctl(const char *path, uint32_t command, void *record);
int fs_format(void *request, const char *type_name);
// The request's result word, or the status.
int fs_get_free_extents(const char *path, const uint32_t words[4]);

// ---- current directory ------------------------------------------------------------------
// buffer, or NULL with 34 when the directory's length is not below size.
char *fs_getcwd(char *buffer, size_t size);
int fs_chdir(const char *path);

// ---- helpers ------------------------------------------------------------------------------

// Sends FS_PATHCTL_FLUSH to every mount; 0, or the first failure of a type
// that supports it.
int fs_sync_all();

struct fs_posix_dir;
struct fs_find_rec {
  char name[64];  // last match
  uint32_t mode;
  int64_t size;
  uint32_t mtime;
  fs_posix_dir *dir;
  char directory[256];
  char pattern[64];
};
// 0 with the first match, or -1 with errno (22, 2 no match, opendir's code).
int fs_findfirst(fs_find_rec *record, const char *pattern);
int fs_findnext(fs_find_rec *record);
int fs_findclose(fs_find_rec *record);
// Splits a search path into its directory (up to the last '/', made light
// canonical, at most 254 characters) and its name pattern (at most 63; empty
// becomes "*.*"). Buffers of 256 and 64 bytes. Status.
int fs_split_find_pattern(char directory[256], char pattern[64], const char *search_path);

// Deletes a directory tree through the POSIX calls: 0 or -1.
int fs_deltree(const char *path);
// Creates every missing directory above the last component: 0 or -1.
int fs_mkdir_path(const char *path);
// Grows the file to length (fcntl FS_F_GROW) / sets its size (FS_F_SET_SIZE).
// The descriptors are the POSIX layer's.
int fs_file_grow(int descriptor, int64_t length);
int fs_file_set_size(int descriptor, int64_t size);
// prefix, text and a 48-bit stamp as 12 hex digits, unique per call.
// Status (60 when it does not fit).
int fs_unique_name(char *buffer, size_t size, const char *prefix, const char *text);
uint32_t fs_random32();
// Prints the device, mount and file tables, then whatever the extra dumper
// (the FAT engine's tables) prints.
void fs_resources_dump(FILE *stream);
void fs_resources_dump_set_extra(void (*dump)(FILE *stream));
