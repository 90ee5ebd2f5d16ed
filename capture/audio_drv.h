// The audio device: the audio channels of the SoC's audio codec interface
// (ACI) opened by path as the /tool device "AUD" ("/tool/aud/in0",
// "/tool/aud/out1"). It turns the byte-oriented open, read, write and
// close of the device table into the ACI stream operations, which count
// 16-bit samples. Channel names are matched without case, so "in0" (the
// pre-trigger path's form) and "IN0" open the same channel.
#pragma once

constexpr int AUD_NAME_MAX = 9;    // characters of the name after the last separator
constexpr int AUD_ACCESS_READ = 1;
constexpr int AUD_ACCESS_WRITE = 2;

// Open (path, access type 1 read / 2 write): the stream handle, or -1.
int aud_drv_open_access(const char *path, int access);
// The /tool device slots (mode: the open modes of core/tool/tool_dev.h).
int aud_drv_open(const char *path, int mode, int arg);
int aud_drv_read(int handle, void *buffer, int bytes);
int aud_drv_write(int handle, const void *data, int bytes);
int aud_drv_close(int handle);
