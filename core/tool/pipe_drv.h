// The named-pipe driver behind the /tool rows "PIPE" and "SPIPE": a pipe is
// found by name (upper-cased, at most 31 characters); opening a name twice
// gives the same pipe with one more link, and the last close deletes it.
// "SPIPE" reads always wait for data; "PIPE" reads wait only in blocking
// mode (ioctl 1). Handles are the pipe table's slot indexes (0-255).
#pragma once

#include <cstdio>

constexpr int PIPE_DRV_SLOTS = 256;
constexpr int PIPE_DRV_BUFFER = 32768;
constexpr int PIPE_IOCTL_BLOCKING_READ = 1;
constexpr int PIPE_IOCTL_BLOCKING_WRITE = 2;

int pipe_drv_open(const char *path, int mode, int arg);
int pipe_drv_close(int handle);
int pipe_write(int handle, const void *data, int length);
int pipe_read(int handle, void *buffer, int length);
int pipe_sread(int handle, void *buffer, int length);
int pipe_drv_ioctl(int handle, int request, void *argument);
// One line per open pipe (the console command PIPES).
void pipe_drv_list(FILE *console);
// Number of open pipes (tests and diagnostics).
int pipe_drv_count();
