// Device glue of the system's USB modules: registration, the register
// thread and the operations every module device shares (see
// usb_module_glue.h).
#include "drivers/usb_module_glue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log/logger.h"
#include "platform/fileio.h"
#include "platform/usb_host.h"

namespace {

constexpr uint32_t WAKE_BIT = 1;
constexpr uint32_t INPUT_BIT = 1;

void list_append(usb_glue *g, usb_glue_module *m) {
  m->next = &g->head;
  m->prev = g->head.prev;
  g->head.prev->next = m;
  g->head.prev = m;
}

void free_module(usb_glue *g, usb_glue_module *m) {
  if (m->status & USB_GLUE_RES_QUEUE) os_queue_delete(&m->queue);
  if (m->status & USB_GLUE_RES_FLAG) os_event_flag_delete(&m->flag);
  if (m->status & USB_GLUE_RES_WRITE_SEM) os_sem_delete(&m->write_sem);
  if (m->status & USB_GLUE_RES_READ_SEM) os_sem_delete(&m->read_sem);
  {
    std::lock_guard<std::mutex> l(g->lock);
    if (m->number >= 0 && m->number < USB_GLUE_DEVICES) g->numbers &= ~(1u << m->number);
  }
  m->magic = 0xDEADBEEF;
  delete m;
}

// Adds status bits under the kit lock: an unregister may set DISCON meanwhile.
void set_status(usb_glue_module *m, uint16_t bits) {
  usb_host_lock();
  m->status |= bits;
  usb_host_unlock();
}

void install(usb_glue *g, usb_glue_module *m) {
  const usb_glue_config *c = g->cfg;
  logger_print(LOG_DEBUG, "%s: %s(), INSTALL\n", c->prefix, c->thread_fn);
  int number = -1;
  {
    std::lock_guard<std::mutex> l(g->lock);
    for (int i = 0; i < USB_GLUE_DEVICES; i++)
      if (!(g->numbers & (1u << i))) {
        number = i;
        g->numbers |= 1u << i;
        break;
      }
  }
  if (number < 0) {
    logger_print(LOG_DEBUG, "%s: device INSTALL, unable to install, no free device number\n", c->prefix);
    set_status(m, USB_GLUE_STATE_INSTALL_FAIL);
    return;
  }
  m->number = number;
  bool failed = false;
  if (OS_SEM_CREATE(&m->write_sem, c->write_sem, 1) == 0)
    set_status(m, USB_GLUE_RES_WRITE_SEM);
  else
    failed = true, logger_print(LOG_DEBUG, "%s: Failed to create write semaphore for module %d\n", c->prefix, number);
  if (OS_SEM_CREATE(&m->read_sem, c->read_sem, 1) == 0)
    set_status(m, USB_GLUE_RES_READ_SEM);
  else
    failed = true, logger_print(LOG_DEBUG, "%s: Failed to create read semaphore for module %d\n", c->prefix, number);
  if (OS_EVENT_FLAG_CREATE(&m->flag, c->flag) == 0)
    set_status(m, USB_GLUE_RES_FLAG);
  else
    failed = true, logger_print(LOG_DEBUG, "%s: Failed to create input event flag for module %d\n", c->prefix, number);
  if (c->queue) {
    if (OS_QUEUE_CREATE(&m->queue, c->queue, m->queue_store, USB_GLUE_QUEUE_COUNT, USB_GLUE_REPORT) == 0)
      set_status(m, USB_GLUE_RES_QUEUE);
    else
      failed = true, logger_print(LOG_DEBUG, "%s :Couldn't create message queue for module %d\n", c->prefix, number);
  }
  if (failed) {
    set_status(m, USB_GLUE_STATE_INSTALL_FAIL);
    return;
  }
  snprintf(m->name, sizeof m->name, c->node_format, number);
  fs_device_info info{};
  info.type = c->settings;
  info.unit = uint16_t(number);
  info.driver_words[0] = uintptr_t(m);
  if (fs_device_install(m->name, &info, c->ops) != 0) {
    set_status(m, USB_GLUE_STATE_INSTALL_FAIL);
    logger_print(LOG_DEBUG, "%s: Unable to install module %s, %s\n", c->prefix, m->name, fileio_strerror(errno));
    return;
  }
  set_status(m, USB_GLUE_STATE_INSTALLED);
  logger_print(LOG_DEBUG, "%s: Module %s installed (vendor %X, product %X, version %X)\n", c->prefix, m->name,
               m->vendor, m->product, m->version);
}

void remove_module(usb_glue *g, usb_glue_module *m) {
  logger_print(LOG_DEBUG, "%s: %s(), REMOVE\n", g->cfg->prefix, g->cfg->thread_fn);
  if (m->status & USB_GLUE_STATE_INSTALLED) {
    os_event_flag_set(&m->flag, INPUT_BIT, OS_FLAG_OR);  // wakes a reader
    char name[16];
    memcpy(name, m->name, sizeof name);
    fs_device_remove(name);  // the table's remove operation frees the record
  } else {
    free_module(g, m);
  }
}

void register_thread(int, void *arg) {
  auto *g = static_cast<usb_glue *>(arg);
  for (;;) {
    uint32_t bits = 0;
    OS_EVENT_FLAG_WAIT(&g->wake, WAKE_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits);
    for (;;) {
      usb_glue_module *m;
      {
        std::lock_guard<std::mutex> l(g->lock);
        if (g->head.next == &g->head) break;
        m = g->head.next;
        m->prev->next = m->next;
        m->next->prev = m->prev;
        m->next = m->prev = nullptr;
      }
      usb_host_lock();
      uint16_t requests = m->requests;
      m->requests = 0;
      usb_host_unlock();
      if (requests & USB_GLUE_REQ_REMOVE)
        remove_module(g, m);
      else if (requests & USB_GLUE_REQ_INSTALL)
        install(g, m);
    }
  }
}

}  // namespace

int usb_glue_init(usb_glue *g, const usb_glue_config *cfg) {
  std::lock_guard<std::mutex> l(g->lock);
  if (g->initialised) return 0;
  g->cfg = cfg;
  g->head.next = g->head.prev = &g->head;
  OS_EVENT_FLAG_CREATE(&g->wake, cfg->wake);
  if (OS_THREAD_CREATE(&g->thread, cfg->thread, register_thread, 0, g, g->stack, sizeof g->stack, 9) != 0) {
    logger_print(LOG_DEBUG, "%s: _usb_init_%s() FAILED to allocate background thread stack\n", cfg->prefix,
                 cfg->state_prefix[0] == 'J' && cfg->state_prefix[1] == '1' ? "j1708" : "jatboot");
    return -1;
  }
  g->initialised = true;
  return 0;
}

bool usb_glue_valid(const usb_glue *g, const usb_glue_module *m) {
  return m && (uintptr_t(m) & 3) == 0 && m->magic == g->cfg->magic;
}

bool usb_glue_installed(const usb_glue_module *m) {
  return (m->status & (USB_GLUE_STATE_INSTALLED | USB_GLUE_STATE_INSTALL_FAIL | USB_GLUE_STATE_DISCON)) ==
         USB_GLUE_STATE_INSTALLED;
}

int usb_glue_register(usb_glue *g, usb_hid_device *hid, usb_glue_module **out) {
  auto *m = new (std::nothrow) usb_glue_module{};
  if (!m) return 7;
  m->requests = USB_GLUE_REQ_INSTALL;
  m->magic = g->cfg->magic;
  m->settings = g->cfg->settings;
  m->number = -1;
  m->vendor = hid->idVendor;
  m->product = hid->idProduct;
  m->version = hid->bcdDevice;
  m->hid = hid;
  m->glue = g;
  {
    std::lock_guard<std::mutex> l(g->lock);
    list_append(g, m);
  }
  *out = m;
  os_event_flag_set(&g->wake, WAKE_BIT, OS_FLAG_OR);
  return 0;
}

void usb_glue_unregister(usb_glue *g, usb_glue_module *m) {
  const char *p = g->cfg->prefix;
  const char *fn = g->cfg->magic == 0x31373038 ? "_usb_unregister_j1708" : "_usb_unregister_jatboot";
  logger_print(LOG_DEBUG, "%s: %s(), dev = 0x%X\n", p, fn, unsigned(uintptr_t(m)));
  if (!usb_glue_valid(g, m)) {
    logger_print(LOG_DEBUG, "%s: %s(), dev = 0x%X invalid\n", p, fn, unsigned(uintptr_t(m)));
    return;
  }
  usb_host_lock();
  m->status |= USB_GLUE_STATE_DISCON;
  {
    std::lock_guard<std::mutex> l(g->lock);
    if (m->requests) {
      m->requests = uint16_t((m->requests & ~USB_GLUE_REQ_INSTALL) | USB_GLUE_REQ_REMOVE);
    } else {
      m->requests = USB_GLUE_REQ_REMOVE;
      list_append(g, m);
    }
  }
  usb_host_unlock();
  os_event_flag_set(&g->wake, WAKE_BIT, OS_FLAG_OR);
}

usb_glue_module *usb_glue_check(usb_glue *g, fs_dte *e, int *error) {
  auto *m = e ? reinterpret_cast<usb_glue_module *>(e->driver_words[0]) : nullptr;
  const char *p = g->cfg->prefix, *s = g->cfg->state_prefix;
  if (!usb_glue_valid(g, m) || !m->hid) {
    logger_print(LOG_DEBUG, "%s: module_ptr == NULL || hid_dev == NULL || magic incorrect\n", p);
    *error = FS_ENODEV;
    return nullptr;
  }
  if (!usb_glue_installed(m)) {
    logger_print(LOG_DEBUG,
                 "%s: ( module_ptr->status & ( %s_STATE_INSTALLED | %s_STATE_DISCON | %s_STATE_INSTALL_FAIL ) ) != "
                 "%s_STATE_INSTALLED\n",
                 p, s, s, s, s);
    *error = FS_ENODEV;
    return nullptr;
  }
  return m;
}

int usb_glue_open(usb_glue *g, fs_dte *e) {
  int error = 0;
  usb_glue_module *m = usb_glue_check(g, e, &error);
  if (!m) return error;
  const char *p = g->cfg->prefix;
  const bool j1708 = g->cfg->queue != nullptr;
  if (j1708) logger_print(LOG_DEBUG, "%s: usb_j1708_open, module %d\n", p, m->number);
  usb_host_lock();
  // Checked again under the lock: a detach may have run meanwhile.
  int status = usb_glue_installed(m) ? m->hid->ops->enable(m->hid) : 10;
  usb_host_unlock();
  if (status != 0) {
    logger_print(LOG_DEBUG, "%s: module %d enable failed, status %d\n", p, m->number, status);
    return FS_EIO;
  }
  logger_print(LOG_DEBUG, "%s: Module %d enable okay, status %d\n", p, m->number, status);
  if (m->status & USB_GLUE_RES_QUEUE) {
    usb_host_lock();
    OS_QUEUE_RESET(&m->queue);
    usb_host_unlock();
  }
  logger_print(LOG_DEBUG, "%s: Module %d opened for use\n", p, m->number);
  return 0;
}

int usb_glue_close(usb_glue *g, fs_dte *e) {
  auto *m = e ? reinterpret_cast<usb_glue_module *>(e->driver_words[0]) : nullptr;
  if (g->cfg->queue)
    logger_print(LOG_DEBUG, "%s: usb_j1708_close, module %d\n", g->cfg->prefix, usb_glue_valid(g, m) ? m->number : -1);
  if (!usb_glue_valid(g, m) || !m->hid) return FS_ENODEV;
  usb_host_lock();
  if (!(m->status & USB_GLUE_STATE_DISCON) && usb_glue_installed(m)) m->hid->ops->disable(m->hid);
  usb_host_unlock();
  return 0;
}

void usb_glue_info(const usb_glue_module *m, uint8_t out[124]) {
  memset(out, 0, 124);
  memcpy(out, &m->vendor, 2);
  memcpy(out + 2, &m->product, 2);
  auto copy = [&](size_t at, size_t size, const char *text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out + at, text, n);
  };
  copy(4, 12, m->hid->manufacturer);
  copy(16, 40, m->hid->product);
  char release[9] = {};
  memcpy(release, m->hid->release, 5);
  copy(56, 8, release);
  copy(64, 20, m->hid->release + 5);
}

void usb_glue_remove(usb_glue *g, fs_dte *e, const char *fn) {
  auto *m = e ? reinterpret_cast<usb_glue_module *>(e->driver_words[0]) : nullptr;
  if (!usb_glue_valid(g, m)) return;
  logger_print(LOG_DEBUG, "%s: %s, device %s (vendor %X, product %X, version %X)\n", g->cfg->prefix, fn, m->name,
               m->vendor, m->product, m->version);
  free_module(g, m);
}

int usb_glue_take(os_sem *sem, int timeout_ms) {
  if (timeout_ms < 0) return OS_SEM_WAIT(sem) == 0 ? 0 : 301;
  return os_sem_trywait(sem) == 0 ? 0 : FS_EAGAIN;
}

usb_glue_module *usb_glue_take_module(usb_glue *g, fs_dte *e, bool write, int timeout_ms, int *status) {
  usb_glue_module *m = usb_glue_check(g, e, status);
  if (!m) return nullptr;
  if ((*status = usb_glue_take(write ? &m->write_sem : &m->read_sem, timeout_ms)) != 0) return nullptr;
  return m;
}

int usb_glue_ioctl_info(const usb_glue_module *m, void *argument, int *status) {
  if (!argument) return *status = FS_EINVAL, -1;
  usb_glue_info(m, static_cast<uint8_t *>(argument));
  return 0;
}

int usb_glue_spare(fs_dte *, intptr_t, intptr_t) { return FS_ENOTSUP; }

int usb_glue_count(usb_glue *g) {
  fs_device_desc *list = nullptr;
  int n = fs_device_list(g->cfg->settings, &list, 0);
  fs_list_free(list);
  return n < 0 ? 0 : n;
}

bool usb_glue_sc_ok(const usb_glue_softc *sc, uint32_t live, const char *prefix, const char *what) {
  if (!sc || sc->magic != live) {
    logger_print(LOG_DEBUG, "%s%s: sc_magic invalid, sc=%p magic=0x%X\n", prefix, what, static_cast<const void *>(sc),
                 sc ? sc->magic : 0);
    return false;
  }
  return true;
}

bool usb_glue_sc_usable(const usb_glue_softc *sc, uint32_t live, const char *prefix) {
  if (!usb_glue_sc_ok(sc, live, prefix, "")) return false;
  if (sc->flags & USB_GLUE_SC_DETACHING) return logger_print(LOG_DEBUG, "%s: module detaching\n", prefix), false;
  return true;
}

void usb_glue_log_iface(const char *tag, const usb_interface_desc *iface) {
  logger_print(LOG_DEBUG, "%s: id->bInterfaceClass %d\n", tag, iface->klass);
  logger_print(LOG_DEBUG, "%s: id->bInterfaceSubClass %d\n", tag, iface->subclass);
  logger_print(LOG_DEBUG, "%s: id->bInterfaceProtocol %d\n", tag, iface->protocol);
}

int usb_glue_attach_register(usb_glue *g, usb_glue_softc *sc, usb_attach_arg *a, int type, const char *name,
                             const usb_hid_device_ops *ops, void *owner, uint32_t live) {
  usb_glue_fill_hid(&sc->hid, a, type, name, ops, owner);
  sc->flags = USB_GLUE_SC_ATTACHED;
  sc->magic = live;
  return usb_glue_register(g, &sc->hid, &sc->module);
}

void usb_glue_attach_undo(usb_glue_softc *sc, uint32_t dead) {
  usb_sleep_release(sc->sleep);
  sc->sleep = nullptr;
  sc->magic = dead;
  sc->flags = 0;
}

void usb_glue_detach_finish(usb_glue *g, usb_glue_softc *sc, uint32_t dead, const char *tag) {
  usb_sleep_release(sc->sleep);
  sc->sleep = nullptr;
  sc->magic = dead;
  logger_print(LOG_DEBUG, "%s DETACH: unregister module\n", tag);
  usb_glue_unregister(g, sc->module);
  sc->module = nullptr;
  sc->flags = 0;
}

int usb_glue_driver_none(void *) { return 0; }

int usb_glue_attach_begin(usb_glue_softc *sc, usb_attach_arg *a) {
  sc->module = nullptr;
  sc->dev = sc->udev = a->device;
  sc->iface = a->iface;
  sc->flags = USB_GLUE_SC_ATTACHING;
  return usb_sleep_init(&sc->sleep);
}

void usb_glue_fill_hid(usb_hid_device *hid, usb_attach_arg *a, int type, const char *name,
                       const usb_hid_device_ops *ops, void *owner) {
  usb_hid_device &h = *hid;
  h.type = type;
  h.name = name;
  h.idVendor = a->device_desc->idVendor;
  h.idProduct = a->device_desc->idProduct;
  h.bcdDevice = a->device_desc->bcdDevice;
  h.ops = ops;
  h.sc = owner;
  usb_host_get_string(a->device, a->device_desc->iManufacturer, h.manufacturer, sizeof h.manufacturer);
  usb_host_get_string(a->device, a->device_desc->iProduct, h.product, sizeof h.product);
  snprintf(h.release, 6, "%X", a->device_desc->bcdDevice);
  if (usb_host_get_string(a->device, a->device_desc->iSerialNumber, h.release + 5, 21) != 0)
    snprintf(h.release + 5, 21, "%d", a->device_desc->iProduct);
}

int usb_glue_switch_check(const usb_glue_softc *sc, uint32_t live, const char *prefix, bool enable) {
  const char *what = enable ? "ENABLE" : "DISABLE";
  if (!usb_glue_sc_ok(sc, live, prefix, enable ? " ENABLE" : " DISABLE")) return 10;
  if (!(sc->flags & USB_GLUE_SC_ATTACHED))
    return logger_print(LOG_DEBUG, "%s %s: Module not attached\n", prefix, what), 10;
  if (sc->flags & USB_GLUE_SC_DETACHING) return logger_print(LOG_DEBUG, "%s %s: Module detaching\n", prefix, what), 10;
  if (enable && (sc->flags & USB_GLUE_SC_ENABLED))
    return logger_print(LOG_DEBUG, "%s ENABLE: Module already enabled\n", prefix), 0;
  if (!enable && !(sc->flags & USB_GLUE_SC_ENABLED))
    return logger_print(LOG_DEBUG, "%s_ENABLE: Module not enabled\n", prefix), 0;
  return -1;
}

void usb_glue_transfer_begin(usb_glue_softc *sc) {
  usb_host_hold(sc->dev);
  usb_host_lock();
  sc->active++;
  usb_host_unlock();
}

void usb_glue_transfer_done(usb_glue_softc *sc, const char *prefix) {
  usb_host_dev *dev = sc->dev;
  usb_host_lock();
  if (--sc->active <= 0 && (sc->flags & USB_GLUE_SC_SLEEPING)) {
    logger_print(LOG_DEBUG, "%s: bootloader, waking detach process\n", prefix);
    usb_sleep_wakeup(sc->sleep);
  }
  usb_host_unlock();
  usb_host_release(dev);
}

void usb_glue_wait_transfers(usb_glue_softc *sc, int bound_ms, const char *tag, const char *woken) {
  uint64_t start = os_time_get_ticks();
  auto elapsed_ms = [&] { return int((os_time_get_ticks() - start) * uint64_t(os_ms_per_tick())); };
  while (sc->active > 0 && elapsed_ms() < bound_ms) {
    logger_print(LOG_DEBUG, "%s active transfers = %d, sleeping\n", tag, sc->active);
    int left = bound_ms - elapsed_ms();
    sc->flags |= USB_GLUE_SC_SLEEPING;
    usb_sleep_wait(sc->sleep, left < 5000 ? left : 5000);
    sc->flags &= ~USB_GLUE_SC_SLEEPING;
    if (sc->active <= 0)
      logger_print(LOG_DEBUG, "%s\n", woken);
    else
      logger_print(LOG_DEBUG, "%s woken up with transfers still active, count = %d\n", tag, sc->active);
  }
}
