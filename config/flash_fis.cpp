// Flash image directory access through the boot monitor.
#include "config/flash_fis.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <vector>

#include "config/config_block.h"
#include "core/os/os.h"
#include "platform/flash_nor.h"

namespace {

int g_usable = 0;
int g_pending = 0;

// One boot monitor call with the scheduler suspended and interrupts
// masked.
int monitor_call(int op, int index, boot_fis_desc *entry) {
  os_scheduler_lock();
  int rc;
  {
    os_irq_guard masked;
    rc = boot_monitor_fis_op(op, index, entry);
  }
  os_scheduler_unlock();
  return rc;
}

bool usable() { return (g_usable && boot_monitor_started()) || flash_fis_init() == 0; }

bool bad_name(const char *name) { return !name || !name[0] || uint8_t(name[0]) == 0xFF; }

bool empty_slot(const boot_fis_desc &d) { return uint8_t(d.name[0]) == 0xFF || d.name[0] == 0; }

// An extent of whole blocks inside the flash.
bool extent_ok(const boot_fis_desc &d) {
  uint32_t block = flash_nor_block_size();
  uint64_t start = d.flash_base, end = uint64_t(d.flash_base) + d.size;
  uint64_t flash_end = uint64_t(flash_nor_base()) + flash_nor_size();
  return block && d.size && start >= flash_nor_base() && end <= flash_end &&
         (start - flash_nor_base()) % block == 0 && d.size % block == 0;
}

struct flash_block {
  uint32_t first;
  uint32_t last;
  uint32_t size;
  int owner;  // directory slot, or -1
};

}  // namespace

int flash_fis_init() {
  if (g_config.cfg_no_flash || boot_monitor_ensure() != 0 || flash_nor_size() == 0) return 19;
  g_usable = 1;
  return 0;
}

int flash_fis_count() {
  if (!usable()) return -1;
  return monitor_call(BOOT_FIS_OP_COUNT, 0, nullptr);
}

int flash_fis_lookup(const char *name, flash_fis_entry *entry, int *index) {
  if (bad_name(name)) return 22;
  if (!usable()) return 19;
  int count = monitor_call(BOOT_FIS_OP_COUNT, 0, nullptr);
  for (int i = 0; i < count; i++) {
    boot_fis_desc d;
    if (monitor_call(BOOT_FIS_OP_GET, i, &d) != 0) return 5;
    if (empty_slot(d)) continue;
    char slot_name[BOOT_FIS_NAME_SIZE + 1] = {0};
    memcpy(slot_name, d.name, BOOT_FIS_NAME_SIZE);
    if (strcasecmp(slot_name, name) == 0) {
      if (entry) *entry = d;
      if (index) *index = i;
      return 0;
    }
  }
  return 2;
}

int flash_fis_set_entry(int index, const flash_fis_entry *entry) {
  if (!entry) return 22;
  if (!usable()) return 19;
  int count = monitor_call(BOOT_FIS_OP_COUNT, 0, nullptr);
  if (index < 0 || index >= count) return 22;
  if (!empty_slot(*entry) && !extent_ok(*entry)) return 22;
  boot_fis_desc copy = *entry;
  if (monitor_call(BOOT_FIS_OP_SET, index, &copy) != 0) return 22;
  g_pending++;
  return 0;
}

int flash_fis_create(const char *name, const flash_fis_entry *entry, int *index) {
  if (bad_name(name) || strlen(name) > size_t(BOOT_FIS_NAME_SIZE) || !entry) return 22;
  if (!usable()) return 19;
  int count = monitor_call(BOOT_FIS_OP_COUNT, 0, nullptr);
  for (int i = 0; i < count; i++) {
    boot_fis_desc d;
    if (monitor_call(BOOT_FIS_OP_GET, i, &d) != 0) return 5;
    if (uint8_t(d.name[0]) != 0xFF) continue;
    boot_fis_desc fresh = *entry;
    memset(fresh.name, 0, sizeof fresh.name);
    memcpy(fresh.name, name, strlen(name));
    int rc = flash_fis_set_entry(i, &fresh);
    if (rc == 0 && index) *index = i;
    return rc;
  }
  return 28;
}

int flash_fis_commit() {
  if (g_pending == 0) return 0;
  if (!usable()) return 19;
  if (monitor_call(BOOT_FIS_OP_START_UPDATE, 0, nullptr) != 0 ||
      monitor_call(BOOT_FIS_OP_FINISH_UPDATE, 0, nullptr) != 0)
    return 5;
  g_pending = 0;
  return 0;
}

int flash_fis_pending() { return g_pending; }

int flash_fis_find_space(uint32_t size, uint32_t min_address, uint32_t *base, uint32_t *length) {
  if (size == 0 || !base || !length) return 22;
  if (!usable()) return 19;
  uint32_t block = flash_nor_block_size(), flash_size = flash_nor_size();
  if (!block || !flash_size) return 19;
  std::vector<flash_block> blocks;
  try {
    // The chip is one region of equal blocks.
    uint32_t start = flash_nor_base();
    for (uint32_t off = 0; off < flash_size; off += block)
      blocks.push_back({start + off, start + off + block - 1, block, -1});
  } catch (const std::bad_alloc &) {
    return 12;
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const flash_block &a, const flash_block &b) { return a.first < b.first; });
  int count = monitor_call(BOOT_FIS_OP_COUNT, 0, nullptr);
  for (int i = 0; i < count; i++) {
    boot_fis_desc d;
    if (monitor_call(BOOT_FIS_OP_GET, i, &d) != 0) return 5;
    if (empty_slot(d) || d.size == 0) continue;
    uint64_t first = d.flash_base, last = uint64_t(d.flash_base) + d.size - 1;
    for (flash_block &b : blocks)
      if (b.owner < 0 && b.last >= first && b.first <= last) b.owner = i;
  }
  size_t at = 0;
  while (at < blocks.size() && blocks[at].first < min_address) at++;
  while (at < blocks.size()) {
    if (blocks[at].owner >= 0) {
      at++;
      continue;
    }
    uint64_t total = 0;
    size_t end = at;
    while (end < blocks.size() && blocks[end].owner < 0 &&
           (end == at || blocks[end].first == blocks[end - 1].last + 1)) {
      total += blocks[end].size;
      end++;
      if (total >= size) {
        *base = blocks[at].first;
        *length = uint32_t(total);
        return 0;
      }
    }
    at = end;
  }
  return 28;
}
