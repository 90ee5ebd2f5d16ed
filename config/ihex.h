// Intel HEX reader: module firmware files (the switch-module firmware
// upgrade programs modules from them). A reader hands out the data of
// consecutive data records as blocks of bytes, each with its address.
//
// Record layout (one text line, at most HEX_LINE_MAX characters before the
// line end; digits in either case):
//   offset  size  field
//   0       1     ':'
//   1       2     byte count n (hex pair)
//   3       4     16-bit address, high byte first
//   7       2     record type
//   9       2n    data
//   9+2n    2     checksum: count, address bytes, type, data and checksum
//                 add up to 0 modulo 256
// Types: 0 data, 1 end of file (count and address 0), 2 extended segment
// address (base = value x 16), 3 start segment address, 4 extended linear
// address (base = value x 0x10000), 5 start linear address. Types 2 and 4
// have address 0 and count 2. Types 3 and 5 (start addresses, as objcopy
// writes them) carry nothing for the reader and are passed over without
// ending a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t HEX_MAGIC = 0x48455800;       // while the reader is open
constexpr uint32_t HEX_MAGIC_DEAD = 0xB7BAA7FF;  // written when it is closed

constexpr int HEX_LINE_MAX = 256;     // characters of a line before its end
constexpr int HEX_FILE_BUFFER = 4096;  // buffer of the open file
constexpr int HEX_RECORD_MAX = 255;    // data bytes of one record

// Errors besides 5 (no line can be read, close failed), 12 (out of
// memory), 22 (bad handle or argument) and the open failure's errno.
constexpr int HEX_ERROR_RECORD = 203;  // malformed record or checksum
constexpr int HEX_ERROR_TYPE = 95;     // record type above 5

constexpr int HEX_TYPE_DATA = 0;
constexpr int HEX_TYPE_END = 1;
constexpr int HEX_TYPE_SEGMENT = 2;
constexpr int HEX_TYPE_START_SEGMENT = 3;
constexpr int HEX_TYPE_LINEAR = 4;
constexpr int HEX_TYPE_START_LINEAR = 5;

// Which form the extended base was given in.
constexpr int HEX_BASE_NONE = 0;
constexpr int HEX_BASE_SEGMENT = 2;
constexpr int HEX_BASE_LINEAR = 4;

struct hex_record {
  int type;
  int count;
  uint32_t address;  // the 16-bit address field
  uint8_t data[HEX_RECORD_MAX];
};

struct hex_handle {
  uint32_t magic;  // HEX_MAGIC
  // Where lines come from: an open file, or a buffer in memory.
  FILE *file;
  char *file_buffer;  // the file's HEX_FILE_BUFFER bytes
  const char *memory;
  size_t memory_length;
  size_t memory_pos;
  char line[HEX_LINE_MAX + 2];  // the current line, without its end
  uint32_t base;                // extended address base
  int base_form;                // HEX_BASE_*
  hex_record record;            // the current record
  int record_error;             // 0, or why the current record is unusable
  int record_used;              // data bytes of the current record handed out
  uint32_t block_address;       // address of the first byte of the last block
};

// Opens path and checks its first record. NULL with *error set to the
// open failure's errno, 12, 5 (empty file) or the record error.
// (The file is read through the host's stdio for now; it moves onto the
// system's file API when that is built.)
hex_handle *hex_open(const char *path, int *error);
// The same over length bytes of text in memory, which must stay alive
// until hex_close.
hex_handle *hex_open_buffer(const char *text, size_t length, int *error);
// Appends the data of the records from the current one on to buffer while
// each starts where the one before ended and the bytes fit in size;
// stops at a gap, when the buffer is full (a record that does not fit is
// continued by the next call) or at the end-of-file record. Returns the
// byte count (0 at the end of the file), or -1 with *error 203 or 95 for a
// bad record, 5 when the file ends without an end-of-file record, 22 for a
// bad handle or argument.
int hex_read(hex_handle *handle, uint8_t *buffer, int size, int *error);
// Address of the first byte that the last hex_read returned.
uint32_t hex_block_address(const hex_handle *handle);
// Back to the first record: 0, 22 for a bad handle, 5 when it cannot be
// read, or the first record's error.
int hex_rewind(hex_handle *handle);
// Closes and frees: 0, 22 for a bad handle, 5 when the close failed.
int hex_close(hex_handle *handle);
