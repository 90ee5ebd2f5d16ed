// Pointer device layer: registration and the register thread, event
// translation and the button machine, the device node operations and the
// calibration files (see usb_mouse.h).
#include "drivers/usb_mouse.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "platform/usb_host.h"

namespace {

constexpr uint16_t REQ_INSTALL = 1;
constexpr uint16_t REQ_REMOVE = 2;
constexpr uint32_t FLAG_WAKE = 2;   // bit 1 of "USB_MOUSE"
constexpr uint32_t FLAG_INPUT = 2;  // bit 1 of "UMOUSE_RD"
constexpr size_t CAL_FILE_MAX = 1u << 20;  // bytes of a calibration file read back
constexpr int CAL_LINE_MAX = 256;

// One button's click state. 0 is idle, 1 is pressed with the click timer running, 2 is released
// again before the timer fired, and 3 is a press already reported whose release is still to come.
struct button {
  usb_mouse_dev *dev;
  int index;
  int state;
  timerfn_desc timer;
};

}  // namespace

// One registered device. _usb_register_mouse allocates it, the register thread installs and
// removes it, and free_record is where it is deleted. Zero-initialising it matters: null links
// mean "not pending" and zero state bits mean "nothing created yet".
struct usb_mouse_dev {
  uint32_t magic;
  uint32_t type_code;
  // Stays -1 until install() claims a number, and also when none was free.
  int number;
  usb_mouse_reg reg;
  uint16_t vendor, product, version;
  usb_mouse_dev *prev, *next;  // pending list
  // REQ_ bits still to be handled by the register thread; read and changed under g_lock.
  uint16_t requests;
  // Each resource bit is set only after its semaphore, event flag or timers are ready, so
  // free_record can undo a half-finished install.
  uint16_t install_state;
  os_sem read_sem;
  uint32_t ring[USB_MOUSE_RING];
  // ring_count tells a full ring from an empty one, since ring_write equals ring_read in both
  // cases.
  int ring_write, ring_read, ring_count;
  os_event_flag input_flag;
  button buttons[USB_MOUSE_BUTTONS];
  // For a mouse, raw_x and raw_y sum the untransformed movement since the last recorded click; for
  // touch devices they hold the last absolute position.
  int16_t raw_x, raw_y, click_x, click_y;
  // The transform is x' = A*x + B*y + C and y' = D*x + E*y + F. The two offsets sit last, so the
  // index order is not the alphabetical one, and calibration files use this same order.
  float coef[6];  // A, B, D, E, C, F
  // Kept for the set and get mode commands; event translation does not consult it.
  uint8_t mode;
  // Names this device's entry in the calibration file. It must hold no '/', because split_entry
  // ends the text at the first one.
  char id_text[64];
  char node[32];
};

namespace {

// Guards the pending list, the number bitmap, g_live and the queue and button state. It is not
// recursive: functions ending in _locked expect it to be held, and nothing that takes it may be
// called from them.
std::mutex g_lock;
// Only the links of this record are used. With the head inside the circle, append and remove need
// no special case for an empty list.
usb_mouse_dev g_pending_head;  // ring head of the pending list
os_event_flag g_wake;
os_thread g_thread;
// Bit i stands for device number i, so USB_MOUSE_DEVICES cannot exceed 32.
uint32_t g_numbers;  // device numbers in use
bool g_initialised;
// Records whose button timers may still fire; a timer's callback acts only
// for a button of one of these (a record may be freed under a queued call).
std::vector<usb_mouse_dev *> g_live;
std::string g_cal_dir = "/APPDRIVE/SYS_DATA/DEV_CAL/";

// The alignment test comes first so that a wild, odd pointer is turned down before magic is read
// through it.
bool valid(const usb_mouse_dev *d) {
  return d && (uintptr_t(d) & 3) == 0 && d->magic == USB_MOUSE_MAGIC;
}
// True only with INSTALLED set and the other two bits clear. Unregistering adds DISCON without
// clearing INSTALLED, so a device stops counting as installed at that moment, before its node is
// gone.
bool installed(const usb_mouse_dev *d) {
  return (d->install_state & (MOUSE_STATE_INSTALLED | MOUSE_STATE_INSTALL_FAIL | MOUSE_STATE_DISCON)) ==
         MOUSE_STATE_INSTALLED;
}
bool is_touch(const usb_mouse_dev *d) { return d->type_code != USB_MOUSE_TYPE_MOUSE; }

void list_append(usb_mouse_dev *d) {
  d->next = &g_pending_head;
  d->prev = g_pending_head.prev;
  g_pending_head.prev->next = d;
  g_pending_head.prev = d;
}
bool listed(const usb_mouse_dev *d) { return d->next != nullptr; }
// The links are nulled because listed() reads a null next as "not pending"; stale links would make
// _usb_unregister_mouse skip the append and the removal would never run.
void list_remove(usb_mouse_dev *d) {
  d->prev->next = d->next;
  d->next->prev = d->prev;
  d->next = d->prev = nullptr;
}

// ---- queueing and the button machine -------------------------------------------

void queue_locked(usb_mouse_dev *d, int code, uint32_t value) {
  uint32_t word = uint32_t(code) << 16 | (value & 0xFFFF);
  if (d->ring_count == USB_MOUSE_RING) {  // full: the oldest goes
    d->ring_read = (d->ring_read + 1) % USB_MOUSE_RING;
    d->ring_count--;
  }
  d->ring[d->ring_write] = word;
  d->ring_write = (d->ring_write + 1) % USB_MOUSE_RING;
  // The flag is raised only when the ring goes from empty to one word. That is enough, because
  // node_read looks in the ring before it waits. The state bit guards against setting a flag that
  // has not been created.
  if (++d->ring_count == 1 && (d->install_state & MOUSE_STATE_FLAG))
    os_event_flag_set(&d->input_flag, FLAG_INPUT, OS_FLAG_OR);
}

int16_t clamp16(long v) {
  return int16_t(v < -USB_MOUSE_LIMIT ? -USB_MOUSE_LIMIT : v > USB_MOUSE_LIMIT ? USB_MOUSE_LIMIT : v);
}

// A mouse click records the movement since the previous click and then restarts the sum from zero.
// A touch device keeps its position, since that is absolute.
void record_click_locked(usb_mouse_dev *d) {
  d->click_x = d->raw_x;
  d->click_y = d->raw_y;
  if (d->type_code == USB_MOUSE_TYPE_MOUSE) d->raw_x = d->raw_y = 0;
}

void timer_start(button *b) {
  if (!(b->dev->install_state & MOUSE_STATE_TIMERS)) return;
  // Cancelling first restarts the full click period if an earlier run is still pending.
  timerfn_cancel(&b->timer);
  timerfn_start(&b->timer);
}
void timer_stop(button *b) {
  if (b->dev->install_state & MOUSE_STATE_TIMERS) timerfn_cancel(&b->timer);
}

// Tells single clicks, double clicks and holds apart together with button_timeout. Press, release,
// press within the period queues 2, then 0 on the final release. A press held past the period
// queues 1 from the timer and 0 on release. A press and release with nothing after it queues 1 and
// 0 together when the timer fires.
void button_event_locked(usb_mouse_dev *d, int index, bool pressed) {
  button *b = &d->buttons[index];
  int code = USB_MOUSE_CODE_BUTTON + index;
  switch (b->state) {
    case 0:
      if (pressed) {
        b->state = 1;
        timer_start(b);
        // Only button 0 records a click position, and it does so at the press, not when the click
        // is finally reported.
        if (index == 0) record_click_locked(d);
      }
      break;
    case 1:
      if (!pressed) b->state = 2;
      break;
    case 2:
      if (pressed) {
        // The second press settles the matter as a double click, so the timer must not report a
        // single click as well.
        timer_stop(b);
        b->state = 3;
        queue_locked(d, code, 2);
      }
      break;
    case 3:
      if (!pressed) {
        b->state = 0;
        queue_locked(d, code, 0);
      }
      break;
  }
}

void button_timeout(void *arg, timerfn_desc *) {
  auto *b = static_cast<button *>(arg);
  std::lock_guard<std::mutex> g(g_lock);
  bool live = false;
  // The pointer is only compared with the addresses of live buttons here. Its record may already
  // be deleted, so b must not be dereferenced until a match is found.
  for (usb_mouse_dev *r : g_live)
    for (button &own : r->buttons) live = live || &own == b;
  if (!live) return;
  usb_mouse_dev *d = b->dev;
  if (!valid(d) || !installed(d)) return;
  int code = USB_MOUSE_CODE_BUTTON + b->index;
  // Still held when the period ended: the press is reported now and state 3 leaves the release to
  // button_event_locked.
  if (b->state == 1) {
    b->state = 3;
    queue_locked(d, code, 1);
  } else if (b->state == 2) {
    b->state = 0;
    queue_locked(d, code, 1);
    queue_locked(d, code, 0);
  }
}

void reset_buttons_locked(usb_mouse_dev *d) {
  for (button &b : d->buttons) {
    timer_stop(&b);
    b.state = 0;
  }
}

// ---- records --------------------------------------------------------------------

void free_record(usb_mouse_dev *d) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The test is needed although timer_stop has its own: before install() runs, the buttons' dev
    // pointers are null and timer_stop would read through them.
    if (d->install_state & MOUSE_STATE_TIMERS) reset_buttons_locked(d);
    // Done under the lock, so a timer callback waiting for it finds the button no longer live and
    // returns.
    g_live.erase(std::remove(g_live.begin(), g_live.end(), d), g_live.end());
    // A failed install has already given its number back and lacks INSTALLED. Clearing the bit
    // again here could release a number that another device has claimed since.
    if (d->number >= 0 && d->number < USB_MOUSE_DEVICES && (d->install_state & MOUSE_STATE_INSTALLED))
      g_numbers &= ~(1u << d->number);
    // Overwritten before the delete so that valid() refuses the record from here on.
    d->magic = 0xDEADDEAD;
  }
  if (d->install_state & MOUSE_STATE_FLAG) os_event_flag_delete(&d->input_flag);
  if (d->install_state & MOUSE_STATE_SEM) os_sem_delete(&d->read_sem);
  delete d;
}

usb_mouse_dev *dev_of(fs_dte *e) { return e ? reinterpret_cast<usb_mouse_dev *>(e->driver_words[0]) : nullptr; }

int check_dev(usb_mouse_dev *d) {
  if (!valid(d)) {
    logger_print(LOG_DEBUG, "USB_MOUSE: mouse_ptr == NULL || hid_dev == NULL || magic incorrect\n");
    return FS_ENODEV;
  }
  if (!installed(d)) {
    logger_print(LOG_DEBUG,
                 "USB_MOUSE: ( mouse_ptr->install_state & ( MOUSE_STATE_INSTALLED | MOUSE_STATE_DISCON | "
                 "MOUSE_STATE_INSTALL_FAIL ) ) != MOUSE_STATE_INSTALLED\n");
    return FS_ENODEV;
  }
  return 0;
}

// Returns the callback's own result, or 6 when there is none. The host lock is held around the
// call unless the registration asked for no_lock.
int call_callback(usb_mouse_dev *d, int (*fn)(void *), const char *which) {
  if (!fn) {
    logger_print(LOG_DEBUG, "USB_MOUSE: %s_usb_device, %s callback method invalid\n", which, which);
    return 6;
  }
  if (d->reg.no_lock) return fn(d->reg.arg);
  usb_host_lock();
  int r = fn(d->reg.arg);
  usb_host_unlock();
  return r;
}

// ---- calibration files ------------------------------------------------------------

std::string cal_path(const usb_mouse_dev *d) { return g_cal_dir + d->node + ".CAL"; }

// Builds the "$" line that groups entries by device type and ids. Type 0x10 with ids AB, CD and E
// gives "$0x00000010/AB/CD/E/". The closing '/' keeps split_lines' trimming of trailing blanks
// from shortening the key, which has to match exactly.
std::string key_line(const usb_mouse_dev *d) {
  char b[80];
  snprintf(b, sizeof b, "$0x%8.8X/%.9s/%.17s/%.5s/", d->type_code, d->reg.id1, d->reg.id2, d->reg.id3);
  // The texts come from the device: a line end in one must not start a
  // line of its own in the file.
  for (char *c = b; *c; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '_';
  return b;
}

// Four decimals are kept, so a coefficient loses precision in the file: 0.123456 is written as
// +1.2346e-01 and comes back as 0.12346. The longest line is 142 characters, below both the buffer
// and CAL_LINE_MAX.
std::string entry_line(const usb_mouse_dev *d) {
  char b[200];
  snprintf(b, sizeof b, ">%s/%+12.4e,%+12.4e,%+12.4e,%+12.4e,%+12.4e,%+12.4e", d->id_text, double(d->coef[0]),
           double(d->coef[1]), double(d->coef[2]), double(d->coef[3]), double(d->coef[4]), double(d->coef[5]));
  return b;
}

// Reads a whole file of at most max bytes: 0, 2 no file, 27 too big, 5 read error.
int read_text(const std::string &path, std::string *out, size_t max) {
  fs_stat_rec st{};
  if (fs_posix_stat(path.c_str(), &st) != 0) return 2;
  // Checked before the buffer is allocated; the cast also turns a negative size into a huge one,
  // which is refused.
  if (uint64_t(st.size) > max) return 27;
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) return 2;
  out->assign(size_t(st.size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the size from stat is
  // reached. A file that shrank in between ends the loop early and gives 5.
  while (got < out->size()) {
    int n = fs_posix_read(fd, out->data() + got, int(out->size() - got));
    if (n <= 0) break;
    got += size_t(n);
  }
  fs_posix_close(fd);
  out->resize(got);
  return got == size_t(st.size) ? 0 : 5;
}

// Trailing blanks and carriage returns are dropped, so files with CRLF line ends compare equal to
// key_line. Blank lines stay in the list as empty strings, and a final newline adds no extra one.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.size() > CAL_LINE_MAX) line.resize(CAL_LINE_MAX);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The text of a ">" line before its '/', and the coefficient text after.
bool split_entry(const std::string &line, std::string *text, std::string *values) {
  if (line.empty() || line[0] != '>') return false;
  size_t slash = line.find('/', 1);
  if (slash == std::string::npos) return false;
  *text = line.substr(1, slash - 1);
  *values = line.substr(slash + 1);
  return true;
}

// 0 loaded, 200 no acceptable record, 2 no file.
int load_calibration(usb_mouse_dev *d, const std::string &path, int match_text) {
  std::string text;
  if (read_text(path, &text, CAL_FILE_MAX) != 0) {
    logger_print(LOG_DEBUG, "USB_MOUSE: load_calibration, cal file %s not found\n", path.c_str());
    return 2;
  }
  const std::string key = key_line(d);
  bool matching = false;
  for (const std::string &line : split_lines(text)) {
    if (!line.empty() && line[0] == '$') {
      matching = line == key;
      continue;
    }
    std::string id, values;
    if (!matching || !split_entry(line, &id, &values)) continue;
    if (match_text && id != d->id_text) continue;
    float v[6];
    // A damaged entry ends the search at once with 200; later entries in the same file are not
    // tried.
    if (sscanf(values.c_str(), "%e,%e,%e,%e,%e,%e", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return 200;
    for (float f : v)
      if (!std::isfinite(f)) return 200;
    // If both factors of an axis are zero, its output would be the same for every input, so such a
    // record is refused.
    if ((v[0] == 0 && v[1] == 0) || (v[2] == 0 && v[3] == 0)) return 200;
    std::lock_guard<std::mutex> g(g_lock);
    memcpy(d->coef, v, sizeof v);
    return 0;
  }
  return 200;
}

// path must end in a four-character extension, which is swapped for ".TMP". The old file is left
// alone until the new text has been written and closed without error.
int write_text(const std::string &path, const std::string &text) {
  std::string tmp = path.substr(0, path.size() - 4) + ".TMP";
  int fd = fs_posix_open(tmp.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) return 5;
  int n = text.empty() ? 0 : fs_posix_write(fd, text.data(), int(text.size()));
  int c = fs_posix_close(fd);
  if (n != int(text.size()) || c != 0) {
    fs_posix_unlink(tmp.c_str());
    return 5;
  }
  fs_posix_unlink(path.c_str());
  return fs_posix_rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 5;
}

// Rewrites the device's file with its current coefficients, keeping every
// other device's and text's entry.
int store_calibration(usb_mouse_dev *d) {
  logger_print(LOG_DEBUG, "USB_MOUSE: store_calibration, mouse %d dev_id_str %s\n", d->number, d->id_text);
  const std::string path = cal_path(d), key = key_line(d), entry = entry_line(d);
  std::string old;
  int r = read_text(path, &old, CAL_FILE_MAX);
  if (r == 27 || r == 5) {
    // The old entries cannot be kept: leave the file as it is.
    logger_print(LOG_DEBUG, "USB_MOUSE: store_calibration, cal file %s unreadable, not rewritten\n", path.c_str());
    return 5;
  }
  std::string out;
  bool in_key = false, done = false, key_seen = false;
  for (const std::string &line : r == 0 ? split_lines(old) : std::vector<std::string>{}) {
    if (!line.empty() && line[0] == '$') {
      // A new "$" line closes the previous block. If that was this device's block and its text was
      // not found, the entry has to go in before the new key is copied.
      if (in_key && !done) {
        out += entry + "\n";
        done = true;
      }
      in_key = line == key;
      key_seen = key_seen || in_key;
    } else if (in_key && !done) {
      std::string id, values;
      if (split_entry(line, &id, &values) && id == d->id_text) {
        out += entry + "\n";
        done = true;
        continue;
      }
    }
    if (!line.empty()) out += line + "\n";
  }
  // The device's block was the last in the file, so no following "$" line triggered the insertion.
  if (in_key && !done) {
    out += entry + "\n";
    done = true;
  }
  if (!key_seen) out += key + "\n" + entry + "\n";
  // The directory has to exist before write_text creates its temporary file there.
  fs_mkdir_path(g_cal_dir.c_str());
  return write_text(path, out);
}

// Rejects point sets too flat, small or close to a line to give a stable transform. A bounding box
// of 2000 by 150 fails on shape, because 2000 > 10 * 150.
bool check_valid_triangle(const int16_t x[3], const int16_t y[3]) {
  long minx = std::min({x[0], x[1], x[2]}), maxx = std::max({x[0], x[1], x[2]});
  long miny = std::min({y[0], y[1], y[2]}), maxy = std::max({y[0], y[1], y[2]});
  long w = maxx - minx, h = maxy - miny;
  // The aspect ratio is looked at first, so that a long thin box is named
  // for its shape rather than for its short side.
  if (w > 10 * h || h > 10 * w) {
    logger_print(LOG_DEBUG, "USB_MOUSE: check_valid_triangle, fail aspect ratio\n");
    return false;
  }
  if (w < 100 || h < 100) {
    logger_print(LOG_DEBUG, "USB_MOUSE: check_valid_triangle, fail too small\n");
    return false;
  }
  // The cross product of two sides gives twice the area, and the test demands at least a tenth of
  // the bounding box. For (0,0), (500,550), (1000,1000) it is 50000, and 500000 < 2000000 fails.
  // For (0,0), (1000,0), (0,1000) it is 1000000 and passes.
  long twice_area = std::labs((long(x[0]) - x[2]) * (long(y[1]) - y[2]) - (long(x[1]) - x[2]) * (long(y[0]) - y[2]));
  if (10 * twice_area < 2 * w * h) {
    logger_print(LOG_DEBUG, "USB_MOUSE: check_valid_triangle, fail area\n");
    return false;
  }
  return true;
}

// Solves the six coefficients from three raw and target point pairs. Both triangles are checked:
// flat raw points have no solution, and flat targets would squash the screen onto a line.
int set_calibration(usb_mouse_dev *d, const usb_mouse_cal_arg *cal) {
  int16_t rx[3], ry[3], tx[3], ty[3];
  for (int i = 0; i < 3; i++) {
    rx[i] = cal->points[i].raw_x;
    ry[i] = cal->points[i].raw_y;
    tx[i] = cal->points[i].target_x;
    ty[i] = cal->points[i].target_y;
  }
  if (!check_valid_triangle(rx, ry) || !check_valid_triangle(tx, ty)) return FS_EINVAL;
  // Taking the third point away from the other two removes the offsets, leaving two equations per
  // axis for Cramer's rule. Raw (0,0), (1000,0), (0,1000) with targets (100,100), (600,100),
  // (100,600) gives det 1000000, a = e = 0.5, b = dd = 0 and c = f = 100.
  double x1 = rx[0] - rx[2], x2 = rx[1] - rx[2], y1 = ry[0] - ry[2], y2 = ry[1] - ry[2];
  double det = x1 * y2 - x2 * y1;
  if (std::fabs(det) < 1.0) return FS_EINVAL;
  double X1 = tx[0] - tx[2], X2 = tx[1] - tx[2], Y1 = ty[0] - ty[2], Y2 = ty[1] - ty[2];
  double a = (X1 * y2 - X2 * y1) / det, b = (x1 * X2 - x2 * X1) / det;
  double dd = (Y1 * y2 - Y2 * y1) / det, e = (x1 * Y2 - x2 * Y1) / det;
  double c = tx[2] - a * rx[2] - b * ry[2], f = ty[2] - dd * rx[2] - e * ry[2];
  {
    std::lock_guard<std::mutex> g(g_lock);
    d->coef[0] = float(a);
    d->coef[1] = float(b);
    d->coef[2] = float(dd);
    d->coef[3] = float(e);
    d->coef[4] = float(c);
    d->coef[5] = float(f);
    d->install_state |= MOUSE_STATE_OWN_CAL;
  }
  // Called after the lock is released, as it does file work. Its result is not passed on: a return
  // of 0 means the coefficients are in use, not that they were saved.
  store_calibration(d);
  return 0;
}

// The name needs at least one character before the extension, and the case of the letters does not
// matter.
bool ends_with_cal(const char *name) {
  size_t n = strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".CAL") == 0;
}

// Sets the text and then looks for coefficients in falling order of fit: the device's own file
// with this text, any .CAL file with the same key and text, any .CAL file with the same key, and
// last a default scale. "My Pad  " becomes "My_Pad".
void set_identification(usb_mouse_dev *d, usb_mouse_id_arg *arg) {
  // '/' and ' ' become '_' after trailing spaces are cut; control
  // characters too, since the text is a line of the calibration file.
  std::string text(arg->text, strnlen(arg->text, 63));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (char &c : text)
    if (c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  snprintf(d->id_text, sizeof d->id_text, "%s", text.c_str());
  if (load_calibration(d, cal_path(d), 1) == 0) {
    std::lock_guard<std::mutex> g(g_lock);
    // Marks coefficients from the device's own file. Those borrowed from another file in the
    // search below do not set the bit.
    d->install_state |= MOUSE_STATE_OWN_CAL;
  } else {
    bool loaded = false;
    // Pass 1 demands the same text and pass 0 does not. The directory is reopened for each pass so
    // that an exact match in any file wins over a looser one seen earlier.
    for (int pass = 1; pass >= 0 && !loaded; pass--) {
      fs_posix_dir *dir = fs_posix_opendir(g_cal_dir.c_str());
      if (!dir) break;
      for (fs_dirent *e; !loaded && (e = fs_posix_readdir(dir));)
        if (ends_with_cal(e->name)) loaded = load_calibration(d, g_cal_dir + e->name, pass) == 0;
      fs_posix_closedir(dir);
    }
    if (!loaded) {
      logger_print(LOG_DEBUG, "USB_MOUSE: mouse %d using default scaling\n", d->number);
      std::lock_guard<std::mutex> g(g_lock);
      float s = is_touch(d) ? 0.1f : 1.0f;
      float v[6] = {s, 0, 0, s, 0, 0};
      memcpy(d->coef, v, sizeof v);
    }
  }
  arg->status = 0;
}

// Copies text into size bytes, cut to leave room for the NUL.
void copy_text(uint8_t *dst, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// ---- device node operations ------------------------------------------------------

int node_open(fs_dte *e) {
  usb_mouse_dev *d = dev_of(e);
  int r = check_dev(d);
  if (r) return r;
  {
    std::lock_guard<std::mutex> g(g_lock);
    d->ring_read = d->ring_write = d->ring_count = 0;
    reset_buttons_locked(d);
  }
  // Must run without g_lock: if the callback reports an event, usb_mouse_event takes that lock.
  int status = call_callback(d, d->reg.enable, "enable");
  if (status != 0) {
    logger_print(LOG_DEBUG, "USB_MOUSE: Mouse %d enable failed, status %d\n", d->number, status);
    return FS_EIO;
  }
  logger_print(LOG_DEBUG, "USB_MOUSE: Mouse %d opened for use\n", d->number);
  return 0;
}

int take_words(usb_mouse_dev *d, uint32_t *out, int max) {
  std::lock_guard<std::mutex> g(g_lock);
  int n = 0;
  while (n < max && d->ring_count > 0) {
    out[n++] = d->ring[d->ring_read];
    d->ring_read = (d->ring_read + 1) % USB_MOUSE_RING;
    d->ring_count--;
  }
  return n;
}

// Delivers whole 4-byte words and returns as soon as at least one is there, without waiting to
// fill the buffer. A negative timeout waits without limit, 0 only looks, and a positive one is in
// milliseconds.
int node_read(fs_dte *e, uint64_t, int count, void *buffer, int timeout, int *status) {
  usb_mouse_dev *d = dev_of(e);
  if ((*status = check_dev(d)) != 0) return -1;
  // The semaphore lets one reader in at a time. Only a reader with a negative timeout queues for
  // it; the others get FS_EAGAIN at once, even when their timeout is positive.
  if (timeout < 0 ? OS_SEM_WAIT(&d->read_sem) != 0 : os_sem_trywait(&d->read_sem) != 0) {
    *status = timeout < 0 ? 301 : FS_EAGAIN;
    return -1;
  }
  // A count below 4 gives max 0, which ends below with a result of 0 instead of waiting.
  int max = count / 4, n = 0;
  auto *out = static_cast<uint32_t *>(buffer);
  // Milliseconds are rounded up to whole ticks so that the wait is not cut short: with 10 ms
  // ticks, 15 ms would become 2 ticks.
  uint64_t deadline = os_time_get_ticks() + uint64_t(timeout > 0 ? (timeout + OS_MS_PER_TICK - 1) / OS_MS_PER_TICK : 0);
  int result = -1;
  for (;;) {
    // Tested on every round, because remove_device raises the input flag just to wake a waiting
    // reader and have it leave here.
    if (d->install_state & MOUSE_STATE_DISCON) {
      *status = FS_ENODEV;
      break;
    }
    n = take_words(d, out, max);
    if (n > 0 || max == 0) {
      result = n * 4;
      break;
    }
    uint32_t bits = 0;
    if (timeout == 0) {
      *status = FS_EAGAIN;
      break;
    }
    if (timeout < 0) {
      // A wake-up does not prove there is data: the flag may be left over from words an earlier
      // read already took. The loop therefore looks in the ring again.
      OS_EVENT_FLAG_WAIT(&d->input_flag, FLAG_INPUT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits);
      continue;
    }
    uint64_t now = os_time_get_ticks();
    if (now >= deadline ||
        OS_EVENT_FLAG_TIMEDWAIT(&d->input_flag, FLAG_INPUT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits,
                                int(deadline - now)) != 0) {
      // One last look: an event may have come with the time-out.
      n = take_words(d, out, max);
      if (n > 0) {
        result = n * 4;
      } else {
        *status = FS_EAGAIN;
      }
      break;
    }
  }
  // Every exit from the loop passes here; leaving without the post would shut out all later
  // readers.
  os_sem_post(&d->read_sem);
  return result;
}

int node_write(fs_dte *, uint64_t, int, const void *, int, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

int node_poll(fs_dte *, intptr_t, intptr_t) { return FS_ENOTSUP; }

// All commands need an argument, and its size is the caller's responsibility: one byte for the
// mode, four 16-bit values for the click and 124 bytes for the info block.
int node_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  usb_mouse_dev *d = dev_of(e);
  if ((*status = check_dev(d)) != 0) return -1;
  if (!argument) {
    if (command == IOC_MOUSE_SET_CAL) logger_print(LOG_DEBUG, "USB_MOUSE: IOC_MOUSE_SET_CAL, cal_ptr = NULL\n");
    *status = FS_EINVAL;
    return -1;
  }
  switch (command) {
    case IOC_MOUSE_SET_MODE: d->mode = *static_cast<uint8_t *>(argument); return 0;
    case IOC_MOUSE_GET_MODE: *static_cast<uint8_t *>(argument) = d->mode; return 0;
    case IOC_MOUSE_GET_CLICK: {
      auto *out = static_cast<int16_t *>(argument);
      int16_t cx, cy;
      {
        // Both halves are copied under one lock, so the position cannot mix two clicks.
        std::lock_guard<std::mutex> g(g_lock);
        cx = d->click_x;
        cy = d->click_y;
      }
      int tx, ty;
      usb_mouse_transform(d, cx, cy, &tx, &ty);
      out[0] = cx;
      out[1] = cy;
      out[2] = int16_t(tx);
      out[3] = int16_t(ty);
      return 0;
    }
    case IOC_MOUSE_SET_ID: set_identification(d, static_cast<usb_mouse_id_arg *>(argument)); return 0;
    case IOC_MOUSE_SET_CAL:
      if ((*status = set_calibration(d, static_cast<const usb_mouse_cal_arg *>(argument))) != 0) return -1;
      return 0;
    case IOC_MOUSE_INFO: {
      auto *b = static_cast<uint8_t *>(argument);
      // Clearing first keeps stale bytes out of the gaps. The fields are type at 0, number at 4,
      // the ids at 8, 20 and 60, and the name at 68; bytes from 88 on stay zero.
      memset(b, 0, 124);
      memcpy(b, &d->type_code, 4);
      int32_t n = d->number;
      memcpy(b + 4, &n, 4);
      copy_text(b + 8, 12, d->reg.id1);
      copy_text(b + 20, 40, d->reg.id2);
      copy_text(b + 60, 8, d->reg.id3);
      copy_text(b + 68, 20, d->reg.name);
      return 0;
    }
    default: *status = FS_ENOTSUP; return -1;
  }
}

// Asks only for a valid record, not an installed one, so a node can still be closed after its
// device has been disconnected. The disable callback is then left out.
int node_close(fs_dte *e) {
  usb_mouse_dev *d = dev_of(e);
  if (!valid(d)) return FS_ENODEV;
  if (!(d->install_state & MOUSE_STATE_DISCON)) call_callback(d, d->reg.disable, "disable");
  std::lock_guard<std::mutex> g(g_lock);
  reset_buttons_locked(d);
  return 0;
}

void node_remove(fs_dte *e, void *) {
  usb_mouse_dev *d = dev_of(e);
  if (!valid(d)) return;
  logger_print(LOG_DEBUG, "USB_MOUSE: usb_mouse_remove (vendor %X, product %X, version %X)\n", d->vendor, d->product,
               d->version);
  free_record(d);
}

const fs_dev_ops k_node_ops = {
    .open = node_open,
    .read = node_read,
    .write = node_write,
    .ioctl = node_ioctl,
    .sync = node_poll,
    .close = node_close,
    .release = node_remove,
};

// Adds state bits under the lock: an unregister may set DISCON meanwhile.
void set_state(usb_mouse_dev *d, uint16_t bits) {
  std::lock_guard<std::mutex> g(g_lock);
  d->install_state |= bits;
}

// ---- the register thread ------------------------------------------------------------

void install(usb_mouse_dev *d) {
  logger_print(LOG_DEBUG, "USB_MOUSE: mouse_register_thread(), INSTALL\n");
  int number = -1;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (int i = 0; i < USB_MOUSE_DEVICES; i++)
      if (!(g_numbers & (1u << i))) {
        number = i;
        g_numbers |= 1u << i;
        break;
      }
  }
  if (number < 0) {
    logger_print(LOG_DEBUG, "USB_MOUSE: device INSTALL, unable to install, no free device number\n");
    set_state(d, MOUSE_STATE_INSTALL_FAIL);
    return;
  }
  d->number = number;
  const char *prefix = "MOUS_";
  d->type_code = USB_MOUSE_TYPE_MOUSE;
  // Kinds 3 and 6 are touch screens and 4 is a touch pad; any other kind is handled as a mouse.
  if (d->reg.kind == 3 || d->reg.kind == 6) {
    prefix = "TSCREEN_";
    d->type_code = USB_MOUSE_TYPE_TSCREEN;
  } else if (d->reg.kind == 4) {
    prefix = "TPAD_";
    d->type_code = USB_MOUSE_TYPE_TPAD;
  }
  // The longest prefix is 8 characters, so with 20 from the name and the NUL it needs 29 of the 32
  // bytes.
  snprintf(d->node, sizeof d->node, "%s%s", prefix, usb_mouse_sanitise(d->reg.name, 20).c_str());
  // The initial count of 1 is what admits a single reader.
  OS_SEM_CREATE(&d->read_sem, "UMOUSE_RD", 1);
  set_state(d, MOUSE_STATE_SEM);
  OS_EVENT_FLAG_CREATE(&d->input_flag, "UMOUSE_RD");
  set_state(d, MOUSE_STATE_FLAG);
  for (int i = 0; i < USB_MOUSE_BUTTONS; i++) {
    button &b = d->buttons[i];
    b.dev = d;
    b.index = i;
    b.state = 0;
    b.timer = {};
    b.timer.count = USB_MOUSE_CLICK_MS;
    b.timer.callback = button_timeout;
    // The timer holds an address inside the record, so a record must never be copied or moved once
    // installed.
    b.timer.arg = &b;
    b.timer.direct = 0;
    b.timer.reload = 0;
  }
  if (timerfn_initialised()) {
    std::lock_guard<std::mutex> g(g_lock);
    d->install_state |= MOUSE_STATE_TIMERS;
    g_live.push_back(d);
  }
  d->raw_x = d->raw_y = d->click_x = d->click_y = 0;
  float defaults[6] = {1, 0, 0, 1, 0, 0};
  memcpy(d->coef, defaults, sizeof defaults);
  fs_device_info info{};
  info.type = d->type_code;
  info.unit = uint16_t(number);
  // This word is how dev_of finds the record again from a table entry.
  info.driver_words[0] = uintptr_t(d);
  if (fs_device_install(d->node, &info, &k_node_ops) != 0) {
    logger_print(LOG_DEBUG, "USB_MOUSE: Unable to install device %s, %s\n", d->node, fileio_strerror(errno));
    std::lock_guard<std::mutex> g(g_lock);
    // The number goes back at once, but the record itself stays allocated until it is
    // unregistered.
    g_numbers &= ~(1u << number);
    d->install_state |= MOUSE_STATE_INSTALL_FAIL;
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    d->install_state |= MOUSE_STATE_INSTALLED;
  }
  logger_print(LOG_DEBUG, "USB_MOUSE: Device %s installed (vendor %X, product %X, version %X)\n", d->node, d->vendor,
               d->product, d->version);
}

// Expects DISCON to be set already, so that a reader woken by the flag leaves node_read. A record
// that never got a node has no table entry to release it and is freed directly.
void remove_device(usb_mouse_dev *d) {
  logger_print(LOG_DEBUG, "USB_MOUSE: mouse_register_thread(), REMOVE\n");
  if (d->install_state & MOUSE_STATE_INSTALLED) {
    os_event_flag_set(&d->input_flag, FLAG_INPUT, OS_FLAG_OR);
    // The name is copied because the record holding it is deleted during fs_device_remove.
    char node[32];
    memcpy(node, d->node, sizeof node);
    fs_device_remove(node);  // the table's remove operation frees the record
  } else {
    free_record(d);
  }
}

void mouse_register_thread(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    OS_EVENT_FLAG_WAIT(&g_wake, FLAG_WAKE, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits);
    // Several requests can share one wake-up, so the list is emptied before waiting again.
    for (;;) {
      usb_mouse_dev *d;
      uint16_t requests;
      {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pending_head.next == &g_pending_head) break;
        d = g_pending_head.next;
        // Taken off the list before it is handled. If the device is unregistered while install()
        // runs, it can then be listed again, and the removal follows on a later round.
        list_remove(d);
        requests = d->requests;
        d->requests = 0;
      }
      // Handled with g_lock released, since both functions take it. Removal is tested first, so a
      // device unregistered before its installation is freed without ever getting a node.
      if (requests & REQ_REMOVE)
        remove_device(d);
      else if (requests & REQ_INSTALL)
        install(d);
    }
  }
}

}  // namespace

// Has to succeed before any device is registered, because list_append follows the head's links.
// Calls after a success do nothing.
void _usb_init_mouse() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_initialised) return;
  g_pending_head.next = g_pending_head.prev = &g_pending_head;
  OS_EVENT_FLAG_CREATE(&g_wake, "USB_MOUSE");
  static uint8_t stack[8192];
  if (OS_THREAD_CREATE(&g_thread, "MOUSE", mouse_register_thread, 0, nullptr, stack, sizeof stack, 9) != 0) {
    logger_print(LOG_DEBUG, "USB_MOUSE: _usb_init_mouse() FAILED to allocate background thread stack\n");
    return;
  }
  g_initialised = true;
}

// Only queues the installation and returns; the node appears later, from the register thread.
// usb_mouse_state tells the caller how far it got. Returns 7 for a null argument or when memory
// runs out.
int _usb_register_mouse(usb_mouse_dev **out, const usb_mouse_reg *reg) {
  if (!out || !reg) return 7;
  auto *d = new (std::nothrow) usb_mouse_dev{};
  if (!d) return 7;
  d->magic = USB_MOUSE_MAGIC;
  d->number = -1;
  d->reg = *reg;
  // The texts are ended by force, since later code treats them as C strings.
  d->reg.id1[sizeof d->reg.id1 - 1] = d->reg.id2[sizeof d->reg.id2 - 1] = d->reg.id3[sizeof d->reg.id3 - 1] = 0;
  d->reg.name[sizeof d->reg.name - 1] = 0;
  d->vendor = reg->vendor;
  d->product = reg->product;
  d->version = reg->version;
  d->requests = REQ_INSTALL;
  // Set already here so that the coefficients can be queried before the thread has installed the
  // device.
  float defaults[6] = {1, 0, 0, 1, 0, 0};
  memcpy(d->coef, defaults, sizeof defaults);
  {
    std::lock_guard<std::mutex> g(g_lock);
    list_append(d);
  }
  *out = d;
  os_event_flag_set(&g_wake, FLAG_WAKE, OS_FLAG_OR);
  return 0;
}

// The device stops accepting events and opens at once, but the thread frees it later. The caller
// must drop the pointer on return.
void _usb_unregister_mouse(usb_mouse_dev *d) {
  if (!valid(d)) {
    logger_print(LOG_DEBUG, "USB_MOUSE: _usb_unregister_mouse(), dev = 0x%X invalid\n", unsigned(uintptr_t(d)));
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    d->install_state |= MOUSE_STATE_DISCON;
    // A record still waiting is changed in place; appending it a second time would break the
    // list's links.
    if (listed(d)) {
      d->requests = uint16_t((d->requests & ~REQ_INSTALL) | REQ_REMOVE);
    } else {
      d->requests = REQ_REMOVE;
      list_append(d);
    }
  }
  os_event_flag_set(&g_wake, FLAG_WAKE, OS_FLAG_OR);
}

int _usb_uninit_mouse() {
  logger_print(LOG_DEBUG, "USB_MOUSE: _usb_uninit_mouse() - ERROR, UNINIT ACTIONS REQUIRE INSERTION\n");
  return 0;
}

// Takes no lock, because usb_mouse_event calls it with g_lock held. With a factor of 0.5 and no
// offset, an input of -1 gives -0.5 and rounds to -1.
void usb_mouse_transform(const usb_mouse_dev *d, int x, int y, int *out_x, int *out_y) {
  const float *k = d->coef;
  // Single precision as the device works; rounded to the nearest integer
  // (halves away from zero) so that small negative values are not lost.
  float fx = k[0] * float(x) + k[1] * float(y) + k[4];
  float fy = k[2] * float(x) + k[3] * float(y) + k[5];
  *out_x = clamp16(std::lround(fx));
  *out_y = clamp16(std::lround(fy));
}

// Translates one report from the device into queued words. Reports for a device not yet installed,
// or already disconnected, are dropped.
void usb_mouse_event(usb_mouse_dev *d, int kind, uint32_t value) {
  if (!valid(d)) return;
  std::lock_guard<std::mutex> g(g_lock);
  if (!installed(d)) return;
  kind &= 0xFF;
  if (kind == USB_MOUSE_EV_REL) {
    // Both movements are signed halves of one word: 0xFFFF0005 means 5 in x and -1 in y. An axis
    // whose transformed movement is zero queues nothing.
    int dx = int16_t(value & 0xFFFF), dy = int16_t(value >> 16);
    d->raw_x = clamp16(long(d->raw_x) + dx);
    d->raw_y = clamp16(long(d->raw_y) + dy);
    int tx, ty;
    usb_mouse_transform(d, dx, dy, &tx, &ty);
    if (tx) queue_locked(d, USB_MOUSE_CODE_REL_X, uint32_t(tx));
    if (ty) queue_locked(d, USB_MOUSE_CODE_REL_Y, uint32_t(ty));
  } else if (kind == USB_MOUSE_EV_ABS) {
    d->raw_x = int16_t(value & 0xFFFF);
    d->raw_y = int16_t(value >> 16);
    int tx, ty;
    usb_mouse_transform(d, d->raw_x, d->raw_y, &tx, &ty);
    // Absolute positions are queued for both axes even when unchanged, and a negative result
    // becomes 0.
    queue_locked(d, USB_MOUSE_CODE_ABS_X, uint32_t(tx < 0 ? 0 : tx > 0x7FFF ? 0x7FFF : tx));
    queue_locked(d, USB_MOUSE_CODE_ABS_Y, uint32_t(ty < 0 ? 0 : ty));
  } else if (kind >= 3 && kind <= 8) {
    queue_locked(d, kind, value);
  } else if (kind >= 19 && kind <= 24) {
    // Kinds 19 to 24 are queued as codes 10 to 15.
    queue_locked(d, kind - 9, value);
  } else if (kind >= USB_MOUSE_EV_BUTTON && kind < USB_MOUSE_EV_BUTTON + USB_MOUSE_BUTTONS) {
    // Plain button reports go through the click timing, while the click kinds below are queued
    // directly with the value they bring.
    button_event_locked(d, kind - USB_MOUSE_EV_BUTTON, value != 0);
  } else if (kind >= USB_MOUSE_EV_CLICK && kind < USB_MOUSE_EV_CLICK + USB_MOUSE_BUTTONS) {
    if (kind == USB_MOUSE_EV_CLICK && value != 0) record_click_locked(d);
    queue_locked(d, kind - 32, value & 0xFF);
  } else {
    logger_print(LOG_DEBUG, "USB_MOUSE: Mouse %d, unrecognised event type 0x%X, val 0x%X\n", d->number, unsigned(kind),
                 value);
  }
}

// The result points into the record, so it is good only until the record is freed.
const char *usb_mouse_node_name(const usb_mouse_dev *d) { return valid(d) ? d->node : ""; }
uint16_t usb_mouse_state(const usb_mouse_dev *d) { return valid(d) ? d->install_state : 0; }
// The lock keeps the six values from mixing an old and a new calibration. d is not checked, so it
// must be a live record.
void usb_mouse_coefficients(const usb_mouse_dev *d, float out[6]) {
  std::lock_guard<std::mutex> g(g_lock);
  memcpy(out, d->coef, sizeof d->coef);
}
// The name must end in '/', since file names are joined to it directly. No lock is taken, so set
// it while no calibration work is running.
void usb_mouse_set_cal_dir(const std::string &dir) { g_cal_dir = dir; }
const std::string &usb_mouse_cal_dir() { return g_cal_dir; }

// Letters, digits, '-' and '_' are kept and everything else becomes '_', so "USB Touch #2" gives
// "USB_Touch__2". A null text gives an empty result.
std::string usb_mouse_sanitise(const char *text, size_t max) {
  std::string out;
  for (size_t i = 0; text && text[i] && i < max; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (isalnum(c) || c == '-' || c == '_') ? char(c) : '_';
  }
  return out;
}
