// The device quirks database: maps a device (device type, vendor id text,
// product id text) to a 32-bit quirk value that the disk drivers and the
// drive manager look up when a device is installed and update when they
// learn something. Kept in memory, in order of addition, and saved as the
// text file "/SYS_DATA/DEVQUIRKS.DAT" of a drive; the start-up loads it
// from the flash drive /nvd0.
//
// File layout (text, one record a line):
//   header  "DEVICETYPE/VENDOR_ID" + 11 blanks + "/PRODUCT_ID" + 30 blanks +
//           "/QUIRKVALUE\n"; the blanks after VENDOR_ID and PRODUCT_ID give
//           the column widths (9 + blanks, 10 + blanks: 20 and 40 as written)
//   entry   "0x%8.8X" (device type) "/" vendor id padded with blanks to its
//           width "/" product id padded to its width "/" "0x%8.8X\n" (value)
// Texts are stored without trailing blanks; a vendor id keeps at most 20
// characters, a product id at most 40.
//
// Locking: the recursive mutex QUIRK_DB guards the table and the file.
#pragma once

#include <cstdint>

constexpr int DEVQ_VENDOR_MAX = 20;
constexpr int DEVQ_PRODUCT_MAX = 40;
constexpr int DEVQ_GROW = 16;
constexpr int DEVQ_ENTRIES_MAX = 65536;
constexpr int DEVQ_FILE_MAX = 4 * 1024 * 1024;  // bytes of a file that is read
constexpr int DEVQ_COLUMN_MAX = 255;            // widest text column a header may give
constexpr const char *DEVQ_FILE = "SYS_DATA/DEVQUIRKS.DAT";

// Error numbers.
constexpr int DEVQ_OK = 0;
constexpr int DEVQ_ENOENT = 2;     // not found
constexpr int DEVQ_ENOMEM = 12;    // the table cannot grow
constexpr int DEVQ_EMUTEX = 14;    // the mutex could not be made
constexpr int DEVQ_EDIFFER = 19;   // the file differs from the table (internal)
constexpr int DEVQ_EINVAL = 22;    // bad arguments
constexpr int DEVQ_ESHORT = 200;   // the file is shorter than the table (internal)
constexpr int DEVQ_EFORMAT = 203;  // bad format

struct dev_quirk_entry {
  uint32_t device_type;
  char vendor[DEVQ_VENDOR_MAX + 1];
  char product[DEVQ_PRODUCT_MAX + 1];
  uint32_t value;
};

// Creates the table and the mutex once. 0, 12 or 14.
int initialise_quirks();
// The value of the entry of the same type and texts (each cut to its
// length, trailing blanks removed). 0, 2 when none, 22 for a NULL argument.
int dev_quirk_lookup(uint32_t device_type, const char *vendor, const char *product,
                     uint32_t *value);
// Replaces the value of an equal entry or appends one. 0, 22 or 12.
int dev_quirk_set(uint32_t device_type, const char *vendor, const char *product, uint32_t value);
// Writes the table to "/<drive>/SYS_DATA/DEVQUIRKS.DAT" unless the file
// already holds exactly it; nothing for an empty table. 0 or the file error.
int dev_quirk_save(const char *drive);
// Adds the entries of the drive's file through dev_quirk_set. 0; 2 no
// file; 203 an empty file or a bad header; another file error.
int device_quirks_load(const char *drive);
// Entries in the table.
int dev_quirk_count();
// Empties the table (tests: as after a restart).
void dev_quirk_reset();
