// UPDATE_FS, the safe-update file-system type: replacing a small settings
// file through it survives a power cut or a killed process at any point.
//
// It holds no data of its own. Mounted at /SAFE_UPD, the rest of a path
// after the mount point is a full path on another drive, reached again
// through the POSIX calls (fs/fs_posix.h): "/SAFE_UPD/appdrive/etc/x.dat"
// is the file "/appdrive/etc/x.dat". A file opened for writing is written
// into a shadow copy beside it (its name with "_upd" appended); closing it
// commits: the shadow copy gets a trailer marking it complete, its data is
// copied into the real file, which gets the same trailer, and then the
// shadow copy's trailer is marked copied. The next open of the file
// finishes a commit that a crash interrupted, so a reader always sees
// either the old or the new version. Readers through /SAFE_UPD never see
// the trailer; a real file without a valid trailer (written elsewhere) is
// read whole.
//
// Trailer, the last 12 bytes of a committed file and of a shadow copy,
// little-endian:
//   offset  size  field
//   0       4     length: bytes of data before the trailer
//   4       2     data sum: 16-bit ones'-complement sum (RFC 1071, not
//                 complemented) of the data as little-endian 16-bit words,
//                 an odd last byte counting as a word with a zero high byte
//   6       2     check: complement of the ones'-complement sum of the 12
//                 bytes taken with this field 0 (intact: the sum of all 12
//                 bytes as words is 0xFFFF)
//   8       4     magic: UPDFS_MAGIC_COMPLETE, or UPDFS_MAGIC_COPIED on a
//                 shadow copy whose content is in the real file
// A file is valid when it is at least 12 bytes long, ends in an intact
// trailer with the complete magic whose length is not above the file's size
// less 12, and the sum of its first length bytes equals the data sum. A
// committed file keeps the length it had when it was longer than the new
// content: zeros fill the space between the data and the trailer.
//
// Results are the platform's error numbers (platform/fileio.h): 301 for a
// transfer the open mode does not allow, 12 out of memory, 16 for a second
// writer of a file that is open for writing, otherwise the codes of the
// POSIX calls underneath.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *UPDFS_TYPE_NAME = "UPDATE_FS";
constexpr const char *UPDFS_MOUNT_POINT = "/SAFE_UPD";
constexpr const char *UPDFS_SHADOW_SUFFIX = "_upd";

constexpr int UPDFS_TRAILER_SIZE = 12;
constexpr int UPDFS_TRAILER_LENGTH = 0;  // offsets in the trailer
constexpr int UPDFS_TRAILER_SUM = 4;
constexpr int UPDFS_TRAILER_CHECK = 6;
constexpr int UPDFS_TRAILER_MAGIC = 8;
static_assert(UPDFS_TRAILER_LENGTH + 4 == UPDFS_TRAILER_SUM &&
                  UPDFS_TRAILER_SUM + 2 == UPDFS_TRAILER_CHECK &&
                  UPDFS_TRAILER_CHECK + 2 == UPDFS_TRAILER_MAGIC &&
                  UPDFS_TRAILER_MAGIC + 4 == UPDFS_TRAILER_SIZE,
              "trailer fields follow each other");

constexpr uint32_t UPDFS_MAGIC_COMPLETE = 0x55704400;
constexpr uint32_t UPDFS_MAGIC_COPIED = 0xAA8FBBFF;
constexpr int UPDFS_BUFFER_SIZE = 128 * 1024;  // every copy and sum goes through it

// Registers the type (type number 7). 0, or -1 with errno; a second call
// returns 0.
int updfs_register();

// The running data sum: start with 0 and an even position; bytes may come
// in pieces of any length.
struct updfs_sum {
  uint64_t accumulator;
  uint64_t bytes;
};
void updfs_sum_add(updfs_sum *sum, const void *data, size_t length);
uint16_t updfs_sum_value(const updfs_sum *sum);

// Builds the 12 trailer bytes.
void updfs_trailer_make(uint8_t out[UPDFS_TRAILER_SIZE], uint32_t length, uint16_t data_sum,
                        uint32_t magic);
// 1 when the 12 bytes are an intact trailer (fields in *length, *data_sum,
// *magic), else 0.
int updfs_trailer_parse(const uint8_t in[UPDFS_TRAILER_SIZE], uint32_t *length,
                        uint16_t *data_sum, uint32_t *magic);
