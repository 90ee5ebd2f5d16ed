// NVM files over the registered devices (see nvm.h).
#include "config/nvm.h"

#include <stdio.h>
#include <string.h>

#include "core/log/logger.h"
#include "core/util/checksum.h"

namespace {

// Serves named records from a small table of registered devices. Registration reads a device's
// directory into memory once, lookups search those held directories, and a read turns the index
// found into a device offset and checks the whole record against the checksum byte in its
// directory entry. The table only borrows the device pointers, and NULL marks a free slot.
nvm_device *g_devices[NVM_DEVICES_MAX];

}  // namespace

int nvm_register_device(nvm_device *device) {
  if (!device || !device->read || device->record_size == 0 || device->count == 0 ||
      device->count > uint32_t(NVM_RECORDS_MAX))
    return -1;
  if (device->read(device->arg, device->base + NVM_HEADER_SIZE, device->directory,
                   device->count * NVM_DIR_ENTRY_SIZE) != 0)
    return -1;
  // Slot order is also the search order of nvm_lookup, so a name present on two devices resolves
  // to the earlier slot.
  for (nvm_device *&slot : g_devices) {
    if (!slot) {
      slot = device;
      return 0;
    }
  }
  return -1;
}

void nvm_reset_devices() { memset(g_devices, 0, sizeof g_devices); }

int nvm_lookup(const char *name, nvm_device **device, int *index) {
  if (!name) return NVM_ERR_NOT_FOUND;
  size_t n = strlen(name);
  if (n == 0 || n > size_t(NVM_NAME_MAX)) return NVM_ERR_NOT_FOUND;
  for (nvm_device *d : g_devices) {
    if (!d) continue;
    for (uint32_t i = 0; i < d->count; i++) {
      const char *entry = reinterpret_cast<const char *>(d->directory + i * NVM_DIR_ENTRY_SIZE);
      // A seven-character name fills its field without a NUL and the checksum byte follows it,
      // hence the bounded length.
      if (strnlen(entry, NVM_NAME_MAX) == n && memcmp(entry, name, n) == 0) {
        *device = d;
        *index = int(i);
        return 0;
      }
    }
  }
  return NVM_ERR_NOT_FOUND;
}

int nvm_file_read(const char *name, void *buffer, int length) {
  if (!name || !buffer || length <= 0) return NVM_ERR_ARG;
  nvm_device *d = nullptr;
  int index = 0;
  int rc = nvm_lookup(name, &d, &index);
  if (rc != 0) return rc;
  uint32_t want = uint32_t(length) < d->record_size ? uint32_t(length) : d->record_size;
  uint32_t at = d->base + NVM_HEADER_SIZE + NVM_DIR_ENTRY_SIZE * d->count +
                uint32_t(index) * d->record_size;
  if (d->read(d->arg, at, buffer, want) != 0) return NVM_ERR_READ;
  // The sum must cover the whole record even when the caller wants less: for 300 bytes with length
  // 100, the loop reads 128 and then 72 more into scratch.
  uint32_t sum = util_sum16(buffer, want);
  uint8_t scratch[NVM_CHUNK];
  for (uint32_t done = want; done < d->record_size;) {
    uint32_t n = d->record_size - done < uint32_t(NVM_CHUNK) ? d->record_size - done : NVM_CHUNK;
    if (d->read(d->arg, at + done, scratch, n) != 0) return NVM_ERR_READ;
    sum += util_sum16(scratch, n);
    done += n;
  }
  uint8_t stored = d->directory[index * NVM_DIR_ENTRY_SIZE + 7];
  sum += stored;
  if ((sum & 0xFF) != 0) {
    // The calculated value is the byte that would have balanced the data: a data sum ending in F0
    // prints 10.
    logger_print(LOG_DEBUG, "NVM_FILE: read checksum fail, stored = %2.2X, calc = %2.2X\n", stored,
                 unsigned(uint8_t(-(sum - stored))));
    // The buffer has already been filled here, so callers must discard its contents on this error.
    return NVM_ERR_CHECKSUM;
  }
  return int(want);
}

int nvm_file_version_line(char *out, int size, uint32_t version, const char *text,
                          const char *name, const struct tm *time) {
  if (!out || size <= 0) return 0;
  struct tm zero = {};
  const struct tm *t = time ? time : &zero;
  // Bit 16 is also the lowest bit of the third number: 0x12030045 prints "1.2 (3.0045 dev)" and
  // ignores text.
  int n = snprintf(out, size_t(size), "%X.%X (%X.%04X%s) %s %d-%02d-%02d %02d:%02d",
                   unsigned(version >> 28), unsigned((version >> 24) & 0xF),
                   unsigned((version >> 16) & 0xFF), unsigned(version & 0xFFFF),
                   (version & NVM_VERSION_DEV_BUILD) ? " dev" : (text ? text : ""),
                   name ? name : "", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                   t->tm_min);
  if (n < 0) return 0;
  return n < size ? n : size - 1;
}
