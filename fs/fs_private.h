// Private to fs/: the switch's locks, start state, stamps and the links
// between the mount table and the file table. Never included from outside
// the folder.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/os/os.h"
#include "fs/fs_api.h"

// The seven locks of the switch, counting semaphores with a count of 1,
// created once on first use (device calls may come before fs_lib_init).
enum fs_lock_id {
  FS_MTAB_SEM,
  FS_FTAB_SEM,
  FS_FSTB_SEM,
  FS_DTAB_SEM,
  FS_LTAB_SEM,
  FS_DMON_SEM,
  FS_MMON_SEM,
  FS_LOCK_COUNT
};
os_sem *fs_lock(fs_lock_id id);

// Holds one of the switch's locks for a scope.
struct fs_lock_guard {
  os_sem *sem;
  bool held;
  explicit fs_lock_guard(fs_lock_id id) : sem(fs_lock(id)), held(true) { OS_SEM_WAIT(sem); }
  void unlock() {
    if (held) os_sem_post(sem);
    held = false;
  }
  void relock() {
    if (!held) OS_SEM_WAIT(sem);
    held = true;
  }
  ~fs_lock_guard() { unlock(); }
  fs_lock_guard(const fs_lock_guard &) = delete;
  fs_lock_guard &operator=(const fs_lock_guard &) = delete;
};

// 0 when the API is started and the caller runs in a thread, else 19.
int fs_api_ready();
// 1 when the caller runs in a thread.
int fs_in_thread();

// Seconds for the age and last-reference stamps.
uint32_t fs_time_now();
// The calling thread's name, "no thread" outside a thread.
void fs_thread_name(char out[32]);

// The current directory of the calling thread ("/" when none is set).
const char *fs_cwd_get();
int fs_cwd_set(const char *canonical);
int fs_cwd_key_init();

// Adds one user to a mount entry (file entries hold one while in use).
void fs_mte_hold(fs_mte *entry);
// Marks every open file entry of the mount dead (fs_umount).
void fs_files_mount_lost(fs_mte *entry);
// Binds the root file system's record to the mount entry "/".
int fs_mount_bind_root(fs_filesys *root);

// Parts of the resources dump (fs_resources_dump).
void fs_dump_devices(FILE *stream, uint32_t now);
void fs_dump_mounts(FILE *stream, uint32_t now);
void fs_dump_files(FILE *stream, uint32_t now);

// Canonicalises path into out and sets errno on failure: 0 or -1.
int fs_canonical_or_errno(char out[256], const char *path);

// Name order ignoring ASCII case (letters folded to upper case); the _len
// form compares the first a_length characters of a with the whole of b.
int fs_name_compare(const char *a, const char *b);
int fs_name_compare_len(const char *a, size_t a_length, const char *b);
void fs_name_upper(char *text);

// Sets errno to status when it is not 0; returns -1 then, else 0.
inline int fs_result(int status) {
  if (status == 0) return 0;
  errno = status;
  return -1;
}

// Lock-count underflow of mount and file entries.
[[noreturn]] void fs_assert_fail(int line);
