// Flash I/O devices over the chip and the boot monitor's directory.
#include "platform/flash_dev.h"

#include <string.h>

#include <mutex>

#include "platform/boot_monitor.h"
#include "platform/flash_nor.h"

namespace {

// Hands out small integer handles, each carrying a window of flash as a base and a size. Opening
// sets the window to the whole chip, selecting a directory entry by name replaces it, and the size
// and base queries answer from the window as it then stands. Handles live in one table shared
// under a lock, and a closed slot is reused by a later open.
struct dev_handle {
  bool open;
  uint32_t base;  // the selection, or the whole flash
  uint32_t size;
};

// g_lock guards g_handles.
std::mutex g_lock;
dev_handle g_handles[FLASH_DEV_HANDLES];

// The caller must hold g_lock, since the pointer returned leads straight into the shared table.
dev_handle *handle_of(int handle) {
  if (handle < 0 || handle >= FLASH_DEV_HANDLES || !g_handles[handle].open) return nullptr;
  return &g_handles[handle];
}

}  // namespace

int flash_dev_open(const char *name) {
  if (!name || (strcmp(name, "/dev/flash1") != 0 && strcmp(name, "/dev/flash2") != 0)) return -2;
  if (boot_monitor_ensure() != 0) return -2;
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < FLASH_DEV_HANDLES; i++) {
    if (!g_handles[i].open) {
      g_handles[i] = {true, flash_nor_base(), flash_nor_size()};
      return i;
    }
  }
  return -23;
}

int flash_dev_close(int handle) {
  std::lock_guard<std::mutex> hold(g_lock);
  dev_handle *h = handle_of(handle);
  if (!h) return -9;
  h->open = false;
  return 0;
}

int flash_dev_set_config(int handle, uint32_t key, const void *buffer, uint32_t *length) {
  std::lock_guard<std::mutex> hold(g_lock);
  dev_handle *h = handle_of(handle);
  if (!h) return -9;
  if (key != FLASH_DEV_SET_FIS_NAME || !buffer || !length || *length == 0 ||
      *length > uint32_t(BOOT_FIS_NAME_SIZE))
    return -22;
  // The extra zero byte terminates a name that fills all BOOT_FIS_NAME_SIZE bytes, so the caller's
  // buffer needs no terminator.
  char name[BOOT_FIS_NAME_SIZE + 1] = {0};
  memcpy(name, buffer, *length);
  int slots = boot_monitor_fis_op(BOOT_FIS_OP_COUNT, 0, nullptr);
  for (int i = 0; i < slots; i++) {
    boot_fis_desc d;
    if (boot_monitor_fis_op(BOOT_FIS_OP_GET, i, &d) != 0) return -5;
    // Slots whose name starts with 0xFF or 0 are skipped. The cast is needed because a signed char
    // holding 0xFF would compare as -1.
    if (uint8_t(d.name[0]) == 0xFF || d.name[0] == 0) continue;
    if (strncmp(d.name, name, BOOT_FIS_NAME_SIZE) == 0) {
      // The window changes only on a match, so a failed selection keeps the previous one.
      h->base = d.flash_base;
      h->size = d.size;
      return 0;
    }
  }
  return -2;
}

int flash_dev_get_config(int handle, uint32_t key, void *buffer, uint32_t *length) {
  std::lock_guard<std::mutex> hold(g_lock);
  dev_handle *h = handle_of(handle);
  if (!h) return -9;
  if (!buffer || !length || *length < 4) return -22;
  uint32_t v;
  if (key == FLASH_DEV_GET_SIZE)
    v = h->size;
  else if (key == FLASH_DEV_GET_BASE)
    v = h->base;
  else
    return -22;
  memcpy(buffer, &v, 4);
  *length = 4;
  return 0;
}
