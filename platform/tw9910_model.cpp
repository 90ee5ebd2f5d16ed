// The TW9910 register model and its field timing; see tw9910_model.h.
//
// g.lock guards the registers, the input wiring, the parity and counters
// and the thread's control words. The field thread takes it only to read
// and change that state, never while it calls the port, the board's lines
// or raises an interrupt; `in_boundary` tells a switch to manual mode that
// the thread is inside a field boundary.
#include "platform/tw9910_model.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/board_io.h"
#include "core/os/os.h"
#include "platform/camera_source.h"
#include "platform/i2c_bus.h"
#include "platform/kernel.h"
#include "platform/rtc_clock.h"
#include "platform/video_port.h"

namespace {

constexpr uint8_t REG_ID = 0x00;
constexpr uint8_t REG_STATUS = 0x01;
constexpr uint8_t REG_INFORM = 0x02;
constexpr uint8_t REG_CROP_HI = 0x07;
constexpr uint8_t REG_VDELAY = 0x08;
constexpr uint8_t REG_VACTIVE = 0x09;
constexpr uint8_t REG_HDELAY = 0x0A;
constexpr uint8_t REG_HACTIVE = 0x0B;
constexpr uint8_t REG_VSCALE = 0x0D;
constexpr uint8_t REG_SCALE_HI = 0x0E;
constexpr uint8_t REG_HSCALE = 0x0F;
constexpr uint8_t REG_BRIGHT = 0x10;
constexpr uint8_t REG_CONTRAST = 0x11;
constexpr uint8_t REG_SAT_U = 0x13;
constexpr uint8_t REG_SAT_V = 0x14;
constexpr uint8_t REG_STD = 0x1C;
constexpr uint8_t ID_VALUE = 0x58;

constexpr uint8_t ST_VDLOSS = 0x80;
constexpr uint8_t ST_LOCKS = 0x68;  // HLOCK, SLOCK, VLOCK
constexpr uint8_t ST_FIELD = 0x10;
constexpr uint8_t ST_DET50 = 0x01;

constexpr uint64_t PAL_FIELD_NS = 20000000ull;
constexpr uint64_t NTSC_FIELD_NS = 16683333ull;
constexpr uint64_t POLL_NS = 5000000ull;
constexpr int MAX_OUT = 1024;  // pixels and lines of the output at most
constexpr int VSYNC_SPARE_VECTOR = 66;
constexpr int HSYNC_SPARE_VECTOR = 67;
constexpr int GPIO_VECTOR_BASE = 68;

struct model {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  uint8_t regs[256];
  int input_camera[TW9910_MODEL_INPUTS];
  int parity;
  uint64_t fields;
  bool attached;
  bool manual;
  bool stop;
  bool thread_running;
  bool in_boundary;
  pthread_t thread{};
  uint64_t next_end_ns;
  std::vector<uint8_t> source;  // one camera field, 720 pixels a line
  std::vector<uint8_t> out;     // the chip's output field
};

model &m() {
  static model *p = new model{};  // never destroyed: the thread may outlive main
  return *p;
}

void reset_regs(model &d) {
  memset(d.regs, 0, sizeof d.regs);
  d.regs[REG_ID] = ID_VALUE;
  d.regs[REG_INFORM] = 0x40;
  d.regs[0x03] = 0xA7;
  d.regs[REG_CROP_HI] = 0x12;  // VACTIVE 0x120, HACTIVE 0x2D0
  d.regs[REG_VDELAY] = 0x17;
  d.regs[REG_VACTIVE] = 0x20;
  d.regs[REG_HDELAY] = 0x0A;
  d.regs[REG_HACTIVE] = 0xD0;
  d.regs[REG_SCALE_HI] = 0x11;  // both scales 0x100
  d.regs[REG_CONTRAST] = 0x64;
  d.regs[REG_SAT_U] = 0x80;
  d.regs[REG_SAT_V] = 0x80;
  d.regs[REG_STD] = 0x07;
}

int standard_locked(const model &d) { return (d.regs[REG_STD] & 7) == 1 ? 0 : 1; }

int camera_locked(const model &d) { return d.input_camera[(d.regs[REG_INFORM] >> 2) & 3]; }

bool video_locked(const model &d) {
  int cam = camera_locked(d);
  return cam > 0 && camera_source_plugged(cam);
}

uint8_t status_locked(const model &d) {
  uint8_t s = video_locked(d) ? ST_LOCKS : ST_VDLOSS;
  if (d.parity) s |= ST_FIELD;
  if (standard_locked(d) == 0) s |= ST_DET50;
  return s;
}

int dev_read(void *, uint32_t reg, uint8_t *value) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  if (reg > 0xFF) return 1;
  *value = reg == REG_STATUS ? status_locked(d) : d.regs[reg];
  return 0;
}

int dev_write(void *, uint32_t reg, uint8_t value) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  if (reg == REG_ID || reg == REG_STATUS || reg > 0xFF) return 1;
  d.regs[reg] = value;
  return 0;
}

const i2c_device_ops DEVICE_OPS = {.read = dev_read, .write = dev_write};

uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Builds the chip's output field from its registers (called locked).
video_port_field render_locked(model &d) {
  int standard = standard_locked(d);
  int field_lines = camera_source_frame_lines(standard) / 2;
  const uint8_t *r = d.regs;
  int vdelay = ((r[REG_CROP_HI] >> 6) & 3) << 8 | r[REG_VDELAY];
  int vactive = ((r[REG_CROP_HI] >> 4) & 3) << 8 | r[REG_VACTIVE];
  int hdelay = ((r[REG_CROP_HI] >> 2) & 3) << 8 | r[REG_HDELAY];
  int hactive = (r[REG_CROP_HI] & 3) << 8 | r[REG_HACTIVE];
  if (hdelay >= 512) hdelay -= 1024;  // the driver's negative delays
  int vscale = ((r[REG_SCALE_HI] >> 4) & 0xF) << 8 | r[REG_VSCALE];
  int hscale = (r[REG_SCALE_HI] & 0xF) << 8 | r[REG_HSCALE];
  if (vscale < 256) vscale = 256;
  if (hscale < 256) hscale = 256;
  int out_w = hactive * 256 / hscale, out_h = vactive * 256 / vscale;
  out_w = (out_w < 2 ? 2 : out_w > MAX_OUT ? MAX_OUT : out_w) & ~1;
  out_h = out_h < 1 ? 1 : out_h > MAX_OUT ? MAX_OUT : out_h;
  int x0 = hdelay + 710 - hactive;
  x0 = x0 < 0 ? 0 : x0 > CAMERA_SOURCE_WIDTH - 2 ? CAMERA_SOURCE_WIDTH - 2 : x0;
  int y0 = vdelay - (standard == 0 ? 23 : 21);
  y0 = y0 < 0 ? 0 : y0;

  int stride = out_w * 2;
  d.out.resize(size_t(stride) * size_t(out_h));
  bool video = video_locked(d);
  if (video) {
    size_t src_stride = CAMERA_SOURCE_WIDTH * 2;
    d.source.resize(src_stride * size_t(field_lines));
    uint64_t now_ms = kernel::clock_ns() / 1000000ull;
    camera_source_render_field(camera_locked(d), standard, d.parity, rtc_clock_read(),
                               int(now_ms % 1000), now_ms, d.source.data(), int(src_stride));
  }
  int bright = int8_t(r[REG_BRIGHT]);
  int contrast = r[REG_CONTRAST], sat_u = r[REG_SAT_U], sat_v = r[REG_SAT_V];
  for (int j = 0; j < out_h; j++) {
    uint8_t *o = d.out.data() + size_t(j) * size_t(stride);
    int sy = y0 + int(int64_t(j) * vscale / 256);
    if (!video || sy >= field_lines) {
      for (int i = 0; i < out_w; i += 2) {
        o[i * 2] = 128;
        o[i * 2 + 1] = 16;
        o[i * 2 + 2] = 128;
        o[i * 2 + 3] = 16;
      }
      continue;
    }
    const uint8_t *s = d.source.data() + size_t(sy) * CAMERA_SOURCE_WIDTH * 2;
    for (int i = 0; i < out_w; i += 2) {
      int sx0 = x0 + int(int64_t(i) * hscale / 256);
      int sx1 = x0 + int(int64_t(i + 1) * hscale / 256);
      if (sx0 >= CAMERA_SOURCE_WIDTH) sx0 = CAMERA_SOURCE_WIDTH - 1;
      if (sx1 >= CAMERA_SOURCE_WIDTH) sx1 = CAMERA_SOURCE_WIDTH - 1;
      const uint8_t *pair = s + (sx0 & ~1) * 2;
      // UYVY: Y of an even pixel at byte 1 of its pair, of an odd one at 3.
      int y_a = s[(sx0 & ~1) * 2 + ((sx0 & 1) ? 3 : 1)];
      int y_b = s[(sx1 & ~1) * 2 + ((sx1 & 1) ? 3 : 1)];
      o[i * 2] = clamp8(128 + (pair[0] - 128) * sat_u / 128);
      o[i * 2 + 1] = clamp8(16 + (y_a - 16) * contrast / 100 + bright);
      o[i * 2 + 2] = clamp8(128 + (pair[2] - 128) * sat_v / 128);
      o[i * 2 + 3] = clamp8(16 + (y_b - 16) * contrast / 100 + bright);
    }
  }
  return video_port_field{d.out.data(), out_w, out_h, stride, d.parity};
}

// End of the current field's active video: the field goes to the port.
void field_end() {
  model &d = m();
  if (video_port_dma_queued(TW9910_MODEL_PORT) == 0) return;  // nobody collects
  std::unique_lock<std::mutex> g(d.lock);
  video_port_field f = render_locked(d);
  // The port copies the field under its own lock; the output buffer is
  // only rewritten by this thread (or the manual stepper), one at a time.
  g.unlock();
  video_port_field_end(TW9910_MODEL_PORT, &f);
}

// Start of the next field: FIELD changes, then VSYNC and HSYNC.
void field_start() {
  model &d = m();
  int parity;
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.parity ^= 1;
    d.fields++;
    parity = d.parity;
  }
  board_io_apply_input(TW9910_MODEL_FIELD_LINE, parity);
  video_port_field_start(TW9910_MODEL_PORT);
  os_interrupt_raise(vsim_gpio_vector(TW9910_MODEL_VSYNC_LINE));
  os_interrupt_raise(vsim_gpio_vector(TW9910_MODEL_HSYNC_LINE));
  video_port_field_start_done(TW9910_MODEL_PORT);
}

uint64_t period_locked(const model &d) {
  return standard_locked(d) == 0 ? PAL_FIELD_NS : NTSC_FIELD_NS;
}

void *thread_main(void *) {
  pthread_setname_np(pthread_self(), "TW9910_SIM");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  model &d = m();
  std::unique_lock<std::mutex> g(d.lock);
  d.next_end_ns = kernel::clock_ns() + period_locked(d);
  while (!d.stop) {
    uint64_t now = kernel::clock_ns();
    if (d.manual || now < d.next_end_ns) {
      uint64_t wait = d.manual ? POLL_NS : d.next_end_ns - now;
      if (wait > POLL_NS) wait = POLL_NS;
      d.wake.wait_for(g, std::chrono::nanoseconds(wait));
      continue;
    }
    uint64_t period = period_locked(d);
    // Far behind (the clock was stepped): start again from now.
    if (now - d.next_end_ns > 10 * period) d.next_end_ns = now;
    d.next_end_ns += period;
    d.in_boundary = true;
    g.unlock();
    field_end();
    {
      std::unique_lock<std::mutex> gap(d.lock);
      d.wake.wait_for(gap, std::chrono::microseconds(TW9910_MODEL_GAP_US), [&] { return d.stop; });
    }
    field_start();
    g.lock();
    d.in_boundary = false;
    d.idle.notify_all();
  }
  return nullptr;
}

}  // namespace

int vsim_gpio_vector(int line) {
  if (line == TW9910_MODEL_VSYNC_LINE) return VSYNC_SPARE_VECTOR;
  if (line == TW9910_MODEL_HSYNC_LINE) return HSYNC_SPARE_VECTOR;
  int v = line + GPIO_VECTOR_BASE;
  return line >= 0 && v < OS_INTERRUPT_VECTORS ? v : -1;
}

int tw9910_model_attach() {
  model &d = m();
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.attached) {
      reset_regs(d);
      if (d.input_camera[0] == 0 && d.input_camera[1] == 0) d.input_camera[0] = 1;
    }
  }
  // Whatever answers at the address now (the identification-only model, or
  // this model before the bus was emptied) gives way to this model.
  if (i2c_bus_present(TW9910_MODEL_I2C_ADDRESS)) i2c_bus_detach(TW9910_MODEL_I2C_ADDRESS);
  int rc = i2c_bus_attach(TW9910_MODEL_I2C_ADDRESS, "tw9910", &DEVICE_OPS, nullptr, 1);
  if (rc != I2C_OK) return rc;
  std::lock_guard<std::mutex> g(d.lock);
  d.attached = true;
  d.stop = false;
  if (!d.thread_running && pthread_create(&d.thread, nullptr, thread_main, nullptr) == 0)
    d.thread_running = true;
  return 0;
}

void tw9910_model_detach() {
  model &d = m();
  bool join = false;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.attached) return;
    d.attached = false;
    d.stop = true;
    join = d.thread_running;
    d.wake.notify_all();
  }
  if (join) pthread_join(d.thread, nullptr);
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.thread_running = false;
  }
  i2c_bus_detach(TW9910_MODEL_I2C_ADDRESS);
}

int tw9910_model_attached() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.attached ? 1 : 0;
}

void tw9910_model_reset() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  reset_regs(d);
  d.fields = 0;
  d.parity = 0;
}

void tw9910_model_set_input_camera(int input, int camera) {
  if (input < 0 || input >= TW9910_MODEL_INPUTS) return;
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  d.input_camera[input] = camera < 0 ? 0 : camera;
}

void tw9910_model_set_manual(int on) {
  model &d = m();
  std::unique_lock<std::mutex> g(d.lock);
  bool was = d.manual;
  d.manual = on != 0;
  if (was && !d.manual) d.next_end_ns = kernel::clock_ns() + period_locked(d);
  d.wake.notify_all();
  if (d.manual && d.thread_running && !pthread_equal(pthread_self(), d.thread))
    d.idle.wait(g, [&] { return !d.in_boundary; });
}

int tw9910_model_step_field() {
  model &d = m();
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.manual) return -1;
  }
  field_end();
  os_interrupt_flush();
  field_start();
  return 0;
}

uint64_t tw9910_model_field_count() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.fields;
}

int tw9910_model_parity() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.parity;
}

uint8_t tw9910_model_reg(uint8_t reg) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return reg == REG_STATUS ? status_locked(d) : d.regs[reg];
}
