// Simulated J1708 vehicle-bus module: an AVR with 64 KB of flash whose top
// 8 KB (0xE000-0xFFFF) hold its DFU boot loader. In its application the
// module is a HID interface (28-byte interrupt IN reports of received bus
// messages, a bulk OUT endpoint for messages to send); a feature report
// with report id 3 and the boot pattern restarts it into the boot loader,
// which enumerates as an Atmel DFU device and takes FLIP command blocks:
//   04 00 FF                    erase the application area
//   03 01 sh sl eh el           blank check of start..end
//   06 03 00 p                  select 64 KB page p
//   04 03 01 00 00, then empty  start the application
//   01 00 sh sl eh el +26 zero, data, 16 zero   program start..end
// The boot loader never erases or writes its own area.
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/usb_sim_device.h"

namespace {

const uint8_t k_report_desc[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00,
                                 0x75, 0x08, 0x95, 0x1c, 0x81, 0x02, 0x09, 0x03, 0x95, 0x15, 0x91, 0x02, 0xc0};

constexpr uint8_t DFU_DNLOAD = 1, DFU_GETSTATUS = 3, DFU_CLRSTATUS = 4, DFU_ABORT = 6;
constexpr uint8_t ST_OK = 0, ST_ERR_WRITE = 3, ST_ERR_CHECK_ERASED = 5, ST_ERR_ADDRESS = 8;
constexpr uint8_t STATE_DFU_IDLE = 2, STATE_DNLOAD_IDLE = 5, STATE_DFU_ERROR = 10;

struct j1708_sim : usb_sim_device {
  int boot = 0;
  std::vector<uint8_t> flash = std::vector<uint8_t>(USB_SIM_J1708_FLASH, 0xFF);
  std::deque<std::vector<uint8_t>> sent;
  bool hold = false;
  int erase_count = 0;
  int page = 0;
  bool start_pending = false;
  uint8_t status = ST_OK;
  uint8_t state = STATE_DFU_IDLE;
};

void describe(j1708_sim *m) {
  usb_config_desc c{};
  c.num_interfaces = 1;
  if (!m->boot) {
    m->device = {USB_SIM_SYSTEM_VENDOR, USB_SIM_J1708_PRODUCT, 0x0102, 1, 2, 3};
    c.interfaces[0] = {0, 3, 0, 0, 2, {{0x81, USB_EP_INTERRUPT, 32}, {0x02, USB_EP_BULK, 32}}};
    m->strings = {"QW", "USB J1708", "QW0001708"};
    m->report_desc.assign(k_report_desc, k_report_desc + sizeof k_report_desc);
  } else {
    m->device = {USB_SIM_ATMEL_VENDOR, USB_SIM_ATMEL_DFU_PRODUCT, 0x0000, 1, 2, 3};
    c.interfaces[0] = {0, 0, 0, 0, 0, {}};
    m->strings = {"ATMEL", "AT90USB162 DFU", "1.0.0"};
    m->report_desc.clear();
  }
  m->configs = {c};
}

void restart(j1708_sim *m, int boot) {
  m->boot = boot;
  m->status = ST_OK;
  m->state = STATE_DFU_IDLE;
  m->page = 0;
  m->start_pending = false;
  describe(m);
  usb_host_reenumerate(m);
}

void fail(j1708_sim *m, uint8_t status) {
  m->status = status;
  m->state = STATE_DFU_ERROR;
}

int download(j1708_sim *m, const uint8_t *d, int n) {
  if (n == 0) {
    if (m->start_pending) restart(m, 0);
    return 0;
  }
  if (m->state == STATE_DFU_ERROR) return USB_ERR_STALLED;  // cleared first with CLRSTATUS
  if (n == 3 && d[0] == 0x04 && d[1] == 0x00 && d[2] == 0xFF) {
    memset(m->flash.data(), 0xFF, USB_SIM_J1708_BOOT_START);
    m->erase_count++;
  } else if (n == 6 && d[0] == 0x03 && d[1] == 0x01) {
    uint32_t start = uint32_t(d[2] << 8 | d[3]), end = uint32_t(d[4] << 8 | d[5]);
    for (uint32_t a = start; a <= end && a < m->flash.size(); a++)
      if (m->flash[a] != 0xFF) {
        fail(m, ST_ERR_CHECK_ERASED);
        break;
      }
  } else if (n == 4 && d[0] == 0x06 && d[1] == 0x03 && d[2] == 0x00) {
    m->page = d[3];
  } else if (n == 5 && d[0] == 0x04 && d[1] == 0x03 && d[2] == 0x01) {
    m->start_pending = true;
  } else if (n >= 48 && d[0] == 0x01 && d[1] == 0x00) {
    uint32_t start = uint32_t(d[2] << 8 | d[3]), end = uint32_t(d[4] << 8 | d[5]);
    uint32_t count = end >= start ? end - start + 1 : 0;
    if (count == 0 || int(count) + 48 != n) return USB_ERR_STALLED;
    uint32_t base = uint32_t(m->page) << 16;
    if (base + end >= m->flash.size()) {
      fail(m, ST_ERR_ADDRESS);
    } else if (end >= USB_SIM_J1708_BOOT_START) {
      fail(m, ST_ERR_WRITE);  // the boot loader protects itself
    } else {
      for (uint32_t i = 0; i < count; i++) m->flash[base + start + i] &= d[32 + i];  // flash only clears bits
    }
  } else {
    return USB_ERR_STALLED;
  }
  if (m->state != STATE_DFU_ERROR) m->state = STATE_DNLOAD_IDLE;
  return 0;
}

int j1708_control(usb_sim_device *sim, const usb_setup *s, uint8_t *data, int *actual) {
  auto *m = static_cast<j1708_sim *>(sim);
  std::lock_guard<std::mutex> g(m->lock);
  if (s->request == 0xF0 && s->request_type == 0x23) return 0;  // port request of the kit
  if ((s->request_type & 0x60) != USB_TYPE_CLASS) return USB_ERR_STALLED;
  if (!m->boot) {
    // SET_REPORT, feature report 3: the boot pattern restarts into the boot loader.
    if (s->request == 0x09 && s->value == 0x0303 && s->length == 5 && data && data[0] == 3 &&
        memcmp(data + 1, USB_SIM_J1708_BOOT_PATTERN, 4) == 0) {
      *actual = 5;
      restart(m, 1);
      return 0;
    }
    *actual = (s->request_type & USB_DIR_IN) ? 0 : s->length;
    return 0;
  }
  switch (s->request) {
    case DFU_DNLOAD: {
      int r = download(m, data, s->length);
      if (r == 0) *actual = s->length;
      return r;
    }
    case DFU_GETSTATUS:
      if (s->length < 6 || !data) return USB_ERR_STALLED;
      data[0] = m->status;
      data[1] = data[2] = data[3] = 0;
      data[4] = m->state;
      data[5] = 0;
      *actual = 6;
      return 0;
    case DFU_CLRSTATUS:
      m->status = ST_OK;
      m->state = STATE_DFU_IDLE;
      return 0;
    case DFU_ABORT:
      m->state = STATE_DFU_IDLE;
      return 0;
    default:
      return USB_ERR_STALLED;
  }
}

int j1708_out(usb_sim_device *sim, uint8_t endpoint, const uint8_t *data, int length, int *actual, int timeout_ms) {
  auto *m = static_cast<j1708_sim *>(sim);
  std::unique_lock<std::mutex> g(m->lock);
  if (m->boot || endpoint != 0x02) return USB_ERR_STALLED;
  // A held bus keeps the transfer in flight, as a host controller does,
  // until released or timed out.
  if (!m->changed.wait_for(g, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 5000),
                           [&] { return !m->hold; }))
    return USB_ERR_TIMEOUT;
  m->sent.emplace_back(data, data + length);
  *actual = length;
  return 0;
}

const usb_sim_ops k_ops = {.control = j1708_control, .transfer_out = j1708_out, .destroy = nullptr};

j1708_sim *as(usb_sim_device *sim) {
  return sim && sim->ops == &k_ops ? static_cast<j1708_sim *>(sim) : nullptr;
}

}  // namespace

usb_sim_device *usb_sim_j1708_create(int boot_loader) {
  auto *m = new j1708_sim;
  m->ops = &k_ops;
  m->kind = "j1708";
  m->boot = boot_loader ? 1 : 0;
  // The boot loader's own code, and an old application.
  for (int a = USB_SIM_J1708_BOOT_START; a < USB_SIM_J1708_FLASH; a++) m->flash[size_t(a)] = uint8_t(a * 7 + 1);
  for (int a = 0; a < 0x800; a++) m->flash[size_t(a)] = uint8_t(a ^ 0x5A);
  describe(m);
  return m;
}

int usb_sim_j1708_receive(usb_sim_device *sim, const uint8_t *report, int length) {
  if (!as(sim) || length < 0 || length > 28) return USB_ERR_INVAL;
  uint8_t r[28] = {};
  memcpy(r, report, size_t(length));
  return usb_sim_interrupt_in(sim, 0x81, r, 28);
}

std::vector<std::vector<uint8_t>> usb_sim_j1708_sent(usb_sim_device *sim) {
  j1708_sim *m = as(sim);
  if (!m) return {};
  std::lock_guard<std::mutex> g(m->lock);
  std::vector<std::vector<uint8_t>> out(m->sent.begin(), m->sent.end());
  m->sent.clear();
  return out;
}

void usb_sim_j1708_hold_writes(usb_sim_device *sim, bool hold) {
  j1708_sim *m = as(sim);
  if (!m) return;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->hold = hold;
  }
  m->changed.notify_all();
}

std::vector<uint8_t> usb_sim_j1708_flash(usb_sim_device *sim) {
  j1708_sim *m = as(sim);
  if (!m) return {};
  std::lock_guard<std::mutex> g(m->lock);
  return m->flash;
}

int usb_sim_j1708_erase_count(usb_sim_device *sim) {
  j1708_sim *m = as(sim);
  if (!m) return -1;
  std::lock_guard<std::mutex> g(m->lock);
  return m->erase_count;
}

int usb_sim_j1708_in_boot_loader(usb_sim_device *sim) {
  j1708_sim *m = as(sim);
  if (!m) return -1;
  std::lock_guard<std::mutex> g(m->lock);
  return m->boot;
}
