// USB host-stack stand-in: driver table, attached devices, soft-state
// lifetime, pipes and requests passed to the simulated devices.
#include "platform/usb_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/usb_sim_device.h"

struct usb_pipe {
  usb_host_dev *dev;
  uint8_t endpoint;
  bool interrupt;
  uint8_t *buffer;
  int length;
  usb_intr_fn done;
  void *arg;
  bool enabled;
};

struct usb_sleep {
  os_sem sem;
};

namespace {

struct driver_entry {
  std::string name;
  int type;
  usb_driver_ops ops;
  size_t softc_size;
};

}  // namespace

struct usb_host_dev {
  int id;
  usb_sim_device *sim;
  driver_entry *driver;
  void *softc;
  int holds;
  bool detaching;
  bool detached;    // detach returned: freed with the last hold
  bool keep_sim;    // re-enumeration: the simulation lives on
  int config;
  std::string nameunit;
  std::string description;
  std::vector<usb_pipe *> pipes;
};

namespace {

os_mutex g_lock;
std::once_flag g_lock_once;
std::vector<std::unique_ptr<driver_entry>> g_drivers;
std::vector<usb_host_dev *> g_devices;
int g_next_id = 1;

// Hub thread: re-enumerations requested from inside a device's request.
std::mutex g_hub_lock;
std::deque<usb_sim_device *> g_hub_queue;
int g_hub_busy = 0;
os_sem g_hub_wake;
os_thread g_hub_thread;
bool g_hub_started = false;

void lock_init() {
  std::call_once(g_lock_once, [] {
    os_mutex_create(&g_lock, "USB_KIT");
    OS_SEM_CREATE(&g_hub_wake, "USB_HUB", 0);
  });
}

// Releases every level of the kit lock that this thread holds: the depth.
int release_all() {
  int depth = 0;
  while (g_lock.count > 0 && pthread_equal(g_lock.owner, pthread_self())) {
    os_mutex_unlock(&g_lock);
    depth++;
  }
  return depth;
}
void reacquire(int depth) {
  for (int i = 0; i < depth; i++) os_mutex_lock(&g_lock);
}

usb_host_dev *find_dev(int id) {
  for (usb_host_dev *d : g_devices)
    if (d->id == id) return d;
  return nullptr;
}

void free_dev(usb_host_dev *d) {
  for (usb_pipe *p : d->pipes) delete p;
  free(d->softc);
  usb_sim_device *sim = d->keep_sim ? nullptr : d->sim;
  delete d;
  if (sim) {
    if (sim->ops->destroy) sim->ops->destroy(sim);
    delete sim;
  }
}

int attach_locked(usb_sim_device *sim) {
  auto *d = new usb_host_dev{};
  d->id = g_next_id++;
  d->sim = sim;
  {
    std::lock_guard<std::mutex> g(sim->lock);
    sim->id = d->id;
    sim->gone = false;
  }
  char b[64];
  snprintf(b, sizeof b, "%04X:%04X", sim->device.idVendor, sim->device.idProduct);
  d->description = b;
  g_devices.push_back(d);
  if (sim->configs.empty()) return d->id;

  // Probe every interface of the first configuration with every driver.
  driver_entry *best = nullptr;
  int best_strength = 0, best_iface = 0;
  for (auto &drv : g_drivers) {
    for (int i = 0; i < sim->configs[0].num_interfaces; i++) {
      usb_attach_arg arg{d, &sim->device, &sim->configs[0].interfaces[i], 1, 0, sim->configs[0].num_interfaces};
      int strength = drv->ops.probe ? drv->ops.probe(&arg) : 0;
      if (std::find(g_devices.begin(), g_devices.end(), d) == g_devices.end()) return -1;  // dropped
      if (strength > best_strength) {
        best = drv.get();
        best_strength = strength;
        best_iface = i;
      }
    }
  }
  if (!best) {
    logger_print(LOG_DEBUG, "USB: device %d (%s) has no driver\n", d->id, d->description.c_str());
    return d->id;
  }
  d->softc = calloc(1, best->softc_size ? best->softc_size : 1);
  if (!d->softc) return d->id;
  snprintf(b, sizeof b, "%s%d", best->name.c_str(), d->id);
  d->nameunit = b;
  usb_attach_arg arg{d, &sim->device, &sim->configs[size_t(d->config) < sim->configs.size() ? d->config : 0]
                                           .interfaces[best_iface],
                     1, d->config, sim->configs[0].num_interfaces};
  d->driver = best;
  int status = best->ops.attach ? best->ops.attach(d->softc, &arg) : USB_ERR_INVAL;
  if (status != 0) {
    logger_print(LOG_DEBUG, "USB: %s attach failed, status %d\n", d->nameunit.c_str(), status);
    d->driver = nullptr;
    free(d->softc);
    d->softc = nullptr;
  }
  return d->id;
}

int detach_locked(usb_host_dev *d, bool keep_sim) {
  if (d->detaching) return -1;
  d->detaching = true;
  d->keep_sim = keep_sim;
  if (!keep_sim) {
    // A restart of this device still queued for the hub goes with it.
    std::lock_guard<std::mutex> g(g_hub_lock);
    for (auto it = g_hub_queue.begin(); it != g_hub_queue.end();) {
      if (*it == d->sim) {
        it = g_hub_queue.erase(it);
        g_hub_busy--;
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(d->sim->lock);
    d->sim->gone = true;
    d->sim->id = 0;
  }
  d->sim->changed.notify_all();
  if (d->driver && d->driver->ops.detach) d->driver->ops.detach(d->softc);
  g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), d), g_devices.end());
  d->detached = true;
  if (d->holds == 0) free_dev(d);
  return 0;
}

void hub_thread(int, void *) {
  for (;;) {
    OS_SEM_WAIT(&g_hub_wake);
    for (;;) {
      // Taken under the kit lock, so that a detach that destroys the
      // simulation cannot come between taking it and using it.
      usb_host_lock();
      usb_sim_device *sim;
      {
        std::lock_guard<std::mutex> g(g_hub_lock);
        if (g_hub_queue.empty()) {
          usb_host_unlock();
          break;
        }
        sim = g_hub_queue.front();
        g_hub_queue.pop_front();
      }
      if (usb_host_dev *d = find_dev(sim->id)) detach_locked(d, true);
      attach_locked(sim);
      usb_host_unlock();
      std::lock_guard<std::mutex> g(g_hub_lock);
      g_hub_busy--;
    }
  }
}

int pipe_direction_ok(usb_pipe *p) { return p && p->dev && !p->dev->detached; }

}  // namespace

const char *usb_status_name(int status) {
  switch (status) {
    case USB_OK: return "USB_ERR_NORMAL_COMPLETION";
    case USB_ERR_INVAL: return "USB_ERR_INVAL";
    case USB_ERR_NOMEM: return "USB_ERR_NOMEM";
    case USB_ERR_IO: return "USB_ERR_IOERROR";
    case USB_ERR_TIMEOUT: return "USB_ERR_TIMEOUT";
    case USB_ERR_STALLED: return "USB_ERR_STALLED";
    case USB_ERR_NO_DEVICE: return "USB_ERR_NOT_CONFIGURED";
    case USB_ERR_CANCELLED: return "USB_ERR_CANCELLED";
    default: return "USB_ERR_UNKNOWN";
  }
}

void usb_host_lock() {
  lock_init();
  os_mutex_lock(&g_lock);
}
void usb_host_unlock() { os_mutex_unlock(&g_lock); }

int usb_host_driver_register(const char *name, int type, const usb_driver_ops *ops, size_t softc_size) {
  if (!name || !ops || !ops->probe || !ops->attach) return USB_ERR_INVAL;
  usb_host_lock();
  for (auto &d : g_drivers)
    if (d->name == name) {
      usb_host_unlock();
      return USB_ERR_INVAL;
    }
  g_drivers.push_back(std::make_unique<driver_entry>(driver_entry{name, type, *ops, softc_size}));
  usb_host_unlock();
  return 0;
}

// ---- sleep handles and holds ----------------------------------------------------

int usb_sleep_init(usb_sleep **out) {
  if (!out) return USB_ERR_INVAL;
  auto *s = new (std::nothrow) usb_sleep;
  if (!s) return USB_ERR_NOMEM;
  OS_SEM_CREATE(&s->sem, "USB_SLEEP", 0);
  *out = s;
  return 0;
}
void usb_sleep_release(usb_sleep *s) {
  if (!s) return;
  os_sem_delete(&s->sem);
  delete s;
}
int usb_sleep_wait(usb_sleep *s, int ms) {
  if (!s) return USB_ERR_INVAL;
  int depth = release_all();
  int ticks = (ms + OS_MS_PER_TICK - 1) / OS_MS_PER_TICK;
  int r = os_sem_timedwait(&s->sem, ticks);
  reacquire(depth);
  return r == OS_OK ? 0 : USB_ERR_TIMEOUT;
}
void usb_sleep_wakeup(usb_sleep *s) {
  if (!s) return;
  int count = 0;
  os_sem_peek(&s->sem, &count);
  if (count == 0) os_sem_post(&s->sem);
}

void usb_host_hold(usb_host_dev *d) {
  if (!d) return;
  usb_host_lock();
  d->holds++;
  usb_host_unlock();
}
void usb_host_release(usb_host_dev *d) {
  if (!d) return;
  usb_host_lock();
  if (--d->holds == 0 && d->detached) free_dev(d);
  usb_host_unlock();
}

// ---- device information ----------------------------------------------------------

const char *usb_host_nameunit(usb_host_dev *d) { return d ? d->nameunit.c_str() : ""; }
const char *usb_host_description(usb_host_dev *d) { return d ? d->description.c_str() : ""; }

int usb_host_get_string(usb_host_dev *d, int index, char *out, size_t size) {
  if (!d || !out || size == 0) return USB_ERR_INVAL;
  if (index < 1 || size_t(index) > d->sim->strings.size() || d->sim->strings[size_t(index - 1)].empty())
    return USB_ERR_STALLED;
  snprintf(out, size, "%s", d->sim->strings[size_t(index - 1)].c_str());
  return 0;
}

int usb_host_set_config(usb_host_dev *d, int index, usb_config_desc *out) {
  if (!d || index < 0 || size_t(index) >= d->sim->configs.size()) return USB_ERR_INVAL;
  d->config = index;
  if (out) *out = d->sim->configs[size_t(index)];
  return 0;
}

void usb_host_drop(usb_host_dev *d) {
  if (!d) return;
  logger_print(LOG_DEBUG, "USB: device %d dropped\n", d->id);
}

int usb_host_parent_port_request(usb_host_dev *d) {
  if (!d) return USB_ERR_INVAL;
  usb_setup s{0x23, 0xF0, 0, 0, 0};  // the kit's own port request, seen by the device model
  int actual = 0;
  return d->sim->ops->control(d->sim, &s, nullptr, &actual);
}

// ---- requests ------------------------------------------------------------------------

int usb_host_control(usb_host_dev *d, const usb_setup *setup, void *data, int *actual, int) {
  if (!d || !setup) return USB_ERR_INVAL;
  int dummy = 0;
  if (!actual) actual = &dummy;
  *actual = 0;
  if (d->detached || d->sim->gone) return USB_ERR_NO_DEVICE;
  return d->sim->ops->control(d->sim, setup, static_cast<uint8_t *>(data), actual);
}

int usb_host_hid_get_report_desc(usb_host_dev *d, int, std::vector<uint8_t> *out) {
  if (!d || !out) return USB_ERR_INVAL;
  if (d->sim->report_desc.empty()) return USB_ERR_STALLED;
  *out = d->sim->report_desc;
  return 0;
}

int usb_host_hid_get_report(usb_host_dev *d, int iface, int type, int id, void *data, int length) {
  usb_setup s{USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0x01, uint16_t(type << 8 | id), uint16_t(iface),
              uint16_t(length)};
  int actual = 0;
  int r = usb_host_control(d, &s, data, &actual, 5000);
  return r == 0 && actual != length ? USB_ERR_IO : r;
}

int usb_host_hid_set_report(usb_host_dev *d, int iface, int type, int id, const void *data, int length) {
  usb_setup s{USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0x09, uint16_t(type << 8 | id), uint16_t(iface),
              uint16_t(length)};
  int actual = 0;
  return usb_host_control(d, &s, const_cast<void *>(data), &actual, 5000);
}

int usb_host_vendor_out(usb_host_dev *d, uint8_t request, uint16_t value, uint16_t index, const void *data,
                        int length) {
  usb_setup s{USB_TYPE_VENDOR, request, value, index, uint16_t(length)};
  int actual = 0;
  return usb_host_control(d, &s, const_cast<void *>(data), &actual, 5000);
}

int usb_host_vendor_in(usb_host_dev *d, uint8_t request, uint16_t value, uint16_t index, void *data, int length) {
  usb_setup s{USB_DIR_IN | USB_TYPE_VENDOR, request, value, index, uint16_t(length)};
  int actual = 0;
  int r = usb_host_control(d, &s, data, &actual, 5000);
  return r == 0 && actual != length ? USB_ERR_IO : r;
}

int usb_host_reset_endpoint(usb_host_dev *d) { return d ? 0 : USB_ERR_INVAL; }

// ---- pipes -------------------------------------------------------------------------------

int usb_pipe_open(usb_host_dev *d, uint8_t endpoint, usb_pipe **out) {
  if (!d || !out || d->detached) return USB_ERR_INVAL;
  auto *p = new usb_pipe{d, endpoint, false, nullptr, 0, nullptr, nullptr, true};
  usb_host_lock();
  d->pipes.push_back(p);
  usb_host_unlock();
  *out = p;
  return 0;
}

int usb_pipe_open_intr(usb_host_dev *d, uint8_t endpoint, uint8_t *buffer, int length, usb_intr_fn done,
                       void *arg, usb_pipe **out) {
  if (!d || !out || !buffer || length <= 0 || !done || d->detached) return USB_ERR_INVAL;
  auto *p = new usb_pipe{d, endpoint, true, buffer, length, done, arg, false};
  usb_host_lock();
  d->pipes.push_back(p);
  usb_host_unlock();
  *out = p;
  return 0;
}

int usb_pipe_enable(usb_pipe *p) {
  if (!pipe_direction_ok(p)) return USB_ERR_INVAL;
  p->enabled = true;
  return 0;
}
int usb_pipe_disable(usb_pipe *p) {
  if (!p) return USB_ERR_INVAL;
  p->enabled = false;
  return 0;
}
int usb_pipe_abort(usb_pipe *p) {
  if (!p) return USB_ERR_INVAL;
  if (p->dev && p->dev->sim) p->dev->sim->changed.notify_all();
  return 0;
}
int usb_pipe_clear_stall(usb_pipe *p) { return p ? 0 : USB_ERR_INVAL; }

void usb_pipe_close(usb_pipe *p) {
  if (!p) return;
  usb_host_lock();
  auto &v = p->dev->pipes;
  v.erase(std::remove(v.begin(), v.end(), p), v.end());
  usb_host_unlock();
  delete p;
}

int usb_pipe_transfer(usb_pipe *p, const void *data, int length, int *actual, int timeout_ms) {
  int dummy = 0;
  if (!actual) actual = &dummy;
  *actual = 0;
  if (!p || length < 0 || (length > 0 && !data)) return USB_ERR_INVAL;
  usb_host_dev *d = p->dev;
  usb_host_lock();
  if (d->detached || d->sim->gone) {
    usb_host_unlock();
    return USB_ERR_NO_DEVICE;
  }
  d->holds++;  // the device record stays while the transfer runs
  usb_sim_device *sim = d->sim;
  uint8_t endpoint = p->endpoint;
  int depth = release_all();
  int r = sim->ops->transfer_out ? sim->ops->transfer_out(sim, endpoint, static_cast<const uint8_t *>(data), length,
                                                          actual, timeout_ms)
                                 : USB_ERR_STALLED;
  reacquire(depth);
  if (--d->holds == 0 && d->detached) free_dev(d);
  usb_host_unlock();  // the level taken above
  return r;
}

int usb_sim_interrupt_in(usb_sim_device *sim, uint8_t endpoint, const uint8_t *data, int length) {
  if (!sim || !data || length < 0) return USB_ERR_INVAL;
  usb_host_lock();
  usb_host_dev *d = find_dev(sim->id);
  int r = USB_ERR_IO;
  if (d && !d->detaching) {
    for (usb_pipe *p : d->pipes) {
      if (!p->interrupt || !p->enabled || p->endpoint != endpoint) continue;
      int n = std::min(length, p->length);
      memcpy(p->buffer, data, size_t(n));
      if (n < p->length) memset(p->buffer + n, 0, size_t(p->length - n));
      p->done(p->arg, 0, p->buffer, n);
      r = 0;
      break;
    }
  }
  usb_host_unlock();
  return r;
}

// ---- the simulated bus ------------------------------------------------------------------

int usb_host_start() {
  lock_init();
  usb_host_lock();
  if (!g_hub_started) {
    static uint8_t stack[8192];
    if (OS_THREAD_CREATE(&g_hub_thread, "USB_HUB", hub_thread, 0, nullptr, stack, sizeof stack, 9) == 0)
      g_hub_started = true;
  }
  usb_host_unlock();
  return g_hub_started ? 0 : -1;
}

int usb_host_attach(usb_sim_device *sim) {
  if (!sim) return -1;
  usb_host_lock();
  int id = attach_locked(sim);
  usb_host_unlock();
  return id;
}

int usb_host_detach(int id) {
  usb_host_lock();
  usb_host_dev *d = find_dev(id);
  int r = d ? detach_locked(d, false) : -1;
  usb_host_unlock();
  return r;
}

void usb_host_reenumerate(usb_sim_device *sim) {
  if (!sim) return;
  {
    std::lock_guard<std::mutex> g(g_hub_lock);
    g_hub_queue.push_back(sim);
    g_hub_busy++;
  }
  os_sem_post(&g_hub_wake);
}

void usb_host_settle(int max_ms) {
  for (int waited = 0; waited < max_ms; waited += 10) {
    {
      std::lock_guard<std::mutex> g(g_hub_lock);
      if (g_hub_busy == 0) return;
    }
    os_nanosleep(0, 10000000);
  }
}

usb_sim_device *usb_host_sim(int id) {
  usb_host_lock();
  usb_host_dev *d = find_dev(id);
  usb_sim_device *sim = d ? d->sim : nullptr;
  usb_host_unlock();
  return sim;
}

std::vector<std::string> usb_host_list() {
  std::vector<std::string> out;
  usb_host_lock();
  for (usb_host_dev *d : g_devices) {
    char b[96];
    snprintf(b, sizeof b, "%d %s %s %s", d->id, d->description.c_str(), d->sim->kind.c_str(),
             d->driver ? d->driver->name.c_str() : "-");
    out.push_back(b);
  }
  usb_host_unlock();
  return out;
}

int usb_host_find(uint16_t vendor, uint16_t product) {
  usb_host_lock();
  int id = -1;
  for (usb_host_dev *d : g_devices)
    if (d->sim->device.idVendor == vendor && d->sim->device.idProduct == product) id = d->id;
  usb_host_unlock();
  return id;
}

void usb_host_reset() {
  usb_host_settle(5000);
  usb_host_lock();
  while (!g_devices.empty()) detach_locked(g_devices.back(), false);
  usb_host_unlock();
}
