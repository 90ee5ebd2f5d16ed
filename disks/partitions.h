// Partition tables: writes an MBR or a GPT as a partition request asks,
// and loads a device's table, installing one partition device per entry
// ("DH0" gives "DH0A", "DH0B", ...; the letter is the entry's position).
#pragma once

#include <cstdint>

constexpr int PART_KIND_MBR = 1;
constexpr int PART_KIND_GPT = 2;
constexpr int PART_MAX_ROWS = 26;

// One row of a partition request.
struct partition_row {
  int64_t start;  // bytes; -1 lets the maker place it
  int64_t size;   // bytes; -1 takes the rest of the disk
  uint32_t type;  // MBR type (0x0C FAT32 LBA); GPT rows get basic data
  uint32_t boot;  // 0x80 on the first row
  char device_name[32];  // filled in when the table is loaded
  char name[36];         // requested name, "%s_part_%d"
};

struct partition_request {
  int kind;   // PART_KIND_MBR or PART_KIND_GPT
  int count;  // rows in use
  partition_row rows[PART_MAX_ROWS];
};

// Writes the table on device name; 0 or an error number (22 bad request,
// 28 does not fit, 5 I/O, or the device's open status).
int make_partitions(const char *device_name, partition_request *request);
// Reads the table and installs one device per partition, filling each
// row's device name, start and size; 0 or an error number (203 no valid
// table). request may be NULL.
int load_partitions(const char *device_name, partition_request *request);
// Removes the partition devices of a device and loads its table again.
int part_mgr_reload_partitions(const char *device_name);
