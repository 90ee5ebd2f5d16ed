// The /tool device table: character devices, pipes and streams opened by
// path under "/tool" ("/tool/dbg", "/tool/nil", "/tool/com%d", ...). An
// open picks a row by the first path component (upper-cased; a row matches
// when the component begins with the row's name) and hands the rest to the
// row's driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct tool_device {
  const char *name;  // upper case
  int (*open)(const char *path, int mode, int arg);  // handle, or -1
  int (*close)(int handle);
  int (*read)(int handle, void *buffer, int length);
  int (*write)(int handle, const void *data, int length);
  int (*ioctl)(int handle, int request, void *argument);
  int (*fstat)(int handle, void *stat);
  int (*lseek)(int handle, long position, int whence);
  int kind;
};

// Open modes (the POSIX layer's values).
constexpr int TOOL_O_RDONLY = 0;
constexpr int TOOL_O_WRONLY = 1;
constexpr int TOOL_O_RDWR = 2;
constexpr int TOOL_O_NONBLOCK = 0x80;

// Mounts the "tool" file system on "/tool"; 0, or an error number.
int tool_mount();

// File calls on /tool paths; descriptors are small integers of this table.
// Failures return -1 and set errno (22 bad path or no row, 2 the driver
// refused the open, 9 bad descriptor).
int tool_open(const char *path, int mode);
int tool_close(int fd);
int tool_read(int fd, void *buffer, int length);
int tool_write(int fd, const void *data, int length);
int tool_ioctl(int fd, int request, void *argument);

// A stdio stream on a /tool path (the threads' standard streams); NULL and
// errno when the open fails. mode is "r" or "w".
FILE *tool_fopen(const char *path, const char *mode);
