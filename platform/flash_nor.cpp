// NOR flash chip stand-in over a mapped file (see flash_nor.h).
#include "platform/flash_nor.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// g_lock guards every field of the chip record.
struct nor_chip {
  // Null means no chip; the other calls test this before they use the block size or the lock
  // table.
  uint8_t *map = nullptr;
  uint32_t size = 0;
  uint32_t block = 0;
  std::vector<uint8_t> locked;  // one per block
  int fail_programs = 0;
  int fail_erases = 0;
  uint32_t programs = 0;
  uint32_t erases = 0;
};

std::mutex g_lock;
nor_chip g_chip;

// The caller holds g_lock. Unmapping comes first because the reset loses the pointer and size; the
// reset also clears counters and pending injected failures.
void close_locked() {
  if (g_chip.map) munmap(g_chip.map, g_chip.size);
  g_chip = nor_chip{};
}

// Translates [address, address + length) to an offset; false when any
// byte lies outside the chip or the length is 0.
bool to_offset(uint32_t address, uint32_t length, uint32_t *offset) {
  if (!g_chip.map || length == 0) return false;
  if (address < FLASH_NOR_BASE) return false;
  // The sum is done in 64 bits so that a huge length cannot wrap past the check. On a 16 MiB chip,
  // address 0x50FFFFFF with length 2 gives 0xFFFFFF + 2 = 0x1000001, above 0x1000000, and is
  // refused.
  uint64_t off = uint64_t(address) - FLASH_NOR_BASE;
  if (off + length > g_chip.size) return false;
  *offset = uint32_t(off);
  return true;
}

// Needs a range already accepted by to_offset: a length of 0 at offset 0 would wrap the last-byte
// sum. With 0x20000-byte blocks, offset 0x1FFFF and length 2 touch blocks 0 and 1, so both are
// tested.
bool range_locked(uint32_t offset, uint32_t length) {
  for (uint32_t b = offset / g_chip.block; b <= (offset + length - 1) / g_chip.block; b++)
    if (g_chip.locked[b]) return true;
  return false;
}

int set_locks(uint32_t address, uint32_t length, uint8_t value) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_chip.map) return FLASH_NOR_ERR_NOT_OPEN;
  uint32_t offset;
  if (!to_offset(address, length, &offset)) return FLASH_NOR_ERR_RANGE;
  for (uint32_t b = offset / g_chip.block; b <= (offset + length - 1) / g_chip.block; b++)
    g_chip.locked[b] = value;
  return FLASH_NOR_OK;
}

}  // namespace

int flash_nor_open(const char *path, uint32_t size, uint32_t block_size, int *created) {
  if (created) *created = 0;
  if (!path || block_size < FLASH_NOR_MIN_BLOCK || (block_size & (block_size - 1)) != 0 ||
      size == 0 || size > FLASH_NOR_MAX_SIZE || size % block_size != 0)
    return FLASH_NOR_ERR_GEOMETRY;
  std::lock_guard<std::mutex> hold(g_lock);
  // From here on the old chip is gone, so a later failure leaves none open; bad arguments are
  // refused earlier and leave it in place.
  close_locked();
  int fresh = 0;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // O_EXCL makes this fail if the path exists after all, so an existing file that could not be
    // opened is never overwritten with 0xFF.
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return FLASH_NOR_ERR_IO;
    fresh = 1;
    std::vector<uint8_t> erased(block_size, 0xFF);
    for (uint32_t at = 0; at < size; at += block_size) {
      if (pwrite(fd, erased.data(), block_size, at) != ssize_t(block_size)) {
        close(fd);
        // A partly filled file is removed, or the next open would find it and refuse its size.
        unlink(path);
        return FLASH_NOR_ERR_IO;
      }
    }
  }
  struct stat st;
  // The file must cover the whole mapping, because touching mapped pages beyond its end raises a
  // fault.
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != size) {
    close(fd);
    return FLASH_NOR_ERR_GEOMETRY;
  }
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return FLASH_NOR_ERR_IO;
  g_chip.map = static_cast<uint8_t *>(map);
  g_chip.size = size;
  g_chip.block = block_size;
  g_chip.locked.assign(size / block_size, 1);
  if (created) *created = fresh;
  return FLASH_NOR_OK;
}

void flash_nor_close() {
  std::lock_guard<std::mutex> hold(g_lock);
  close_locked();
}

int flash_nor_is_open() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_chip.map != nullptr;
}

uint32_t flash_nor_base() { return FLASH_NOR_BASE; }

uint32_t flash_nor_size() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_chip.size;
}

uint32_t flash_nor_block_size() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_chip.block;
}

int flash_nor_read(uint32_t address, void *buffer, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_chip.map) return FLASH_NOR_ERR_NOT_OPEN;
  uint32_t offset;
  if (!buffer || !to_offset(address, length, &offset)) return FLASH_NOR_ERR_RANGE;
  memcpy(buffer, g_chip.map + offset, length);
  return FLASH_NOR_OK;
}

int flash_nor_program(uint32_t address, const void *data, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_chip.map) return FLASH_NOR_ERR_NOT_OPEN;
  uint32_t offset;
  if (!data || !to_offset(address, length, &offset)) return FLASH_NOR_ERR_RANGE;
  if (range_locked(offset, length)) return FLASH_NOR_ERR_LOCKED;
  // An injected failure is used up only by a call that passed the range and lock checks.
  if (g_chip.fail_programs > 0) {
    g_chip.fail_programs--;
    return FLASH_NOR_ERR_IO;
  }
  const auto *src = static_cast<const uint8_t *>(data);
  uint8_t *dst = g_chip.map + offset;
  // Every byte is checked before any is written, so a refusal leaves the range unchanged. Over
  // 0xF0, 0x30 passes because it only clears bits, while 0x0F gives 0xF0 & 0x0F = 0 and is
  // refused.
  for (uint32_t i = 0; i < length; i++)
    if ((dst[i] & src[i]) != src[i]) return FLASH_NOR_ERR_NOT_ERASED;
  memcpy(dst, src, length);
  g_chip.programs++;
  return FLASH_NOR_OK;
}

int flash_nor_erase(uint32_t address, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_chip.map) return FLASH_NOR_ERR_NOT_OPEN;
  uint32_t offset;
  if (!to_offset(address, length, &offset)) return FLASH_NOR_ERR_RANGE;
  // Only the start must be aligned; the end is rounded up to a whole block below.
  if (offset % g_chip.block != 0) return FLASH_NOR_ERR_ALIGN;
  if (range_locked(offset, length)) return FLASH_NOR_ERR_LOCKED;
  if (g_chip.fail_erases > 0) {
    g_chip.fail_erases--;
    return FLASH_NOR_ERR_IO;
  }
  // With 0x20000-byte blocks, offset 0x20000 and length 1 give first and last both 1, so that
  // whole block is set to 0xFF.
  uint32_t first = offset / g_chip.block;
  uint32_t last = (offset + length - 1) / g_chip.block;
  memset(g_chip.map + uint64_t(first) * g_chip.block, 0xFF,
         size_t(last - first + 1) * g_chip.block);
  g_chip.erases++;
  return FLASH_NOR_OK;
}

int flash_nor_lock(uint32_t address, uint32_t length) { return set_locks(address, length, 1); }

int flash_nor_unlock(uint32_t address, uint32_t length) { return set_locks(address, length, 0); }

int flash_nor_block_locked(uint32_t address) {
  std::lock_guard<std::mutex> hold(g_lock);
  uint32_t offset;
  // With no chip open to_offset fails too, so the answer is also -1.
  if (!to_offset(address, 1, &offset)) return -1;
  return g_chip.locked[offset / g_chip.block];
}

void flash_nor_fail_programs(int count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_chip.fail_programs = count;
}

void flash_nor_fail_erases(int count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_chip.fail_erases = count;
}

// One successful call adds one whatever its length; refused and injected failures add nothing.
uint32_t flash_nor_program_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_chip.programs;
}

uint32_t flash_nor_erase_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_chip.erases;
}
