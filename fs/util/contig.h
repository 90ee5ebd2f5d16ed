// Contiguous-file streams (FCONTIG) and block-cached files.
//
// A contiguous-file stream reads and writes a file whose clusters lie in one
// unbroken run straight on the block device, at the device byte offset of
// the file's first byte plus the file position, through a buffer of whole
// 512-byte blocks. The FAT engine only finds the run (file controls 260 and
// 261) and shortens the file (257). The file never grows through a stream.
// A stream can also be opened over a run of clusters of a mounted volume
// given by first cluster and size.
//
// Stream states (flags): free -> in use (fcontig_open, fcontig_open_dev) ->
// read mode (FCONTIG_READ: the buffer holds device data from ptr on) or
// write mode (FCONTIG_WRITE: the buffer holds data not yet written, from
// the block-aligned file position pos - (ptr - buffer)) -> free
// (fcontig_close). A short device transfer sets FCONTIG_ERROR, after which
// seek, flush, write and truncate fail.
//
// Slots are taken with interrupts masked, so any thread may open a stream;
// a stream itself is used by one thread at a time and has no lock.
//
// A block-cached file (blkfile) keeps a file as an array of 512-byte blocks
// behind a 64-entry write-back cache, hashed by block number into 128
// buckets, replaced least recently used first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs_api.h"

constexpr int FCONTIG_STREAMS = 30;
constexpr uint32_t FCONTIG_BLOCK = 512;
constexpr uint32_t FCONTIG_MAX_BUFFER = 0xFFFFFE00u;

// Stream flags.
constexpr uint16_t FCONTIG_IN_USE = 0x0001;
constexpr uint16_t FCONTIG_READ = 0x0002;
constexpr uint16_t FCONTIG_WRITE = 0x0004;
constexpr uint16_t FCONTIG_OWN_BUFFER = 0x0100;
constexpr uint16_t FCONTIG_OWN_FD = 0x0200;
constexpr uint16_t FCONTIG_ERROR = 0x8000;

struct fcontig_stream {
  int fd;                  // the POSIX descriptor, when the stream opened the file
  fs_dte *device;          // where the data lies
  uint16_t flags;
  uint64_t device_offset;  // device byte offset of file position 0
  int64_t size;            // file size in bytes
  uint8_t *buffer;
  uint32_t buffer_size;    // a multiple of 512
  uint8_t *ptr;            // next byte to take or fill
  uint32_t left;           // read mode: bytes left to take; write mode: room left
  int64_t position;
  int64_t remain;          // bytes from the position to the end of the file
  bool tail_merged;        // write mode: bytes after ptr in its block are device data
};

// Opens a contiguous regular file of non-zero size. buffer of buffer_size
// bytes is used when given (its size taken down to whole blocks; a buffer
// smaller than one block is not used); otherwise the stream allocates one
// of buffer_size rounded up to 512 (512 when 0). NULL on failure.
fcontig_stream *fcontig_open(const char *path, void *buffer, uint32_t buffer_size);
// A stream over size bytes of the cluster run from first_cluster on the
// volume mounted at mount_path. NULL for cluster 0 or 1, no volume, or a run
// that does not lie inside the volume's data area.
fcontig_stream *fcontig_open_dev(const char *mount_path, uint32_t first_cluster, int64_t size,
                                 void *buffer, uint32_t buffer_size);
// Bytes transferred: at most the bytes to the end of the file.
int64_t fcontig_read(void *buffer, int64_t length, fcontig_stream *stream);
int64_t fcontig_write(const void *buffer, int64_t length, fcontig_stream *stream);
// whence 0 set, 1 current, 2 end: the new position (0..size), or -1.
int64_t fcontig_seek(fcontig_stream *stream, int64_t offset, int whence);
// Writes a write-mode buffer: 0 or -1.
int fcontig_flush(fcontig_stream *stream);
// Shortens a stream's own file: 0, or -1 with errno 9.
int fcontig_truncate(fcontig_stream *stream, int64_t new_size);
// Flushes, frees and closes: the flush result, -1 for a stream not in use.
int fcontig_close(fcontig_stream *stream);
int64_t fcontig_tell(fcontig_stream *stream);
int64_t fcontig_size(fcontig_stream *stream);
uint64_t fcontig_device_offset(fcontig_stream *stream);
fs_dte *fcontig_device(fcontig_stream *stream);
// Streams in use (diagnostics and tests).
int fcontig_streams_in_use();

// ---- block-cached files ----------------------------------------------------------
constexpr int BLKFILE_BUCKETS = 128;
constexpr int BLKFILE_ENTRIES = 64;
constexpr uint32_t BLKFILE_MAGIC = 0x424C4B46;  // "BLKF"

// Statuses.
constexpr int BLKFILE_OK = 0;
constexpr int BLKFILE_FAIL = -1;
constexpr int BLKFILE_NO_FILE = -2;
constexpr int BLKFILE_BEYOND = -3;
constexpr int BLKFILE_SEEK_FAILED = -6;
constexpr int BLKFILE_SHORT_WRITE = -7;
constexpr int BLKFILE_SHORT_READ = -8;

struct blkfile_entry {
  int16_t hash_next, hash_prev;  // -1 ends a chain
  int16_t use_next, use_prev;
  int32_t block;                 // -1 when free
  bool dirty;
  uint8_t data[512];
};

struct blkfile {
  uint32_t magic;
  int16_t buckets[BLKFILE_BUCKETS];
  int16_t use_head, use_tail;    // most recent first
  int fd;
  int32_t blocks;                // file length in blocks
  blkfile_entry *entries;        // BLKFILE_ENTRIES of them
};

// Opens or creates the file, extends it with zeros to blocks x 512 bytes.
// NULL with *status -1 on failure.
blkfile *blkfile_open(const char *path, int32_t blocks, int *status);
// The block's 512 bytes (mode 1 marks it dirty), or NULL with *status.
uint8_t *blkfile_get_block(blkfile *file, int32_t block, int mode, int *status);
// Writes back every dirty block: 0, or the last error (-6, -7).
int fcontig_flush_dirty_blocks(blkfile *file);
// Grows the file with zeros to that many blocks: 0, the length in bytes
// when it has them already, or a negative status.
int64_t blkfile_extend(blkfile *file, int32_t blocks);
// Flushes (a failure stops the close and is returned), frees, closes (-2
// when that fails).
int blkfile_close(blkfile *file);
int32_t blkfile_block_count(blkfile *file);
