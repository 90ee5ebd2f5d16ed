// The system variable streams behind "/tool/svars": each open stream is a
// notification client ("svartool") of every variable whose change lines
// ("name=value\r\n") land in a 128 KiB byte ring that its reader takes out.
//
// States of a stream slot: free -> open (sysvar_stream_open) -> closing
// (sysvar_stream_close: readers and the writer are woken and refused) ->
// free once no thread is inside a read or write. A slot whose users do not
// leave in time stays closing and is never reused.
#pragma once

#include <cstdint>

constexpr int SVS_STREAMS = 128;
constexpr int SVS_RING_SIZE = 128 * 1024;

// State bits of a stream.
constexpr uint32_t SVS_OPEN = 0x1;
constexpr uint32_t SVS_DATA = 0x2;            // the ring holds bytes
constexpr uint32_t SVS_READER_WAITING = 0x4;  // a reader waits for bytes
constexpr uint32_t SVS_WRITER_WAITING = 0x8;  // the writer waits for room
constexpr uint32_t SVS_CLOSING = 0x10;

// Takes a free stream, creates its semaphore "strm", its event group
// "svar" and its ring; with attach 1 attaches the notification client
// "svartool" that appends to the ring. The stream index, or -1.
int sysvar_stream_open(int attach);
// Detaches the client, wakes and refuses readers and the writer, and frees
// the stream once they have left. 0, or -1 for a stream that is not open.
int sysvar_stream_close(int stream);
// Copies up to length bytes from the ring, waiting while it is empty, and
// wakes a waiting writer. The count, or -1 for an index of 128 or more, a
// stream that is not open, or one closed while waiting.
int svars_read(int stream, void *buffer, int length);
// The same waiting at most ticks (0: not at all): 0 when nothing came.
int svars_read_timed(int stream, void *buffer, int length, int ticks);
// Appends length bytes to the ring, waiting for room as the reader takes
// bytes out: length, or -1 when the stream is not open or is closed.
int svars_stream_write(int stream, const void *data, int length);
// The state bits of a stream (0 for a free one or a bad index).
uint32_t svars_stream_state(int stream);
// Streams open (diagnostics and tests).
int svars_stream_count();

// The /tool row "SVARS": open attaches a stream; read takes its bytes;
// writing is not supported.
int svars_tool_open(const char *path, int mode, int arg);
int svars_tool_close(int handle);
int svars_tool_read(int handle, void *buffer, int length);
int svars_tool_write(int handle, const void *data, int length);
