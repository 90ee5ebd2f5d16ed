// Battery-backed RTC RAM over a mapped file (see rtc_ram.h).
#include "platform/rtc_ram.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

// g_lock guards g_map.
std::mutex g_lock;
uint8_t *g_map = nullptr;

void close_locked() {
  if (g_map) munmap(g_map, RTC_RAM_BYTES);
  g_map = nullptr;
}

bool in_range(uint32_t offset, uint32_t length) {
  return uint64_t(offset) + length <= RTC_RAM_BYTES;
}

}  // namespace

int rtc_ram_open(const char *path) {
  if (!path) return RTC_RAM_ERR_RANGE;
  std::lock_guard<std::mutex> hold(g_lock);
  close_locked();
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return RTC_RAM_ERR_IO;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size != 0 && st.st_size != off_t(RTC_RAM_BYTES)) ||
      (st.st_size == 0 && ftruncate(fd, RTC_RAM_BYTES) != 0)) {
    close(fd);
    return RTC_RAM_ERR_IO;
  }
  void *map = mmap(nullptr, RTC_RAM_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return RTC_RAM_ERR_IO;
  g_map = static_cast<uint8_t *>(map);
  return RTC_RAM_OK;
}

void rtc_ram_close() {
  std::lock_guard<std::mutex> hold(g_lock);
  close_locked();
}

int rtc_ram_is_open() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_map != nullptr;
}

int rtc_ram_read(uint32_t offset, void *buffer, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_map) return RTC_RAM_ERR_NOT_OPEN;
  if (!buffer || !in_range(offset, length)) return RTC_RAM_ERR_RANGE;
  memcpy(buffer, g_map + offset, length);
  return RTC_RAM_OK;
}

int rtc_ram_write(uint32_t offset, const void *data, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_map) return RTC_RAM_ERR_NOT_OPEN;
  if (!data || !in_range(offset, length)) return RTC_RAM_ERR_RANGE;
  memcpy(g_map + offset, data, length);
  return RTC_RAM_OK;
}
