// The four-channel and SDI line streams and the port's streaming
// collection; see vstream_gen.h.
//
// g.lock guards the configuration, the rendered sources, the stream
// position and the collection. Blocks are filled with it held; the
// completion is called with it released.
#include "platform/vstream_gen.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/camera_source.h"
#include "platform/i2c_bus.h"
#include "platform/tvp5158_model.h"

namespace {

constexpr int SDI_HEADER = 8;

struct state {
  std::mutex lock;
  vstream_gen_config cfg{};
  bool configured = false;
  // Rendered video: four-channel [channel][field] fields of 720 x lines;
  // SDI one frame of width x height.
  std::vector<uint8_t> fields[VSG_CHANNELS][2];
  std::vector<uint8_t> sdi_frame;
  uint64_t pos = 0;
  uint32_t rng = 1;
  // The line being emitted.
  std::vector<uint8_t> line;
  uint64_t line_slot = ~0ull;
  // Collection.
  uint8_t *blocks[VSG_MAX_BLOCKS] = {};
  int block_size[VSG_MAX_BLOCKS] = {};
  int count = 0;
  int base_size = 0;
  bool ever_enabled = false;
  int next = 0;
  vstream_port_done_fn done = nullptr;
  bool enabled = false;
  int restarts = 0;
  // Thread.
  std::thread thread;
  bool running = false;
  bool stop = false;
  std::condition_variable wake;
};

state &g() {
  static state *p = new state{};  // never destroyed: the thread may outlive main
  return *p;
}

int line_bytes(const vstream_gen_config &c) {
  return c.kind == VSG_SDI ? 2 * c.sdi_total_samples : VSG_LINE_BYTES;
}

int field_slots(int standard, int field) {
  if (standard == 1) return field == 0 ? 263 : 262;
  return field == 0 ? 313 : 312;
}

int video_lines(int standard) { return standard == 1 ? 240 : 288; }

int sdi_frame_lines(const vstream_gen_config &c) { return c.sdi_height >= 1080 ? 1125 : 750; }

uint64_t cycle_slots(const vstream_gen_config &c) {
  if (c.kind == VSG_SDI) return uint64_t(sdi_frame_lines(c));
  return uint64_t(field_slots(c.standard, 0) + field_slots(c.standard, 1)) * VSG_CHANNELS;
}

uint32_t next_random(state &s) {
  s.rng = s.rng * 1103515245u + 12345u;
  return s.rng >> 8;
}

// A new even phase somewhere within four lines.
void new_phase(state &s) {
  uint32_t lb = uint32_t(line_bytes(s.cfg));
  s.pos += (next_random(s) % (lb * 4)) & ~1u;
  s.pos += 2;
  s.line_slot = ~0ull;
}

void fill_blank(uint8_t *p, int bytes) {
  for (int i = 0; i + 1 < bytes; i += 2) {
    p[i] = 0x80;
    p[i + 1] = 0x10;
  }
}

void render_sources(state &s) {
  const vstream_gen_config &c = s.cfg;
  if (c.kind == VSG_FOUR_CHANNEL) {
    int lines = video_lines(c.standard);
    for (int ch = 0; ch < VSG_CHANNELS; ch++)
      for (int f = 0; f < 2; f++) {
        s.fields[ch][f].assign(size_t(lines) * VSG_WIDTH * 2, 0);
        camera_source_render_field(c.cameras[ch], c.standard, f, c.wall_seconds, c.millis,
                                   uint64_t(c.millis), s.fields[ch][f].data(), VSG_WIDTH * 2);
      }
    s.sdi_frame.clear();
    return;
  }
  // SDI: the camera's 625-line frame scaled to the format by picking pixels.
  std::vector<uint8_t> frame(size_t(576) * VSG_WIDTH * 2);
  for (int f = 0; f < 2; f++)
    camera_source_render_field(c.cameras[0], 0, f, c.wall_seconds, c.millis, uint64_t(c.millis),
                               frame.data() + size_t(f) * VSG_WIDTH * 2, VSG_WIDTH * 4);
  s.sdi_frame.assign(size_t(c.sdi_width) * size_t(c.sdi_height) * 2, 0);
  for (int y = 0; y < c.sdi_height; y++) {
    const uint8_t *src = frame.data() + size_t(y * 576 / c.sdi_height) * VSG_WIDTH * 2;
    uint8_t *dst = s.sdi_frame.data() + size_t(y) * size_t(c.sdi_width) * 2;
    for (int p = 0; p < c.sdi_width / 2; p++) {
      int sp = (p * 2 * VSG_WIDTH / c.sdi_width) / 2;
      memcpy(dst + p * 4, src + sp * 4, 4);
    }
  }
}

void build_line(state &s, uint64_t slot) {
  const vstream_gen_config &c = s.cfg;
  int lb = line_bytes(c);
  s.line.assign(size_t(lb), 0);
  uint8_t *p = s.line.data();
  fill_blank(p, lb);
  s.line_slot = slot;
  if (c.no_sav) return;
  uint64_t in_cycle = slot % cycle_slots(c);
  if (c.kind == VSG_SDI) {
    int line = int(in_cycle);
    static const uint8_t START[SDI_HEADER] = {0xFF, 0xFF, 0x00, 0x10, 0x00, 0x10, 0x80, 0x90};
    memcpy(p, START, SDI_HEADER);
    p[8] = uint8_t(line & 0xFF);
    p[9] = uint8_t(line >> 8);
    int total = sdi_frame_lines(c);
    p[10] = uint8_t(total & 0xFF);
    p[11] = uint8_t(total >> 8);
    if (line < c.sdi_height)
      memcpy(p + VSG_HEADER_BYTES, s.sdi_frame.data() + size_t(line) * size_t(c.sdi_width) * 2,
             size_t(c.sdi_width) * 2);
    return;
  }
  int index = int(in_cycle / VSG_CHANNELS), ch = int(in_cycle % VSG_CHANNELS);
  int f0 = field_slots(c.standard, 0);
  int field = index < f0 ? 0 : 1;
  int line = field ? index - f0 : index;
  // An unplugged camera's channel sends blanking lines only.
  bool video = line < video_lines(c.standard) && camera_source_plugged(c.cameras[ch]);
  int parity = c.standard == 1 ? field ^ 1 : field;
  static const uint8_t SAV[8] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80};
  memcpy(p, SAV, 8);
  p[8] = uint8_t(0x80 | ch);
  p[9] = 0;
  p[10] = uint8_t((field << 4) | ((line >> 7) & 3));
  p[11] = 0;
  p[12] = uint8_t(line & 0x7F);
  p[13] = 0;
  p[14] = uint8_t((video ? 0 : 0x20) | (parity << 6));
  p[15] = 0;
  if (video)
    memcpy(p + VSG_HEADER_BYTES, s.fields[ch][field].data() + size_t(line) * VSG_WIDTH * 2, VSG_WIDTH * 2);
}

void emit(state &s, uint8_t *dst, int n) {
  uint64_t lb = uint64_t(line_bytes(s.cfg));
  while (n > 0) {
    uint64_t slot = s.pos / lb, off = s.pos % lb;
    if (slot != s.line_slot) build_line(s, slot);
    int take = int(lb - off) < n ? int(lb - off) : n;
    memcpy(dst, s.line.data() + off, size_t(take));
    dst += take;
    n -= take;
    s.pos += uint64_t(take);
  }
}

void configure_locked(state &s, const vstream_gen_config &c) {
  s.cfg = c;
  if (s.cfg.kind == VSG_SDI) {
    if (s.cfg.sdi_total_samples < 1000 || s.cfg.sdi_total_samples > 4000) s.cfg.sdi_total_samples = 2640;
    if (s.cfg.sdi_width <= 0 || s.cfg.sdi_width > 1920) s.cfg.sdi_width = 1920;
    if (s.cfg.sdi_height <= 0 || s.cfg.sdi_height > 1080) s.cfg.sdi_height = 1080;
    s.cfg.sdi_width &= ~1;
  }
  render_sources(s);
  s.rng = c.seed ? c.seed : 1;
  s.pos = 0;
  new_phase(s);
  if (c.first_offset >= 0) {
    uint64_t lb = uint64_t(line_bytes(s.cfg));
    s.pos = (lb - uint64_t(c.first_offset) % lb) % lb;
  }
  s.restarts = 0;
  s.ever_enabled = false;
  s.configured = true;
}

void ensure_configured(state &s) {
  if (!s.configured) {
    vstream_gen_config c;
    vstream_gen_defaults(&c);
    configure_locked(s, c);
  }
}

// Fills the next block; its completion and index, or false.
bool fill_one(state &s, vstream_port_done_fn *done, int *block) {
  if (!s.enabled || s.count == 0 || !s.done) return false;
  ensure_configured(s);
  int b = s.next;
  emit(s, s.blocks[b], s.block_size[b]);
  s.next = (b + 1) % s.count;
  *done = s.done;
  *block = b;
  return true;
}

uint64_t blocks_per_second(const vstream_gen_config &c, int block_size) {
  uint64_t lines_per_second = c.kind == VSG_SDI ? uint64_t(sdi_frame_lines(c)) * 30
                                                 : cycle_slots(c) * (c.standard == 1 ? 30 : 25);
  uint64_t bytes = lines_per_second * uint64_t(line_bytes(c));
  uint64_t bps = block_size > 0 ? bytes / uint64_t(block_size) : 1000;
  return bps ? bps : 1;
}

void thread_main() {
  state &s = g();
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lk(s.lock);
  while (!s.stop) {
    vstream_port_done_fn done;
    int block;
    int size = s.count ? s.block_size[0] : 0;
    ensure_configured(s);
    uint64_t rate = blocks_per_second(s.cfg, size);
    if (fill_one(s, &done, &block)) {
      lk.unlock();
      done(0, block);
      lk.lock();
      next += std::chrono::nanoseconds(1000000000ull / rate);
    } else {
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    }
    s.wake.wait_until(lk, next, [&] { return s.stop; });
  }
  s.running = false;
}

}  // namespace

void vstream_gen_defaults(vstream_gen_config *c) {
  *c = vstream_gen_config{};
  c->kind = VSG_FOUR_CHANNEL;
  c->standard = 0;
  for (int i = 0; i < VSG_CHANNELS; i++) c->cameras[i] = i + 1;
  c->sdi_total_samples = 2640;
  c->sdi_width = 1920;
  c->sdi_height = 1080;
  c->seed = 1;
  c->first_offset = -1;
  c->wall_seconds = 1767268800;  // 2026-01-01 12:00:00 UTC
  c->millis = 0;
}

void vstream_gen_configure(const vstream_gen_config *config) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  vstream_gen_config c;
  if (config)
    c = *config;
  else
    vstream_gen_defaults(&c);
  configure_locked(s, c);
}

int vstream_port_collect(int port, uint8_t *const *blocks, int count, int block_size,
                         vstream_port_done_fn done) {
  if (port != 0 || !blocks || count <= 0 || count > VSG_MAX_BLOCKS || block_size <= 0 || !done) return -1;
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  for (int i = 0; i < count; i++) {
    if (!blocks[i]) return -1;
    s.blocks[i] = blocks[i];
    s.block_size[i] = block_size;
  }
  s.count = count;
  s.base_size = block_size;
  s.next = 0;
  s.done = done;
  return 0;
}

int vstream_port_stop(int port) {
  if (port != 0) return -1;
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  s.count = 0;
  s.done = nullptr;
  s.enabled = false;
  return 0;
}

int vstream_port_set_block_size(int port, int block, int size) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  if (port != 0 || block < 0 || block >= s.count || size <= 0 ||
      size > s.base_size + VSG_SPARE_BYTES)
    return -1;
  s.block_size[block] = size;
  return 0;
}

int vstream_port_enable(int port, int on) {
  if (port != 0) return -1;
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  ensure_configured(s);
  if (on && !s.enabled) {
    if (s.ever_enabled) {
      s.restarts++;
      new_phase(s);
    }
    s.ever_enabled = true;
    s.next = 0;
  }
  s.enabled = on != 0;
  s.wake.notify_all();
  return 0;
}

int vstream_port_enabled(int port) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  return port == 0 && s.enabled ? 1 : 0;
}

int vstream_port_restarts(int port) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  return port == 0 ? s.restarts : 0;
}

int vstream_port_measured_line_length(int port) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  if (port != 0 || !s.configured || s.cfg.no_sav) return 0;
  return s.cfg.kind == VSG_SDI ? s.cfg.sdi_total_samples : VSG_LINE_BYTES / 2;
}

int vstream_gen_run_blocks(int count) {
  state &s = g();
  int done_count = 0;
  for (int i = 0; i < count; i++) {
    vstream_port_done_fn done;
    int block;
    {
      std::lock_guard<std::mutex> lk(s.lock);
      if (!fill_one(s, &done, &block)) break;
    }
    done(0, block);
    done_count++;
  }
  return done_count;
}

int vstream_gen_start() {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.running) return -1;
  if (s.thread.joinable()) s.thread.join();
  s.stop = false;
  s.running = true;
  s.thread = std::thread(thread_main);
  return 0;
}

void vstream_gen_stop() {
  state &s = g();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.stop = true;
    s.wake.notify_all();
  }
  if (s.thread.joinable()) s.thread.join();
}

void vstream_gen_source_line(int channel, int field, int line, uint8_t *out) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  ensure_configured(s);
  if (channel < 0 || channel >= VSG_CHANNELS || field < 0 || field > 1 || line < 0 ||
      line >= video_lines(s.cfg.standard) || s.fields[channel][field].empty())
    return;
  memcpy(out, s.fields[channel][field].data() + size_t(line) * VSG_WIDTH * 2, VSG_WIDTH * 2);
}

void vstream_gen_sdi_line(int line, uint8_t *out) {
  state &s = g();
  std::lock_guard<std::mutex> lk(s.lock);
  ensure_configured(s);
  if (s.sdi_frame.empty() || line < 0 || line >= s.cfg.sdi_height) return;
  memcpy(out, s.sdi_frame.data() + size_t(line) * size_t(s.cfg.sdi_width) * 2, size_t(s.cfg.sdi_width) * 2);
}

int vstream_gen_field_slots(int standard, int field) { return field_slots(standard, field); }
int vstream_gen_video_lines(int standard) { return video_lines(standard); }

namespace {
i2c_regfile g_video_chip;
bool g_video_chip_attached;
}  // namespace

int board_video_chip_model_attach() {
  i2c_regfile_init(&g_video_chip, 0);
  if (i2c_bus_present(BOARD_VIDEO_CHIP_MODEL_ADDRESS)) i2c_bus_detach(BOARD_VIDEO_CHIP_MODEL_ADDRESS);
  int rc = i2c_bus_attach(BOARD_VIDEO_CHIP_MODEL_ADDRESS, "video_chip", &i2c_regfile_ops, &g_video_chip, 1);
  g_video_chip_attached = rc == I2C_OK;
  return rc;
}

void board_video_chip_model_detach() {
  if (g_video_chip_attached) i2c_bus_detach(BOARD_VIDEO_CHIP_MODEL_ADDRESS);
  g_video_chip_attached = false;
}

const uint8_t *board_video_chip_model_regs() { return g_video_chip_attached ? g_video_chip.regs : nullptr; }

int vstream_gen_board_start() {
  vstream_gen_config c;
  vstream_gen_defaults(&c);
  c.seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
  c.wall_seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (i2c_bus_present(0x5C)) {
    board_video_chip_model_attach();
    c.kind = VSG_SDI;
    c.cameras[0] = 1;
  } else if (i2c_bus_present(TVP5158_MODEL_I2C_ADDRESS)) {
    tvp5158_model_attach();
  } else {
    return -1;
  }
  vstream_gen_configure(&c);
  vstream_gen_start();
  return c.kind;
}
