// Whole-file copies (COPY) and CD-to-disk copies (FILE_OP); see file_copy.h.
#include "fs/util/file_copy.h"

#include <errno.h>

#include <cstdint>
#include <cstdlib>

#include "core/log/logger.h"
#include "core/os/timerfn.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"

namespace {

constexpr size_t COPY_UNIT = 2048;

// Prints one report line when there is a report stream.
void copy_report(FILE *report, const char *format, const char *text) {
  if (!report) return;
  fprintf(report, format, text);
}

}  // namespace

size_t util_copy_buffer_size(size_t requested) {
  size_t size = requested / COPY_UNIT * COPY_UNIT;
  return size < COPY_UNIT ? COPY_UNIT : size;
}

int util_copy_file_report(const char *source, const char *destination, size_t buffer_size,
                          FILE *report) {
  if (!source || !destination) return 0;
  const size_t size = util_copy_buffer_size(buffer_size);
  // A read takes an int count: keep the buffer within that range.
  const size_t chunk = size > 0x40000000u ? 0x40000000u : size;
  uint8_t *buffer = static_cast<uint8_t *>(malloc(chunk));
  if (!buffer) {
    if (report) fputs("COPY: memory allocation failure\r\n", report);
    return 0;
  }
  int in = fs_posix_open(source, FS_O_RDONLY);
  if (in < 0) {
    copy_report(report, "Can't open input file %s\r\n", source);
    free(buffer);
    return 0;
  }
  int out = fs_posix_open(destination, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (out < 0) {
    copy_report(report, "Can't create output file %s\r\n", destination);
    fs_posix_close(in);
    free(buffer);
    return 0;
  }
  const uint64_t started = timerfn_get_ms64();
  uint64_t copied = 0;
  int ok = 1;
  for (;;) {
    int got = fs_posix_read(in, buffer, int(chunk));
    if (got < 0) {
      copy_report(report, "Error reading input file, %s\r\n", fileio_strerror(errno));
      ok = 0;
      break;
    }
    if (got == 0) break;
    int put = fs_posix_write(out, buffer, got);
    if (put > 0) copied += uint64_t(put);
    if (put != got) {
      // A short write without an error number is a full medium.
      int code = put < 0 ? errno : FS_ENOSPC;
      copy_report(report, "Error writing output file, %s\r\n", fileio_strerror(code));
      ok = 0;
      break;
    }
  }
  if (fs_posix_close(out) != 0 && ok) {
    copy_report(report, "Error writing output file, %s\r\n", fileio_strerror(errno));
    ok = 0;
  }
  fs_posix_close(in);
  free(buffer);
  if (report) {
    unsigned seconds = unsigned((timerfn_get_ms64() - started) / 1000);
    fprintf(report, "%u bytes copied in %u seconds\r\n", unsigned(copied), seconds);
  }
  return ok;
}

int util_copy_file(const char *source, const char *destination, size_t buffer_size) {
  return util_copy_file_report(source, destination, buffer_size, nullptr);
}

bool cd_to_disk_file_copy(const char *cd_path, const char *disk_path, size_t buffer_size) {
  if (!cd_path || !disk_path) return false;
  const size_t size = util_copy_buffer_size(buffer_size);
  const size_t chunk = size > 0x40000000u ? 0x40000000u : size;
  uint8_t *buffer = static_cast<uint8_t *>(malloc(chunk));
  if (!buffer) {
    logger_print(LOG_DEBUG, "FILE_OP: cd_to_disk_file_copy, failed to Malloc copy buffer, size %d bytes\n",
                 int(chunk));
    return false;
  }
  int in = fs_posix_open(cd_path, FS_O_RDONLY);
  if (in < 0) {
    logger_print(LOG_DEBUG, "FILE_OP: cd_to_disk_file_copy, failed to open input file %s\n", cd_path);
    free(buffer);
    return false;
  }
  int out = fs_posix_open(disk_path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (out < 0) {
    logger_print(LOG_DEBUG, "FILE_OP: cd_to_disk_file_copy, failed to open output file %s\n", disk_path);
    fs_posix_close(in);
    free(buffer);
    return false;
  }
  bool ok = false;
  fs_stat_rec info{};
  if (fs_posix_fstat(in, &info) != 0) {
    logger_print(LOG_DEBUG, "FILE_OP: cd_to_disk_file_copy, failed to get directory info for file %s\n",
                 cd_path);
  } else {
    int64_t copied = 0;
    int error = 0;
    for (;;) {
      int got = fs_posix_read(in, buffer, int(chunk));
      if (got < 0) {
        error = errno;
        break;
      }
      if (got == 0) break;
      int put = fs_posix_write(out, buffer, got);
      if (put > 0) copied += put;
      if (put != got) {
        error = put < 0 ? errno : FS_ENOSPC;
        break;
      }
    }
    ok = copied == info.size && error == 0;
    if (!ok)
      logger_print(LOG_DEBUG, "FILE_OP: cd_to_disk_file_copy failed, byte count %d < file size %d, error => %s\n",
                   int(copied), int(info.size), fileio_strerror(error));
  }
  if (fs_posix_close(out) != 0) ok = false;
  fs_posix_close(in);
  free(buffer);
  return ok;
}

bool util_read_file_text(const char *path, std::string *out) {
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return false;
  out->clear();
  char buffer[4096];
  int n;
  while ((n = fs_posix_read(fd, buffer, int(sizeof buffer))) > 0) out->append(buffer, size_t(n));
  fs_posix_close(fd);
  return n == 0;
}

bool util_write_file_text(const char *path, const std::string &text) {
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, FS_S_IRWXALL);
  if (fd < 0) return false;
  bool ok = fs_posix_write(fd, text.data(), int(text.size())) == int(text.size());
  if (fs_posix_close(fd) != 0) ok = false;
  return ok;
}
