// HID class drivers: probe by interface class and report descriptor,
// attach with the parsed field positions, report translation (see
// usb_hid_class.h). The soft state is the kit's; the pointer layer's
// record is registered at attach and unregistered at detach.
#include "drivers/usb_hid_class.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log/logger.h"
#include "drivers/hid_parse.h"
#include "drivers/usb_mouse.h"
#include "platform/usb_host.h"

namespace {

constexpr uint32_t HID_LIVE = 0x48494443;  // "HIDC"
constexpr uint32_t HID_DEAD = 0x64656164;
constexpr int KIND_MOUSE = 0, KIND_KEYBOARD = 1, KIND_TOUCH = 2;
constexpr int REPORT_MAX = 64;

struct field_pos {
  uint32_t position = 0, size = 0;
  bool is_signed = false;
  bool present = false;
};

struct hid_sc {
  uint32_t magic;
  int kind;
  usb_host_dev *dev;
  uint8_t endpoint;
  usb_pipe *pipe;
  uint8_t buffer[REPORT_MAX];
  int report_length;
  uint32_t report_id;
  field_pos x, y, tip, modifiers, keys;
  field_pos buttons[USB_MOUSE_BUTTONS];
  int key_count;
  uint32_t last_buttons;
  uint8_t last_keys[16];
  usb_mouse_reg reg;
  usb_mouse_dev *pointer;
};

int probe_kind(usb_attach_arg *a, int kind) {
  const usb_interface_desc *i = a->iface;
  if (!i || i->klass != 3) return 0;
  if (kind == KIND_MOUSE) return i->subclass == 1 && i->protocol == 2 ? 10 : 0;
  if (kind == KIND_KEYBOARD) return i->subclass == 1 && i->protocol == 1 ? 10 : 0;
  if (i->subclass != 0) return 0;
  // A touch screen says so in its report descriptor: an application
  // collection of usage Digitizers / Touch Screen.
  std::vector<uint8_t> desc;
  if (usb_host_hid_get_report_desc(a->device, i->number, &desc) != 0) return 0;
  hid_parser *p = hid_parse_create("probe", desc.data(), desc.size(), 0);
  int strength = 0;
  if (p && hid_parse_report_desc(p) == 0)
    for (int r = 0; r < p->report_count; r++)
      if (p->reports[r]->application && p->reports[r]->application->usage == 0xD0004) strength = 10;
  hid_parse_destroy(p);
  return strength;
}
int probe_mouse(usb_attach_arg *a) { return probe_kind(a, KIND_MOUSE); }
int probe_keyboard(usb_attach_arg *a) { return probe_kind(a, KIND_KEYBOARD); }
int probe_touch(usb_attach_arg *a) { return probe_kind(a, KIND_TOUCH); }

field_pos find(hid_parser *p, uint32_t usage, hid_report *report_out = nullptr) {
  hid_report r{};
  hid_field f{};
  field_pos out;
  if (hid_parse_find_usage(p, usage, HID_REPORT_INPUT, &r, &f) == 0) {
    out = {f.position, f.size, f.logical_min < 0, true};
    if (report_out) *report_out = r;
  }
  return out;
}

void intr_done(void *arg, int status, const uint8_t *data, int length) {
  auto *sc = static_cast<hid_sc *>(arg);
  if (sc->magic != HID_LIVE || status != 0) return;
  if (sc->report_id && (length < 1 || data[0] != sc->report_id)) return;
  auto value = [&](const field_pos &f) {
    return f.present ? usb_hid_field_value(data, length, f.position, f.size, f.is_signed) : 0;
  };
  if (sc->kind == KIND_KEYBOARD) {
    uint8_t keys[16] = {};
    for (int i = 0; i < sc->key_count && i < 16; i++)
      keys[i] = uint8_t(usb_hid_field_value(data, length, sc->keys.position + uint32_t(8 * i), 8, false));
    for (int i = 0; i < sc->key_count && i < 16; i++)
      if (keys[i] > 3 && !memchr(sc->last_keys, keys[i], sizeof sc->last_keys))
        logger_print(LOG_DEBUG, "USB_KBD: key 0x%X down, modifiers 0x%X\n", keys[i], unsigned(value(sc->modifiers)));
    memcpy(sc->last_keys, keys, sizeof keys);
    return;
  }
  uint32_t buttons = 0;
  if (sc->kind == KIND_TOUCH) {
    int x = value(sc->x), y = value(sc->y);
    usb_mouse_event(sc->pointer, USB_MOUSE_EV_ABS, uint32_t(x & 0xFFFF) | uint32_t(y & 0xFFFF) << 16);
    buttons = value(sc->tip) ? 1 : 0;
  } else {
    int dx = value(sc->x), dy = value(sc->y);
    if (dx || dy) usb_mouse_event(sc->pointer, USB_MOUSE_EV_REL, uint32_t(dx & 0xFFFF) | uint32_t(dy & 0xFFFF) << 16);
    for (int b = 0; b < USB_MOUSE_BUTTONS; b++)
      if (value(sc->buttons[b])) buttons |= 1u << b;
  }
  for (int b = 0; b < USB_MOUSE_BUTTONS; b++)
    if ((buttons ^ sc->last_buttons) & (1u << b)) usb_mouse_event(sc->pointer, USB_MOUSE_EV_BUTTON + b, (buttons >> b) & 1);
  sc->last_buttons = buttons;
}

int enable(void *arg) {
  auto *sc = static_cast<hid_sc *>(arg);
  if (sc->magic != HID_LIVE) return USB_ERR_IO;
  if (!sc->pipe) {
    int r = usb_pipe_open_intr(sc->dev, sc->endpoint, sc->buffer, sc->report_length, intr_done, sc, &sc->pipe);
    if (r) return r;
  }
  return usb_pipe_enable(sc->pipe);
}

int disable(void *arg) {
  auto *sc = static_cast<hid_sc *>(arg);
  if (sc->magic != HID_LIVE || !sc->pipe) return 0;
  return usb_pipe_disable(sc->pipe);
}

int attach(void *softc, usb_attach_arg *a, int kind, const char *name) {
  auto *sc = static_cast<hid_sc *>(softc);
  sc->kind = kind;
  sc->dev = a->device;
  for (int i = 0; i < a->iface->num_endpoints; i++)
    if ((a->iface->endpoints[i].address & 0x80) && (a->iface->endpoints[i].attributes & 3) == USB_EP_INTERRUPT)
      sc->endpoint = a->iface->endpoints[i].address;
  std::vector<uint8_t> desc;
  if (!sc->endpoint || usb_host_hid_get_report_desc(a->device, a->iface->number, &desc) != 0) return USB_ERR_IO;
  hid_parser *p = hid_parse_create(name, desc.data(), desc.size(), 0);
  if (!p) return USB_ERR_NOMEM;
  int status = hid_parse_report_desc(p);
  hid_report report{};
  if (status == 0) {
    if (kind == KIND_KEYBOARD) {
      sc->modifiers = find(p, 0x700E0, &report);
      sc->modifiers.size = 8;  // the eight modifier bits from Left Control on
      // The key array: the Input field of page 7 that is not a variable.
      hid_report r{};
      hid_field f{};
      while (hid_parse_find_usage(p, 0, HID_REPORT_INPUT, &r, &f) == 0)
        if ((f.usage >> 16) == 7 && !(f.flags & (HID_MAIN_VARIABLE | HID_MAIN_CONSTANT)) && f.size == 8) {
          if (!sc->keys.present) sc->keys = {f.position, 8, false, true};
          sc->key_count++;
        }
      if (!sc->keys.present) status = HID_PARSE_END;
    } else {
      sc->x = find(p, 0x10030, &report);
      sc->y = find(p, 0x10031);
      if (kind == KIND_TOUCH) sc->tip = find(p, 0xD0042);
      for (int b = 0; b < USB_MOUSE_BUTTONS; b++) sc->buttons[b] = find(p, 0x90001 + uint32_t(b));
      if (!sc->x.present || !sc->y.present) status = HID_PARSE_END;
    }
    sc->report_id = report.report_id;
    sc->report_length = int((report.total_size + 7) / 8);
  }
  hid_parse_destroy(p);
  if (status != 0 || sc->report_length <= 0 || sc->report_length > REPORT_MAX) {
    logger_print(LOG_DEBUG, "USB_HID: %s, no usable input report in the descriptor\n", name);
    return USB_ERR_IO;
  }
  sc->magic = HID_LIVE;
  if (kind == KIND_KEYBOARD) return enable(sc);  // nobody opens a keyboard node: report from the start

  usb_mouse_reg &reg = sc->reg;
  reg.kind = kind == KIND_TOUCH ? 3 : 1;
  reg.vendor = a->device_desc->idVendor;
  reg.product = a->device_desc->idProduct;
  reg.version = a->device_desc->bcdDevice;
  usb_host_get_string(a->device, a->device_desc->iManufacturer, reg.id1, sizeof reg.id1);
  usb_host_get_string(a->device, a->device_desc->iProduct, reg.id2, sizeof reg.id2);
  snprintf(reg.id3, sizeof reg.id3, "%X", a->device_desc->bcdDevice);
  snprintf(reg.name, sizeof reg.name, "%s", usb_host_nameunit(a->device));
  reg.enable = enable;
  reg.disable = disable;
  reg.arg = sc;
  reg.no_lock = 0;
  if (_usb_register_mouse(&sc->pointer, &reg) != 0) {
    sc->magic = HID_DEAD;
    return USB_ERR_NOMEM;
  }
  return 0;
}

int attach_mouse(void *sc, usb_attach_arg *a) { return attach(sc, a, KIND_MOUSE, "mouse"); }
int attach_keyboard(void *sc, usb_attach_arg *a) { return attach(sc, a, KIND_KEYBOARD, "keyboard"); }
int attach_touch(void *sc, usb_attach_arg *a) { return attach(sc, a, KIND_TOUCH, "touch"); }

int detach(void *softc) {
  auto *sc = static_cast<hid_sc *>(softc);
  if (sc->magic != HID_LIVE) return USB_ERR_IO;
  sc->magic = HID_DEAD;
  if (sc->pointer) _usb_unregister_mouse(sc->pointer);
  sc->pointer = nullptr;
  if (sc->pipe) {
    usb_pipe_disable(sc->pipe);
    usb_pipe_close(sc->pipe);
    sc->pipe = nullptr;
  }
  return 0;
}

int none(void *) { return 0; }
int no_ioctl(void *, uint32_t, void *) { return USB_ERR_IO; }

const usb_driver_ops k_mouse = {.probe = probe_mouse, .attach = attach_mouse, .detach = detach, .suspend = none,
                                .resume = none, .ioctl = no_ioctl, .uninit = nullptr};
const usb_driver_ops k_keyboard = {.probe = probe_keyboard, .attach = attach_keyboard, .detach = detach,
                                   .suspend = none, .resume = none, .ioctl = no_ioctl, .uninit = nullptr};
const usb_driver_ops k_touch = {.probe = probe_touch, .attach = attach_touch, .detach = detach, .suspend = none,
                                .resume = none, .ioctl = no_ioctl, .uninit = nullptr};

}  // namespace

int32_t usb_hid_field_value(const uint8_t *report, int length, uint32_t position, uint32_t size, bool is_signed) {
  if (size == 0 || size > 32) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < size; i++) {
    uint32_t bit = position + i;
    if (bit / 8 >= uint32_t(length)) break;
    if (report[bit / 8] & (1u << (bit % 8))) v |= 1u << i;
  }
  if (is_signed && size < 32 && (v & (1u << (size - 1)))) v |= ~0u << size;
  return int32_t(v);
}

int usb_hid_class_register() {
  _usb_init_mouse();
  int r = usb_host_driver_register("uhid_mouse", USB_DRIVER_TYPE_INTERFACE, &k_mouse, sizeof(hid_sc));
  if (r == 0) r = usb_host_driver_register("uhid_kbd", USB_DRIVER_TYPE_INTERFACE, &k_keyboard, sizeof(hid_sc));
  if (r == 0) r = usb_host_driver_register("uhid_touch", USB_DRIVER_TYPE_INTERFACE, &k_touch, sizeof(hid_sc));
  return r;
}
