// NVM files: named records in a non-volatile memory device, each checked
// by an 8-bit checksum, and the version line of a build.
//
// Device layout (addresses relative to the device's base offset):
//   offset 0          8 bytes              header
//   offset 8          8 x count            directory, one entry per record:
//                                          bytes 0-6 the record's name
//                                          (NUL-padded), byte 7 its
//                                          checksum byte
//   offset 8+8 count  record size x count  the records, in directory order
// A record is good when the 8-bit sum of all its bytes plus its checksum
// byte is 0 modulo 256.
//
// Devices are registered at start-up by their drivers; reads run on the
// caller's thread and any locking is the device's.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int NVM_HEADER_SIZE = 8;
constexpr int NVM_DIR_ENTRY_SIZE = 8;
constexpr int NVM_NAME_MAX = 7;
constexpr int NVM_DEVICES_MAX = 4;
constexpr int NVM_RECORDS_MAX = 256;
constexpr int NVM_CHUNK = 128;  // scratch read size of the checksum pass

// Results of nvm_file_read besides the count.
constexpr int NVM_ERR_ARG = -1;       // NULL name or buffer, zero length
constexpr int NVM_ERR_NOT_FOUND = -2;  // no record of that name (the lookup's code)
constexpr int NVM_ERR_READ = -3;       // a device read failed
constexpr int NVM_ERR_CHECKSUM = -7;   // the record does not sum to 0

// A device: its read operation (0 on success) with its user argument, the
// base offset, the fixed record size, the record count, and the directory
// (read from the device at registration).
struct nvm_device {
  int (*read)(void *arg, uint32_t offset, void *buffer, uint32_t length);
  void *arg;
  uint32_t base;
  uint32_t record_size;
  uint32_t count;
  uint8_t directory[NVM_RECORDS_MAX * NVM_DIR_ENTRY_SIZE];
};

// Registers a device (the caller keeps it alive) after reading its
// directory. 0, or -1 (bad sizes, table full, directory unreadable).
int nvm_register_device(nvm_device *device);
// Forgets every device (tests).
void nvm_reset_devices();
// Finds a record by name: 0 with the device and index, or -2.
int nvm_lookup(const char *name, nvm_device **device, int *index);

// Reads min(length, record size) bytes of the record named into buffer and
// checks the whole record's sum: the count, or an NVM_ERR_ code.
int nvm_file_read(const char *name, void *buffer, int length);

// Formats "%X.%X (%X.%04X%s) %s %d-%02d-%02d %02d:%02d": version bits
// 28-31, 24-27, 16-23 and 0-15, then " dev" when bit 16 (the development
// build flag) is set or else text, then name, then the date and time.
// Returns the length (cut to fit size).
int nvm_file_version_line(char *out, int size, uint32_t version, const char *text,
                          const char *name, const struct tm *time);
constexpr uint32_t NVM_VERSION_DEV_BUILD = 1u << 16;
