// USB J1708 module: class driver entries, HID device operations and the
// "UIF%d" device operations (see usb_j1708.h).
#include "drivers/usb_j1708.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/usb_host.h"
#include "vehicle/vehicle_start.h"

int qw1708_detach_bound_ms = 10000;

namespace {

struct qw1708_sc : usb_glue_softc {
  uint8_t report_len;
  uint8_t intr_ep;
  uint8_t out_ep;
  uint8_t intr_buffer[QW1708_REPORT];
  usb_pipe *intr_pipe;
  usb_pipe *out_pipe;
};

usb_glue g_glue;

bool sc_ok(const qw1708_sc *sc, const char *what) { return usb_glue_sc_ok(sc, QW1708_LIVE, "QW1708", what); }

void qw1708_intr(void *arg, int status, const uint8_t *, int) {
  auto *sc = static_cast<qw1708_sc *>(arg);
  if (status == USB_ERR_CANCELLED) {
    logger_print(LOG_ERROR, "QW1708 INTR: Interrupt pipe cancelled\n");
    return;
  }
  if (!sc_ok(sc, " INTR") || (sc->flags & USB_GLUE_SC_DETACHING)) return;
  if (status == 0) {
    qw1708_queue_report(sc->module, sc->intr_buffer);
    return;
  }
  logger_print(LOG_DEBUG, "QW1708 INTR: status=%d\n", status);
  if (status == USB_ERR_STALLED) usb_pipe_clear_stall(sc->intr_pipe);
}

int qw1708_enable(usb_hid_device *hid) {
  auto *sc = static_cast<qw1708_sc *>(hid->sc);
  if (int r = usb_glue_switch_check(sc, QW1708_LIVE, "QW1708", true); r >= 0) return r;
  if (usb_pipe_open(sc->udev, sc->out_ep, &sc->out_pipe) != 0) {
    logger_print(LOG_DEBUG, "QW1708 ENABLE: Unable to open out pipe\n");
    return 10;
  }
  if (usb_pipe_open_intr(sc->udev, sc->intr_ep, sc->intr_buffer, QW1708_REPORT, qw1708_intr, sc, &sc->intr_pipe) != 0) {
    logger_print(LOG_DEBUG, "QW1708 ENABLE: Unable to open interrupt pipe\n");
    usb_pipe_close(sc->out_pipe);
    sc->out_pipe = nullptr;
    return 10;
  }
  if (usb_pipe_enable(sc->intr_pipe) != 0) {
    logger_print(LOG_DEBUG, "QW1708 ENABLE: Unable to enable interrupt pipe\n");
    usb_pipe_close(sc->intr_pipe);
    usb_pipe_close(sc->out_pipe);
    sc->intr_pipe = sc->out_pipe = nullptr;
    return 10;
  }
  sc->flags |= USB_GLUE_SC_ENABLED;
  return 0;
}

void close_pipes(qw1708_sc *sc) {
  if (sc->out_pipe) {
    usb_pipe_abort(sc->out_pipe);
    usb_pipe_close(sc->out_pipe);
    sc->out_pipe = nullptr;
  }
  if (sc->intr_pipe) {
    usb_pipe_disable(sc->intr_pipe);
    usb_pipe_close(sc->intr_pipe);
    sc->intr_pipe = nullptr;
  }
}

int qw1708_disable(usb_hid_device *hid) {
  auto *sc = static_cast<qw1708_sc *>(hid->sc);
  logger_print(LOG_DEBUG, "QW1708 APP Disable\n");
  if (int r = usb_glue_switch_check(sc, QW1708_LIVE, "QW1708", false); r >= 0) return r;
  close_pipes(sc);
  sc->flags &= ~USB_GLUE_SC_ENABLED;
  return 0;
}

int qw1708_transfer(usb_hid_device *hid, const uint8_t *data, int length) {
  auto *sc = static_cast<qw1708_sc *>(hid->sc);
  if (!sc_ok(sc, "") || length < 0 || length > 255) return 0;
  if (sc->flags & USB_GLUE_SC_DETACHING) return logger_print(LOG_DEBUG, "QW1708: module detaching\n"), 0;
  if (!sc->out_pipe) return 0;
  std::string line = "QW1708 ";
  for (int i = 0; i < length; i++) {
    char b[32];
    snprintf(b, sizeof b, "[%d|0x%02X]", i, data[i]);
    line += b;
  }
  logger_print(LOG_DEBUG, "%s\n", line.c_str());
  usb_glue_transfer_begin(sc);
  int actual = 0;
  int status = usb_pipe_transfer(sc->out_pipe, data, length, &actual, 5000);
  if (status != 0) logger_print(LOG_DEBUG, "QW1708: transfer_data, status %s\n", usb_status_name(status));
  usb_glue_transfer_done(sc, "QW1708");  // sc may be gone from here on
  return actual;
}

int qw1708_set_boot(usb_hid_device *hid, uint8_t a, uint8_t b) {
  auto *sc = static_cast<qw1708_sc *>(hid->sc);
  if (!usb_glue_sc_usable(sc, QW1708_LIVE, "QW1708")) return 10;
  if (a != QW1708_BOOT_GUARD_A || b != QW1708_BOOT_GUARD_B) {
    logger_print(LOG_DEBUG, "QW1708: invalid set boot request\n");
    return 10;
  }
  usb_host_reset_endpoint(sc->udev);
  usb_glue_transfer_begin(sc);
  uint8_t report[5] = {3, QW1708_BOOT_PATTERN[0], QW1708_BOOT_PATTERN[1], QW1708_BOOT_PATTERN[2],
                       QW1708_BOOT_PATTERN[3]};
  int status = usb_host_hid_set_report(sc->udev, sc->iface ? sc->iface->number : 0, 3, 3, report, 5);
  usb_glue_transfer_done(sc, "QW1708");
  return status;
}

const usb_hid_device_ops k_hid_ops = {.enable = qw1708_enable,
                                      .disable = qw1708_disable,
                                      .set_boot = qw1708_set_boot,
                                      .transfer = qw1708_transfer,
                                      .prog_cmd = nullptr};

// ---- class driver entries --------------------------------------------------------

int jqw1708_probe(usb_attach_arg *a) {
  if (a->device_desc->idVendor != QW1708_VENDOR_ID) return 0;
  logger_print(LOG_DEBUG, "QW1708 PROBE: QW Vendor found\n");
  if (a->device_desc->idProduct != QW1708_PRODUCT_ID || !a->iface) return 0;
  usb_glue_log_iface("QW1708 PROBE", a->iface);
  if (a->iface->klass != 3 || a->iface->subclass != 0 || a->iface->protocol != 0) return 0;
  logger_print(LOG_DEBUG, "QW1708 PROBE: QW USB J1708 module detected\n");
  return USB_MATCH_STRENGTH;
}

int jqw1708_attach(void *softc, usb_attach_arg *a) {
  auto *sc = static_cast<qw1708_sc *>(softc);
  if (int status = usb_glue_attach_begin(sc, a)) return status;
  std::vector<uint8_t> desc;
  bool ok = a->iface && a->iface->klass == 3 && a->iface->subclass == 0;
  if (ok) {
    for (int i = 0; i < a->iface->num_endpoints; i++) {
      const usb_endpoint_desc &e = a->iface->endpoints[i];
      if ((e.address & 0x80) || (e.attributes & 3) == USB_EP_INTERRUPT)
        sc->intr_ep = e.address;
      else
        sc->out_ep = e.address;
    }
    if (!sc->intr_ep || !sc->out_ep) {
      logger_print(LOG_DEBUG, "QW1708 ATTACH: could not read endpoint descriptor\n");
      ok = false;
    }
  }
  if (ok) {
    logger_print(LOG_DEBUG, "QW1708 ATTACH: read report\n");
    int r = usb_host_hid_get_report_desc(a->device, a->iface->number, &desc);
    if (r != 0) {
      logger_print(LOG_DEBUG, "QW1708 ATTACH: Unable to get report descriptor, err %d\n", r);
      ok = false;
    } else {
      sc->report_len = uint8_t(desc.size() > 255 ? 255 : desc.size());
      std::string hex;
      for (uint8_t b : desc) {
        char t[4];
        snprintf(t, sizeof t, "%02X ", b);
        hex += t;
      }
      logger_print(LOG_DEBUG, "QW1708 ATTACH: HID report descriptor =>\n%s\n", hex.c_str());
      sc->report_len = 0;
    }
  }
  if (ok) {
    if (usb_glue_attach_register(&g_glue, sc, a, 1, "HID J1708", &k_hid_ops, sc, QW1708_LIVE) != 0) {
      logger_print(LOG_DEBUG, "KBD ATTACH: Unable to register input device\n");
      ok = false;
    }
  }
  if (ok) return 0;
  usb_glue_attach_undo(sc, QW1708_DEAD);
  sc->iface = nullptr;
  sc->intr_ep = sc->out_ep = 0;
  return USB_ERR_INVAL;
}

int jqw1708_detach(void *softc) {
  auto *sc = static_cast<qw1708_sc *>(softc);
  logger_print(LOG_DEBUG, "JQW1708_DETACH: Started\n");
  if (!sc_ok(sc, "_DETACH")) return 10;
  logger_print(LOG_DEBUG, "JQW1708_DETACH: nameunit <%s> desc <%s>\n", usb_host_nameunit(sc->dev),
               usb_host_description(sc->dev));
  if (sc->flags & USB_GLUE_SC_DETACHING) {
    logger_print(LOG_DEBUG, "JQW1708_DETACH: device already detaching, sc=%p\n", static_cast<void *>(sc));
    return 10;
  }
  sc->flags |= USB_GLUE_SC_DETACHING;
  if (sc->flags & USB_GLUE_SC_ENABLED) {
    close_pipes(sc);
    sc->flags |= USB_GLUE_SC_SLEEPING;
    usb_sleep_wait(sc->sleep, 500);
    sc->flags &= ~USB_GLUE_SC_SLEEPING;
  }
  usb_glue_wait_transfers(sc, qw1708_detach_bound_ms, "JQW1708_DETACH:", "JQW1708_DETACH:  woken up");
  // A transfer still running holds the soft state; the kit frees it when
  // that transfer ends, so nothing here waits longer than the bound.
  sc->flags &= ~USB_GLUE_SC_ATTACHED;
  usb_glue_detach_finish(&g_glue, sc, QW1708_DEAD, "QW1708");
  sc->intr_ep = sc->out_ep = 0;
  sc->report_len = 0;
  return 0;
}

int jqw1708_ioctl(void *, uint32_t code, void *) {
  logger_print(LOG_DEBUG, "QW1708 IOCTL: Unsupported IOCTL %x\n", code);
  return 10;
}

const usb_driver_ops k_driver = {.probe = jqw1708_probe,
                                 .attach = jqw1708_attach,
                                 .detach = jqw1708_detach,
                                 .suspend = usb_glue_driver_none,
                                 .resume = usb_glue_driver_none,
                                 .ioctl = jqw1708_ioctl,
                                 .uninit = _usb_uninit_j1708};

// ---- the module device -------------------------------------------------------------

int j1708_open(fs_dte *e) { return usb_glue_open(&g_glue, e); }

int j1708_read(fs_dte *e, uint64_t, int size, void *buffer, int timeout, int *status) {
  usb_glue_module *m = usb_glue_check(&g_glue, e, status);
  if (!m) return -1;
  if (size != QW1708_REPORT || !buffer) {
    *status = FS_EIO;
    return -1;
  }
  if ((*status = usb_glue_take(&m->read_sem, timeout)) != 0) return -1;
  int ticks = timeout < 0 ? -1 : timeout / os_ms_per_tick();
  int got = 0;
  if (ticks == 0) {
    got = os_queue_recv_trywait(&m->queue, buffer, QW1708_REPORT) == QW1708_REPORT;
  } else {
    // Waits in slices so that a reader of an unplugged module wakes.
    uint64_t end = os_time_get_ticks() + uint64_t(ticks < 0 ? 0 : ticks);
    for (;;) {
      if (m->status & J1708_STATE_DISCON) {
        *status = FS_ENODEV;
        os_sem_post(&m->read_sem);
        return -1;
      }
      int slice = 10;
      if (ticks > 0) {
        uint64_t now = os_time_get_ticks();
        if (now >= end) break;
        slice = int(end - now) < slice ? int(end - now) : slice;
      }
      if (os_queue_recv_timedwait(&m->queue, buffer, QW1708_REPORT, slice) == QW1708_REPORT) {
        got = 1;
        break;
      }
    }
  }
  os_sem_post(&m->read_sem);
  return got ? QW1708_REPORT : 0;
}

int j1708_write(fs_dte *e, uint64_t, int length, const void *buffer, int timeout, int *status) {
  usb_glue_module *m = usb_glue_take_module(&g_glue, e, true, timeout, status);
  if (!m) return -1;
  int result = -1;
  if (length >= QW1708_MESSAGE_MAX + 1 || length < 0 || !buffer) {
    logger_print(LOG_ERROR, "USB_J1708: Failed message to long\n");
    *status = FS_EIO;
  } else {
    usb_host_lock();
    int sent = usb_glue_installed(m) ? m->hid->ops->transfer(m->hid, static_cast<const uint8_t *>(buffer), length) : 0;
    usb_host_unlock();
    if (sent == 0) {
      logger_print(LOG_ERROR, "USB_J1708: Failed write_usb_device\n");
      *status = FS_EIO;
    } else if (sent != length) {
      logger_print(LOG_ERROR, "USB_J1708: Failed to send message\n");
      *status = FS_EIO;
      result = sent;
    } else {
      result = sent;
    }
  }
  os_sem_post(&m->write_sem);
  return result;
}

int j1708_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  usb_glue_module *m = usb_glue_check(&g_glue, e, status);
  if (!m) return -1;
  if (command == USB_GLUE_IOC_INFO) return usb_glue_ioctl_info(m, argument, status);
  if (command == USB_GLUE_IOC_BOOT) {
    if (!argument || strncmp(static_cast<const char *>(argument), "J1708_BOOT", 11) != 0)
      return *status = FS_EINVAL, -1;
    usb_host_lock();
    int r = usb_glue_installed(m) ? m->hid->ops->set_boot(m->hid, QW1708_BOOT_GUARD_A, QW1708_BOOT_GUARD_B) : 10;
    usb_host_unlock();
    if (r != 0) return *status = FS_EIO, -1;
    return 0;
  }
  *status = FS_ENOTSUP;
  return -1;
}

int j1708_close(fs_dte *e) { return usb_glue_close(&g_glue, e); }
void j1708_remove(fs_dte *e, void *) { usb_glue_remove(&g_glue, e, "usb_j1708_remove"); }

const fs_dev_ops k_device_ops = {.open = j1708_open,
                                 .read = j1708_read,
                                 .write = j1708_write,
                                 .ioctl = j1708_ioctl,
                                 .sync = usb_glue_spare,
                                 .close = j1708_close,
                                 .release = j1708_remove};

const usb_glue_config k_glue = {.prefix = "USB_J1708",
                                .state_prefix = "J1708",
                                .thread_fn = "j1708_register_thread",
                                .magic = USB_J1708_MAGIC,
                                .settings = USB_J1708_SETTINGS,
                                .node_format = "UIF%d",
                                .write_sem = "UJ1708_WR",
                                .read_sem = "UJ1708_RD",
                                .flag = "UJ1708_RD",
                                .queue = "UJ1708",
                                .wake = "USB_J1708",
                                .thread = "JQW1708",
                                .ops = &k_device_ops};

}  // namespace

int _usb_init_j1708() {
  static bool once = false;
  if (once) return 0;
  if (usb_glue_init(&g_glue, &k_glue) != 0) return -1;
  once = true;
  j1708_drv_init();
  return 0;
}

int _usb_uninit_j1708() {
  logger_print(LOG_DEBUG, "USB_J1708: _usb_uninit_j1708() - ERROR, UNINIT ACTIONS REQUIRE INSERTION\n");
  return 0;
}

void _usb_unregister_j1708(usb_glue_module *m) { usb_glue_unregister(&g_glue, m); }

void qw1708_queue_report(usb_glue_module *m, const uint8_t *report) {
  if (!usb_glue_valid(&g_glue, m) || !report || !usb_glue_installed(m)) return;
  // The service takes byte 0 minus 1 as the length of the message that
  // starts at byte 2: a length that runs past the report never reaches it.
  if (report[0] < 1 || report[0] - 1 > QW1708_REPORT - 2) {
    logger_print(LOG_DEBUG, "QW1708: report length field %d beyond the report, dropped\n", report[0]);
    return;
  }
  OS_QUEUE_SEND_TRYWAIT(&m->queue, report, QW1708_REPORT);
}

int jqw1708_register() {
  if (_usb_init_j1708() != 0) return USB_ERR_NOMEM;
  int r = usb_host_driver_register("jqw1708", USB_DRIVER_TYPE_INTERFACE, &k_driver, sizeof(qw1708_sc));
  if (r != 0) _usb_uninit_j1708();
  return r;
}

usb_glue *usb_j1708_glue() { return &g_glue; }
