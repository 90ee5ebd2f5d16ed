// RTC RAM variables over the clock chip's battery-backed RAM.
#include "drivers/rtc_drv.h"

#include <atomic>
#include <string>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/unit_opts.h"
#include "platform/rtc_ram.h"

namespace {

// One use-count slot. A null object marks the slot free, so registration and release both test
// that field; word may be null when there is nothing to clear at the last release.
struct use_entry {
  const void *object;
  uint32_t *word;
  int32_t count;
};

// The operations and count are set at start-up (or by a test) before the
// accesses run; the atomics keep a late configuration visible.
std::atomic<const rtc_drv_ram_ops *> g_ops{nullptr};
std::atomic<int> g_count{0};
std::atomic<bool> g_configured{false};

// Interrupts masked guard these.
use_entry g_uses[RTC_DRV_USE_ENTRIES];
uint32_t g_reads = 0;
uint32_t g_writes = 0;
uint32_t g_refused = 0;

// Builds the word from four little-endian bytes, so 78 56 34 12 in RAM reads as 0x12345678. On
// failure *value is left as the caller set it.
int ram_read(uint32_t offset, uint32_t *value) {
  uint8_t b[4];
  int rc = rtc_ram_read(offset, b, 4);
  if (rc == RTC_RAM_OK)
    *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return rc;
}

int ram_write(uint32_t offset, uint32_t value) {
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
  return rtc_ram_write(offset, b, 4);
}

int ram_write_ptr(uint32_t offset, const uint32_t *value) {
  return value ? ram_write(offset, *value) : RTC_RAM_ERR_RANGE;
}

const rtc_drv_ram_ops g_board_ops = {
    .read = ram_read,
    .write = ram_write,
    .write_ptr = ram_write_ptr,
};

void count(uint32_t *counter) {
  os_irq_guard masked;
  (*counter)++;
}

// The operations, attaching the board's RAM on first use when nobody
// configured the driver.
const rtc_drv_ram_ops *ops_now() {
  // A failed attach also marks the driver configured, so it is tried once and later accesses are
  // refused instead of reopening the file each time.
  if (!g_configured.load()) rtc_drv_init(nullptr);
  return g_ops.load();
}

}  // namespace

void rtc_drv_configure(const rtc_drv_ram_ops *ops, int count) {
  // Operations and count are cleared together when either is missing. The configured flag is
  // stored last, so a thread that sees it set also finds both values in place.
  g_ops.store(count > 0 ? ops : nullptr);
  g_count.store(ops && count > 0 ? count : 0);
  g_configured.store(true);
}

int rtc_drv_init(const char *path) {
  std::string file = path ? path : g_unit_options.data_dir + "/rtc_ram.bin";
  if (rtc_ram_open(file.c_str()) != RTC_RAM_OK) {
    logger_print(LOG_DEBUG, "RTC_DRV: cannot open RTC RAM %s\n", file.c_str());
    rtc_drv_configure(nullptr, 0);
    return RTC_DRV_EINVAL;
  }
  rtc_drv_configure(&g_board_ops, RTC_DRV_VARS);
  return 0;
}

int rtc_drv_read_var(int n, uint32_t *out) {
  const rtc_drv_ram_ops *ops = ops_now();
  int vars = g_count.load();
  uint32_t value = 0;
  if (!out || !ops || vars == 0 || !ops->read || n < 0 || n >= vars) {
    if (ops && vars > 0 && (n < 0 || n >= vars))
      logger_print(LOG_DEBUG,
                   "RTC_DRV: Attempt to read system variable %d, var num outside valid range\n", n);
    if (out) *out = 0;
    count(&g_refused);
    return RTC_DRV_EINVAL;
  }
  // Variable 36, for example, is read at byte offset 144. The device's own error code is passed
  // on, and a failed read still counts as a read.
  int rc = ops->read(uint32_t(n) * 4, &value);
  *out = rc == 0 ? value : 0;
  count(&g_reads);
  return rc;
}

namespace {

// Shared path of both write calls: by_pointer picks the operation slot that must be present and
// which of value and pointer is used.
int write_common(int n, uint32_t value, const uint32_t *pointer, bool by_pointer) {
  const rtc_drv_ram_ops *ops = ops_now();
  int vars = g_count.load();
  bool missing = !ops || vars == 0 || (by_pointer ? !ops->write_ptr : !ops->write);
  if (missing || n < 0 || n >= vars) {
    if (!missing)
      logger_print(LOG_DEBUG,
                   "RTC_DRV: Attempt to write system variable %d (value %d), var num outside "
                   "valid range\n",
                   n, int(by_pointer && pointer ? *pointer : value));
    count(&g_refused);
    return RTC_DRV_EINVAL;
  }
  // Counted before the device is asked, so g_writes holds attempts, including those the device
  // fails.
  count(&g_writes);
  return by_pointer ? ops->write_ptr(uint32_t(n) * 4, pointer) : ops->write(uint32_t(n) * 4, value);
}

}  // namespace

int rtc_drv_write_var(int n, uint32_t value) { return write_common(n, value, nullptr, false); }

int rtc_drv_write_var_ptr(int n, const uint32_t *value) {
  // Tested ahead of write_common, so a null pointer is refused without attaching the board's RAM.
  if (!value) {
    count(&g_refused);
    return RTC_DRV_EINVAL;
  }
  return write_common(n, 0, value, true);
}

int rtc_drv_use_register(const void *object, uint32_t *word, int count) {
  if (!object || count < 1) return -1;
  os_irq_guard masked;
  // Takes the first free slot without looking for the same object; a second registration gets its
  // own entry and count.
  for (use_entry &e : g_uses) {
    if (!e.object) {
      e = {object, word, count};
      return 0;
    }
  }
  return -1;
}

int rtc_drv_use_release(const void *object) {
  if (!object) return -1;
  os_irq_guard masked;
  for (use_entry &e : g_uses) {
    if (e.object != object) continue;
    // With a count of 2, the first release returns 0; the second clears the word, frees the slot
    // and returns 1.
    if (--e.count > 0) return 0;
    if (e.word) *e.word = 0;
    e = {nullptr, nullptr, 0};
    return 1;
  }
  return -1;
}

void rtc_drv_counters(uint32_t out[3]) {
  if (!out) return;
  // One masked section for all three, so the values belong to the same moment.
  os_irq_guard masked;
  out[0] = g_reads;
  out[1] = g_writes;
  out[2] = g_refused;
}
