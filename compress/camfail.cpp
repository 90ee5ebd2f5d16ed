// Camera failure detection and the camera-fail picture; see camfail.h.
#include "compress/camfail.h"

#include <cstdio>
#include <cstring>

#include "capture/camdetect.h"
#include "compress/imgrequest.h"
#include "compress/jfif.h"
#include "compress/vidfncs.h"
#include "config/hosts.h"
#include "config/safe_defaults.h"
#include "config/sys_vars.h"
#include "config/webver.h"
#include "core/heap/heap_mgr.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/tool/time_helpers.h"
#include "core/util/mask64.h"
#include "fs/fs_posix.h"

namespace {

constexpr int CHANGE_CALLBACKS = 8;

// Bookkeeping that camfail_update_camera keeps for one camera and reads and writes under g_lock.
// restore_seen is cleared when a new failure begins, not on repeated fail reports, so the
// early-restore message is logged once per failure.
struct camera_state {
  uint32_t fail_count;
  uint32_t restore_count;
  uint32_t last_fail;     // seconds of the last fail report, 0 before any
  int restore_seen;       // a restoration was seen during the minimum fail period
};

// Both present masks are written by failhand_detect, fail_mask and changed_mask by change_state.
// Cameras are 0-based in the masks and in cam[], while most calls to other modules take 1-based
// numbers, hence the many camera + 1.
struct state {
  uint32_t fail_mask[2];
  uint32_t changed_mask[2];
  uint32_t present_mask[2];
  uint32_t ana_present_mask[2];
  int32_t disable_cam_detect;
  int cameras;
  int started;  // failhand_init has finished
  // Bit 1 is set once cam_ana_present_mask is registered, bit 2 once disable_cam_detect is.
  // camfail_reset_for_test leaves it alone, so a test reset does not register the variables a
  // second time.
  int registered;
  // A negative value selects the default of two seconds' worth of ticks in failhand_init; 0 skips
  // the sleep.
  int settle_ticks = -1;
  camera_state cam[CAMFAIL_CAMERAS_MAX];
  camfail_hooks hooks;
  camfail_change_fn callbacks[CHANGE_CALLBACKS];
};

state g;
os_lazy_mutex g_lock;

void lock() { os_lazy_mutex_lock(&g_lock, "camfail"); }
void unlock() { os_lazy_mutex_unlock(&g_lock); }

// Camera 37, for example, is bit 5 of word 1. There is no range check, so i must be 0 to 63.
bool bit(const uint32_t m[2], int i) { return ((m[i / 32] >> (i % 32)) & 1) != 0; }

// Before failhand_init has stored a count, g.cameras is 0 and the unit's own count is used, so
// reports can be accepted earlier than that.
int camera_count() {
  if (g.cameras > 0) return g.cameras;
  return vidfncs_camera_count();
}

void announce_masks() {
  sysvar_changed("cam_fail");
  sysvar_changed("cam_fail_mask");
  sysvar_changed("cam_fail_string");
}

// The system event of a failure (1) or restoration (0): the hook's, else
// the system event channel's.
void post_event(int camera, int value) {
  if (g.hooks.post_event)
    g.hooks.post_event(CAMFAIL_EVENT_KIND, camera, value);
  else
    sysevent_post(CAMFAIL_EVENT_KIND, uint32_t(camera), uint32_t(value), 0);
}

void notify_change(int camera, int failed) {
  for (camfail_change_fn fn : g.callbacks)
    if (fn) fn(camera, failed);
}

// Announces the variable only when the bit really flips. The old value has to be read before the
// write and in the same masked section; the announcement waits until interrupts are unmasked
// again.
void set_ana_present(int camera0, bool present) {
  if (camera0 < 0 || camera0 >= CAMFAIL_CAMERAS_MAX) return;
  bool changed;
  {
    os_irq_guard masked;
    changed = bit(g.ana_present_mask, camera0) != present;
    if (present)
      mask64_set_bit(g.ana_present_mask, camera0);
    else
      mask64_clear_bit(g.ana_present_mask, camera0);
  }
  if (changed) sysvar_changed("cam_ana_present_mask");
}

// Only logs. The new value needs no further action because the flag is read afresh at each report.
void disable_changed(intptr_t, int, int, int) {
  logger_print(LOG_DEBUG, "FAILHAND: automatic camera detection %s\n", g.disable_cam_detect ? "disabled" : "enabled");
}

uint32_t max_pic_size() {
  const imgrequest_config *c = imgrequest_get_config();
  return c && c->max_pic_size > 0 ? uint32_t(c->max_pic_size) : 65536u;
}

// Reads the whole file into a new picture buffer; NULL when it is not
// usable (logged).
pic_header *load_file(const char *path, uint32_t *data_offset, uint32_t *file_size) {
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return nullptr;
  logger_print(LOG_DEBUG, "CAMFAIL: opened %s\n", path);
  fs_stat_rec st{};
  if (fs_posix_fstat(fd, &st) != 0) {
    logger_print(LOG_DEBUG, "CAMFAIL: failed fstat\n");
    fs_posix_close(fd);
    return nullptr;
  }
  logger_print(LOG_DEBUG, "CAMFAIL: filesize = %d\n", int(st.size));
  const uint32_t max = max_pic_size();
  // The size is compared as 64 bits before it is narrowed to uint32_t, so a huge file cannot wrap
  // round to an acceptable size. Empty files are refused too.
  if (st.size <= 0 || st.size > int64_t(max)) {
    logger_print(LOG_DEBUG, "CAMFAIL: required size %d > max allowed size %d\n", int(st.size), int(max));
    fs_posix_close(fd);
    return nullptr;
  }
  const uint32_t size = uint32_t(st.size);
  // Rounds down to 1 KiB and adds a full 1 KiB, so at least one byte is spare: 5000 gives 4096 +
  // 1024 = 5120, and an exact 1024 gives 2048.
  const size_t buffer_size = (size & ~1023u) + 1024u;
  auto *pic = static_cast<pic_header *>(xsub_malloc(img_heap(), PIC_HEADER_SIZE + buffer_size, __FILE__));
  if (pic == nullptr) {
    logger_print(LOG_DEBUG, "CAMFAIL: failed to allocate memory for failed cam image\n");
    fs_posix_close(fd);
    return nullptr;
  }
  uint8_t *file = reinterpret_cast<uint8_t *>(pic) + PIC_HEADER_SIZE;
  int got = fs_posix_read(fd, file, int(size));
  fs_posix_close(fd);
  // A short read counts as a failure, since a partly filled buffer would otherwise be parsed as a
  // whole JPEG.
  if (got != int(size)) {
    logger_print(LOG_DEBUG, "CAMFAIL: failed read, returned %d, expected %d\n", got, int(size));
    sub_free(pic);
    return nullptr;
  }
  *file_size = size;
  *data_offset = 0;
  // The caller now owns the buffer and must release it with sub_free.
  return pic;
}

// Fills the header of a picture whose image_size bytes of scan data are
// behind it, and trims the data to its end-of-image marker.
void fill_header(pic_header *pic, uint32_t image_size, int q, uint16_t width, uint16_t height,
                 uint32_t vid_format, int camera) {
  uint8_t *data_area = reinterpret_cast<uint8_t *>(pic) + PIC_HEADER_SIZE;
  // Clears the header only; the scan data must already lie directly behind it, because it is
  // trimmed in place below.
  memset(pic, 0, PIC_HEADER_SIZE);
  pic->magic = PIC_HEADER_MAGIC;
  pic->kind = 1;
  pic->vid_format = vid_format;
  pic->q_factor = q;
  pic->width = width;
  pic->height = height;
  pic->word6 = max_pic_size();  // the buffer size the picture is sent with
  pic->flags = CAMFAIL_PIC_MODE;
  pic->camera = uint32_t(camera > 0 ? camera : 0);
  pic_stamp_header(pic, image_size);
  // The fields from here on are written after pic_stamp_header so that these values stand,
  // whatever the stamp put there.
  pic->milliseconds = 0;
  memset(pic->locale, 0, sizeof pic->locale);
  memcpy(pic->locale, time_locale(), strnlen(time_locale(), sizeof pic->locale));
  pic->utc_offset = time_utc_offset() / 60;
  char title[VIDFNCS_TITLE_SIZE];
  vidfncs_get_camera_title(camera, title, sizeof title);
  memset(pic->title, 0, sizeof pic->title);
  snprintf(pic->title, sizeof pic->title, "%s", title);
  const uint8_t *data = nullptr;
  uint32_t trimmed = image_size;
  jfif_img_trim_to_eoi(data_area, image_size, &data, &trimmed);
  // Only the length is shortened, the bytes stay where they are. A trimmed length larger than the
  // input is ignored in favour of image_size.
  pic->data_length = trimmed <= image_size ? trimmed : image_size;
}

// The picture of a JPEG file (file_size bytes behind the header): its scan
// data moved up behind the header, Q from its tables. -1 when it does not
// parse.
int stamp_file(pic_header *pic, uint32_t file_size, int camera) {
  uint8_t *jpeg = reinterpret_cast<uint8_t *>(pic) + PIC_HEADER_SIZE;
  // The parser fills a separate header, as the real one is cleared and rebuilt by fill_header
  // after the data has moved.
  pic_header parsed{};
  uint8_t luma[JFIF_TABLE_ENTRIES] = {};
  int header_size = parse_jfif_header(jpeg, &parsed, file_size, luma, nullptr, nullptr, 0);
  if (header_size < 0 || uint32_t(header_size) > file_size) {
    logger_print(LOG_DEBUG, "CAMFAIL: failed parse_jfif_header, returned %d\n", header_size);
    return -1;
  }
  const uint32_t image_size = file_size - uint32_t(header_size);
  // Must follow the parsing, because the move overwrites the JPEG headers and tables. Source and
  // destination can overlap, hence memmove. With a 12000-byte file and a 600-byte header, 11400
  // bytes move up.
  memmove(jpeg, jpeg + header_size, image_size);
  // When the parser gives no Q factor, one is matched from the luma table it extracted.
  const int q = parsed.q_factor > 0 ? parsed.q_factor : jfif_img_match_q_factor(luma);
  logger_print(LOG_DEBUG, "CAMFAIL: header size = %d, image size = %d\n", header_size, int(image_size));
  logger_print(LOG_DEBUG, "CAMFAIL: pic->factor = %d\n", q);
  fill_header(pic, image_size, q, parsed.width, parsed.height, parsed.vid_format, camera);
  return 0;
}

}  // namespace

// The hooks are copied, so the caller's structure need not outlive the call. NULL clears both
// hooks.
void camfail_set_hooks(const camfail_hooks *hooks) {
  lock();
  g.hooks = hooks ? *hooks : camfail_hooks{};
  unlock();
}

// Takes the first free slot. Duplicates are not detected: a function added twice is called twice
// per change. NULL or a full table gives -1.
int camfail_add_change_callback(camfail_change_fn fn) {
  if (fn == nullptr) return -1;
  lock();
  int r = -1;
  for (camfail_change_fn &slot : g.callbacks)
    if (slot == nullptr) {
      slot = fn;
      r = 0;
      break;
    }
  unlock();
  return r;
}

void camfail_register_sysvars() {
  if (g.registered & 1) return;
  g.registered |= 1;
  sv_create_system("cam_ana_present_mask", SV_UINT | SV_INDEXED | SV_READ_ONLY, g.ana_present_mask, 4, 2,
                   nullptr, 0);
}

void failhand_register_sysvars() {
  camfail_register_sysvars();
  if (g.registered & 2) return;
  g.registered |= 2;
  sv_create_system("disable_cam_detect", SV_INT, &g.disable_cam_detect, 4, 1, disable_changed, 0);
}

void camfail_set_disable_detect(int32_t value) { g.disable_cam_detect = value; }

// Hands out the live array, not a copy. A reader that needs both words to match must mask
// interrupts, as camfail_get_fail_mask does.
uint32_t *camfail_mask_storage() { return g.fail_mask; }

void camfail_get_fail_mask(uint32_t out[2]) {
  uint32_t live[2], installed[2];
  vidfncs_live_cam_mask(live);
  safe_installed_cam_mask(installed);
  // An all-zero installed mask would hide every failure, so it is replaced by one bit per camera;
  // a unit of 4 cameras gets 0xF.
  if (installed[0] == 0 && installed[1] == 0) {
    // No record profiles yet: every camera of the unit counts as installed.
    for (int c = 0; c < camera_count(); c++) mask64_set_bit(installed, c);
  }
  os_irq_guard masked;
  out[0] = g.fail_mask[0] & live[0] & installed[0];
  out[1] = g.fail_mask[1] & live[1] & installed[1];
}

// Reading and clearing share one masked section, so a change that arrives in between is not lost.
// As the call empties the mask, a second consumer would miss what the first one took.
void camfail_take_changed_mask(uint32_t out[2]) {
  os_irq_guard masked;
  out[0] = g.changed_mask[0];
  out[1] = g.changed_mask[1];
  g.changed_mask[0] = g.changed_mask[1] = 0;
}

void camfail_video_present_mask(uint32_t out[2]) {
  os_irq_guard masked;
  out[0] = g.present_mask[0];
  out[1] = g.present_mask[1];
}

namespace {

// Marks camera (0-based) failed or restored in the masks and tells the
// system: the masks and the event (on the master codec), the failure
// handler's log line, the SNMP counter and the change callbacks.
void change_state(int camera, int failed, bool master, const char *process) {
  {
    os_irq_guard masked;
    if (failed)
      mask64_set_bit(g.fail_mask, camera);
    else
      mask64_clear_bit(g.fail_mask, camera);
    mask64_set_bit(g.changed_mask, camera);
  }
  // A slave codec still updates its masks, logs, counts and runs the callbacks; it only leaves out
  // the announcements and the system event.
  if (master) {
    announce_masks();
    post_event(camera + 1, failed);
  }
  failhand_detect(camera + 1, failed ? 0 : 1,
                  failed ? "exceeded min fail count" : "restored, detected twice after minimum cam fail period",
                  process);
  if (g.hooks.snmp_counter_add)
    g.hooks.snmp_counter_add(failed ? CAMFAIL_SNMP_FAIL_COUNTER : CAMFAIL_SNMP_RESTORE_COUNTER, 1);
  notify_change(camera + 1, failed);
}

}  // namespace

void camfail_update_camera(int camera, int failed, const char *process) {
  if (camera < 0 || camera >= camera_count() || camera >= CAMFAIL_CAMERAS_MAX) return;
  if (process == nullptr) process = "";
  const bool master = !vidfncs_slave_codec();
  const int32_t mode = vidfncs_cam_mode(camera + 1);
  // Held until the function returns, through change_state and its callbacks. A callback may call
  // back into this module on the same thread because the mutex is recursive, but a slow one holds
  // up the reports of other threads.
  lock();
  camera_state &c = g.cam[camera];
  const uint32_t now = time_now_secs_ms(nullptr);
  if (failed) {
    c.restore_count = 0;
    if (!bit(g.fail_mask, camera)) {
      c.restore_seen = 0;
      c.fail_count++;
      if (c.fail_count >= 1 || mode > 2) {
        c.fail_count = 0;
        change_state(camera, 1, master, process);
      } else {
        failhand_detect(camera + 1, 0, "failed, not reached min fail count, check again", process);
      }
    }
    // The first failure ever is dated two seconds back so that it can be restored at once: failed
    // at 100, last_fail is 98, and a restore at 100 passes the test below. A later failure at 200
    // is stored as 200, so a restore at 201 is held back and one at 202 is accepted.
    c.last_fail = c.last_fail == 0 && now >= 2 ? now - 2 : now;
    unlock();
    return;
  }
  c.fail_count = 0;
  if (!bit(g.fail_mask, camera)) {
    unlock();
    return;
  }
  // A clock that was set back (now below last_fail) or reads 0 counts as an expired period;
  // otherwise the camera could stay failed until the clock caught up.
  if (now > c.last_fail + 1 || now < c.last_fail || now == 0) {
    c.restore_count++;
    if (c.restore_count >= 1 || mode > 2) {
      c.restore_count = 0;
      change_state(camera, 0, master, process);
    } else {
      failhand_detect(camera + 1, 1, "pulse extension expired, wait for double knock", process);
    }
  } else if (!c.restore_seen) {
    c.restore_seen = 1;
    failhand_detect(camera + 1, 1, "restored during minimum cam fail period, still marked as failed", process);
  }
  unlock();
}

// Records presence and sets the detect mode, but never touches the fail mask. During the minimum
// fail period a camera can therefore be marked present and failed together.
void failhand_detect(int camera, int present, const char *message, const char *process) {
  if (camera < 1 || camera > CAMFAIL_CAMERAS_MAX) return;
  if (!present) {
    {
      os_irq_guard masked;
      mask64_clear_bit(g.present_mask, camera - 1);
    }
    set_ana_present(camera - 1, false);
    logger_print(LOG_DEBUG, "FAILHAND: failhand_detect, process %s reported camera %d: %s\n", process, camera,
                 message);
    camdetect_set_detect_mode(camera, 1);
    return;
  }
  {
    os_irq_guard masked;
    mask64_set_bit(g.present_mask, camera - 1);
  }
  set_ana_present(camera - 1, true);
  logger_print(LOG_DEBUG, "FAILHAND: failhand_detect,  process %s reported camera %d: %s\n", process, camera,
               message);
  uint32_t live[2];
  vidfncs_live_cam_mask(live);
  // Switches on a camera that shows video but is not live, unless detection is disabled, this is a
  // slave codec or the camera is remote. Loss of video does not undo this: the branch above leaves
  // the live mask alone.
  if (!g.disable_cam_detect && !vidfncs_slave_codec() && !bit(live, camera - 1) &&
      vidfncs_cam_mode(camera) != VIDFNCS_CAM_REMOTE) {
    logger_print(LOG_DEBUG, "FAILHAND: Camera not enabled, enable it now\n");
    vidfncs_add_live_cam(camera);
  }
  camdetect_set_detect_mode(camera, 2);
}

void failhand_detect_callback(int camera, int flags) {
  // disable_cam_detect takes effect only once failhand_init has finished, so the reports of the
  // settling time still set the initial states. If both flags are set, the loss wins.
  if (g.disable_cam_detect && g.started) return;
  if ((flags & (CAMDETECT_LOST | CAMDETECT_PRESENT)) == 0) return;
  camfail_update_camera(camera - 1, (flags & CAMDETECT_LOST) ? 1 : 0, "CAM_DTCT_TASK");
}

void failhand_init(int cameras) {
  if (cameras <= 0) cameras = vidfncs_camera_count();
  if (cameras > CAMFAIL_CAMERAS_MAX) cameras = CAMFAIL_CAMERAS_MAX;
  g.cameras = cameras;
  // On failure g.started stays 0 and no camera state is recorded.
  if (camdetect_init(cameras) != 0 || camdetect_add_callback(failhand_detect_callback) != 0) {
    logger_print(LOG_DEBUG, "FAILHAND: callback attach failed\n");
    return;
  }
  // The service's state of every camera as it is now. A camera no decoder
  // serves (state unknown) is not reported: nothing says it failed.
  camdetect_poll();
  for (int c = 1; c <= cameras; c++) {
    const int st = camdetect_state(c);
    if (st != CAMDETECT_UNKNOWN) camfail_update_camera(c - 1, st != CAMDETECT_VIDEO, "INIT");
  }
  logger_print(LOG_DEBUG, "FAILHAND: Start camera detection\n");
  const int settle = g.settle_ticks >= 0 ? g.settle_ticks : 2 * os_ticks_per_second();
  camdetect_set_poll_period(1);
  // Blocks the caller while the fast polling delivers reports through the callback.
  if (settle > 0) OS_SLEEP(settle);
  camdetect_set_poll_period(os_ticks_per_second());
  g.started = 1;
}

void failhand_set_settle_for_test(int ticks) { g.settle_ticks = ticks; }

int camfail_load_image(pic_header **image, int camera) {
  if (image == nullptr) return -1;
  // The old picture goes first, so *image is already NULL if no new buffer can be had.
  camfail_free_image(image);
  char path[160];
  snprintf(path, sizeof path, "/%s/%s/images/camfail.jpg", hostrd_app_drive(), webpages);
  uint32_t offset = 0, size = 0;
  pic_header *pic = load_file(path, &offset, &size);
  if (pic != nullptr && stamp_file(pic, size, camera) != 0) {
    sub_free(pic);
    pic = nullptr;
  }
  if (pic == nullptr) {
    pic = static_cast<pic_header *>(xsub_malloc(img_heap(), PIC_HEADER_SIZE + CAMFAIL_NO_FILE_BUFFER, __FILE__));
    if (pic == nullptr) {
      logger_print(LOG_DEBUG, "CAMFAIL: failed to allocate memory for failed cam image\n");
      return -1;
    }
    // The built-in data is bare scan data without JPEG headers, so it skips stamp_file. It must
    // fit CAMFAIL_NO_FILE_BUFFER, as the copy has no check: 11588 of 12288 bytes are used.
    memcpy(reinterpret_cast<uint8_t *>(pic) + PIC_HEADER_SIZE, camfail_builtin_scan, camfail_builtin_scan_size);
    fill_header(pic, camfail_builtin_scan_size, CAMFAIL_BUILTIN_Q, CAMFAIL_BUILTIN_WIDTH, CAMFAIL_BUILTIN_HEIGHT,
                PIC_VID_JPEG_420, camera);
  }
  *image = pic;
  return 0;
}

void camfail_free_image(pic_header **image) {
  if (image && *image) {
    sub_free(*image);
    *image = nullptr;
  }
}

// Leaves g.registered and g.settle_ticks as they are, so a settling time set for tests survives
// the reset.
void camfail_reset_for_test() {
  lock();
  g.fail_mask[0] = g.fail_mask[1] = 0;
  g.changed_mask[0] = g.changed_mask[1] = 0;
  g.present_mask[0] = g.present_mask[1] = 0;
  g.ana_present_mask[0] = g.ana_present_mask[1] = 0;
  g.disable_cam_detect = 0;
  g.started = 0;
  g.cameras = 0;
  for (camera_state &c : g.cam) c = camera_state{};
  g.hooks = camfail_hooks{};
  for (camfail_change_fn &fn : g.callbacks) fn = nullptr;
  unlock();
}
