// Whole-file copies with a progress report (COPY) and copies from a CD to a
// disk (FILE_OP), through the POSIX calls of the file-system switch, so any
// mounted drive (FAT, ISO9660, the host fallback) is a source or a target.
//
// Copy buffers are the requested size rounded down to a multiple of 2048,
// at least 2048 bytes, allocated once per copy.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The buffer a copy of the requested size uses: a multiple of 2048, at
// least 2048.
size_t util_copy_buffer_size(size_t requested);

// Copies source to destination (created, truncated) in buffer-sized reads
// until the end of the source, or until a write takes fewer bytes than were
// read. When report is not NULL it gets "%u bytes copied in %u seconds\r\n"
// and the error lines. 1 on success, 0 otherwise.
int util_copy_file_report(const char *source, const char *destination, size_t buffer_size,
                          FILE *report);
// The same copy without a report.
int util_copy_file(const char *source, const char *destination, size_t buffer_size);

// Copies a file of a mounted CD to a disk file; succeeds only when the bytes
// copied equal the CD file's size. Failures are logged with "FILE_OP:".
bool cd_to_disk_file_copy(const char *cd_path, const char *disk_path, size_t buffer_size);

// The whole of a file of a unit drive into *out (replaced): true when it
// was read to its end.
bool util_read_file_text(const char *path, std::string *out);
// Writes text as the whole file (created or truncated): true when all of
// it was written and the file closed.
bool util_write_file_text(const char *path, const std::string &text);
