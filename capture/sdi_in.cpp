// The SDI input; see sdi_in.h.
//
// Locking: as the stream receiver: the request queue, the cancel mark and
// the enable mask are changed with interrupts masked; the synchronisation
// and format state belong to the block handler's one caller.
#include "capture/sdi_in.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "capture/decoder.h"
#include "capture/dispbuff.h"
#include "capture/gv7601.h"
#include "compress/compress.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "core/unit_opts.h"
#include "platform/vstream_gen.h"

// Collects one high-definition stream into a ring of blocks and copies the wanted part of each
// line into grab buffers. sdi_rx_initialise sets up the port, and init_collection builds the ring
// for one row of this table. Each completed block enters sdi_rx_complete, which finds the line
// starts first and then lets handle_lines serve the request queue. A measured line length that
// differs from the chosen row leads to sdi_rx_detect_format, which rebuilds the ring. Submit and
// cancel change the same queue from other contexts, so queue steps run under os_irq_guard.
const sdi_format sdi_formats[SDI_FORMATS] = {
    {8, 3300, 1650, 256, 1280, 720}, {8, 6600, 3300, 256, 1280, 720}, {8, 3960, 1980, 256, 1280, 720},
    {8, 7920, 3960, 256, 1280, 720}, {8, 4400, 2200, 256, 1920, 1080}, {8, 5280, 2640, 256, 1920, 1080},
};

namespace {

// The 16-bit samples FFFF 1000 1000 9080 as they lie in memory, low byte first. The search and the
// check of each line both use it.
const uint8_t LINE_START[SDI_LINE_START_BYTES] = {0xFF, 0xFF, 0x00, 0x10, 0x00, 0x10, 0x80, 0x90};
constexpr int DMA_TEST_BYTES = 4 * 1024 * 1024;
constexpr int DMA_TEST_PIECE = 4096;

struct state {
  int initialised;
  int format;
  int round_robin;
  std::vector<uint8_t> area;
  // These point into area, so area must not be resized while the port is collecting.
  uint8_t *block[8];
  volatile int busy[8];
  // Holds lines_per_block + 1 descriptors for each block, 8 x 257 = 2056 in all, so the chains of
  // two blocks never share entries.
  std::vector<vstream_desc> desc;
  vstream_block_sync sync;
  int misses, sav_restarts, align_restarts;
  int measured;
  int detections, frames_completed, lost_sync;
  vstream_request_queue queue;
  // Set by sdi_grab_request_cancel for the request in hand and used up at the end of its frame, or
  // by cancel_all.
  int cancel_current;
  // started is set at the first line of the request's window; copied counts the lines taken since,
  // to tell a whole frame from a broken one.
  int started, copied;
  uint32_t enable_mask;
  int width, height;
  int command_added;
  int last_video;
  int max_pic_size;
};

state g;
std::string g_dump_folder;

const sdi_format &fmt() { return sdi_formats[g.format]; }
// The bytes the port fills in one block, 3300 * 256 = 844800 for row 0. The spare line that
// follows each block is not counted.
int block_bytes() { return fmt().bytes_per_line * fmt().lines_per_block; }
int op2_unsupported(GRAB_REQ *, int) { return -3; }
void op5_nothing() {}

void port_restart() {
  vi_stream_enable(0, 0);
  vi_stream_enable(0, 1);
}

void finish(GRAB_REQ *r, int status) { vstream_request_finish(r, status); }

void save_command(tn_session *s) { sdi_cmd_save(s ? s->line : "", OS_THREAD_STDOUT_GET()); }

// Rebuilds the ring for one table row and starts the port. The row is stored first because fmt()
// and block_bytes() depend on it. The port must not be collecting at this time, since the old
// blocks are overwritten and may move.
int init_collection(int row) {
  g.format = row;
  const sdi_format &f = fmt();
  logger_print(LOG_DEBUG, "SDI: init_collection, allocate collection buffers, buffer size %d x %d pixels\n",
               f.total_line_length, f.lines_per_block * f.blocks);
  // One line more than the port fills: row 0 has a stride of 3300 * 257 = 848100 bytes.
  size_t stride = size_t(f.bytes_per_line) * size_t(f.lines_per_block + 1);
  g.area.assign(stride * size_t(f.blocks) + VSG_SPARE_BYTES, 0);
  g.desc.assign(size_t(f.blocks) * size_t(f.lines_per_block + 1), vstream_desc{});
  if (g.area.empty()) {
    logger_print(LOG_DEBUG, "SDI: init_collection, collection buffer allocation failed\n");
    return -1;
  }
  for (int i = 0; i < f.blocks; i++) {
    g.block[i] = g.area.data() + stride * size_t(i);
    g.busy[i] = 0;
  }
  g.width = f.width;
  g.height = f.height;
  // An offset found in the old ring means nothing in the new one, so the search starts afresh.
  g.sync.sav_offset = -1;
  g.sync.synchronised = 0;
  g.sync.stripe = g.sync.test_block = -1;
  g.started = 0;
  sdi_limits limits;
  sdi_current_limits(&limits);
  // The count returned is not used: a short limit is logged and collection goes on.
  sdi_check_limits(&f, &limits);
  vi_stream_collect_attach(0, sdi_rx_complete);
  int status = vi_stream_collect(0, g.block, f.blocks, block_bytes());
  if (status != 0) logger_print(LOG_DEBUG, "SDI: init_collection, vi_collect returns %d\n", status);
  vi_stream_enable(0, 1);
  logger_print(LOG_DEBUG, "SDI: init_collection, done, status = %d\n", status);
  return status;
}

// Ends the current request and every queued one with -2.
void cancel_all() {
  GRAB_REQ *current, *queued;
  {
    // Both lists are detached in one masked step, so submit and cancel can no longer reach these
    // requests when they are finished below.
    os_irq_guard masked;
    current = g.queue.current;
    queued = g.queue.head;
    g.queue.current = nullptr;
    g.queue.head = g.queue.tail = nullptr;
    g.cancel_current = 0;
    g.started = 0;
  }
  if (current) {
    logger_print(LOG_DEBUG, "SDI_DRV: rx_handler, Cancelling current grab\n");
    finish(current, -2);
  }
  while (queued) {
    // The link is read before finish, which hands the request back to its owner.
    GRAB_REQ *next = queued->next;
    queued->next = nullptr;
    logger_print(LOG_DEBUG, "SDI_DRV: rx_handler, Cancelling outstanding grab\n");
    finish(queued, -2);
    queued = next;
  }
}

// Returns non-zero when the block's lines may be handled. While sav_offset is negative it searches
// for a line start and measures the line; after that it only tests later blocks against the offset
// found.
int synchronise(int block) {
  const uint8_t *b = g.block[block];
  const sdi_format &f = fmt();
  if (g.sync.sav_offset < 0) {
    int off = vstream_find_pattern(b, block_bytes(), 0, SDI_SAV_SEARCH, LINE_START);
    if (off < 0) {
      // Counts blocks in a row without a line start, as a find sets it back to 0. Past the limit
      // the port is restarted and counting begins again.
      if (++g.misses > VSTREAM_SAV_MISSES) {
        g.misses = 0;
        g.sav_restarts++;
        port_restart();
      }
      return 0;
    }
    g.misses = 0;
    logger_print(LOG_DEBUG, "SDI_DRV: found SAV at offset %d\n", off);
    // Only an offset that is a multiple of 4 is accepted: 8 goes on, 6 restarts the port.
    // sav_offset stays negative, so the next block is searched again.
    if (off % 4 != 0) {
      logger_print(LOG_DEBUG, "SDI_DRV: bad alignment, retrying\n");
      g.align_restarts++;
      port_restart();
      return 0;
    }
    logger_print(LOG_DEBUG, "SDI_DRV: good alignment, initial offset = %d, attempting block synchronisation\n", off);
    // The search starts behind the 8 bytes just found, or it would find the same line start again.
    // When no second one turns up, the chosen format is kept unmeasured.
    int next = vstream_find_pattern(b, block_bytes(), off + 8, SDI_NEXT_SAV_SEARCH, LINE_START);
    if (next >= 0) {
      // The distance is in bytes and a sample has two: 4400 bytes give 2200, the line length of
      // row 4.
      int measured = (next - off) / 2;
      logger_print(LOG_DEBUG, "SDI_DRV: next SAV at %d => line length %d pixels (expected %d)\n", next, measured,
                   f.total_line_length);
      g.measured = measured;
      if (measured != f.total_line_length) {
        // This replaces the blocks, so b must not be used afterwards. Returning 0 drops the block.
        sdi_rx_detect_format(measured);  // the format-detection message
        return 0;
      }
    }
    return vstream_sync_found(&g.sync, block, off, f.blocks, f.bytes_per_line, block_bytes(), "SDI_DRV");
  }
  return vstream_sync_check(&g.sync, block, b, block_bytes(), LINE_START, "SDI_DRV");
}

void dma_done(intptr_t block) {
  os_irq_guard masked;
  g.busy[block] = 0;
}

// Walks the block's lines and gathers one copy descriptor for each line a request wants. The
// copies are then started as one chain, and frames that ended are reported last.
void handle_lines(int block) {
  const sdi_format &f = fmt();
  uint8_t *b = g.block[block];
  vstream_desc *d0 = &g.desc[size_t(block) * size_t(f.lines_per_block + 1)];
  int nd = 0;
  // Ended frames wait here until the chain holding their last lines has been handed over.
  std::vector<std::pair<GRAB_REQ *, int>> done;
  for (int l = 0; l < f.lines_per_block; l++) {
    const uint8_t *line = b + size_t(l) * size_t(f.bytes_per_line);
    // A line without the line start shows that the offset no longer fits, so the rest of the block
    // is given up and the search begins again with the next block.
    if (memcmp(line, LINE_START, sizeof LINE_START) != 0) {
      g.sync.sav_offset = -1;
      g.sync.synchronised = 0;
      g.lost_sync++;
      logger_print(LOG_DEBUG, "SDI_DRV: rx_handler, lost synchronisation on block number %d, line %d\n", block, l);
      if (g.last_video) {
        g.last_video = 0;
        if (auto report = vstream_rx_video_report()) report(0, 0, "COLLECTION");
      }
      nd = 0;
      cancel_all();
      break;
    }
    // The line number is stored low byte first: CF 02 reads as 719, the last picture line of a
    // 720-line format.
    int n = line[8] | line[9] << 8;
    if (n >= SDI_MAX_FRAME_LINES) {
      logger_print(LOG_DEBUG, "SDI_DRV: rx_handler, bad line number %d (%d)\n", n, f.height);
      continue;
    }
    // Presence is reported only on the change from absent to present, and only at the top of a
    // frame.
    if (n == 0 && !g.last_video) {
      g.last_video = 1;
      if (auto report = vstream_rx_video_report()) report(0, 1, "COLLECTION");
    }
    if (n >= f.height) continue;
    GRAB_REQ *r;
    {
      // Masked because submit and cancel change the queue from other contexts. A newly taken
      // request clears started, so it waits for its own first line.
      os_irq_guard masked;
      if (vstream_queue_take(&g.queue)) g.started = 0;
      r = g.queue.current;
    }
    // Submit checks against 1920 x 1080 only, so a window can be larger than the format now
    // chosen. Such a request stays current and copies nothing.
    if (!r || r->start_pixel + r->pixel_count > f.width || r->start_line + r->line_count > f.height) continue;
    if (n == r->start_line) {
      g.started = 1;
      g.copied = 0;
    }
    if (!g.started || n < r->start_line || n >= r->start_line + r->line_count) continue;
    vstream_desc_add(d0, &nd, line + SDI_VIDEO_OFFSET + r->start_pixel * 2,
                     r->buff0 + size_t(n - r->start_line) * size_t(r->line_len), uint32_t(2 * r->pixel_count));
    g.copied++;
    if (n == r->start_line + r->line_count - 1) {
      g.started = 0;
      // A frame with lines missing is not reported and uses up no repeat; the request waits for
      // the next frame.
      if (g.copied != r->line_count) continue;
      int status = 0;
      bool ends;
      {
        os_irq_guard masked;
        // A count of 3 becomes 2 and the request goes on; 1 becomes 0 and ends it. A count of -1
        // is left alone, so it runs until cancelled.
        if (r->repeat_count > 0) r->repeat_count--;
        ends = r->repeat_count == 0;
        if (g.cancel_current) {
          g.cancel_current = 0;
          status = -2;
          ends = true;
        }
        // With current empty, the next vstream_queue_take can move on to the following request.
        if (ends) g.queue.current = nullptr;
      }
      g.frames_completed++;
      done.emplace_back(r, ends ? status : 1);
    }
  }
  if (nd > 0) vstream_chain_run(d0, nd, &g.busy[block], "SDI_DRV", dma_done, block);
  for (auto &[r, status] : done) {
    if (status == 1)
      vstream_request_frame(r);
    else
      finish(r, status);
  }
}

// Accepts 1 to 64 letters, digits, '_', '-' and '.'. "a.bin" passes; ".a", "a..b" and "a/b" do
// not.
bool plain_name(const char *name) {
  size_t n = strlen(name);
  if (n == 0 || n > 64 || name[0] == '.') return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return strstr(name, "..") == nullptr;
}

}  // namespace

const grab_engine_ops sdi_grab_ops = {
    .initialise = sdi_rx_initialise,
    .submit = sdi_grab_request_submit,
    .op2 = op2_unsupported,
    .cancel = sdi_grab_request_cancel,
    .camera_enable = sdi_rx_camera_enable,
    .op5 = op5_nothing,
};

void sdi_rx_install_grab_engine() { grab_engine_install(&sdi_grab_ops); }

int sdi_rx_initialise(int) {
  // A repeated call leaves the running port alone and at most adds the console command.
  if (g.initialised) {
    if (!g.command_added) {
      g.command_added = 1;
      tn_cmd_add("SAVESDIDATA", save_command, "Save the SDI collection buffer to a file\r\n");
    }
    return 0;
  }
  gv7601_program_video_pll(GV7601_PLL_CONFIG);
  // DMA throughput: 4 MB between the halves of an 8 MB area.
  {
    std::vector<uint8_t> test(size_t(2) * DMA_TEST_BYTES, 0x5A);
    logger_print(LOG_DEBUG, "SDI: sdi_rx_initialise, Testing DMA throughput...\n");
    auto t0 = std::chrono::steady_clock::now();
    // 1024 pieces of 4096 bytes, each copied to the same offset in the second half. The time is
    // only logged.
    for (int i = 0; i < DMA_TEST_BYTES / DMA_TEST_PIECE; i++) {
      vstream_desc d{test.data() + size_t(i) * DMA_TEST_PIECE, test.data() + DMA_TEST_BYTES + size_t(i) * DMA_TEST_PIECE,
                     DMA_TEST_PIECE, VSTREAM_DESC_FLAG_LINE | VSTREAM_DESC_FLAG_END, nullptr};
      vstream_dma_execute(&d, nullptr, 0);
    }
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    logger_print(LOG_DEBUG, "SDI: sdi_rx_initialise, 4MBytes transferred in %d ms\n", ms);
  }
  dmsd_init(0, 0);
  if (vi_stream_initialise(0) != 0 || vi_stream_set_width(0, 16) != 0 || vi_stream_set_sync_polarity(0, 0) != 0 ||
      vi_stream_collect_attach(0, sdi_rx_complete) != 0)
    return -1;
  // These two values are carried over the rebuilt state: the console command stays registered, and
  // the picture size is a setting. sav_offset then needs its own -1, because 0 would count as an
  // offset found.
  int added = g.command_added;
  int max_pic = g.max_pic_size;
  g.~state();
  new (&g) state{};
  g.command_added = added;
  g.max_pic_size = max_pic;
  g.sync.sav_offset = -1;
  // Set before the port is started, because sdi_rx_complete ignores blocks while it is 0. A
  // failure takes it back, so a later call tries again.
  g.initialised = 1;
  if (init_collection(0) != 0) {
    g.initialised = 0;
    return -1;
  }
  if (!g.command_added) {
    g.command_added = 1;
    tn_cmd_add("SAVESDIDATA", save_command, "Save the SDI collection buffer to a file\r\n");
  }
  return 0;
}

void sdi_rx_detect_format(int measured) {
  // The port is stopped first because init_collection replaces the blocks it writes to.
  vi_stream_stop(0);
  logger_print(LOG_DEBUG, "SDI_DRV: sdi_thread, detected_total_line_length %d\n", measured);
  g.detections++;
  int row = -1;
  for (int i = 0; i < SDI_FORMATS; i++)
    if (sdi_formats[i].total_line_length == measured) row = i;
  if (row < 0) {
    // A length such as 2000 is in no row, so the rows are tried in turn: 0, 1 and so on to 5, then
    // 0 again.
    row = g.round_robin;
    g.round_robin = (g.round_robin + 1) % SDI_FORMATS;
  }
  init_collection(row);
}

// The port's entry for each filled block. A block on which synchronise succeeds goes straight on
// to handle_lines.
void sdi_rx_complete(int port, int block) {
  if (port != 0 || !g.initialised || block < 0 || block >= fmt().blocks) return;
  if (!g.sync.synchronised && !synchronise(block)) return;
  handle_lines(block);
}

int sdi_grab_request_submit(GRAB_REQ *r, int count) {
  if (!r) return GRAB_BAD_REQUEST;
  if (r->operation != GRAB_OP_GRAB || count == 0 || r->camera < 1 || !r->buff0 || r->pixel_count <= 0 ||
      r->line_count <= 0 || r->start_pixel < 0 || r->start_line < 0 || r->start_pixel + r->pixel_count > 1920 ||
      r->start_line + r->line_count > 1080) {
    // A wrong operation gives -3 even when other fields are bad too.
    int status = r->operation != GRAB_OP_GRAB ? -3 : GRAB_BAD_REQUEST;
    logger_print(LOG_DEBUG, "SDI_DRV: grab_request_submit, camera %d, channel %d, status %d\n", r->camera, 0, status);
    return status;
  }
  // Rounds down to an even pixel, 101 to 100. This cannot push the window past the edge checked
  // above.
  r->start_pixel &= ~1;
  // Held to the end of the function, so the request is armed before the block handler can see it.
  os_irq_guard masked;
  r->repeat_count = count < 0 ? -1 : count;
  vstream_request_arm(r, 0);
  vstream_queue_append(&g.queue, r);
  return 0;
}

// A request in hand is ended: the current one at its next frame, a queued
// one at once. -5 (as an int, not a byte that reads as 251) otherwise.
int sdi_grab_request_cancel(GRAB_REQ *r) {
  if (!r) return SDI_NOTHING_TO_CANCEL;
  GRAB_REQ *now = nullptr;
  {
    os_irq_guard masked;
    // The block handler may be working on this request, so it is only marked. 0 is returned before
    // the request has ended.
    if (g.queue.current == r) {
      g.cancel_current = 1;
      return 0;
    }
    GRAB_REQ *prev = nullptr;
    for (GRAB_REQ *q = g.queue.head; q; prev = q, q = q->next)
      if (q == r) {
        if (prev)
          prev->next = q->next;
        else
          g.queue.head = q->next;
        // Removing the last entry makes its predecessor the tail, or null when the queue is now
        // empty.
        if (g.queue.tail == q) g.queue.tail = prev;
        q->next = nullptr;
        now = q;
        break;
      }
  }
  if (!now) return SDI_NOTHING_TO_CANCEL;
  // The request is off the queue by now, so cancel_all cannot finish it a second time.
  finish(now, -2);
  return 0;
}

void sdi_rx_camera_enable(int camera, int on) { vstream_camera_mask_set(&g.enable_mask, camera, on); }

void sdi_rx_get_size(int *width, int *height) {
  if (width) *width = g.initialised ? g.width : 0;
  if (height) *height = g.initialised ? g.height : 0;
}

void sdi_rx_get_status(sdi_rx_status *out) {
  out->initialised = g.initialised;
  out->format = g.format;
  out->round_robin = g.round_robin;
  out->synchronised = g.sync.synchronised;
  out->sav_offset = g.sync.sav_offset;
  out->measured_line_length = g.measured;
  out->detections = g.detections;
  out->frames_completed = g.frames_completed;
  out->lost_sync = g.lost_sync;
}

// A height of 1080 becomes 1072, while 720 is already 45 * 16 and stays.
void sdi_compress_size(const sdi_format *f, int *width, int *height) {
  *width = f->width;
  *height = f->height & ~15;
}

void sdi_current_limits(sdi_limits *out) {
  int max_segments = 0;
  dispbuff_get_stats(&max_segments, nullptr, nullptr);
  out->pool_segments = max_segments;
  // The compression engine's work buffers are made for its configured
  // largest picture.
  const compress_config *cc = compress_get_config();
  out->work_width = cc && cc->max_width > 0 ? cc->max_width : SDI_WORK_BUFFER_WIDTH;
  out->work_height = cc && cc->max_height > 0 ? cc->max_height : SDI_WORK_BUFFER_HEIGHT;
  out->max_pic_size = g.max_pic_size > 0 ? g.max_pic_size : SDI_MAX_PIC_SIZE_START;
}

// The three limits are tested separately, so the result runs from 0 to 3.
int sdi_check_limits(const sdi_format *f, const sdi_limits *l) {
  int w, h;
  sdi_compress_size(f, &w, &h);
  int short_count = 0;
  // Rounded up, as a partly filled segment is needed whole. A 1920 x 1080 frame has 4147200 bytes.
  int segments = (f->width * f->height * 2 + DISPBUFF_SEGMENT_SIZE - 1) / DISPBUFF_SEGMENT_SIZE;
  if (l->pool_segments < segments) {
    logger_print(LOG_DEBUG, "SDI: limit frame-buffer pool is %d segments, %dx%d needs %d\n", l->pool_segments,
                 f->width, f->height, segments);
    short_count++;
  }
  if (w > l->work_width || h > l->work_height) {
    logger_print(LOG_DEBUG, "SDI: limit compression work buffers are %dx%d, %dx%d needs %dx%d\n", l->work_width,
                 l->work_height, f->width, f->height, w, h);
    short_count++;
  }
  // 1280 x 720 needs 230400 bytes and 1920 x 1072 needs 514560, both above the starting limit of
  // 65536.
  int pic = w * h / 4;
  if (l->max_pic_size < pic) {
    logger_print(LOG_DEBUG, "SDI: limit max picture size is %d, %dx%d needs %d\n", l->max_pic_size, w, h, pic);
    short_count++;
  }
  return short_count;
}

void sdi_set_max_pic_size(int bytes) { g.max_pic_size = bytes; }

void sdi_set_dump_folder(const char *path) { g_dump_folder = path ? path : ""; }

void sdi_cmd_save(const char *line, void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  char word[32], name[128];
  // The first word is the command itself, so fewer than two words means that no file name was
  // given.
  if (sscanf(line ? line : "", "%31s %127s", word, name) < 2) {
    fprintf(out, "Insufficient args\r\n");
    return;
  }
  if (safe_mode_reason != SDI_ENGINEERING_MODE) {
    fprintf(out, "SAVESDIDATA: only in engineering mode\r\n");
    return;
  }
  if (!plain_name(name)) {
    fprintf(out, "SAVESDIDATA: %s is not a plain file name of the dump folder\r\n", name);
    return;
  }
  std::string folder = g_dump_folder.empty() ? g_unit_options.data_dir + "/dump" : g_dump_folder;
  mkdir(folder.c_str(), 0755);
  std::string path = folder + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) f = fdopen(fd, "wb");
  }
  if (!f) {
    fprintf(out, "Failed to open %s for writing, errno = %d\r\n", name, errno);
    return;
  }
  // The port is off while the blocks are written, so they do not change under the copy.
  vi_stream_enable(0, 0);
  const sdi_format &fm = fmt();
  int total = fm.blocks * fm.lines_per_block * fm.bytes_per_line;
  size_t wrote = 0;
  // Blocks are written one by one to leave out the spare line after each. Row 0 gives 8 * 844800 =
  // 6758400 bytes.
  if (g.initialised && !g.area.empty())
    for (int b = 0; b < fm.blocks; b++) wrote += fwrite(g.block[b], 1, size_t(block_bytes()), f);
  if (wrote != size_t(total)) fprintf(out, "Failed to write %d bytes of SDI input data\r\n", total);
  vi_stream_enable(0, 1);
  fclose(f);
}

void sdi_rx_reset_for_test() {
  // The port goes first, since its blocks lie in the memory released below.
  vstream_port_stop(0);
  int added = g.command_added;
  g.~state();
  new (&g) state{};
  g.command_added = added;
  g.sync.sav_offset = -1;
  g_dump_folder.clear();
  grab_engine_install(nullptr);
}
