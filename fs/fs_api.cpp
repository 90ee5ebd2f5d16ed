// The device table, the file-system type table, the mount table, the device
// and mount monitors and the start of the API (fs_api.h).
//
// Locks (fs_private.h): DTAB_SEM guards the device table, its sorted name
// list, the partition links and every entry's user count and busy byte;
// FSTB_SEM the type table; MTAB_SEM the mount table, its sorted list and the
// entries' user counts and flags; DMON_SEM and MMON_SEM the monitor lists.
// No call holds two of them, except that monitor callbacks run under their
// monitor lock. Driver open and close run with DTAB_SEM released; the busy
// byte keeps a second open or close of the same entry waiting a tick at a
// time.
//
// Lookups by name or mount point find the longest matching prefix by exact
// binary searches of each candidate prefix, longest first, so a mount such
// as /A is found for /A/CC/x even when /A/C and /A/D sit between them in the
// sorted list.
#include "fs/fs_api.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/os_assert.h"
#include "fs/devfs.h"
#include "fs/fs_path.h"
#include "fs/fs_private.h"
#include "platform/kernel.h"

namespace {

// ---- locks and start state ---------------------------------------------------

os_sem g_locks[FS_LOCK_COUNT];
// Whichever call reaches fs_lock first creates the whole set of semaphores, so no start order is
// needed between this code and its callers.
pthread_once_t g_locks_once = PTHREAD_ONCE_INIT;
// Paired with g_locks by index, and fs_lock indexes g_locks by fs_lock_id, so the order here has
// to follow that enum.
const char *const k_lock_names[FS_LOCK_COUNT] = {"MTAB_SEM", "FTAB_SEM", "FSTB_SEM",
                                                 "DTAB_SEM", "LTAB_SEM", "DMON_SEM",
                                                 "MMON_SEM"};

void locks_create() {
  for (int i = 0; i < FS_LOCK_COUNT; i++) OS_SEM_CREATE(&g_locks[i], k_lock_names[i], 1);
}

int g_started;  // read and written atomically
// Serialises fs_lib_init. It is separate from the semaphores because the start code itself takes
// some of them.
std::mutex g_init_lock;

// ---- device table ---------------------------------------------------------------

fs_dte g_dtab[FS_DEVICES_MAX];
// Counts used slots, including removed devices that still have users, so it can be larger than
// g_dsorted_n.
int g_dcount;
int g_dnext;  // entry allocated last
// Pointers into g_dtab, ordered by fs_name_compare. A removed device leaves this list at once,
// while its slot lives on until the last close.
fs_dte *g_dsorted[FS_DEVICES_MAX];
int g_dsorted_n;

// The callback and mask together identify a registration when it is taken back. New nodes go to
// the head, so the newest monitor is called first.
struct device_monitor {
  fs_device_monitor_fn callback;
  uint32_t mask;
  device_monitor *next;
};
device_monitor *g_dmons;

// Index in g_dsorted where name is or would go.
int dsorted_lower(const char *name, bool *found) {
  // The range is half open, [lo, hi). With A, C, E listed and D sought: mid 1 is C, so lo becomes
  // 2; mid 2 is E, so hi becomes 2; the result is 2, where D would go.
  int lo = 0, hi = g_dsorted_n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = fs_name_compare(g_dsorted[mid]->name, name);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

fs_dte *dsorted_find(const char *name) {
  bool found;
  int i = dsorted_lower(name, &found);
  return found ? g_dsorted[i] : nullptr;
}

// The position must come from dsorted_lower under the same hold of DTAB_SEM, or the order breaks.
// There is room without a check, because a listed entry occupies a slot of g_dtab and the list has
// as many places as the table.
void dsorted_insert(int pos, fs_dte *e) {
  memmove(&g_dsorted[pos + 1], &g_dsorted[pos], sizeof(fs_dte *) * size_t(g_dsorted_n - pos));
  g_dsorted[pos] = e;
  g_dsorted_n++;
}

void dsorted_remove(fs_dte *e) {
  bool found;
  int i = dsorted_lower(e->name, &found);
  // The pointer is compared as well as the name, so that another entry listed under the same name
  // stays in place.
  if (!found || g_dsorted[i] != e) return;
  memmove(&g_dsorted[i], &g_dsorted[i + 1], sizeof(fs_dte *) * size_t(g_dsorted_n - i - 1));
  g_dsorted_n--;
}

// Next-fit: the search starts after the entry allocated last. DTAB_SEM held.
fs_dte *dte_alloc() {
  // Counting k from 1 up to and including the table size visits g_dnext itself last, so the whole
  // table is tried. As g_dnext starts at 0, the first device gets slot 1 and slot 0 comes up only
  // after the wrap.
  for (int k = 1; k <= FS_DEVICES_MAX; k++) {
    int i = (g_dnext + k) % FS_DEVICES_MAX;
    fs_dte *e = &g_dtab[i];
    if (e->v_flags == 0) {
      memset(e, 0, sizeof *e);
      e->magic = FS_DTE_MAGIC;
      // A nonzero v_flags claims the slot. Until FS_DFLAG_VALID is added, dte_check and
      // fs_device_close refuse the entry.
      e->v_flags = FS_DFLAG_USED;
      fs_thread_name(e->thread);
      e->age = e->last_ref = fs_time_now();
      g_dnext = i;
      g_dcount++;
      return e;
    }
  }
  return nullptr;
}

// Clears an entry back to free. DTAB_SEM held.
void dte_clear(fs_dte *e) {
  free(e->settings);
  // Zeroing also wipes magic and v_flags, which makes the slot free for dte_alloc and makes
  // dte_check refuse a pointer kept from before.
  memset(e, 0, sizeof *e);
  g_dcount--;
}

// Drops a removed entry that has no users left.
void dte_drop(fs_dte *e) {
  // Callers hold DTAB_SEM, so unlike open and close a driver's release runs under the lock. It
  // comes before dte_clear so that the driver still sees its settings and driver words.
  if (e->ops.release) e->ops.release(e, nullptr);
  dte_clear(e);
}

// An arrival is reported with no users. Otherwise the count is capped to fit 16 bits, so 70000
// users read as 65535. The parent's name is read through the pointer, so call this under DTAB_SEM
// and before the parent is dropped.
void dte_describe(const fs_dte *e, fs_device_desc *d, bool arrival) {
  memset(d, 0, sizeof *d);
  memcpy(d->name, e->name, sizeof d->name);
  d->type = e->type;
  d->unit = e->unit;
  d->ucount = arrival ? 0 : uint16_t(e->ucount > 0xFFFF ? 0xFFFF : e->ucount);
  if (e->parent) memcpy(d->parent, e->parent->name, sizeof d->parent);
}

// Walks the links rather than the nodes, so that removing the first child needs no special case. A
// child that is not in the list changes nothing.
void unlink_child(fs_dte *parent, fs_dte *child) {
  for (fs_dte **p = &parent->first_child; *p; p = &(*p)->next_sibling) {
    if (*p == child) {
      *p = child->next_sibling;
      child->next_sibling = nullptr;
      return;
    }
  }
}

// Works on copies made under DTAB_SEM, which the caller has released by now, so a callback can use
// the device calls. The event is 1 for an arrival and 0 for a removal. Callbacks must not register
// or remove a device monitor, as that takes FS_DMON_SEM again.
void devices_notify(const fs_device_desc *descs, int count, int event) {
  fs_lock_guard g(FS_DMON_SEM);
  for (int i = 0; i < count; i++)
    for (device_monitor *m = g_dmons; m; m = m->next)
      if (fs_devtype_match(m->mask, descs[i].type)) m->callback(&descs[i], event);
}

// Entry checks of the device calls: 300 not valid, 301 removed.
int dte_check(const fs_dte *e) {
  if (!e || e->magic != FS_DTE_MAGIC || !(e->v_flags & FS_DFLAG_VALID)) return FS_ENXIO;
  if (e->v_flags & FS_DFLAG_REMOVE) return FS_EACCES;
  return 0;
}

// The I/O calls do not hold DTAB_SEM, hence the atomics. A failed transfer of -1 or an empty one
// still moves last_ref but leaves the byte total alone.
void dte_touch(fs_dte *e, int transferred) {
  __atomic_store_n(&e->last_ref, fs_time_now(), __ATOMIC_RELAXED);
  if (transferred > 0) __atomic_fetch_add(&e->bytes, uint64_t(transferred), __ATOMIC_RELAXED);
}

// One 64-bit map for each device class; bit n is set while number n is taken.
uint64_t g_devnum[8];

// ---- type table ------------------------------------------------------------------

fs_filesys g_types[FS_TYPES_MAX];
// Types are appended and not taken out again, so a pointer into g_types stays good once handed
// out.
int g_ntypes;

// ---- mount table -------------------------------------------------------------------

fs_mte g_mtab[FS_MOUNTS_MAX];
// Used slots, including unmounted entries that someone still holds; g_msorted_n counts just the
// listed ones.
int g_mcount;
int g_mnext;
fs_mte *g_msorted[FS_MOUNTS_MAX];
int g_msorted_n;

// The patterns are stored as copy_pattern leaves them, so a registration can be found again with
// strcmp.
struct mount_monitor {
  fs_mount_monitor_fn callback;
  char mount_pattern[256];
  char device_pattern[32];
  char type_pattern[16];
  mount_monitor *next;
};
mount_monitor *g_mmons;

int msorted_lower(const char *point, size_t length, bool *found) {
  int lo = 0, hi = g_msorted_n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    // The first length characters of point are compared with a whole mount point, which lets
    // fs_mount_lookup try prefixes without copying the path. The arguments are the other way round
    // from dsorted_lower, so the sign is turned to keep the same search steps.
    int c = -fs_name_compare_len(point, length, g_msorted[mid]->mount_point);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

void msorted_remove(fs_mte *e) {
  // The flag makes a second call harmless: fs_umount and a failed fs_mount take the entry off the
  // list, and the last fs_mte_put tries again.
  if (!(e->v_flags & FS_MFLAG_LISTED)) return;
  bool found;
  int i = msorted_lower(e->mount_point, strlen(e->mount_point), &found);
  if (found && g_msorted[i] == e) {
    memmove(&g_msorted[i], &g_msorted[i + 1], sizeof(fs_mte *) * size_t(g_msorted_n - i - 1));
    g_msorted_n--;
  }
  e->v_flags &= uint16_t(~FS_MFLAG_LISTED);
}

int msorted_insert(fs_mte *e) {
  bool found;
  int pos = msorted_lower(e->mount_point, strlen(e->mount_point), &found);
  // Only listed entries count as duplicates. A point that was unmounted but is still held is off
  // the list, so it can be mounted anew while the old users finish.
  if (found) return FS_EEXIST;
  memmove(&g_msorted[pos + 1], &g_msorted[pos], sizeof(fs_mte *) * size_t(g_msorted_n - pos));
  g_msorted[pos] = e;
  g_msorted_n++;
  e->v_flags |= FS_MFLAG_LISTED;
  return 0;
}

// Same next-fit search as dte_alloc, with MTAB_SEM held. The new entry has no holds and is neither
// listed nor mounted.
fs_mte *mte_alloc() {
  for (int k = 1; k <= FS_MOUNTS_MAX; k++) {
    int i = (g_mnext + k) % FS_MOUNTS_MAX;
    fs_mte *e = &g_mtab[i];
    if (e->v_flags == 0) {
      memset(e, 0, sizeof *e);
      e->v_flags = FS_MFLAG_USED;
      fs_thread_name(e->thread);
      e->age = e->last_ref = fs_time_now();
      g_mnext = i;
      g_mcount++;
      return e;
    }
  }
  return nullptr;
}

void mte_clear(fs_mte *e) {
  // The root entry points at a string literal, which must not be freed; the others own a strdup
  // copy.
  if (!(e->v_flags & FS_MFLAG_STATIC)) free(e->mount_point);
  memset(e, 0, sizeof *e);
  g_mcount--;
}

// A mount point begins with '/', holds only printable characters other than
// '\' and ':', and does not end with '/'.
bool mount_point_ok(const char *p) {
  size_t n = strlen(p);
  // The length test comes first so that p[n - 1] is not read for an empty string. It also refuses
  // "/" itself, so the root can be neither mounted nor unmounted through the public calls.
  if (n < 2 || n > size_t(FS_MOUNT_POINT_MAX) || p[0] != '/' || p[n - 1] == '/') return false;
  for (size_t i = 0; i < n; i++)
    if (p[i] < 32 || p[i] > 126 || p[i] == '\\' || p[i] == ':') return false;
  return true;
}

bool copy_pattern(char *dst, size_t size, const char *pattern) {
  const char *p = pattern ? pattern : "*";
  // A pattern that is too long is refused rather than cut, since a cut one would match other
  // names. The terminator needs a place too: a 32-byte buffer takes 31 characters.
  if (strlen(p) >= size) return false;
  strcpy(dst, p);
  fs_name_upper(dst);
  return true;
}

// All three patterns have to match. The strings are read after MTAB_SEM is released, so the caller
// must hold the entry they belong to.
void mounts_notify(const char *device, const char *point, const char *type, int event) {
  fs_lock_guard g(FS_MMON_SEM);
  for (mount_monitor *m = g_mmons; m; m = m->next)
    if (fs_wildcard_match(m->mount_pattern, point) && fs_wildcard_match(m->device_pattern, device) &&
        fs_wildcard_match(m->type_pattern, type))
      m->callback(device, point, type, event);
}

}  // namespace

// ---- shared helpers (fs_private.h) ---------------------------------------------

os_sem *fs_lock(fs_lock_id id) {
  pthread_once(&g_locks_once, locks_create);
  return &g_locks[id];
}

int fs_in_thread() { return OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD; }

// The acquire load pairs with the release store at the end of fs_lib_init, so a caller that sees
// the flag also sees the finished set-up. Outside thread context the answer is FS_ENODEV even when
// the API is started.
int fs_api_ready() {
  return __atomic_load_n(&g_started, __ATOMIC_ACQUIRE) && fs_in_thread() ? 0 : FS_ENODEV;
}

// Seconds of the kernel clock. The stamps are only compared with each other
// (ages in the resources dump), so they need no calendar base.
uint32_t fs_time_now() { return uint32_t(kernel::clock_ns() / 1000000000ull); }

void fs_thread_name(char out[32]) {
  const char *name = nullptr;
  // The current thread pointer is used only in thread context; elsewhere, or for a thread without
  // a name, a fixed text is stored. Names are cut to 31 characters.
  if (fs_in_thread()) name = os_thread_record_name(OS_THREAD_CURRENT_POINTER());
  snprintf(out, 32, "%s", name ? name : "no thread");
}

void fs_assert_fail(int line) { os_fatal_error(0, "fs_util", line, "Assert fail "); }

// Compares field by field, not bit by bit. A field that is zero in the mask accepts anything;
// otherwise it must be equal. Mask 0x01000200 accepts type 0x01030201, but not 0x01000300,
// although bit 0x200 is set there too. Mask 0 accepts every type.
int fs_devtype_match(uint32_t mask, uint32_t type) {
  static const uint32_t k_fields[] = {0xF0000000, 0x0FF00000, 0x000F0000, 0x0000FF00, 0x000000FF};
  for (uint32_t f : k_fields)
    if ((mask & f) && (mask & f) != (type & f)) return 0;
  return 1;
}

// ---- devices ---------------------------------------------------------------------

int fs_device_install(const char *name, const fs_device_info *info, const fs_dev_ops *ops) {
  if (!name || !name[0] || strlen(name) > size_t(FS_NAME_MAX) || !info || !ops ||
      info->settings_size > FS_SETTINGS_MAX)
    return fs_result(FS_EINVAL);
  // Filled under the lock and used after it, so that monitors run with DTAB_SEM released.
  fs_device_desc desc;
  {
    fs_lock_guard g(FS_DTAB_SEM);
    fs_dte *e = dte_alloc();
    if (!e) {
      logger_print(LOG_DEBUG, "FS_FSDEV: fs_device_install, alloc dte fail, %s\n", name);
      return fs_result(FS_ENFILE);
    }
    snprintf(e->name, sizeof e->name, "%s", name);
    e->type = info->type;
    e->unit = info->unit;
    e->settings_size = info->settings_size;
    memcpy(e->driver_words, info->driver_words, sizeof e->driver_words);
    e->ops = *ops;
    if (e->settings_size) {
      // The caller gives only the size; the block starts zeroed, and the entry owns it until
      // dte_clear.
      e->settings = calloc(1, e->settings_size);
      if (!e->settings) {
        dte_clear(e);
        return fs_result(FS_ENOMEM);
      }
    }
    bool found;
    int pos = dsorted_lower(e->name, &found);
    // The slot is already taken at this point, so a duplicate name has to give it back. dte_clear
    // also frees the settings; the driver's release is not called, as the device was never
    // installed.
    if (found) {
      dte_clear(e);
      return fs_result(FS_EEXIST);
    }
    dsorted_insert(pos, e);
    // Set last, once the entry is filled and listed. Lookups need DTAB_SEM, so they do not see the
    // steps in between.
    e->v_flags |= FS_DFLAG_VALID;
    dte_describe(e, &desc, true);
  }
  devices_notify(&desc, 1, 1);
  return 0;
}

int fs_device_duplicate(const char *new_name, const char *parent_name) {
  if (!new_name || !new_name[0] || strlen(new_name) > size_t(FS_NAME_MAX) || !parent_name ||
      !parent_name[0]) {
    logger_print(LOG_DEBUG, "FS_FSDEV: fs_device_duplicate, EINVAL\n");
    // Errors are returned as plain codes here, not through fs_result as in fs_device_install.
    return FS_EINVAL;
  }
  int status;
  // Opening the parent gives it a user, which keeps its slot from being dropped while its fields
  // are copied. The matching close below runs on success and failure alike.
  fs_dte *p = fs_device_open(parent_name, &status);
  if (!p) return status;
  fs_device_desc desc;
  int result = 0;
  {
    fs_lock_guard g(FS_DTAB_SEM);
    fs_dte *e = nullptr;
    bool found;
    // The position stays right until the insert only because DTAB_SEM is held throughout; neither
    // dte_alloc nor the linking below touches the sorted list.
    int pos = dsorted_lower(new_name, &found);
    if (found) {
      logger_print(LOG_DEBUG, "FS_FSDEV: fs_device_duplicate, duplicate lookup EEXIST\n");
      result = FS_EEXIST;
    } else if (!(e = dte_alloc())) {
      logger_print(LOG_DEBUG, "FS_FSDEV: fs_device_duplicate, alloc dte fail, %s %s\n", new_name,
                   parent_name);
      result = FS_ENFILE;
    } else {
      snprintf(e->name, sizeof e->name, "%s", new_name);
      e->type = p->type;
      e->unit = p->unit;
      e->settings_size = p->settings_size;
      memcpy(e->driver_words, p->driver_words, sizeof e->driver_words);
      e->ops = p->ops;
      e->parent = p;
      // Appended at the tail, so children keep the order they were made in, and remove_children
      // reports them in that order.
      fs_dte **tail = &p->first_child;
      while (*tail) tail = &(*tail)->next_sibling;
      *tail = e;
      if (e->settings_size) {
        // A copy of its own, not a shared pointer, because dte_clear frees the settings of parent
        // and child separately.
        e->settings = malloc(e->settings_size);
        if (!e->settings) {
          logger_print(LOG_DEBUG,
                       "FS_FSDEV: fs_device_duplicate, setting malloc fail, settings_size = %d\n",
                       int(e->settings_size));
          // The entry is already in the parent's list, so it must come out before the slot is
          // cleared, or the parent would keep a link to a free slot.
          unlink_child(p, e);
          dte_clear(e);
          result = FS_ENOMEM;
        } else {
          memcpy(e->settings, p->settings, e->settings_size);
        }
      }
      if (!result) {
        dsorted_insert(pos, e);
        e->v_flags |= FS_DFLAG_VALID;
        dte_describe(e, &desc, true);
      }
    }
  }
  // Called with DTAB_SEM released, because fs_device_close takes it and may run the driver's
  // close.
  fs_device_close(p);
  if (!result) devices_notify(&desc, 1, 1);
  return result;
}

namespace {
// Takes a removed device's children out, depth first. DTAB_SEM held.
void remove_children(fs_dte *parent, fs_device_desc *descs, int *n) {
  // The list is detached first, and next is read before dte_drop can wipe the child. For a disk
  // with P1, which has a child X, and P2, the descriptions come out as X, P1, P2, and the caller
  // adds the disk. A child with users keeps its slot and its parent pointer, since its last close
  // must still close the parent.
  fs_dte *c = parent->first_child;
  parent->first_child = nullptr;
  while (c) {
    fs_dte *next = c->next_sibling;
    remove_children(c, descs, n);
    dsorted_remove(c);
    c->v_flags |= FS_DFLAG_REMOVE;
    dte_describe(c, &descs[(*n)++], false);
    c->next_sibling = nullptr;
    if (c->ucount == 0) dte_drop(c);
    c = next;
  }
}
}  // namespace

int fs_device_remove(const char *name) {
  if (!name) return fs_result(FS_EINVAL);
  fs_device_desc *descs;
  int n = 0;
  {
    fs_lock_guard g(FS_DTAB_SEM);
    if (g_dcount == 0) return fs_result(FS_ENODEV);
    // The used count is an upper bound for the number of entries that can go. Allocating before
    // the first change means that FS_ENOMEM leaves the table as it was.
    descs = static_cast<fs_device_desc *>(calloc(size_t(g_dcount), sizeof *descs));
    if (!descs) return fs_result(FS_ENOMEM);
    fs_dte *e = dsorted_find(name);
    if (!e) {
      free(descs);
      return fs_result(FS_ENODEV);
    }
    // Off the sorted list at once, so no new open finds the device and its name is free for
    // another install, even while old users remain.
    dsorted_remove(e);
    e->v_flags |= FS_DFLAG_REMOVE;
    remove_children(e, descs, &n);
    if (e->parent) unlink_child(e->parent, e);
    // Described after its children and before dte_drop, which would wipe the name and the parent
    // pointer.
    dte_describe(e, &descs[n++], false);
    // With users left, the entry stays marked as removed: reads and writes get FS_EACCES, and the
    // last fs_device_close drops it.
    if (e->ucount == 0) dte_drop(e);
  }
  devices_notify(descs, n, 0);
  free(descs);
  return 0;
}

// A device with a parent is opened by opening the parent by name, up to the physical device, whose
// driver open runs for its first user only. Two opens of a partition and one of its disk give
// counts of 2 and 3, with one driver open.
fs_dte *fs_device_open(const char *name, int *status) {
  int local;
  if (!status) status = &local;
  if (!name) {
    *status = FS_EINVAL;
    return nullptr;
  }
  for (;;) {
    fs_lock_guard g(FS_DTAB_SEM);
    fs_dte *e = dsorted_find(name);
    if (!e) {
      *status = FS_ENODEV;
      return nullptr;
    }
    // The lookup starts over after the sleep, because the entry may have been removed or its slot
    // reused in the meantime.
    if (e->busy) {
      g.unlock();
      OS_SLEEP(1);
      continue;
    }
    e->busy = 1;
    // Counted before the lock is released, so that a removal during the driver's open sees a user
    // and leaves the slot alone.
    e->ucount++;
    bool first = e->ucount == 1;
    fs_dte *parent = e->parent;
    // Copied under the lock, since the parent is looked up by name after the lock is released.
    char parent_name[32] = "";
    if (parent) memcpy(parent_name, parent->name, sizeof parent_name);
    g.unlock();
    int st = 0;
    if (parent) {
      if (!fs_device_open(parent_name, &st) && st == 0) st = FS_ENODEV;
    } else if (first) {
      st = e->ops.open ? e->ops.open(e) : 0;
    }
    g.relock();
    // A failed open takes its user back. The next opener in line then finds a count of 0, counts
    // as first and tries the driver again.
    if (st) e->ucount--;
    e->busy = 0;
    e->last_ref = fs_time_now();
    *status = st;
    return st ? nullptr : e;
  }
}

int fs_device_close(fs_dte *e) {
  fs_dte *parent;
  int st = 0;
  {
    fs_lock_guard g(FS_DTAB_SEM);
    for (;;) {
      // Checked again after each sleep, since the slot may have been cleared meanwhile.
      // FS_DFLAG_REMOVE is not tested, unlike in dte_check, because a removed device must still be
      // closable.
      if (!e || e->magic != FS_DTE_MAGIC || !(e->v_flags & FS_DFLAG_VALID)) return FS_ENXIO;
      if (!e->busy) break;
      g.unlock();
      OS_SLEEP(1);
      g.relock();
    }
    // A close without a matching open is refused here, before the count could wrap below zero.
    if (e->ucount == 0) return FS_EINVAL;
    e->busy = 1;
    bool last = --e->ucount == 0;
    // Saved now, because dte_drop below may wipe the entry before the parent is closed.
    parent = e->parent;
    if (last && !parent) {
      g.unlock();
      st = e->ops.close ? e->ops.close(e) : 0;
      g.relock();
    }
    e->busy = 0;
    // A removed partition is dropped before its parent is closed, so a
    // driver always releases partition entries before the device under them.
    if (last && (e->v_flags & FS_DFLAG_REMOVE)) dte_drop(e);
  }
  if (parent) {
    // Each close of a partition undoes the parent open made by its own open. The lock is released
    // first, as the recursive call takes it. For a partition st is still 0 here, so the parent's
    // result is what the caller gets.
    int pst = fs_device_close(parent);
    if (!st) st = pst;
  }
  return st;
}

int fs_device_read(fs_dte *e, uint64_t offset, int count, void *buffer, int timeout,
                   int *status) {
  int local;
  // Gives the driver a valid status pointer even when the caller does not want the status.
  if (!status) status = &local;
  int st = dte_check(e);
  if (st) {
    if (st == FS_ENXIO)
      logger_print(LOG_ERROR, "fs_device_read, ( dte->v_flags & FS_DFLAG_VALID ) == 0, dte = %X\n",
                   unsigned(uintptr_t(e)));
    else
      logger_print(LOG_ERROR,
                   "fs_device_read, ( dte->v_flags & FS_DFLAG_REMOVE ) != 0, dte = %X\n",
                   unsigned(uintptr_t(e)));
    *status = st;
    return -1;
  }
  // A count of 0 with a null buffer passes and goes to the driver.
  if (count < 0 || (!buffer && count > 0)) {
    *status = FS_EINVAL;
    return -1;
  }
  int n = e->ops.read(e, offset, count, buffer, timeout, status);
  dte_touch(e, n);
  return n;
}

int fs_device_write(fs_dte *e, uint64_t offset, int count, const void *buffer, int timeout,
                    int *status) {
  int local;
  if (!status) status = &local;
  int st = dte_check(e);
  if (st) {
    *status = st;
    return -1;
  }
  if (count < 0) {
    *status = FS_EINVAL;
    return -1;
  }
  int n = e->ops.write(e, offset, count, buffer, timeout, status);
  dte_touch(e, n);
  return n;
}

int fs_device_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  int local;
  if (!status) status = &local;
  int st = dte_check(e);
  if (st) {
    *status = st;
    return -1;
  }
  int r = e->ops.ioctl(e, command, argument, status);
  // No bytes are counted for a control call; only last_ref moves.
  dte_touch(e, 0);
  return r;
}

int fs_device_sync(fs_dte *e, intptr_t a, intptr_t b) {
  int st = dte_check(e);
  if (st) return st;
  // A driver without sync yields FS_ENOTSUP, whereas missing open and close handlers count as
  // success.
  st = e->ops.sync ? e->ops.sync(e, a, b) : FS_ENOTSUP;
  dte_touch(e, 0);
  return st;
}

int fs_device_get_geometry(fs_dte *e, fs_geometry *geometry) {
  if (!geometry) return FS_EINVAL;
  // Cleared before the checks, so the caller finds zeros after an error.
  memset(geometry, 0, sizeof *geometry);
  int st = dte_check(e);
  if (st) return st;
  if ((e->type & FS_DEVTYPE_BLOCK_KIND1_MASK) != FS_DEVTYPE_BLOCK_KIND1) return FS_ENOTBLK;
  fs_geometry g{};
  // The driver's own geometry wins when it reports a capacity; otherwise one is worked out from
  // the media size below.
  if (fs_device_ioctl(e, FS_IOC_GEOMETRY, &g, &st) >= 0 && g.capacity > 0) {
    *geometry = g;
    return 0;
  }
  fs_media_info mi{};
  if (fs_device_ioctl(e, FS_IOC_GET_MEDIAINFO, &mi, &st) < 0) return st;
  // Avoids a division by zero. The call still succeeds, with the geometry left all zero.
  if (mi.block_size == 0) return 0;
  uint64_t n = mi.capacity / mi.block_size;
  // The limit is an exclusive block count, and the rows must stay in rising order because the
  // first match wins. The limits keep the cylinder number below 1024. With 2000000 blocks the row
  // 2064384 applies: 32 heads, 63 sectors and 2000000 / 2016 = 992 cylinders.
  struct row {
    uint64_t below;
    uint16_t heads;
    uint16_t sectors;
  };
  static const row k_rows[] = {
      {512, 1, 2},          {2048, 2, 4},         {8096, 2, 16},        {1032192, 16, 63},
      {2064384, 32, 63},    {4128768, 64, 63},    {8257536, 128, 63},   {16450560, 255, 63},
  };
  uint16_t heads = 16, sectors = 63, cylinders = 1024;
  for (const row &r : k_rows) {
    if (n < r.below) {
      heads = r.heads;
      sectors = r.sectors;
      cylinders = uint16_t(n / (uint64_t(heads) * sectors));
      break;
    }
  }
  geometry->block_size = mi.block_size;
  geometry->heads = heads;
  geometry->sectors = sectors;
  geometry->cylinders = cylinders;
  // Built from the rounded geometry, so blocks beyond the last whole cylinder are left out:
  // 2000000 blocks of 512 bytes give 1999872 * 512 = 1023934464. The cast keeps the product in 64
  // bits.
  geometry->capacity = uint64_t(mi.block_size) * heads * sectors * cylinders;
  geometry->media_descriptor = (mi.flags & FS_MEDIA_REMOVABLE) ? 0xF0 : 0xF8;
  return 0;
}

int fs_device_list(uint32_t type_mask, fs_device_desc **out, int physical_only) {
  if (!out) return fs_result(FS_EINVAL);
  fs_lock_guard g(FS_DTAB_SEM);
  auto wanted = [&](const fs_dte *e) {
    return fs_devtype_match(type_mask, e->type) && !(physical_only && e->parent);
  };
  int n = 0;
  // Counting and filling happen under one hold of the lock, so the second pass finds exactly n
  // entries.
  for (int i = 0; i < g_dsorted_n; i++) n += wanted(g_dsorted[i]);
  // At least one element is allocated, so an empty result still hands out a real pointer and a
  // null one means no memory. The caller frees it with fs_list_free.
  fs_device_desc *list = static_cast<fs_device_desc *>(calloc(size_t(n ? n : 1), sizeof *list));
  if (!list) return fs_result(FS_ENOMEM);
  int k = 0;
  for (int i = 0; i < g_dsorted_n; i++)
    if (wanted(g_dsorted[i])) dte_describe(g_dsorted[i], &list[k++], false);
  *out = list;
  return n;
}

int fs_get_phys_devname(const char *name, char out[32]) {
  if (!name || !out) return FS_EINVAL;
  fs_lock_guard g(FS_DTAB_SEM);
  fs_dte *e = dsorted_find(name);
  if (!e) return FS_ENODEV;
  while (e->parent) e = e->parent;
  memcpy(out, e->name, 32);
  return 0;
}

// Frees the arrays of both fs_device_list and fs_mount_list; null is accepted.
void fs_list_free(void *list) { free(list); }

int fs_device_monitor_register(fs_device_monitor_fn callback, uint32_t type_mask, int reg) {
  if (!callback) return fs_result(FS_EINVAL);
  if (!reg) {
    fs_lock_guard g(FS_DMON_SEM);
    for (device_monitor **p = &g_dmons; *p; p = &(*p)->next) {
      // Both callback and mask must match, and one registration is removed per call, so a monitor
      // registered twice has to be removed twice.
      if ((*p)->callback == callback && (*p)->mask == type_mask) {
        device_monitor *m = *p;
        *p = m->next;
        delete m;
        return 0;
      }
    }
    return fs_result(FS_ENOENT);
  }
  device_monitor *m = new (std::nothrow) device_monitor{callback, type_mask, nullptr};
  if (!m) return fs_result(FS_ENOMEM);
  {
    // Linked before the present devices are listed. A device installed in between may be reported
    // twice, but is not missed. The replay below runs without FS_DMON_SEM and shows a count of 0,
    // like a real arrival.
    fs_lock_guard g(FS_DMON_SEM);
    m->next = g_dmons;
    g_dmons = m;
  }
  fs_device_desc *list = nullptr;
  int n = fs_device_list(type_mask, &list, 0);
  for (int i = 0; i < n; i++) {
    list[i].ucount = 0;
    callback(&list[i], 1);
  }
  fs_list_free(list);
  return 0;
}

int fs_device_number_alloc(int device_class) {
  if (device_class < 0 || device_class >= 8) return -1;
  os_irq_guard g;
  uint64_t used = g_devnum[device_class];
  // Tested first because the count of trailing zeros is undefined for 0. Otherwise the lowest free
  // number is taken: with numbers 0, 1 and 3 in use (binary 1011), the result is 2.
  if (used == ~0ull) return -1;
  int n = __builtin_ctzll(~used);
  g_devnum[device_class] |= 1ull << n;
  return n;
}

void fs_device_number_release(int device_class, int number) {
  // Numbers out of range are ignored, so the -1 of a failed fs_device_number_alloc can be passed
  // back without harm.
  if (device_class < 0 || device_class >= 8 || number < 0 || number >= 64) return;
  os_irq_guard g;
  g_devnum[device_class] &= ~(1ull << number);
}

// ---- file-system types ------------------------------------------------------------

int fs_filesys_register(const char *name, uint32_t word0, uint32_t word1, uint32_t word2,
                        const fs_fs_ops *ops) {
  if (!name || !name[0] || strlen(name) > size_t(FS_TYPE_NAME_MAX) || !ops) {
    logger_print(LOG_ERROR, "FS_FSDEV: fs_filesys_register, name = %s, EINVAL\n",
                 name ? name : "");
    return fs_result(FS_EINVAL);
  }
  fs_lock_guard g(FS_FSTB_SEM);
  if (g_ntypes >= FS_TYPES_MAX) {
    logger_print(LOG_DEBUG, "FS_FSDEV: fs_filesys_register, name = %s, ENFILE\n", name);
    return fs_result(FS_ENFILE);
  }
  for (int i = 0; i < g_ntypes; i++) {
    if (fs_name_compare(g_types[i].name, name) == 0) {
      logger_print(LOG_DEBUG, "FS_FSDEV: fs_filesys_register, name = %s, EEXIST\n", name);
      return fs_result(FS_EEXIST);
    }
  }
  fs_filesys *t = &g_types[g_ntypes];
  memset(t, 0, sizeof *t);
  snprintf(t->name, sizeof t->name, "%s", name);
  t->words[0] = word0;
  t->words[1] = word1;
  t->words[2] = word2;
  t->ops = *ops;
  // The count goes up last, after the slot is filled, so no reader that goes by the count meets a
  // half-written type.
  __atomic_store_n(&g_ntypes, g_ntypes + 1, __ATOMIC_RELEASE);
  return 0;
}

fs_filesys *fs_filesys_find(const char *name) {
  if (!name) return nullptr;
  fs_lock_guard g(FS_FSTB_SEM);
  for (int i = 0; i < g_ntypes; i++)
    if (fs_name_compare(g_types[i].name, name) == 0) return &g_types[i];
  return nullptr;
}

// ---- mounts ---------------------------------------------------------------------------

void fs_mte_hold(fs_mte *entry) {
  fs_lock_guard g(FS_MTAB_SEM);
  entry->lock++;
}

void fs_mte_put(fs_mte *entry) {
  if (!entry) return;
  fs_lock_guard g(FS_MTAB_SEM);
  if (entry->lock == 0) fs_assert_fail(__LINE__);
  // An entry without holds stays while it is mounted. Once the mounted flag is gone, the last put
  // frees it, which is how both a failed fs_mount and fs_umount give up the slot.
  if (--entry->lock == 0 && !(entry->v_flags & FS_MFLAG_MOUNTED)) {
    msorted_remove(entry);
    mte_clear(entry);
  }
}

// With only /A mounted, /A/CC/x is tried as /A/CC/x, /A/CC and /A, and rest becomes "/CC/x". An
// exact match leaves rest as the empty string. The entry comes back with a hold that the caller
// must give up through fs_mte_put.
fs_mte *fs_mount_lookup(const char *path, const char **rest) {
  if (!path || path[0] != '/') return nullptr;
  size_t len = strlen(path);
  fs_lock_guard g(FS_MTAB_SEM);
  // Candidates: the whole path, then each prefix that ends before a '/',
  // longest first. The root "/" is a candidate only for the path "/".
  size_t l = len;
  for (;;) {
    bool found;
    int i = msorted_lower(path, l, &found);
    if (found) {
      fs_mte *e = g_msorted[i];
      // Listed but not mounted means that fs_mount is still at work on this point. The lookup
      // fails instead of falling back to a shorter mount that the path does not belong to.
      if (!(e->v_flags & FS_MFLAG_MOUNTED)) return nullptr;
      e->lock++;
      e->last_ref = fs_time_now();
      if (rest) *rest = path + l;
      return e;
    }
    size_t p = l;
    do p--;
    while (p > 0 && path[p] != '/');
    if (p <= 1) return nullptr;  // "/" itself is no candidate prefix
    l = p;
  }
}

int fs_mount(const char *device_name, const char *mount_point, const char *type_name) {
  if (!device_name || !mount_point || !mount_point[0] || !type_name || !type_name[0])
    return fs_result(FS_EINVAL);
  if (!fs_in_thread()) return fs_result(FS_ENODEV);
  // Starts the API on demand, so a mount can be the first call made.
  if (int st = fs_lib_init()) return fs_result(st);
  char *point = strdup(mount_point);
  if (!point) return fs_result(FS_ENOMEM);
  if (!mount_point_ok(point)) {
    free(point);
    return fs_result(FS_EINVAL);
  }
  fs_name_upper(point);
  fs_mte *e;
  {
    fs_lock_guard g(FS_MTAB_SEM);
    e = mte_alloc();
    if (!e) {
      logger_print(LOG_DEBUG, "FILEAPI: fs_mount, alloc mte fail, %s\n", mount_point);
      free(point);
      return fs_result(FS_ENFILE);
    }
    // From here the entry owns the string and mte_clear frees it; until now the error paths had
    // to.
    e->mount_point = point;
    // This hold keeps the slot while the type's mount runs without MTAB_SEM. The fs_mte_put at the
    // end gives it up.
    e->lock = 1;
    // Listing the entry before the mount reserves the point: a second fs_mount of it gets
    // FS_EEXIST while the first is still running.
    if (msorted_insert(e)) {
      mte_clear(e);
      return fs_result(FS_EEXIST);
    }
    snprintf(e->device_name, sizeof e->device_name, "%s", device_name);
  }
  fs_filesys *t = fs_filesys_find(type_name);
  int st;
  if (!t) {
    st = FS_ENOENT;
  } else if (strlen(device_name) > size_t(FS_NAME_MAX)) {
    st = FS_EINVAL;  // a cut name could name another device
  } else {
    // Set before the mounted flag, because fs_mount_list reads the type's name of any entry with
    // that flag.
    e->type = t;
    st = t->ops.mount ? t->ops.mount(t, e) : FS_ENOTSUP;
  }
  if (st == 0) {
    {
      fs_lock_guard g(FS_MTAB_SEM);
      e->v_flags |= FS_MFLAG_MOUNTED;
    }
    mounts_notify(e->device_name, e->mount_point, t->name, 1);
  } else {
    fs_lock_guard g(FS_MTAB_SEM);
    // With neither flag left, the fs_mte_put below frees the slot and the string.
    msorted_remove(e);
  }
  fs_mte_put(e);
  return fs_result(st);
}

int fs_umount(const char *mount_point) {
  if (!mount_point || !mount_point_ok(mount_point)) return fs_result(FS_EINVAL);
  if (int st = fs_api_ready()) return fs_result(st);
  const char *rest = nullptr;
  fs_mte *e = fs_mount_lookup(mount_point, &rest);
  if (!e) return fs_result(FS_ENODEV);
  // Something left over means only a shorter mount matched: unmounting /A/B with just /A mounted
  // leaves "/B" and gives FS_ENOENT.
  if (*rest) {
    fs_mte_put(e);
    return fs_result(FS_ENOENT);
  }
  // Monitors hear of it while the mount still works and can be looked up. The hold from the lookup
  // keeps the strings valid.
  mounts_notify(e->device_name, e->mount_point, e->type->name, 0);
  bool was_mounted;
  {
    fs_lock_guard g(FS_MTAB_SEM);
    // Two threads may both get past the lookup. The first takes the entry off the list, and the
    // second ends here, so the type's umount runs once. The lock goes first because fs_mte_put
    // takes it.
    if (!(e->v_flags & FS_MFLAG_LISTED)) {
      g.unlock();
      fs_mte_put(e);
      return fs_result(FS_ENODEV);
    }
    msorted_remove(e);
    was_mounted = e->v_flags & FS_MFLAG_MOUNTED;
    // From here the last fs_mte_put frees the slot. That may be the one below, or a later one if
    // others still hold the entry.
    e->v_flags &= uint16_t(~FS_MFLAG_MOUNTED);
  }
  fs_files_mount_lost(e);
  int st = 0;
  if (was_mounted && e->type->ops.umount) st = e->type->ops.umount(e);
  fs_mte_put(e);
  return fs_result(st);
}

fs_mount_desc *fs_mount_list(const char *device_pattern, const char *mount_pattern,
                             const char *type_pattern, int *count) {
  int local;
  if (!count) count = &local;
  *count = 0;
  const char *dp = device_pattern ? device_pattern : "*";
  const char *mp = mount_pattern ? mount_pattern : "*";
  const char *tp = type_pattern ? type_pattern : "*";
  fs_lock_guard g(FS_MTAB_SEM);
  auto wanted = [&](const fs_mte *e) {
    // The flag is tested first on purpose: an entry still being mounted may have no type yet.
    return (e->v_flags & FS_MFLAG_MOUNTED) && fs_wildcard_match(mp, e->mount_point) &&
           fs_wildcard_match(dp, e->device_name) && fs_wildcard_match(tp, e->type->name);
  };
  int n = 0;
  for (int i = 0; i < g_msorted_n; i++) n += wanted(g_msorted[i]);
  // No match gives null with a count of 0; a failed allocation gives null with a count of -1 and
  // errno set.
  if (n == 0) return nullptr;
  fs_mount_desc *list = static_cast<fs_mount_desc *>(calloc(size_t(n), sizeof *list));
  if (!list) {
    *count = -1;
    errno = FS_ENOMEM;
    return nullptr;
  }
  int k = 0;
  for (int i = 0; i < g_msorted_n; i++) {
    const fs_mte *e = g_msorted[i];
    if (!wanted(e)) continue;
    snprintf(list[k].mount_point, sizeof list[k].mount_point, "%s", e->mount_point);
    memcpy(list[k].device_name, e->device_name, sizeof list[k].device_name);
    memcpy(list[k].type_name, e->type->name, sizeof list[k].type_name);
    k++;
  }
  *count = n;
  return list;
}

int fs_is_mounted(const char *mount_pattern) {
  int n = 0;
  fs_mount_desc *list = fs_mount_list(nullptr, mount_pattern, nullptr, &n);
  fs_list_free(list);
  // A failed listing, with a count of -1, reads as not mounted.
  return n > 0;
}

int fs_mount_monitor_register(fs_mount_monitor_fn callback, const char *device_pattern,
                              const char *mount_pattern, const char *type_pattern, int reg) {
  if (!callback) return fs_result(FS_EINVAL);
  // Both registering and removing go through the same copy_pattern steps, so a removal with the
  // same arguments compares equal.
  mount_monitor probe{};
  if (!copy_pattern(probe.mount_pattern, sizeof probe.mount_pattern, mount_pattern) ||
      !copy_pattern(probe.device_pattern, sizeof probe.device_pattern, device_pattern) ||
      !copy_pattern(probe.type_pattern, sizeof probe.type_pattern, type_pattern))
    return fs_result(FS_EINVAL);
  if (!reg) {
    fs_lock_guard g(FS_MMON_SEM);
    for (mount_monitor **p = &g_mmons; *p; p = &(*p)->next) {
      mount_monitor *m = *p;
      if (m->callback == callback && strcmp(m->mount_pattern, probe.mount_pattern) == 0 &&
          strcmp(m->device_pattern, probe.device_pattern) == 0 &&
          strcmp(m->type_pattern, probe.type_pattern) == 0) {
        *p = m->next;
        delete m;
        return 0;
      }
    }
    return fs_result(FS_ENOENT);
  }
  mount_monitor *m = new (std::nothrow) mount_monitor(probe);
  if (!m) return fs_result(FS_ENOMEM);
  m->callback = callback;
  int n = 0;
  // Taken before FS_MMON_SEM, because fs_mount_list needs MTAB_SEM and the two are not held
  // together.
  fs_mount_desc *list =
      fs_mount_list(probe.device_pattern, probe.mount_pattern, probe.type_pattern, &n);
  fs_lock_guard g(FS_MMON_SEM);
  m->next = g_mmons;
  g_mmons = m;
  // Runs under the monitor lock, so the present mounts are reported before a notification from
  // another thread can reach this monitor. A count of -1 skips the loop.
  for (int i = 0; i < n; i++)
    callback(list[i].device_name, list[i].mount_point, list[i].type_name, 1);
  fs_list_free(list);
  return 0;
}

// The one way to enter "/", which mount_point_ok refuses. The entry has no holds and stays because
// it is marked as mounted. Mount monitors are not called.
int fs_mount_bind_root(fs_filesys *root) {
  fs_lock_guard g(FS_MTAB_SEM);
  bool found;
  msorted_lower("/", 1, &found);
  if (found) return FS_EEXIST;
  fs_mte *e = mte_alloc();
  if (!e) return FS_ENFILE;
  e->mount_point = const_cast<char *>("/");
  e->v_flags |= FS_MFLAG_STATIC;
  e->type = root;
  msorted_insert(e);
  e->v_flags |= FS_MFLAG_MOUNTED;
  return 0;
}

// ---- resources dump ------------------------------------------------------------------

void fs_dump_devices(FILE *stream, uint32_t now) {
  fs_lock_guard g(FS_DTAB_SEM);
  fprintf(stream, "DEVICE TABLE (%d used %d available):\r\n", g_dcount, FS_DEVICES_MAX - g_dcount);
  if (g_dcount == 0) return;
  fprintf(stream,
          "num   devname                       ucount vflags  thread                           "
          "age   last ref  bytes\r\n");
  // Goes through the table, not the sorted list, so removed devices that are still open show up
  // too.
  for (int i = 0; i < FS_DEVICES_MAX; i++) {
    const fs_dte &e = g_dtab[i];
    if (!e.v_flags) continue;
    // The ages are seconds, so now has to be on the scale of fs_time_now: a stamp of 100 and a now
    // of 160 print 60.
    fprintf(stream, "%-4d  %-32.32s  %-3d  %3.3X  %-32.32s  %-6d  %-6d  %lld\r\n", i, e.name,
            int(e.ucount), unsigned(e.v_flags), e.thread, int(now - e.age), int(now - e.last_ref),
            (long long)e.bytes);
  }
}

void fs_dump_mounts(FILE *stream, uint32_t now) {
  fs_lock_guard g(FS_MTAB_SEM);
  fprintf(stream, "\r\nMOUNT TABLE (%d used %d available):\r\n", g_mcount,
          FS_MOUNTS_MAX - g_mcount);
  fprintf(stream,
          "num   mountname                       lock vflags  thread                           "
          "age   last ref\r\n");
  // As with the devices, the whole table is walked, which also shows unmounted entries that are
  // still held.
  for (int i = 0; i < FS_MOUNTS_MAX; i++) {
    const fs_mte &e = g_mtab[i];
    if (!e.v_flags) continue;
    fprintf(stream, "%-4d  %-32.32s  %-3d  %3.3X  %-32.32s  %-6d  %-6d\r\n", i,
            e.mount_point ? e.mount_point : "", int(e.lock), unsigned(e.v_flags), e.thread,
            int(now - e.age), int(now - e.last_ref));
  }
}

// ---- start ------------------------------------------------------------------------------

int fs_lib_init() {
  if (__atomic_load_n(&g_started, __ATOMIC_ACQUIRE)) return 0;
  // A std::mutex is not recursive, so nothing called below may go through fs_mount, which calls
  // fs_lib_init itself.
  std::lock_guard<std::mutex> g(g_init_lock);
  // Another thread may have finished the start while this one waited for the mutex.
  if (g_started) return 0;
  // Called for its side effect of creating the semaphores; the returned pointer is not needed.
  fs_lock(FS_MTAB_SEM);
  if (int st = fs_cwd_key_init()) return st;
  // On an error g_started stays 0, so a later call runs the steps again.
  if (rootfs_mount_root() != 0) return errno;
  __atomic_store_n(&g_started, 1, __ATOMIC_RELEASE);
  logger_print(LOG_DEBUG, "FILEAPI: file system API started\n");
  return 0;
}

// Unlike fs_api_ready, this does not look at the calling context.
int fs_lib_started() { return __atomic_load_n(&g_started, __ATOMIC_ACQUIRE); }
