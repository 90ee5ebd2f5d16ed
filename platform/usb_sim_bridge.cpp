// Simulated USB bridge chips that start without their firmware:
// - TUSB926x in its boot loader: a HID interface whose 4-byte feature
//   report 0 begins 60 92, an interrupt OUT endpoint for output reports and
//   a vendor interface with bulk OUT endpoint 2 for the image;
// - OXU310x whose serial flash holds its firmware, reached through vendor
//   requests: 12/13 pass a flash command and read its answer, 9 with index
//   0xF009 sets the flash parameters (value 28), erases a sector (0),
//   polls the busy state (12, IN), sets the upload address (8; 0x80000000
//   restarts the chip) and uploads a piece (4); 0 IN reads the chip id.
// Also the table of simulated devices by kind name.
#include <cstring>

#include "platform/usb_sim_device.h"

namespace {

struct tusb_sim : usb_sim_device {
  usb_sim_tusb_state state;
};

int tusb_control(usb_sim_device *sim, const usb_setup *s, uint8_t *data, int *actual) {
  auto *t = static_cast<tusb_sim *>(sim);
  std::lock_guard<std::mutex> g(t->lock);
  if (s->request_type == 0x23 && s->request == 0xF0) {
    t->state.port_requests++;
    return 0;
  }
  if (s->request_type == (USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE) && s->request == 0x01 &&
      s->value == 0x0300 && s->length == 4 && data) {
    const uint8_t r[4] = {0x60, 0x92, 0x01, 0x00};
    memcpy(data, r, 4);
    *actual = 4;
    return 0;
  }
  return USB_ERR_STALLED;
}

int tusb_out(usb_sim_device *sim, uint8_t endpoint, const uint8_t *data, int length, int *actual, int) {
  auto *t = static_cast<tusb_sim *>(sim);
  std::lock_guard<std::mutex> g(t->lock);
  if (endpoint == 0x01)
    t->state.reports.emplace_back(data, data + length);
  else if (endpoint == 0x02)
    t->state.image.insert(t->state.image.end(), data, data + length);
  else
    return USB_ERR_STALLED;
  *actual = length;
  return 0;
}

const usb_sim_ops k_tusb_ops = {.control = tusb_control, .transfer_out = tusb_out, .destroy = nullptr};

struct oxu_sim : usb_sim_device {
  uint32_t jedec = 0;
  uint8_t sst_device = 0;
  usb_sim_oxu_state state;
  std::vector<uint8_t> command;
  int answer_length = 0;
  uint32_t upload = 0;
  int busy_polls = 0;
  int64_t stuck = -1;  // the cell of usb_sim_oxu310x_stuck_bit
};

void oxu_answer(oxu_sim *o, uint8_t *out, int n) {
  memset(out, 0, size_t(n));
  const std::vector<uint8_t> &c = o->command;
  if (c.size() == 1 && c[0] == 0x9F) {
    uint8_t id[3] = {uint8_t(o->jedec >> 16), uint8_t(o->jedec >> 8), uint8_t(o->jedec)};
    if (o->jedec == 0) memset(id, 0xFF, 3);
    memcpy(out, id, size_t(n < 3 ? n : 3));
  } else if (c.size() == 4 && c[0] == 0x90) {
    out[0] = c[3] == 0 ? 0xBF : o->sst_device;
  } else if (c.size() == 4 && c[0] == 0x03) {
    uint32_t a = uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
    for (int i = 0; i < n; i++) out[i] = a + uint32_t(i) < o->state.flash.size() ? o->state.flash[a + uint32_t(i)] : 0xFF;
  }
}

uint32_t le32(const uint8_t *d) { return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24; }

int oxu_control(usb_sim_device *sim, const usb_setup *s, uint8_t *data, int *actual) {
  auto *o = static_cast<oxu_sim *>(sim);
  std::lock_guard<std::mutex> g(o->lock);
  bool in = (s->request_type & USB_DIR_IN) != 0;
  if ((s->request_type & 0x60) != USB_TYPE_VENDOR) return USB_ERR_STALLED;
  if (!in && s->request == 12 && s->index == 1) {
    o->command.assign(data, data + s->length);
    o->answer_length = s->value;
  } else if (in && s->request == 13) {
    if (s->length != o->answer_length) return USB_ERR_STALLED;
    oxu_answer(o, data, s->length);
  } else if (in && s->request == 0 && s->value == 0x6347 && s->index == 0x6469 && s->length == 4) {
    const uint8_t id[4] = {0x00, 0x02, 0x31, 0x00};
    memcpy(data, id, 4);
  } else if (s->request == 9 && s->index == 0xF009) {
    if (!in && s->value == 28 && s->length == 16) {
      o->state.params.assign(data, data + 16);
    } else if (!in && s->value == 0 && s->length == 4) {
      uint32_t a = le32(data) & ~0xFFFu;
      o->state.erased_sectors.push_back(le32(data));
      for (uint32_t i = 0; i < 4096 && a + i < o->state.flash.size(); i++) o->state.flash[a + i] = 0xFF;
      o->busy_polls = 2;
    } else if (in && s->value == 12 && s->length == 4) {
      memset(data, 0, 4);
      data[3] = o->busy_polls > 0 ? 0 : 1;
      if (o->busy_polls > 0) o->busy_polls--;
    } else if (!in && s->value == 8 && s->length == 4) {
      o->upload = le32(data);
      if (o->upload == 0x80000000u) o->state.resets++;
    } else if (!in && s->value == 4 && s->length <= 256) {
      for (int i = 0; i < s->length; i++)
        if (o->upload + uint32_t(i) < o->state.flash.size()) {
          o->state.flash[o->upload + uint32_t(i)] &= data[i];
          if (int64_t(o->upload) + i == o->stuck) o->state.flash[o->upload + uint32_t(i)] |= 1;
        }
      o->upload += s->length;
      o->state.piece_sizes.push_back(s->length);
    } else {
      return USB_ERR_STALLED;
    }
  } else {
    return USB_ERR_STALLED;
  }
  *actual = s->length;
  return 0;
}

const usb_sim_ops k_oxu_ops = {.control = oxu_control, .transfer_out = nullptr, .destroy = nullptr};

}  // namespace

usb_sim_device *usb_sim_tusb926x_create() {
  auto *t = new tusb_sim;
  t->ops = &k_tusb_ops;
  t->kind = "tusb926x";
  t->device = {0x0451, 0x926B, 0x0100, 1, 2, 0};
  usb_config_desc c{};
  c.num_interfaces = 2;
  c.interfaces[0] = {0, 3, 0, 0, 2, {{0x81, USB_EP_INTERRUPT, 64}, {0x01, USB_EP_INTERRUPT, 64}}};
  c.interfaces[1] = {1, 255, 0, 0, 1, {{0x02, USB_EP_BULK, 512}}};
  t->configs = {c};
  t->strings = {"Texas Instruments", "TUSB926x Boot"};
  return t;
}

usb_sim_tusb_state usb_sim_tusb926x_state(usb_sim_device *sim) {
  if (!sim || sim->ops != &k_tusb_ops) return {};
  auto *t = static_cast<tusb_sim *>(sim);
  std::lock_guard<std::mutex> g(t->lock);
  return t->state;
}

usb_sim_device *usb_sim_oxu310x_create(uint32_t jedec, uint8_t sst_device) {
  auto *o = new oxu_sim;
  o->ops = &k_oxu_ops;
  o->kind = "oxu310x";
  o->jedec = jedec;
  o->sst_device = sst_device;
  o->device = {0x0525, 0x8000, 0xFFFF, 1, 2, 0};
  usb_config_desc c{};
  c.num_interfaces = 1;
  c.interfaces[0] = {0, 255, 0, 0, 0, {}};
  o->configs = {c, c};
  o->strings = {"Oxford Semiconductor", "OXU310x"};
  o->state.flash.assign(1u << 20, 0x00);  // the previous firmware: anything but blank
  for (size_t i = 0; i < o->state.flash.size(); i++) o->state.flash[i] = uint8_t(i * 13);
  return o;
}

usb_sim_oxu_state usb_sim_oxu310x_state(usb_sim_device *sim) {
  if (!sim || sim->ops != &k_oxu_ops) return {};
  auto *o = static_cast<oxu_sim *>(sim);
  std::lock_guard<std::mutex> g(o->lock);
  return o->state;
}

void usb_sim_oxu310x_stuck_bit(usb_sim_device *sim, uint32_t address) {
  if (!sim || sim->ops != &k_oxu_ops) return;
  auto *o = static_cast<oxu_sim *>(sim);
  std::lock_guard<std::mutex> g(o->lock);
  o->stuck = address;
}

usb_sim_device *usb_sim_create(const char *kind) {
  struct maker {
    const char *kind;
    usb_sim_device *(*make)();
  };
  static const maker k_makers[] = {
      {"mouse", usb_sim_mouse_create},
      {"keyboard", usb_sim_keyboard_create},
      {"touch", usb_sim_touch_create},
      {"j1708", [] { return usb_sim_j1708_create(0); }},
      {"j1708boot", [] { return usb_sim_j1708_create(1); }},
      {"tusb926x", usb_sim_tusb926x_create},
      {"oxu310x", [] { return usb_sim_oxu310x_create(0xEF3013, 0); }},
  };
  if (!kind) return nullptr;
  for (const maker &m : k_makers)
    if (strcasecmp(m.kind, kind) == 0) return m.make();
  return nullptr;
}
